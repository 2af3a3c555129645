// The import pipeline's own cost, apart from the model server's.
//
//   build/bench/indexer/bench_ingest
//   build/bench/indexer/bench_ingest --benchmark_filter=Discovery
//
// BM_ImportOverhead/<docs>/<summaries>: a folder of <docs> files of the four
// kinds (Markdown, HTML, .docx and PDF in turn, 2-40 KB of text each) is
// imported into an empty library with the default passage size, pace 0,
// against the Qdrant stand-in and an Ollama stand-in that answers an
// embedding request after 30 ms + 6 ms per text and a generation after
// 300 ms. Without summaries the import skips them; with them the model
// summary and the intake analysis run at once. own_s is the wall time
// minus the time both stand-ins spent serving requests (each request from
// its body being read to its reply being written: the model delays, the
// stand-ins' own JSON work and the Qdrant stand-in's storing). What is left
// is the importer's: reading the files, pdftotext, chunking, encoding
// requests and decoding replies, the HTTP client, waiting for wake-ups, the
// manifest, marker and queue files and their flushes; target own_pct <= 5.
// The stand-ins run in this process, on other threads, so their work is
// real CPU here but not the importer's: with the real services it runs in
// other processes. Their serving times add up correctly only while the
// importer makes one request at a time (every benchmark here but the one
// with summaries, where a generation and an embedding may overlap and own_s
// is then a lower bound).
// model_s is the Ollama stand-in's time in its model routes, store_s the
// Qdrant stand-in's serving time; wall_minus_model_ms_per_doc is the wall
// time minus model_s only (the figure earlier notes reported as own time,
// which counted the Qdrant stand-in's work and the Ollama stand-in's HTTP
// and JSON work as the importer's).
// process_cpu_ms_per_doc is the CPU time of the whole process (importer
// and both stand-ins) per document; manifest_syncs_per_doc the flushes
// (files and folders) the manifest's transaction marker and journal made,
// queue_syncs_per_doc those of the deferred-work queues, flushes_per_doc
// both, sync_ms_per_doc the time the importer waited for them (part of
// own_s; own_beside_sync_ms_per_doc is own_s without it), batches the
// transaction markers made (one per batch of a folder import).
// BM_ImportBesideLargeManifest: 100 documents (no summaries) imported while
// 20,000 documents are already recorded; own_ms_per_doc is the figure to
// watch.
// BM_ImportBesideLibrary/<N>: 100 Markdown and HTML documents (no
// summaries) imported into a library of N recorded documents (manifest.json
// folded whole first); own_ms_per_doc should stay flat in N (N = 50,000
// within 1.5x of N = 100, target <= 3 ms), and manifest_bytes_per_doc (what
// the manifest wrote to manifest.json, its journal and its transaction
// marker during the import, counted at its file operations) should not
// grow with N.
//
// Every repetition starts from an empty state folder and an empty
// collection (and, for the library benchmarks, the same N records), so
// --benchmark_repetitions=3 imports the folder three times, not once and
// then skips it as unchanged.
// BM_Discovery: the folder walk of a folder import over 100,000 files in
// 2,000 folders (none of them readable kinds, so that only the walk and the
// counting run), warm cache; target at most 1 s.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/core/context.h"
#include "internal/indexer/folder_import.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/indexer/queue.h"
#include "internal/indexer/systems.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/store/store.h"
#include "tests/sources/zip_writer.h"
#include "internal/demo/ollama_standin.h"
#include "tests/support/pdf_writer.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;

constexpr int kDim = 1024;

// Random words in paragraphs of about 400 bytes, with a heading every ~2 KB.
std::vector<std::string> paragraphs(std::mt19937& rng, size_t bytes) {
  std::vector<std::string> out;
  size_t total = 0;
  while (total < bytes) {
    std::string p;
    if (out.size() % 5 == 0) p = fmt::format("# Section {} {}\n", out.size() / 5, bench::RandomWord(rng));
    while (p.size() < 400) p += bench::RandomWord(rng) + fmt::format("{} ", rng() % 1000);
    total += p.size();
    out.push_back(std::move(p));
  }
  return out;
}

std::string escapeXML(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes document i of the first `kinds` of the four kinds (Markdown, HTML,
// .docx, PDF) into dir.
void writeDoc(const std::string& dir, int i, std::mt19937& rng, int kinds = 4) {
  const size_t bytes = 2048 + rng() % (38 * 1024);
  auto paras = paragraphs(rng, bytes);
  std::string name, content;
  switch (i % kinds) {
    case 0: {
      name = fmt::format("doc{}.md", i);
      for (const auto& p : paras) content += p + "\n\n";
      break;
    }
    case 1: {
      name = fmt::format("doc{}.html", i);
      content = fmt::format("<html><head><title>Doc {}</title></head><body>", i);
      for (const auto& p : paras) content += "<p>" + escapeXML(p) + "</p>\n";
      content += "</body></html>";
      break;
    }
    case 2: {
      name = fmt::format("doc{}.docx", i);
      std::string body;
      for (const auto& p : paras) body += "<w:p><w:r><w:t>" + escapeXML(p) + "</w:t></w:r></w:p>";
      content = vemo::testing::MakeDocx(vemo::testing::DocumentXML(body));
      break;
    }
    default: {
      name = fmt::format("doc{}.pdf", i);
      std::vector<std::string> pages;
      std::string all;
      for (const auto& p : paras) all += p + " ";
      // One short line a page: the writer draws one string per page.
      for (size_t at = 0; at < all.size(); at += 90) {
        std::string line = all.substr(at, 90);
        for (char& c : line) {
          if (c == '(' || c == ')' || c == '\\' || c == '\n' || c == '#') c = ' ';
        }
        pages.push_back(line);
      }
      content = vemo::testing::MakePDF(pages);
    }
  }
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// What the manifest's file operations wrote and flushed.
struct FileCounts {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> syncs{0};
  std::atomic<int64_t> syncNanos{0};
  std::atomic<int64_t> exclusive{0};  // markers created
};

// Counts the bytes written and the flushes made through one file handle.
class CountingHandle final : public persist::fileHandle {
 public:
  CountingHandle(persist::fileHandlePtr inner, std::shared_ptr<FileCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  core::Error Chmod(mode_t mode) override { return inner_->Chmod(mode); }
  core::Error Close() override { return inner_->Close(); }
  const std::string& Name() const override { return inner_->Name(); }
  core::Error Sync() override {
    counts_->syncs.fetch_add(1);
    const auto began = std::chrono::steady_clock::now();
    core::Error err = inner_->Sync();
    counts_->syncNanos.fetch_add((std::chrono::steady_clock::now() - began).count());
    return err;
  }
  core::Error Write(std::string_view data) override {
    counts_->bytes.fetch_add(static_cast<int64_t>(data.size()));
    return inner_->Write(data);
  }

 private:
  persist::fileHandlePtr inner_;
  std::shared_ptr<FileCounts> counts_;
};

persist::fileOps countingOps(std::shared_ptr<FileCounts> counts) {
  persist::fileOps ops = persist::osFileOps();
  auto wrap = [counts](core::Result<persist::fileHandlePtr> h) -> core::Result<persist::fileHandlePtr> {
    if (!h) return h;
    return persist::fileHandlePtr(std::make_unique<CountingHandle>(std::move(*h), counts));
  };
  ops.createTmp = [inner = ops.createTmp, wrap](const std::string& folder, const std::string& pattern) {
    return wrap(inner(folder, pattern));
  };
  ops.createExclusive = [inner = ops.createExclusive, wrap, counts](const std::string& path, mode_t perm) {
    counts->exclusive.fetch_add(1);
    return wrap(inner(path, perm));
  };
  ops.openDir = [inner = ops.openDir, wrap](const std::string& path) { return wrap(inner(path)); };
  // The slot exists only where the manifest keeps a journal.
  [&](auto& o) {
    if constexpr (requires { o.openAppend; }) {
      o.openAppend = [inner = o.openAppend, wrap](const std::string& path) { return wrap(inner(path)); };
    }
  }(ops);
  return ops;
}

// Writes manifest.json whole where the manifest keeps a journal.
void foldManifest(auto& manifest) {
  if constexpr (requires { manifest.Fold(); }) {
    if (manifest.Fold()) std::abort();
  }
}

double processCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Library;
int64_t manifestMarkers(const Library& lib);

struct Library {
  std::string root;
  std::string folder;
  std::string state;
  std::unique_ptr<demo::OllamaStandIn> ollama;
  std::unique_ptr<demo::QdrantStandIn> qdrant;
  indexer::Indexer ix;
  // Records put into every fresh library before the import.
  std::vector<indexer::DocRecord> preload;
  std::shared_ptr<FileCounts> manifestFiles = std::make_shared<FileCounts>();
  std::shared_ptr<FileCounts> queueFiles = std::make_shared<FileCounts>();
  int round = 0;

  Library(const std::string& name, int docs, int kinds = 4) {
    root = bench::ScratchDir().path() + "/" + name;
    folder = root + "/library";
    if (platform::MkdirAll(folder, 0755)) std::abort();
    std::mt19937 rng(7);
    for (int i = 0; i < docs; ++i) writeDoc(folder, i, rng, kinds);

    demo::OllamaStandIn::Options o;
    o.Installed = demo::OllamaStandIn::DefaultModels(kDim);
    o.EmbedDelay = std::chrono::milliseconds(30);
    o.EmbedDelayPerText = std::chrono::milliseconds(6);
    o.GenerateDelay = std::chrono::milliseconds(300);
    ollama = std::move(*demo::OllamaStandIn::Start(o));
    ollama->SetGenerateText("A short model answer about the document's sections and their main points.");
    qdrant = std::move(*demo::QdrantStandIn::Start());

    llm::ClientOptions lo;
    lo.Warmup = false;
    ix.LLM = std::make_shared<llm::Client>(ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
    ix.ChunkTokens = 500;
    ix.ChunkOverlap = 75;
    ix.ImportPaceFactor = 0;
    ix.System = "General";
  }

  // A new empty state folder and collection, with the preload recorded and
  // folded.
  void fresh() {
    // Unique across repetitions, each of which builds its own Library.
    static std::atomic<int> rounds{0};
    round = ++rounds;
    state = fmt::format("{}/state-{}", root, round);
    if (platform::MkdirAll(state, 0700)) std::abort();
    const std::string collection = fmt::format("vemo-{}", round);
    if (qdrant->CreateCollection(collection, kDim)) std::abort();
    ix.Store = std::make_shared<store::Client>(qdrant->URL(), collection);
    ix.Manifest = indexer::LoadManifest(state);
    ix.Systems = indexer::LoadSystems(state, ix.LLM);
    ix.DataDir = state;
    if (!preload.empty()) {
      if (ix.Manifest->RecordMany(preload)) std::abort();
      foldManifest(*ix.Manifest);
    }
    ix.Manifest->SetFileOps(countingOps(manifestFiles));
    indexer::queueFileOps() = countingOps(queueFiles);
  }

  void run(benchmark::State& state, int docs) {
    sources::SourceIdentity rootID;
    rootID.IdentityOrigin = folder;
    for (auto _ : state) {
      state.PauseTiming();
      fresh();
      state.ResumeTiming();
      const core::Duration modelBefore = ollama->ModelTime();
      const auto ollamaBefore = ollama->HandlerTime();
      const auto storeBefore = qdrant->HandlerTime();
      const double cpuBefore = processCPUSeconds();
      const int64_t bytesBefore = manifestFiles->bytes.load();
      const int64_t syncsBefore = manifestFiles->syncs.load();
      const int64_t syncNanosBefore = manifestFiles->syncNanos.load();
      const int64_t queueSyncsBefore = queueFiles->syncs.load();
      const int64_t queueSyncNanosBefore = queueFiles->syncNanos.load();
      const int64_t markersBefore = manifestMarkers(*this);
      const auto began = std::chrono::steady_clock::now();
      indexer::IngestOutcome got =
          indexer::ingestDirResultAtSources(ix, core::Context::Background(), folder, {}, &rootID);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const double model = (ollama->ModelTime() - modelBefore).Seconds();
      const double storeTime = std::chrono::duration<double>(qdrant->HandlerTime() - storeBefore).count();
      const double ollamaTime = std::chrono::duration<double>(ollama->HandlerTime() - ollamaBefore).count();
      const double own = wall - ollamaTime - storeTime;
      const double cpu = processCPUSeconds() - cpuBefore;
      if (got.Result.Succeeded != docs) {
        state.SkipWithError(fmt::format("{} of {} stored: {}", got.Result.Succeeded, docs, got.Err.message()).c_str());
        return;
      }
      state.counters["wall_s"] = wall;
      state.counters["model_s"] = model;
      state.counters["own_s"] = own;
      state.counters["own_pct"] = 100 * own / wall;
      state.counters["own_ms_per_doc"] = 1000 * own / docs;
      state.counters["store_s"] = storeTime;
      state.counters["wall_minus_model_ms_per_doc"] = 1000 * (wall - model) / docs;
      state.counters["process_cpu_ms_per_doc"] = 1000 * cpu / docs;
      state.counters["manifest_bytes_per_doc"] =
          static_cast<double>(manifestFiles->bytes.load() - bytesBefore) / docs;
      state.counters["manifest_syncs_per_doc"] =
          static_cast<double>(manifestFiles->syncs.load() - syncsBefore) / docs;
      const int64_t queueSyncs = queueFiles->syncs.load() - queueSyncsBefore;
      state.counters["queue_syncs_per_doc"] = static_cast<double>(queueSyncs) / docs;
      state.counters["flushes_per_doc"] =
          static_cast<double>(manifestFiles->syncs.load() - syncsBefore + queueSyncs) / docs;
      // Durable points: a marker made, the journal flushed, the queues
      // flushed (each one or more flushes of files and folders).
      const int64_t markers = manifestMarkers(*this) - markersBefore;
      state.counters["batches"] = static_cast<double>(markers);
      const double syncMs = static_cast<double>(manifestFiles->syncNanos.load() - syncNanosBefore +
                                                queueFiles->syncNanos.load() - queueSyncNanosBefore) /
                            1e6;
      state.counters["sync_ms_per_doc"] = syncMs / docs;
      state.counters["own_beside_sync_ms_per_doc"] = (1000 * own - syncMs) / docs;
      state.counters["embed_requests"] = ollama->Calls(demo::OllamaStandIn::kEmbed);
    }
  }
};

int64_t manifestMarkers(const Library& lib) { return lib.manifestFiles->exclusive.load(); }

std::vector<indexer::DocRecord> storedRecords(int n) {
  std::vector<indexer::DocRecord> stored;
  stored.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    indexer::DocRecord r;
    r.Origin = fmt::format("/archive/folder {}/document {}.md", i / 100, i);
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = fmt::format("document {}", i);
    r.SourceType = "book";
    r.System = "General";
    r.Perspective = "General";
    r.Hash = indexer::HashContent(r.Origin);
    r.Chunks = 12;
    r.IndexedAt = core::Now();
    stored.push_back(std::move(r));
  }
  return stored;
}

void BM_ImportOverhead(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  const bool summaries = state.range(1) != 0;
  Library lib(fmt::format("overhead-{}-{}", docs, summaries), docs);
  lib.ix.SkipSummary = !summaries;
  lib.ix.SkipAnalysis = !summaries;
  lib.ix.ImportMode = "full";  // the model summary at once
  lib.ix.Profile = "quick";
  lib.ix.ConnectionScope = "all";
  lib.run(state, docs);
}
BENCHMARK(BM_ImportOverhead)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({100, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// BM_ImportSmallDocuments/<docs>/<batch>: a folder of <docs> small
// Markdown notes (one passage each) imported with extractive summaries and
// the intake queued for idle time, so that every document writes the
// manifest and the enrichment queue; <batch> 0 takes the default batch
// bounds, 1 makes every document its own batch (the durable points of an
// import of one document each, as every import made them before batches).
// flushes_per_doc counts every flush of files and folders (manifest,
// marker, queue), batches the transaction markers made; targets
// flushes_per_doc <= 0.1 and own_beside_sync_ms_per_doc <= 3 with batches.
void BM_ImportSmallDocuments(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  Library lib(fmt::format("small-{}-{}", docs, state.range(1)), 0);
  for (int i = 0; i < docs; ++i) {
    FILE* f = std::fopen(fmt::format("{}/note{:04}.md", lib.folder, i).c_str(), "wb");
    if (f == nullptr) std::abort();
    const std::string text = fmt::format("# Note {}\n\nThe heron number {} stands in pond {} beside reed {}.\n", i, i,
                                         i % 97, i * 7 % 89);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  lib.ix.SkipSummary = false;
  lib.ix.SkipAnalysis = false;
  lib.ix.ImportMode = "fast";
  if (state.range(1) == 1) lib.ix.BatchLimits.Documents = 1;
  lib.run(state, docs);
}
BENCHMARK(BM_ImportSmallDocuments)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_ImportBesideLargeManifest(benchmark::State& state) {
  constexpr int kDocs = 100;
  Library lib("large-manifest", kDocs);
  lib.preload = storedRecords(20'000);
  lib.ix.SkipSummary = true;
  lib.run(state, kDocs);
}
BENCHMARK(BM_ImportBesideLargeManifest)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ImportBesideLibrary(benchmark::State& state) {
  constexpr int kDocs = 100;
  const int n = static_cast<int>(state.range(0));
  Library lib(fmt::format("library-{}", n), kDocs, 2);
  lib.preload = storedRecords(n);
  lib.ix.SkipSummary = true;
  lib.ix.SkipAnalysis = true;
  lib.run(state, kDocs);
}
BENCHMARK(BM_ImportBesideLibrary)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_Discovery(benchmark::State& state) {
  const std::string root = bench::ScratchDir().path() + "/discovery";
  for (int d = 0; d < 2000; ++d) {
    const std::string dir = fmt::format("{}/group{}/folder{}", root, d / 50, d);
    if (platform::MkdirAll(dir, 0755)) std::abort();
    for (int f = 0; f < 50; ++f) {
      FILE* fp = std::fopen(fmt::format("{}/data{}.csv", dir, f).c_str(), "wb");
      if (fp == nullptr) std::abort();
      std::fclose(fp);
    }
  }
  indexer::Indexer ix;
  ix.Manifest = indexer::LoadManifest(bench::ScratchDir().path());
  sources::SourceIdentity rootID;
  rootID.IdentityOrigin = root;
  // One walk before timing, so the cache is warm.
  (void)indexer::ingestDirResultAtSources(ix, core::Context::Background(), root, {}, &rootID);
  for (auto _ : state) {
    indexer::IngestOutcome got = indexer::ingestDirResultAtSources(ix, core::Context::Background(), root, {}, &rootID);
    if (got.Result.Unsupported != 100'000) state.SkipWithError("not every file was found");
  }
  state.counters["files"] = 100'000;
}
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
