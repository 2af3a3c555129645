// Export and import of the guide's record at size: the export of a ledger of
// 100,000 lines with 10,000 noticed lines (the Qdrant stand-in in a child
// process; the time inside the clients' calls is reported apart as
// "calls_ms", the rest as "own_ms"), and the reading and verifying of an
// export file of 64 MiB (time, and peak memory over what was live before,
// as a multiple of the file's size).
//
//   build/bench/server/bench_guide_record --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/child_qdrant.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/llm/llm.h"
#include "internal/server/guide/zu_portability.h"
#include "internal/server/guide/zu_recall.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

// Measures writing the guide's record out and reading it back, on made-up data that is the same in
// every run. noticed and ledgerLine turn an index into a line, and they fill both the live server
// that BM_ZUExport exports from and the file that file64 builds for BM_ZUReadExport64MiB. The
// export case splits its time with a hook on the store client, while the reading case tracks peak
// memory against a baseline taken before each read.
constexpr size_t kDim = 16;

server::ZUEvent noticed(int64_t i) {
  server::ZUEvent e;
  e.At = core::Unix(1'780'000'000 - i * 60, 0);
  e.Kind = i % 2 == 0 ? "question" : "filing";
  e.What = i % 2 == 0 ? "Question number " + std::to_string(i) + " about the tax law" : "Collection " + std::to_string(i % 5);
  e.Detail = i % 2 == 0 ? "guided, answered on this computer" : "1 source, filed on the Knowledge base screen";
  // Comes last because the ID is worked out from the event's other fields.
  e.ID = server::zuEventPointID(e);
  return e;
}

server::ZURecord ledgerLine(int64_t i) {
  server::ZURecord r;
  r.At = core::Unix(1'700'000'000 + i * 30, static_cast<int64_t>(i % 1000) * 1'000'000);
  r.Action = i % 3 == 0 ? "file" : "open";
  r.What = i % 3 == 0 ? "Put 3 sources on Research & tax <2026>" : "Open the Knowledge base screen";
  r.Why = "you pressed the card ZU offered for line " + std::to_string(i);
  if (i % 4 == 0) r.Facts.push_back({"3 sources", "from your library, 120 sources"});
  r.Decision = "confirmed";
  r.Outcome = "Opened the Knowledge base screen. Nothing was changed, no model was used and nothing was sent.";
  return r;
}

bool seedLines(demo::QdrantStandIn& q, int64_t lines) {
  if (q.CreateCollection("vemo", kDim)) return false;
  store::Client c(q.URL(), "vemo");
  std::vector<store::Point> batch;
  for (int64_t i = 0; i < lines; ++i) {
    server::ZUEvent e = noticed(i);
    batch.push_back({e.ID, std::vector<float>(kDim, 0.25f), server::zuEventPayload(e)});
    if (batch.size() == 1000 || i + 1 == lines) {
      if (c.Upsert(batch)) return false;
      batch.clear();
    }
  }
  return true;
}

void BM_ZUExport(benchmark::State& state) {
  const int64_t records = state.range(0);
  const int64_t events = state.range(1);
  bench::ChildQdrant q({}, [events](demo::QdrantStandIn& s) { return seedLines(s, events); });
  const std::string dir = bench::ScratchDir().path() + "/export-" + std::to_string(records);
  std::filesystem::create_directories(dir);
  config::Config cfg = config::Default();
  cfg.DataDir = dir;
  auto srv = server::Server::New(nullptr, nullptr, cfg);
  srv->BaseDir = dir;
  auto nanos = std::make_shared<std::atomic<int64_t>>(0);
  core::CallTimeHook hook = [nanos](core::CallClock::time_point b, core::CallClock::time_point e) {
    *nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(e - b).count();
  };
  auto engine = std::make_shared<agent::Agent>();
  // The model is never called by an export; the client only has to exist.
  engine->LLM = std::make_shared<llm::Client>("http://127.0.0.1:1", "bge-m3:latest", "qwen2.5:3b", "", 0, 0,
                                              llm::ClientOptions{.Warmup = false});
  engine->Store = std::make_shared<store::Client>(q.URL(), "vemo", store::ClientOptions{.OnCallTime = hook});
  srv->Agent = engine;
  std::vector<server::ZURecord> lines;
  lines.reserve(static_cast<size_t>(records));
  for (int64_t i = 0; i < records; ++i) lines.push_back(ledgerLine(i));
  // Merge tests true on success, the reverse of the errors above. The two totals match the seeded
  // lines: 10,000 events give 5,000 of each kind.
  if (!srv->zuRecords()->Merge(std::move(lines),
                               {server::zuLearnedCount{"question", (events + 1) / 2, core::Unix(1'700'000'000, 0),
                                                       core::Unix(1'780'000'000, 0)},
                                server::zuLearnedCount{"filing", events / 2, core::Unix(1'700'000'000, 0),
                                                       core::Unix(1'780'000'000, 0)}},
                               {})) {
    state.SkipWithError("the ledger could not be filled");
    return;
  }
  int64_t iterations = 0;
  int64_t bytes = 0;
  *nanos = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    core::Result<server::ZUExport> ex = srv->zuExport();
    if (!ex) {
      state.SkipWithError(ex.error().message().c_str());
      break;
    }
    bytes = ex->Bytes;
    // Removed in every pass so that the exports do not pile up; the removal falls inside the timed
    // stretch and counts as own time.
    std::filesystem::remove(ex->Path);
    ++iterations;
  }
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double calls = static_cast<double>(nanos->load()) / 1e6;
  const double n = static_cast<double>(std::max<int64_t>(iterations, 1));
  state.counters["own_ms"] = (total - calls) / n;
  state.counters["calls_ms"] = calls / n;
  state.counters["file_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::filesystem::remove_all(dir);
}
// The two arguments are the ledger lines and the noticed lines, in the order range(0) and range(1)
// read them.
BENCHMARK(BM_ZUExport)->Args({100'000, 10'000})->Unit(benchmark::kMillisecond)->Iterations(3);

// An export file of exactly 64 MiB: ledger and noticed lines as an export
// writes them, padded with blanks for the last few bytes.
std::string file64() {
  const std::string path = bench::ScratchDir().path() + "/zu-base-64.json";
  server::zuExportBase base;
  const size_t target = static_cast<size_t>(server::zuImportMaxBytes);
  // About 420 bytes per indented ledger line and 260 per noticed line.
  const int64_t records = 120'000;
  // At about 420 bytes each, these lines come to some 50 MB, below the 64 MiB target. The file has
  // to start out smaller, because the room left is an unsigned difference that would wrap round.
  for (int64_t i = 0; i < records; ++i) base.Records.push_back(ledgerLine(i));
  int64_t events = 0;
  // Captures by reference, so each call encodes the lines present at that moment. The header's
  // counts and the hash depend on those lines, which is why adding some means encoding the whole
  // file again.
  auto encode = [&]() {
    server::zuExportFile f;
    f.WhatThisIs = server::zuExportHeader(records, events, core::Unix(1'780'000'000, 0));
    f.SchemaVersion = 1;
    f.LedgerSchemaVersion = 3;
    f.WrittenBy = "VE MO bench";
    f.ExportedAt = core::Unix(1'780'000'000, 0);
    f.ContentHash = server::zuExportHash(base).value_or("");
    f.Base = base;
    return server::zuEncodeExportFile(f).value_or("");
  };
  std::string bytes = encode();
  // Noticed lines until the file is nearly full.
  while (bytes.size() < target) {
    const size_t room = target - bytes.size();
    // Dividing by 300, more than a noticed line takes, and holding back ten keeps the guess low:
    // 3,000,000 bytes of room give 9,990 lines. Near the end the result would be negative, as
    // 1,000 bytes give 3 - 10, so one line is added at a time.
    const int64_t more = std::max<int64_t>(1, static_cast<int64_t>(room / 300) - 10);
    if (room < 400) break;
    for (int64_t i = 0; i < more; ++i) base.Events.push_back(noticed(events++));
    std::string next = encode();
    if (next.size() > target) {
      // The last round went over the target, so its lines and their count are taken back; bytes
      // still holds the previous encoding, which fits.
      base.Events.resize(base.Events.size() - static_cast<size_t>(more));
      events -= more;
      break;
    }
    bytes = std::move(next);
  }
  // The blanks go in before the last character, where JSON allows white space. The hash is taken
  // over the base and not over the file's bytes, so padding leaves it valid.
  bytes.insert(bytes.size() - 1, target - bytes.size(), ' ');
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // the path is returned.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

void BM_ZUReadExport64MiB(benchmark::State& state) {
  const std::string path = file64();
  const double fileMB = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  double worst = 0;
  size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::ResetPeakRSS();
    // Read right after the reset, so it stands for what is live already; only growth beyond it is
    // charged to the read.
    const double before = bench::PeakRSSMB();
    state.ResumeTiming();
    core::Result<server::zuReadExport> r = server::zuReadExportFile(path);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    lines = r->File.Base.Records.size() + r->File.Base.Events.size();
    state.PauseTiming();
    worst = std::max(worst, bench::PeakRSSMB() - before);
    // Frees the parsed file while the timer is paused; left to the end of the pass, the release
    // would be timed as part of the read.
    r = {};
    state.ResumeTiming();
  }
  state.counters["file_mb"] = fileMB;
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["peak_over_live_mb"] = worst;
  // A peak of 160 MB over the baseline for a 64 MB file gives 2.5.
  state.counters["peak_x_file"] = worst / fileMB;
  std::filesystem::remove(path);
}
BENCHMARK(BM_ZUReadExport64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
