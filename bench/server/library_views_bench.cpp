// The library views and filing changes:
// - BM_LibraryRoute: GET /api/library over a served library of range(0)
//   documents (realistic titles, 5 collections, 3 tags each) for each sort
//   order, with a collection filter and with a search (targets: at most
//   20 ms a request at 10,000, 200 ms at 100,000);
// - BM_LibraryRouteAfterWrite: the same request right after a change of
//   one record (the shared lists are made anew);
// - BM_LibraryPageFunction: libraryPage alone over the same records (the
//   views' own share, without the manifest's copy and the HTTP exchange);
// - BM_DocsRoute: GET /api/docs at range(0) documents (target: 60 ms at
//   10,000);
// - BM_SuggestedQuestion: the status route's first question over the
//   manifest's list of range(0) records, with and without the list's copy
//   (target: 5 ms at 10,000);
// - BM_BulkCollection: a bulk collection change of range(0) documents in a
//   library of 10,000 over the Qdrant stand-in, per document, beside
//   BM_ManifestRecord, one manifest write in the same library (target: per
//   document at most one manifest write + 20 ms; linear in the selection);
// - BM_FilingSuggestions: suggestions for a 50-document import over the
//   Qdrant stand-in (target: 500 ms).
// The route benchmarks also report proc_cpu_ms, the CPU time of the whole
// process (client and server threads) per request, which a loaded machine
// disturbs less than the wall time, and load1, the load average at the end.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/rawclient.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo;
using namespace std::chrono_literals;

constexpr size_t kDim = 64;
constexpr int kPointsPerDoc = 6;

const char* const kWords[] = {"annual",  "report",   "budget",  "climate", "history", "notes",   "meeting",
                              "project", "research", "design",  "review",  "plan",    "summary", "letters",
                              "garden",  "physics",  "lecture", "chapter", "survey",  "archive"};
const char* const kCollections[] = {"Work", "Home", "Research", "Reading", "Archive"};
const char* const kTags[] = {"ideas", "todo", "reference", "2023", "2024", "draft", "final", "travel", "finance"};

// n records with titles of 2-5 words and a file extension, one of 5
// collections, 3 tags each, newest first by a second apart.
std::vector<indexer::DocRecord> makeRecords(int n) {
  std::mt19937 rng(42);
  std::vector<indexer::DocRecord> out;
  out.reserve(n);
  const core::Time base = core::Date(2026, 1, 1, 0, 0, 0, 0, core::Location::UTC());
  for (int i = 0; i < n; ++i) {
    indexer::DocRecord r;
    std::string title;
    for (int w = 0, words = 2 + static_cast<int>(rng() % 4); w < words; ++w) {
      title += (w ? "_" : "") + std::string(kWords[rng() % std::size(kWords)]);
    }
    r.Title = title + "-" + std::to_string(i) + (i % 3 ? ".pdf" : ".md");
    r.Origin = "/home/person/library/" + std::string(kCollections[i % 5]) + "/" + r.Title;
    r.DocID = indexer::DocIDFor(r.Origin);
    r.SourceType = "book";
    r.Collection = kCollections[i % 5];
    r.Tags = {kTags[i % 9], kTags[(i + 3) % 9], kTags[(i + 5) % 9]};
    r.Hash = indexer::HashContent(r.Origin);
    r.Chunks = 1 + static_cast<int64_t>(rng() % 200);
    r.IndexedAt = base.Add(core::Duration(int64_t{i} * 1'000'000'000));
    out.push_back(std::move(r));
  }
  return out;
}

// A served library of n documents (and, with a store, their points).
struct Library {
  explicit Library(int n, std::shared_ptr<store::Client> st = nullptr, int withPoints = 0) {
    auto ix = std::make_shared<indexer::Indexer>();
    ix->Manifest = indexer::LoadManifest(dir.path());
    ix->Store = st;
    ix->DataDir = dir.path();
    records = makeRecords(n);
    for (size_t i = 0; i < records.size(); i += 1000) {
      std::vector<indexer::DocRecord> batch(records.begin() + i,
                                            records.begin() + std::min(records.size(), i + 1000));
      if (ix->Manifest->RecordMany(batch)) std::abort();
    }
    if (ix->Manifest->Fold()) std::abort();
    for (int d = 0; d < withPoints; ++d) {
      std::vector<store::Point> points;
      for (int i = 0; i < kPointsPerDoc; ++i) {
        store::Point p;
        p.ID = indexer::pointID(records[d].DocID, i == kPointsPerDoc - 1 ? -1 : i);
        p.Vector = demo::HashEmbed(records[d].Title + std::to_string(i), kDim);
        p.Payload = {{"doc_id", core::json::Value(records[d].DocID)},
                     {"level", core::json::Value(i == kPointsPerDoc - 1 ? "doc_summary" : "leaf")},
                     {"section_path", core::json::Value("Part " + std::to_string(i))},
                     {"collection", core::json::Value(records[d].Collection)}};
        points.push_back(std::move(p));
      }
      if (st->Upsert(points)) std::abort();
    }
    config::Config cfg = config::Default();
    cfg.DataDir = dir.path();
    srv = server::Server::New(st, ix, cfg);
    srv->announce = [](std::string_view) {};
    serving = std::thread([this] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
    while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
    std::string addr = srv->boundAddr();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  ~Library() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    core::CancelScope scope(cancel);
    (void)srv->Shutdown(ctx);
    serving.join();
  }
  size_t get(const std::string& target) const {
    auto c = testsupport::RawConn::Dial(port, 10s);
    if (!c) std::abort();
    std::string host = "127.0.0.1:" + std::to_string(port);
    if (c->Send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")) std::abort();
    auto r = c->ReadResponse();
    if (!r || r->Status != 200) std::abort();
    return r->Body.size();
  }

  vemo::testing::TempDir dir;
  std::vector<indexer::DocRecord> records;
  std::unique_ptr<server::Server> srv;
  std::thread serving;
  uint16_t port = 0;
};

double processCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs one request per iteration and sets the per-request process CPU time
// and the load average.
template <class F>
void measureRequests(benchmark::State& state, F&& request) {
  const double cpuStart = processCPUSeconds();
  for (auto _ : state) request();
  const double cpu = processCPUSeconds() - cpuStart;
  if (state.iterations() > 0) state.counters["proc_cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

const char* const kQueries[] = {"/api/library",           "/api/library?sort=oldest", "/api/library?sort=title",
                                "/api/library?sort=chunks", "/api/library?collection=Research",
                                "/api/library?q=budget"};

void BM_LibraryRoute(benchmark::State& state) {
  static std::unique_ptr<Library> lib;
  static int64_t size = 0;
  if (size != state.range(0)) {
    lib.reset();
    lib = std::make_unique<Library>(static_cast<int>(state.range(0)));
    size = state.range(0);
  }
  const std::string target = kQueries[state.range(1)];
  // The first request after a change makes the shared lists (measured by
  // BM_LibraryRouteAfterWrite); these measure an unchanged library.
  (void)lib->get(target);
  size_t bytes = 0;
  measureRequests(state, [&] { bytes = lib->get(target); });
  state.SetLabel(target);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibraryRoute)
    ->ArgsProduct({{10000, 100000}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// GET /api/library right after a change of one record, which makes the
// manifest's shared list and its owner-visible form anew (the write itself
// is not timed; its CPU time is subtracted from proc_cpu_ms).
void BM_LibraryRouteAfterWrite(benchmark::State& state) {
  Library lib(static_cast<int>(state.range(0)));
  auto& m = *lib.srv->Indexer->Manifest;
  indexer::DocRecord r = lib.records[0];
  int round = 0;
  double writeCPU = 0;
  const double cpuStart = processCPUSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    const double before = processCPUSeconds();
    r.Collection = "Write " + std::to_string(++round);
    if (m.Record(r)) std::abort();
    writeCPU += processCPUSeconds() - before;
    state.ResumeTiming();
    benchmark::DoNotOptimize(lib.get("/api/library"));
  }
  const double cpu = processCPUSeconds() - cpuStart - writeCPU;
  if (state.iterations() > 0) state.counters["proc_cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}
BENCHMARK(BM_LibraryRouteAfterWrite)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// libraryPage alone over range(0) owner-visible records (no manifest copy,
// no HTTP): the views' own share of a request.
void BM_LibraryPageFunction(benchmark::State& state) {
  auto records = server::library::ownerVisibleDocuments(makeRecords(static_cast<int>(state.range(0))));
  const std::string_view orders[] = {"newest", "oldest", "title", "chunks", "newest", "newest"};
  const int i = static_cast<int>(state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(server::library::libraryPage(records, i == 5 ? "budget" : "", i == 4 ? "Research" : "",
                                                          "", "", "", orders[i], 1, 50));
  }
  state.SetLabel(kQueries[i]);
}
BENCHMARK(BM_LibraryPageFunction)
    ->ArgsProduct({{10000, 100000}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond);

void BM_DocsRoute(benchmark::State& state) {
  Library lib(static_cast<int>(state.range(0)));
  (void)lib.get("/api/docs");
  measureRequests(state, [&] { benchmark::DoNotOptimize(lib.get("/api/docs")); });
}
BENCHMARK(BM_DocsRoute)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SuggestedQuestion(benchmark::State& state) {
  vemo::testing::TempDir dir;
  auto m = indexer::LoadManifest(dir.path());
  if (m->RecordMany(makeRecords(static_cast<int>(state.range(0))))) std::abort();
  const int64_t how = state.range(1);
  auto records = m->List();
  for (auto _ : state) {
    if (how == 1) {
      benchmark::DoNotOptimize(server::library::suggestedFirstQuestion(m->List()));
    } else if (how == 2) {
      benchmark::DoNotOptimize(server::library::suggestedFirstQuestion(*m->Records()));
    } else {
      benchmark::DoNotOptimize(server::library::suggestedFirstQuestion(records));
    }
  }
  state.SetLabel(how == 1   ? "with a copy (List)"
                 : how == 2 ? "with the shared list (Records), as the status route"
                            : "function alone");
}
BENCHMARK(BM_SuggestedQuestion)->Args({10000, 0})->Args({10000, 1})->Args({10000, 2})->Unit(benchmark::kMillisecond);

std::unique_ptr<demo::QdrantStandIn>& qdrant() {
  static std::unique_ptr<demo::QdrantStandIn> q = [] {
    auto s = demo::QdrantStandIn::Start();
    if (!s || (*s)->CreateCollection("vemo", kDim)) std::abort();
    return std::move(*s);
  }();
  return q;
}

void BM_BulkCollection(benchmark::State& state) {
  const int selected = static_cast<int>(state.range(0));
  auto st = std::make_shared<store::Client>(qdrant()->URL(), "vemo");
  Library lib(10000, st, selected);
  server::library::BulkFilingRequest req;
  for (int d = 0; d < selected; ++d) req.DocIDs.push_back(lib.records[d].DocID);
  int round = 0;
  for (auto _ : state) {
    req.Collection = "Bulk " + std::to_string(++round);
    auto res = server::library::applyBulkFiling(*lib.srv, req);
    if (!res || res->Changed != selected) std::abort();
  }
  // Seconds per document (printed with an SI prefix: "m" is milliseconds).
  state.counters["s_per_doc"] = benchmark::Counter(
      static_cast<double>(selected), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  (void)st->DeleteLevels({"leaf", "doc_summary"});
}
BENCHMARK(BM_BulkCollection)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManifestRecord(benchmark::State& state) {
  Library lib(10000);
  auto& m = *lib.srv->Indexer->Manifest;
  indexer::DocRecord r = lib.records[0];
  int round = 0;
  for (auto _ : state) {
    r.Collection = "Write " + std::to_string(++round);
    if (m.Record(r)) std::abort();
  }
}
BENCHMARK(BM_ManifestRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FilingSuggestions(benchmark::State& state) {
  auto st = std::make_shared<store::Client>(qdrant()->URL(), "vemo");
  Library lib(1000, st, 50);
  auto job = lib.srv->startJobWithResult("ingest bench", [&](const core::Context&, const server::jobLog&) {
    server::JobResult res;
    res.Sources.emplace();
    for (int d = 0; d < 50; ++d) res.Sources->push_back({lib.records[d].DocID, lib.records[d].Title, "", ""});
    return server::JobOutcome{res, {}};
  });
  while (!server::library::importedDocIDs(*lib.srv, job->ID)) std::this_thread::sleep_for(1ms);
  for (auto _ : state) {
    auto page = server::library::filingSuggestionsForJob(*lib.srv, job->ID);
    if (!page || page->Considered != 50) std::abort();
  }
  (void)st->DeleteLevels({"leaf", "doc_summary"});
}
BENCHMARK(BM_FilingSuggestions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
