// The library API's own costs:
// - BM_ImportResult: manifestHashes plus buildImportJobResult over a
//   manifest of range(0) records (target: at most 50 ms at 20,000);
// - BM_UploadStaging: POST /api/upload of range(0) files of range(1) bytes
//   each, measured until the route answered (the files are then staged;
//   the job finds nothing importable), after one upload that warms the
//   caches, as MB/s and the server process's peak memory growth (targets:
//   at least 200 MB/s warm, at most 16 MB);
// - BM_Removal: removal of range(0) documents of 50 passages (1,024
//   dimensions) from a Qdrant stand-in in a child process, with its time,
//   the peak memory growth of this process and the stand-in's CPU time;
// - BM_IngestJobOverhead: range(0) Markdown documents imported by the
//   folder import inside an import job: the job's own share of the wall
//   time, outside the import (target: at most 2 %);
// - BM_VaultPreview: POST /api/obsidian/preview of a vault of range(0)
//   notes of 1-4 KB, warm (target: at most 2 s at 10,000);
// - BM_VaultRefresh: a reviewed refresh of such a vault with 100 changed
//   and 100 deleted notes: its time outside the note imports (target: at
//   most 3 scans + 1 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "bench/support/bench_util.h"
#include "bench/support/child_qdrant.h"
#include "internal/config/config.h"
#include "internal/indexer/folder_import.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/import.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/llm/llm.h"
#include "internal/server/jobs_json.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/sources/obsidian_vault_json.h"
#include "internal/store/store.h"
#include "tests/support/rawclient.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The child process's Qdrant stand-in, forked on first use (BM_Removal is
// registered first, so no thread of ours runs yet).
vemo::bench::ChildQdrant& childQdrant() {
  static vemo::bench::ChildQdrant q({},
                                    [](demo::QdrantStandIn& s) { return !s.CreateCollection("vemo", 1024); });
  return q;
}

void BM_Removal(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  constexpr int kPassages = 50;
  auto& q = childQdrant();
  auto st = std::make_shared<store::Client>(q.URL(), "vemo");
  double peakGrowth = 0;
  double standinCPU = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vemo::testing::TempDir dir;
    auto ix = std::make_shared<indexer::Indexer>();
    ix->Manifest = indexer::LoadManifest(dir.path());
    ix->Store = st;
    ix->DataDir = dir.path();
    config::Config cfg = config::Default();
    cfg.DataDir = dir.path();
    auto srv = server::Server::New(st, ix, cfg);
    std::vector<indexer::DocRecord> records;
    std::vector<float> vec(1024, 0.03f);
    for (int d = 0; d < docs; ++d) {
      indexer::DocRecord r;
      r.Origin = "/library/site/" + std::to_string(d) + ".md";
      r.DocID = indexer::DocIDFor(r.Origin);
      r.Title = r.Origin;
      r.Hash = indexer::HashContent(r.Origin);
      r.Chunks = kPassages - 1;
      r.IndexedAt = core::Now();
      std::vector<store::Point> points;
      for (int p = 0; p < kPassages; ++p) {
        store::Point pt;
        pt.ID = indexer::pointID(r.DocID, p == kPassages - 1 ? -1 : p);
        pt.Vector = vec;
        pt.Payload = {{"doc_id", core::json::Value(r.DocID)},
                      {"level", core::json::Value(p == kPassages - 1 ? "doc_summary" : "leaf")}};
        points.push_back(std::move(pt));
      }
      if (st->Upsert(points)) state.SkipWithError("upsert failed");
      records.push_back(std::move(r));
    }
    if (ix->Manifest->RecordMany(records)) state.SkipWithError("manifest write failed");
    vemo::bench::ResetPeakRSS();
    const double base = vemo::bench::PeakRSSMB();
    const double standinBefore = q.CPUSeconds();
    state.ResumeTiming();
    if (core::Error err = server::library::removeDocuments(*srv, records, false, "bench")) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.PauseTiming();
    standinCPU = q.CPUSeconds() - standinBefore;
    peakGrowth = std::max(peakGrowth, vemo::bench::PeakRSSMB() - base);
    state.ResumeTiming();
  }
  state.counters["points"] = static_cast<double>(docs) * kPassages;
  state.counters["peak_growth_MB"] = peakGrowth;
  // The CPU column is this process's removal; this is the stand-in's.
  state.counters["standin_cpu_s"] = standinCPU;
}
BENCHMARK(BM_Removal)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ImportResult(benchmark::State& state) {
  vemo::testing::TempDir dir;
  auto manifest = indexer::LoadManifest(dir.path());
  std::vector<indexer::DocRecord> records;
  for (int64_t i = 0; i < state.range(0); ++i) {
    indexer::DocRecord r;
    r.Origin = "/library/notes/" + std::to_string(i) + ".md";
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = "Note " + std::to_string(i);
    r.Hash = indexer::HashContent(r.Origin);
    r.Chunks = 4;
    r.IndexedAt = core::Now();
    records.push_back(std::move(r));
  }
  if (manifest->RecordMany(records)) state.SkipWithError("manifest write failed");
  auto before = server::library::manifestHashes(manifest.get());
  before.erase(before.begin(), std::next(before.begin(), static_cast<std::ptrdiff_t>(before.size() / 10)));
  auto opts = server::library::normalizeImportJobOptions("", "connected", "", "all", "", true, true);
  for (auto _ : state) {
    auto hashes = server::library::manifestHashes(manifest.get());
    auto result = server::library::buildImportJobResult(manifest.get(), before, opts);
    benchmark::DoNotOptimize(hashes);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ImportResult)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_UploadStaging(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1));
  vemo::testing::TempDir dir;
  config::Config cfg = config::Default();
  cfg.DataDir = dir.path();
  cfg.PolicyPath = dir / "policy.json";
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(dir.path());
  ix->DataDir = dir.path();
  auto srv = server::Server::New(nullptr, ix, cfg);
  srv->DiskCfg = cfg;
  srv->announce = [](std::string_view) {};
  std::thread serving([&] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
  while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
  const std::string host = srv->boundAddr();
  const uint16_t port = static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));

  const std::string payload(bytes, 'x');
  std::vector<std::string> heads;
  for (int i = 0; i < files; ++i)
    heads.push_back(std::string(i ? "\r\n" : "") + "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; " +
                    "filename=\"f" + std::to_string(i) + ".bin\"\r\n\r\n");
  const std::string tail = "\r\n--BOUNDARY--\r\n";
  int64_t length = static_cast<int64_t>(tail.size());
  for (const auto& h : heads) length += static_cast<int64_t>(h.size() + bytes);

  // One upload, until the route answered; false when it was refused.
  auto upload = [&]() -> bool {
    auto c = testsupport::RawConn::Dial(port, 60s);
    if (!c) return false;
    c->SetTimeout(60s);
    (void)c->Send("POST /api/upload HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nOrigin: http://" + host +
                  "\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\nContent-Length: " +
                  std::to_string(length) + "\r\n\r\n");
    // The browser streams; so does this client, 1 MiB at a time.
    for (const auto& h : heads) {
      (void)c->Send(h);
      for (size_t off = 0; off < payload.size(); off += 1 << 20)
        (void)c->Send(std::string_view(payload).substr(off, 1 << 20));
    }
    (void)c->Send(tail);
    auto r = c->ReadResponse();
    return r && r->Status == 200;
  };
  // The job removes the staging folder; waiting for it keeps runs apart.
  auto settle = [&] {
    while (!srv->jobsSnapshot().empty() && srv->jobsSnapshot().back().Status == "running")
      std::this_thread::sleep_for(1ms);
  };
  // Warm: the first upload after the start is left out of the figure (it
  // ran three to five times slower than every later one, the client's
  // sending included); a running server has long made its first.
  if (!upload()) state.SkipWithError("upload refused");
  settle();

  double peakGrowth = 0;
  for (auto _ : state) {
    vemo::bench::ResetPeakRSS();
    const double base = vemo::bench::PeakRSSMB();
    if (!upload()) {
      state.SkipWithError("upload refused");
      break;
    }
    peakGrowth = std::max(peakGrowth, vemo::bench::PeakRSSMB() - base);
    state.PauseTiming();
    settle();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * length);
  state.counters["peak_growth_MB"] = peakGrowth;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  core::CancelScope scope(cancel);
  (void)srv->Shutdown(ctx);
  serving.join();
}
BENCHMARK(BM_UploadStaging)->Args({1, 100 << 20})->Args({100, 1 << 20})->Unit(benchmark::kMillisecond)->UseRealTime();

// A served Server over dataDir with an importing indexer on the stand-ins.
struct ServedLibrary {
  std::unique_ptr<server::Server> srv;
  std::thread serving;
  uint16_t port = 0;
  std::string host;

  ServedLibrary(const std::string& dataDir, std::shared_ptr<indexer::Indexer> ix) {
    config::Config cfg = config::Default();
    cfg.DataDir = dataDir;
    cfg.PolicyPath = dataDir + "/policy.json";
    cfg.VectorDim = 64;
    srv = server::Server::New(ix->Store, ix, cfg);
    srv->DiskCfg = cfg;
    srv->announce = [](std::string_view) {};
    serving = std::thread([this] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
    while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
    host = srv->boundAddr();
    port = static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
  }
  ~ServedLibrary() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    core::CancelScope scope(cancel);
    (void)srv->Shutdown(ctx);
    serving.join();
  }
  core::Result<testsupport::RawResponse> post(const std::string& path, const std::string& body) const {
    auto c = testsupport::RawConn::Dial(port, 60s);
    if (!c) return std::unexpected(c.error());
    c->SetTimeout(600s);
    if (auto err = c->Send(
            "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nOrigin: http://" + host +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
      return std::unexpected(err);
    return c->ReadResponse();
  }
};

std::shared_ptr<indexer::Indexer> importingIndexer(const testsupport::ServiceStandIns& services,
                                                   const std::string& dataDir) {
  auto ix = std::make_shared<indexer::Indexer>();
  llm::ClientOptions lo;
  lo.Warmup = false;
  ix->LLM = std::make_shared<llm::Client>(services.ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
  ix->Store = std::make_shared<store::Client>(services.qdrant->URL(), "vemo");
  ix->Manifest = indexer::LoadManifest(dataDir);
  ix->DataDir = dataDir;
  ix->ChunkTokens = 100;
  ix->ImportMode = "fast";
  return ix;
}

void BM_IngestJobOverhead(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  vemo::testing::TempDir src;
  std::mt19937 rng(7);
  for (int i = 0; i < docs; ++i) {
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    for (int w = 0; w < 80; ++w) text += vemo::bench::RandomWord(rng) + " ";
    std::ofstream(src / ("n" + std::to_string(i) + ".md")) << text;
  }
  double importSeconds = 0, jobSeconds = 0;
  for (auto _ : state) {
    // The folder import runs inside an import job started as the ingest
    // route starts it; its own duration is timed inside the job, so the
    // rest of the job's wall time is the job's own work (start, library
    // lock, manifest hashes before and after, the result).
    auto services = testsupport::StartServiceStandIns(64, "vemo");
    vemo::testing::TempDir dir;
    ServedLibrary lib(dir.path(), importingIndexer(*services, dir.path()));
    auto opts = server::library::normalizeImportJobOptions("", "", "", "", "", false, false);
    const std::string folder = src.path();
    auto t = Clock::now();
    auto job = server::library::startImportBatchJob(
        *lib.srv, "ingest " + folder, opts, nullptr, {.Cancelled = 1},
        [&](const core::Context& ctx, const server::jobLog&, indexer::Indexer& ix) {
          ix.SkipSummary = true;
          ix.SkipAnalysis = true;
          sources::SourceIdentity root;
          root.IdentityOrigin = folder;
          auto started = Clock::now();
          auto out = indexer::ingestDirResultAtSources(ix, ctx, folder, {}, &root);
          importSeconds = std::chrono::duration<double>(Clock::now() - started).count();
          return out;
        });
    while (lib.srv->jobSnapshot(*job).Status == "running") std::this_thread::sleep_for(100us);
    jobSeconds = std::chrono::duration<double>(Clock::now() - t).count();
    if (lib.srv->jobSnapshot(*job).Status != "done") state.SkipWithError("job did not finish");
  }
  state.counters["import_s"] = importSeconds;
  state.counters["job_s"] = jobSeconds;
  state.counters["job_own_pct"] = jobSeconds > 0 ? 100.0 * (jobSeconds - importSeconds) / jobSeconds : 0;
}
BENCHMARK(BM_IngestJobOverhead)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

// A vault of notes of 1-4 KB in 50 folders: f<i % 50>/n<i>.md.
void writeVault(const std::string& root, int notes) {
  std::filesystem::create_directories(root + "/.obsidian");
  std::mt19937 rng(11);
  for (int i = 0; i < notes; ++i) {
    std::filesystem::create_directories(root + "/f" + std::to_string(i % 50));
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    size_t want = 1024 + rng() % 3072;
    while (text.size() < want) text += vemo::bench::RandomWord(rng) + " ";
    std::ofstream(root + "/f" + std::to_string(i % 50) + "/n" + std::to_string(i) + ".md") << text;
  }
}

void BM_VaultPreview(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  vemo::testing::TempDir vault;
  writeVault(vault.path(), notes);
  vemo::testing::TempDir dir;
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(dir.path());
  ix->DataDir = dir.path();
  ServedLibrary lib(dir.path(), ix);
  const std::string body = "{\"path\": \"" + vault.path() + "\"}";
  (void)lib.post("/api/obsidian/preview", body);  // warm the cache
  for (auto _ : state) {
    auto r = lib.post("/api/obsidian/preview", body);
    if (!r || r->Status != 200) {
      state.SkipWithError("preview refused");
      break;
    }
  }
}
BENCHMARK(BM_VaultPreview)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A library holding every note of the vault as an import would leave it
// (the scan's identities and hashes; two passages and a summary point of
// 64 dimensions each), written directly instead of imported.
core::Error fillVaultLibrary(const std::string& vault, const std::shared_ptr<indexer::Manifest>& manifest,
                             const store::Client& st) {
  auto scan = sources::ScanObsidianVaultExcluding(core::Context::Background(), vault,
                                                  server::library::obsidianLibraryOf(manifest),
                                                  sources::NewObsidianExclusions({}));
  if (!scan) return scan.error();
  std::vector<indexer::DocRecord> records;
  std::vector<store::Point> points;
  for (const auto& e : scan->Entries) {
    indexer::DocRecord r;
    r.Origin = e.Identity.IdentityOrigin;
    r.DisplayOrigin = e.Identity.DisplayOrigin;
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = e.RelativePath;
    r.SourceType = "book";
    r.Hash = e.Hash;
    r.Chunks = 2;
    r.IndexedAt = core::Now();
    for (int p = 0; p < 3; ++p) {
      store::Point pt;
      pt.ID = indexer::pointID(r.DocID, p == 2 ? -1 : p);
      pt.Vector = demo::HashEmbed(r.DocID + std::to_string(p), 64);
      pt.Payload = {{"doc_id", core::json::Value(r.DocID)},
                    {"level", core::json::Value(p == 2 ? "doc_summary" : "leaf")},
                    {"content_hash", core::json::Value(r.Hash)}};
      points.push_back(std::move(pt));
    }
    records.push_back(std::move(r));
    if (points.size() >= 3000) {
      if (core::Error err = st.Upsert(points)) return err;
      points.clear();
    }
  }
  if (!points.empty()) {
    if (core::Error err = st.Upsert(points)) return err;
  }
  return manifest->RecordMany(std::move(records));
}

// Of range(0) notes in a library that holds them all, range(1) change and
// range(1) are deleted; then a reviewed refresh through the routes (the
// route's scan, the job's scan, the note imports, the proof scan, the
// removal). The imports run from the job's log line of its first note
// (seen by polling the job) to the start of the proof scan (the third scan
// entering the first folder, seen through the scan hook); outside_s is
// the rest of the refresh (target: at most 3 scans + 1 s, budget_s, with
// scan_s one warm preview).
void BM_VaultRefresh(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const int edits = static_cast<int>(state.range(1));
  auto services = testsupport::StartServiceStandIns(64, "vemo");
  if (!services) {
    state.SkipWithError("stand-ins did not start");
    return;
  }
  double scanSeconds = 0, importSeconds = 0, refreshSeconds = 0, beforeSeconds = 0, afterSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vemo::testing::TempDir vault;
    writeVault(vault.path(), notes);
    vemo::testing::TempDir dir;
    auto ix = importingIndexer(*services, dir.path());
    if (core::Error err = fillVaultLibrary(vault.path(), ix->Manifest, *ix->Store)) {
      state.SkipWithError(("library not filled: " + err.message()).c_str());
      break;
    }
    for (int i = 0; i < edits; ++i) {
      const int changed = i * (notes / edits);
      std::ofstream(vault / ("f" + std::to_string(changed % 50) + "/n" + std::to_string(changed) + ".md"),
                    std::ios::app)
          << " edited\n";
      const int deleted = changed + 1;
      std::filesystem::remove(vault / ("f" + std::to_string(deleted % 50) + "/n" + std::to_string(deleted) + ".md"));
    }
    ServedLibrary lib(dir.path(), ix);
    std::mutex mu;
    std::vector<Clock::time_point> scanStarts;
    lib.srv->obsidianScanHooks.listFolder = [&](std::string_view relative) {
      if (relative == "f0") {
        std::lock_guard l(mu);
        scanStarts.push_back(Clock::now());
      }
      return core::Error();
    };
    const std::string path = "\"path\": \"" + vault.path() + "\"";
    (void)lib.post("/api/obsidian/preview", "{" + path + "}");  // warm the cache
    auto t = Clock::now();
    auto preview = lib.post("/api/obsidian/preview", "{" + path + "}");
    scanSeconds = std::chrono::duration<double>(Clock::now() - t).count();
    sources::ObsidianVaultPreview p;
    if (!preview || preview->Status != 200 || core::json::Unmarshal(preview->Body, p) || p.Changed != edits ||
        p.Deleted != edits) {
      state.SkipWithError("unexpected preview");
      break;
    }
    {
      std::lock_guard l(mu);
      scanStarts.clear();
    }
    state.ResumeTiming();
    t = Clock::now();
    auto started = lib.post("/api/obsidian/refresh", "{" + path + ", \"preview_token\": \"" + p.Token +
                                                         "\", \"summarize\": false, \"analyze\": false}");
    server::jobResponse job;
    if (!started || started->Status != 200 || core::json::Unmarshal(started->Body, job)) {
      state.SkipWithError("refresh refused");
      break;
    }
    std::optional<Clock::time_point> firstNote;
    server::jobResponse end;
    for (;;) {
      bool running = false;
      for (auto& j : lib.srv->jobsSnapshot()) {
        if (j.ID != job.ID) continue;
        running = j.Status == "running";
        // The job logs "vault note 1/<n>: <path>" right before the first
        // import; the stage it sets is soon replaced by the import's own.
        if (!firstNote && j.Log &&
            std::any_of(j.Log->begin(), j.Log->end(), [](const std::string& l) { return l.starts_with("vault note 1/"); }))
          firstNote = Clock::now();
        end = j;
      }
      if (!running) break;
      std::this_thread::sleep_for(200us);
    }
    const auto finished = Clock::now();
    state.PauseTiming();
    refreshSeconds = std::chrono::duration<double>(finished - t).count();
    {
      std::lock_guard l(mu);
      if (!firstNote || scanStarts.size() != 3) {
        state.SkipWithError("the refresh did not run three scans around the imports");
        break;
      }
      importSeconds = std::chrono::duration<double>(scanStarts[2] - *firstNote).count();
      beforeSeconds = std::chrono::duration<double>(*firstNote - t).count();
      afterSeconds = std::chrono::duration<double>(finished - scanStarts[2]).count();
    }
    if (end.Status != "done" || !end.Result || !end.Result->Obsidian || end.Result->Obsidian->Updated != edits ||
        end.Result->Obsidian->Removed != edits) {
      state.SkipWithError(("refresh ended " + end.Status).c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.counters["scan_s"] = scanSeconds;
  state.counters["imports_s"] = importSeconds;
  state.counters["refresh_s"] = refreshSeconds;
  state.counters["outside_s"] = refreshSeconds - importSeconds;
  state.counters["before_imports_s"] = beforeSeconds;
  state.counters["after_imports_s"] = afterSeconds;
  state.counters["budget_s"] = 3 * scanSeconds + 1;
}
BENCHMARK(BM_VaultRefresh)->Args({10000, 100})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
