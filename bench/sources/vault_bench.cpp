// Vault previews, note reads, note normalisation and filing suggestions.
// Targets (one core, warm cache): a preview of 10,000 notes of 4 KB (front
// matter, wiki links, code spans; 100 folders) against a manifest holding
// them and 10,000 other documents within 2 s, 40,000 notes within 4.5 times
// that, the same for the rescan after 100 edits; one 4 KB note read and
// re-checked within 100 µs; NormalizeObsidianMarkdown at 100 MB/s or more
// on a 10 MB note; SuggestFiling for 50 documents (200 headings and a
// 1,000-word overview each) against 5,000 library names within 200 ms,
// linear in names and text.
//
//   build/bench/sources/bench_vault
//   build/bench/sources/bench_vault --benchmark_filter=Preview
#include <fcntl.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/core/context.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/platform/file.h"
#include "internal/platform/root.h"
#include "internal/sources/filing.h"
#include "internal/sources/obsidian_note.h"
#include "internal/sources/obsidian_vault.h"
#include "tests/sources/obsidian_library.h"

namespace {

using namespace vemo;

std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) s += (i ? " " : "") + bench::RandomWord(rng);
  return s;
}

// A note of about 4 KB: front matter, headings, wiki links and code spans.
std::string noteText(std::mt19937& rng, int n) {
  std::string s = "---\ntitle: \"Note " + std::to_string(n) + "\"\ntags:\n  - work\n  - " + bench::RandomWord(rng) +
                  "\ncssclasses: wide\n---\n# Heading " + std::to_string(n) + "\n";
  while (s.size() < 4000) {
    s += sentence(rng, 12) + " [[Note " + std::to_string(rng() % 1000) + "#Part|see]] and `code [[x]]` ![[pic.png]]\n";
  }
  return s;
}

// A vault of n notes in 100 folders, with a manifest that holds every note
// (as imported) and n other documents. Built once per size.
struct VaultFixture {
  std::string root;
  std::shared_ptr<indexer::Manifest> manifest;
  std::vector<std::string> notes;  // full paths
};

VaultFixture& vaultOf(int n) {
  static std::map<int, std::unique_ptr<VaultFixture>> built;
  auto& slot = built[n];
  if (slot) return *slot;
  slot = std::make_unique<VaultFixture>();
  VaultFixture& f = *slot;
  const auto& scratch = bench::ScratchDir();
  const std::string base = scratch / ("vault" + std::to_string(n));
  f.root = base + "/Notes";
  platform::MkdirAll(f.root + "/.obsidian", 0755);
  platform::MkdirAll(base + "/state", 0755);
  std::mt19937 rng(static_cast<unsigned>(n));
  std::vector<indexer::DocRecord> records;
  auto canonical = sources::CanonicalObsidianVaultRoot(f.root);
  const std::string prefix = sources::obsidianOriginPrefix(*canonical);
  for (int i = 0; i < n; ++i) {
    std::string rel = "folder" + std::to_string(i % 100) + "/note " + std::to_string(i) + ".md";
    std::string text = noteText(rng, i);
    f.notes.push_back(scratch.Write("vault" + std::to_string(n) + "/Notes/" + rel, text));
    indexer::DocRecord r;
    r.Origin = prefix + sources::escapedObsidianRelativePath(rel);
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = "note";
    r.SourceType = "book";
    r.DisplayOrigin = "Notes/" + rel;
    r.Hash = indexer::HashContent(core::TrimSpace(sources::NormalizeObsidianMarkdown(text)));
    r.IndexedAt = core::Unix(1000 + i, 0);
    records.push_back(std::move(r));
    indexer::DocRecord other;
    other.Origin = "/library/doc" + std::to_string(i) + ".md";
    other.DocID = indexer::DocIDFor(other.Origin);
    other.Title = "doc";
    other.SourceType = "book";
    other.Hash = indexer::HashContent("other " + std::to_string(i));
    other.IndexedAt = core::Unix(500 + i, 0);
    records.push_back(std::move(other));
  }
  f.manifest = indexer::LoadManifest(base + "/state");
  if (core::Error err = f.manifest->RecordMany(std::move(records))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
  return f;
}

void previewOnce(benchmark::State& state, VaultFixture& f) {
  auto library = sources::testing::libraryOf(f.manifest);
  for (auto _ : state) {
    auto p = sources::ScanObsidianVaultExcluding(core::Context::Background(), f.root, library, {});
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.counters["notes"] = static_cast<double>(f.notes.size());
}

void BM_VaultPreview(benchmark::State& state) {
  VaultFixture& f = vaultOf(static_cast<int>(state.range(0)));
  previewOnce(state, f);
}
BENCHMARK(BM_VaultPreview)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The rescan after 100 notes were edited (each becomes "changed").
void BM_VaultRescanAfterEdits(benchmark::State& state) {
  VaultFixture& f = vaultOf(static_cast<int>(state.range(0)));
  static std::map<int64_t, bool> edited;
  if (!edited[state.range(0)]) {
    for (int i = 0; i < 100; ++i) {
      const std::string& path = f.notes[static_cast<size_t>(i * 97) % f.notes.size()];
      auto file = platform::OpenFile(path, O_WRONLY | O_APPEND, 0644);
      if (file) (void)file->Write("\nedited\n");
    }
    edited[state.range(0)] = true;
  }
  previewOnce(state, f);
}
BENCHMARK(BM_VaultRescanAfterEdits)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// One 4 KB note read through the pinned root and re-checked.
void BM_ReadAndRecheckNote(benchmark::State& state) {
  VaultFixture& f = vaultOf(1000);
  auto root = sources::CanonicalObsidianVaultRoot(f.root);
  auto info = platform::Stat(*root);
  const std::string& note = f.notes[17];
  for (auto _ : state) {
    auto r = sources::extractObsidianFileAtDisplayOrigin(core::Context::Background(), *root, *info, note);
    if (!r) state.SkipWithError(r.error().message().c_str());
    if (core::Error err = r->source->unchanged()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadAndRecheckNote)->Unit(benchmark::kMicrosecond);

// A confined open and a confined lstat three folders deep: openat2 against
// the element-by-element walk.
void BM_RootOpen(benchmark::State& state) {
  const auto& scratch = bench::ScratchDir();
  static const std::string path = scratch.Write("root/a/b/c/note.md", std::string(4096, 'x'));
  (void)path;
  auto mode = state.range(0) == 0 ? platform::RootResolve::Auto : platform::RootResolve::PerComponent;
  auto root = platform::Root::Open(scratch / "root", mode);
  if (!root) {
    state.SkipWithError(root.error().message().c_str());
    return;
  }
  state.SetLabel(root->UsesOpenat2() ? "openat2" : "openat per element");
  for (auto _ : state) {
    auto f = root->OpenRegular("a/b/c/note.md");
    auto info = root->Lstat("a/b/c/note.md");
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_RootOpen)->Arg(0)->Arg(1);

void BM_NormalizeObsidianMarkdown(benchmark::State& state) {
  std::mt19937 rng(3);
  std::string text = noteText(rng, 1);
  while (text.size() < static_cast<size_t>(state.range(0))) text += noteText(rng, 2).substr(80);
  for (auto _ : state) benchmark::DoNotOptimize(sources::NormalizeObsidianMarkdown(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeObsidianMarkdown)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// 50 documents with 200 headings and a 1,000-word overview each, against
// range(0) library names; range(1) scales the text.
void BM_SuggestFiling(benchmark::State& state) {
  std::mt19937 rng(4);
  const auto names = static_cast<size_t>(state.range(0));
  const int scale = static_cast<int>(state.range(1));
  std::vector<std::string> library;
  for (size_t i = 0; i < names; ++i) library.push_back(bench::RandomWord(rng) + " name" + std::to_string(i));
  std::vector<sources::FilingEvidence> docs(50);
  for (size_t d = 0; d < docs.size(); ++d) {
    auto& ev = docs[d];
    ev.Record.DocID = std::to_string(d);
    ev.Record.Title = "Report " + std::to_string(d);
    ev.Record.Origin = "/home/me/Projects/Client_" + std::to_string(d) + "/report (draft) 2024.md";
    for (int h = 0; h < 200 * scale; ++h)
      ev.Headings.push_back("Part " + std::to_string(h % 7) + " > " + sentence(rng, 4));
    ev.Overview = sentence(rng, 1000 * scale) + " name" + std::to_string(d * 7);
    ev.Collections.assign(library.begin(), library.begin() + static_cast<long>(names / 3));
    ev.Tags.assign(library.begin() + static_cast<long>(names / 3), library.end());
  }
  for (auto _ : state) {
    for (const auto& ev : docs) benchmark::DoNotOptimize(sources::SuggestFiling(ev));
  }
  state.counters["names"] = static_cast<double>(names);
}
BENCHMARK(BM_SuggestFiling)
    ->Args({1250, 1})
    ->Args({2500, 1})
    ->Args({5000, 1})
    ->Args({5000, 2})
    ->Args({5000, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace
