// The manifest at library scale: LoadManifest of 20,000 documents and one
// full write (a RecordMany of one record rewrites the whole file), with the
// process's peak resident memory during the measured loop.
//
//   build/bench/indexer/bench_manifest
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/support/bench_util.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"

namespace {

using namespace vemo;

// Times reading and rewriting one large manifest made of synthetic records. Both benchmarks share
// a library that is built once, on first use, and stays on disk in the scratch folder. Each takes
// a memory baseline just before its loop and reports the peak both absolute and as growth over
// that baseline.
constexpr int kDocs = 20000;

// Fields depend on the index alone, so records(1) is document 0 of the library again, with the
// same DocID.
std::vector<indexer::DocRecord> records(int n) {
  std::vector<indexer::DocRecord> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    indexer::DocRecord r;
    // The folder repeats every 50 documents but the document number does not, so each origin, and
    // the DocID derived from it, differs.
    r.Origin =
        "upload://upload-stable/library/folder " + std::to_string(i % 50) + "/document " + std::to_string(i) + ".pdf";
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = "Document number " + std::to_string(i) + " of the library";
    r.SourceType = "book";
    r.DisplayOrigin = "library/folder " + std::to_string(i % 50) + "/document " + std::to_string(i) + ".pdf";
    r.System = i % 3 == 0 ? "Tax law" : "Research";
    r.Collection = "Collection " + std::to_string(i % 12);
    // For i = 41 this gives "tag1", "shared" and "year 2016".
    r.Tags = {"tag" + std::to_string(i % 40), "shared", "year " + std::to_string(2000 + i % 25)};
    r.Intake = "Intake note for document " + std::to_string(i) + ": a sentence or two about what it holds.";
    r.Hash = indexer::HashContent(r.Origin);
    r.Chunks = 10 + i % 300;
    r.IndexedAt = core::Unix(1700000000 + i, 123456789).UTC();
    out.push_back(std::move(r));
  }
  return out;
}

// The manifest of kDocs documents in the scratch folder.
struct Library {
  std::string dir = bench::ScratchDir().path();
  Library() {
    auto m = indexer::LoadManifest(dir);
    if (auto err = m->RecordMany(records(kDocs))) std::abort();
  }
};

// Called ahead of the timed loops, so building the library is not measured.
const Library& library() {
  static Library lib;
  return lib;
}

void BM_LoadManifest(benchmark::State& state) {
  const Library& lib = library();
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(lib.dir + "/manifest.json")) / 1e6;
  // Without the reset, the peak would still include building the library.
  bench::ResetPeakRSS();
  const double base = bench::PeakRSSMB();
  for (auto _ : state) {
    auto m = indexer::LoadManifest(lib.dir);
    // The origin must match what records() spells for i = 0, or the lookup fails.
    if (m->PersistenceError() || !m->Get(indexer::DocIDFor("upload://upload-stable/library/folder 0/document 0.pdf")))
      state.SkipWithError("load failed");
  }
  state.counters["peak_RSS_MB"] = bench::PeakRSSMB();
  state.counters["peak_over_start_MB"] = bench::PeakRSSMB() - base;
}
BENCHMARK(BM_LoadManifest)->Unit(benchmark::kMillisecond);

void BM_ManifestFullWrite(benchmark::State& state) {
  const Library& lib = library();
  auto m = indexer::LoadManifest(lib.dir);
  auto one = records(1);
  bench::ResetPeakRSS();
  const double base = bench::PeakRSSMB();
  int i = 0;
  for (auto _ : state) {
    // Changes the record on each pass, so consecutive writes differ.
    one[0].Chunks = ++i;
    if (m->Record(one[0])) state.SkipWithError("write failed");
  }
  state.counters["peak_RSS_MB"] = bench::PeakRSSMB();
  state.counters["peak_over_start_MB"] = bench::PeakRSSMB() - base;
}
BENCHMARK(BM_ManifestFullWrite)->Unit(benchmark::kMillisecond);

}  // namespace
