// The two routes the page polls while it is open, on a library that has
// been used: 10,000 documents, and 100 finished imports of 1,000 files each
// (a log at its 500-line cap, a result naming every source), as the job
// list holds them after a long day of imports.
// - BM_JobsList: GET /api/jobs (targets: < 2 ms a request, < 64 KiB);
// - BM_JobRead: GET /api/jobs/{id}, one job read whole, as the page asks
//   for it when a person opens a finished card;
// - BM_Status: GET /api/status over the Ollama and Qdrant stand-ins
//   (targets: < 2 ms a request, < 64 KiB);
// - BM_StatusAfterChange: GET /api/status right after one document was
//   recorded (the write itself is not timed), the cost a status pays while
//   an import runs;
// - BM_StatusLongQueue: GET /api/status with 10,000 enrichment tasks
//   queued, as a large import without summaries leaves them (target:
//   < 2 ms a request);
// - BM_StatusLongQueueAfterChange: the same right after one task was
//   queued through the queue's own operations (the write is not timed);
// - BM_Floor: GET /api/settings, a route that does next to nothing: the
//   connection handling every request pays on this machine;
// - BM_StatusLibraryFigures: the status's reading of the library alone,
//   done once per change;
// - BM_JobsListEncoded: the list's own work in the server (snapshot and
//   encoding, no connection);
// - BM_WholeJobsEncoded: every job snapshotted whole and encoded, what the
//   list cost when it carried every log and result, for comparison.
// Each request uses a new loopback connection. Reported: the wall time per
// request (the benchmark's time, connection handling included),
// server_p50_ms and server_p99_ms (the server time: from the parsed request
// to the return of the server's routes, the figure the targets bound),
// proc_cpu_ms (CPU time of the whole process per request: server, client
// and stand-in threads), reply_bytes and load1 (the load average at the
// end).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/json.h"
#include "internal/httpserver/server.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/indexer/queue.h"
#include "internal/server/jobs_json.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/rawclient.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 10000;
constexpr int kJobs = 100;
constexpr int kFilesPerJob = 1000;

indexer::DocRecord record(int i) {
  indexer::DocRecord r;
  r.Title = "report-" + std::to_string(i) + (i % 3 ? ".pdf" : ".md");
  r.Origin = "/home/person/library/folder-" + std::to_string(i / kFilesPerJob) + "/" + r.Title;
  r.DocID = indexer::DocIDFor(r.Origin);
  r.SourceType = "book";
  r.Collection = i % 2 ? "Work" : "";
  r.Hash = indexer::HashContent(r.Origin);
  r.Chunks = 1 + i % 40;
  r.IndexedAt = core::Date(2026, 1, 1, 0, 0, 0, 0, core::Location::UTC()).Add(core::Duration(int64_t{i} * 1'000'000'000));
  return r;
}

// What a finished 1,000-file import leaves in its job: the indexer's lines
// per file (the log keeps the newest 500), the closing line, and a result
// naming each source.
server::JobOutcome importOutcome(int job, const server::jobLog& log) {
  server::JobResult result;
  result.DocIDs.emplace();
  result.Sources.emplace();
  for (int f = 0; f < kFilesPerJob; ++f) {
    indexer::DocRecord r = record(job * kFilesPerJob + f);
    log("indexing \"" + r.Title + "\": " + std::to_string(r.Chunks) + " chunks");
    log("  \"" + r.Title + "\": " + std::to_string(r.Chunks) + "/" + std::to_string(r.Chunks) + " chunks stored");
    result.DocIDs->push_back(r.DocID);
    result.Sources->push_back(server::JobSource{r.DocID, r.Title, r.Origin, r.Hash});
  }
  log("import result: 1000 succeeded, 0 failed, 0 skipped, 0 unsupported, 0 cancelled");
  result.NextAction = "review_sources";
  result.Counts = server::ImportCounts{.Succeeded = kFilesPerJob};
  result.Completion = "complete";
  return {std::move(result), core::Error()};
}

double processCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The used library, served once for every benchmark of the program.
struct UsedLibrary {
  UsedLibrary() {
    auto q = demo::QdrantStandIn::Start();
    auto o = demo::OllamaStandIn::Start();
    if (!q || !o) std::abort();
    qdrant = std::move(*q);
    ollama = std::move(*o);
    config::Config cfg = config::Default();
    cfg.DataDir = dir.path();
    cfg.QdrantURL = qdrant->URL();
    cfg.OllamaURL = ollama->URL();
    if (qdrant->CreateCollection(cfg.Collection, static_cast<uint64_t>(cfg.VectorDim))) std::abort();
    auto ix = std::make_shared<indexer::Indexer>();
    ix->Manifest = indexer::LoadManifest(dir.path());
    ix->DataDir = dir.path();
    for (int i = 0; i < kDocuments; i += 1000) {
      std::vector<indexer::DocRecord> batch;
      for (int k = i; k < i + 1000; ++k) batch.push_back(record(k));
      if (ix->Manifest->RecordMany(std::move(batch))) std::abort();
    }
    if (ix->Manifest->Fold()) std::abort();
    srv = server::Server::New(nullptr, ix, cfg);
    srv->announce = [](std::string_view) {};
    for (int j = 0; j < kJobs; ++j) {
      auto job = srv->startJobWithResult("ingest /home/person/library/folder-" + std::to_string(j),
                                         [j](const core::Context&, const server::jobLog& log) {
                                           return importOutcome(j, log);
                                         });
      while (srv->jobSnapshot(*job).Status == "running") std::this_thread::sleep_for(100us);
      lastJob = job->ID;
    }
    // The server's own routes and connection options, each request timed
    // from the parsed request to the handler's return: the server time.
    http = std::make_unique<httpserver::Server>(
        [this, routes = srv->Routes()](httpserver::ResponseWriter& w, httpserver::Request& r) {
          const auto t = Clock::now();
          routes(w, r);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
          std::lock_guard lock(timesMu);
          times.push_back(ms);
        },
        srv->httpOptions());
    if (http->Listen("127.0.0.1:0")) std::abort();
    port = http->Port();
    serving = std::thread([this] { (void)http->Serve(); });
  }
  ~UsedLibrary() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    core::CancelScope scope(cancel);
    (void)http->Shutdown(ctx);
    serving.join();
    (void)srv->Shutdown(ctx);
  }
  // The server times recorded since the last call.
  std::vector<double> takeTimes() {
    std::lock_guard lock(timesMu);
    return std::exchange(times, {});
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
  std::unique_ptr<demo::QdrantStandIn> qdrant;
  std::unique_ptr<demo::OllamaStandIn> ollama;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<httpserver::Server> http;
  std::mutex timesMu;
  std::vector<double> times;
  std::thread serving;
  uint16_t port = 0;
  int64_t lastJob = 0;
};

UsedLibrary& used() {
  static UsedLibrary lib;
  return lib;
}

void finish(benchmark::State& state, double cpuStart, size_t bytes) {
  const double cpu = processCPUSeconds() - cpuStart;
  if (state.iterations() > 0) state.counters["proc_cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
  std::vector<double> ms = used().takeTimes();
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["server_p50_ms"] = ms[ms.size() / 2];
    state.counters["server_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

void requests(benchmark::State& state, const std::string& target) {
  UsedLibrary& lib = used();
  size_t bytes = lib.get(target);
  (void)lib.takeTimes();
  const double cpuStart = processCPUSeconds();
  for (auto _ : state) bytes = lib.get(target);
  finish(state, cpuStart, bytes);
}

// The floor: a route that does next to nothing (GET /api/settings copies
// the configuration), through the same connection handling.
void BM_Floor(benchmark::State& state) { requests(state, "/api/settings"); }
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobsList(benchmark::State& state) { requests(state, "/api/jobs"); }
BENCHMARK(BM_JobsList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobRead(benchmark::State& state) { requests(state, "/api/jobs/" + std::to_string(used().lastJob)); }
BENCHMARK(BM_JobRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Status(benchmark::State& state) { requests(state, "/api/status"); }
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET target after each untimed change; the change's CPU time is left out
// of proc_cpu_ms.
void requestsAfterChange(benchmark::State& state, const std::string& target, const std::function<void()>& change) {
  UsedLibrary& lib = used();
  size_t bytes = 0;
  (void)lib.takeTimes();
  double writeCPU = 0;
  const double cpuStart = processCPUSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    const double w = processCPUSeconds();
    change();
    writeCPU += processCPUSeconds() - w;
    state.ResumeTiming();
    bytes = lib.get(target);
  }
  finish(state, cpuStart + writeCPU, bytes);
}

void BM_StatusAfterChange(benchmark::State& state) {
  auto& m = *used().srv->Indexer->Manifest;
  indexer::DocRecord r = record(0);
  requestsAfterChange(state, "/api/status", [&] {
    r.Chunks = r.Chunks % 40 + 1;
    if (m.Record(r)) std::abort();
  });
}
BENCHMARK(BM_StatusAfterChange)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kQueuedTasks = 10000;

// The long enrichment queue of a large import, written once into the used
// library's state folder (the import's own writes are not what is timed).
void queueLongEnrichment() {
  static const bool written = [] {
    std::string text = "[";
    for (int i = 0; i < kQueuedTasks; ++i) {
      indexer::DocRecord r = record(i);
      text += i ? ",\n" : "\n";
      text += "  {\"doc_id\": \"" + r.DocID + "\", \"content_hash\": \"" + r.Hash +
              "\", \"kind\": \"full_summary\", \"skip_analysis\": false, \"profile\": \"quick\"}";
    }
    text += "\n]\n";
    std::ofstream(used().dir / "enrich_queue.json") << text;
    if (indexer::CountEnrich(used().dir.path()) != kQueuedTasks) std::abort();
    return true;
  }();
  (void)written;
}

void BM_StatusLongQueue(benchmark::State& state) {
  queueLongEnrichment();
  requests(state, "/api/status");
}
BENCHMARK(BM_StatusLongQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusLongQueueAfterChange(benchmark::State& state) {
  queueLongEnrichment();
  const std::string dataDir = used().dir.path();
  indexer::DocRecord r = record(kQueuedTasks);
  indexer::Enrich task;
  task.DocID = r.DocID;
  task.ContentHash = r.Hash;
  task.Kind = "full_summary";
  int n = 0;
  // One more import's task, then taken away again: the queue stays long.
  requestsAfterChange(state, "/api/status", [&] {
    if (n++ % 2 == 0 ? indexer::EnqueueEnrich(dataDir, task) : indexer::RemoveEnrich(dataDir, r.DocID)) std::abort();
  });
}
BENCHMARK(BM_StatusLongQueueAfterChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a status pays once after each change of the library: the manifest's
// totals and the suggested question from its most-read records.
void BM_StatusLibraryFigures(benchmark::State& state) {
  UsedLibrary& lib = used();
  const indexer::Manifest& m = *lib.srv->Indexer->Manifest;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Summary());
    benchmark::DoNotOptimize(lib.srv->suggestedFirstQuestion(m));
  }
}
BENCHMARK(BM_StatusLibraryFigures)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The list's own work in the server: the snapshot under the jobs lock and
// its encoding.
void BM_JobsListEncoded(benchmark::State& state) {
  UsedLibrary& lib = used();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = core::json::Marshal(lib.srv->jobsListSnapshot());
    if (!text) std::abort();
    bytes = text->size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JobsListEncoded)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeJobsEncoded(benchmark::State& state) {
  UsedLibrary& lib = used();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = core::json::Marshal(lib.srv->jobsSnapshot());
    if (!text) std::abort();
    bytes = text->size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WholeJobsEncoded)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
