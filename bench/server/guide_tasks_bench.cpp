// The guide's tasks: the folder inspection over warm trees (files spread
// over folders of ten; a 7,000-file tree stops at 5,000), the accepted-task
// count and a whole plan over a ledger of 100,000 lines, and the runner
// with three instant stand-in steps (a plan confirmed, run and ended),
// reported per run with the time inside the ledger's writes apart (each run
// writes eight times to a ledger that grows by four lines a run).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/guide/zu_tasks.h"
#include "internal/server/server.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

std::string scratch(const std::string& name) {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/vemo-guide-tasks-bench-" + std::to_string(::getpid()) + "-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// files spread over files/10 folders.
std::string tree(int64_t files) {
  const std::string root = scratch("tree-" + std::to_string(files));
  for (int64_t i = 0; i < files; ++i) {
    const std::string folder = root + "/d" + std::to_string(i / 10);
    if (i % 10 == 0) std::filesystem::create_directories(folder);
    std::ofstream(folder + "/f" + std::to_string(i) + ".txt") << "x";
  }
  return root;
}

void BM_ZUInspectPath(benchmark::State& state) {
  const int64_t files = state.range(0);
  const std::string root = tree(files);
  (void)server::zuInspectPath(root);  // warm
  int64_t counted = 0;
  for (auto _ : state) {
    auto got = server::zuInspectPath(root);
    if (!got) {
      state.SkipWithError("the inspection failed");
      break;
    }
    counted = got->files;
  }
  state.counters["files_counted"] = static_cast<double>(counted);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ZUInspectPath)->Arg(500)->Arg(1000)->Arg(2500)->Arg(5000)->Arg(7000)->Unit(benchmark::kMillisecond);

std::shared_ptr<server::Server> serverAt(const std::string& dir) {
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(dir);
  ix->DataDir = dir;
  config::Config cfg = config::Default();
  cfg.DataDir = dir;
  return server::Server::New(nullptr, ix, cfg);
}

// zuTasksAccepted, and a website plan (no folder walk) with its ladder,
// over a ledger of 100,000 lines.
void BM_ZUTasksAcceptedAndPlan(benchmark::State& state) {
  const std::string dir = scratch("ledger");
  auto srv = serverAt(dir);
  std::vector<server::ZURecord> lines;
  const int64_t n = state.range(0);
  lines.reserve(static_cast<size_t>(n));
  const core::Time t0 = core::Unix(1'700'000'000, 0);
  for (int64_t i = 0; i < n; ++i) {
    server::ZURecord r;
    r.At = t0.Add(core::Second * i);
    r.Action = i % 3 == 0 ? "task" : "task_step";
    r.What = "line " + std::to_string(i);
    r.Decision = "confirmed";
    r.Outcome = i % 3 == 0 ? "Completed: line. Every step ran and is in ZU's record above." : "done";
    lines.push_back(std::move(r));
  }
  if (!srv->zuRecords()->Merge(std::move(lines), {}, {})) {
    state.SkipWithError("the ledger did not take the lines");
    return;
  }
  server::ZUTask plan;
  plan.Step("import-page", "Bring this one page in", "Reads it.", true);
  plan.Step("report-page", "Show what came in", "Reads the import.", false);
  plan.Items = 500;
  int64_t accepted = 0;
  for (auto _ : state) {
    server::ZUTask t = plan;
    server::zuApplyLadder(*srv, t);
    accepted = t.Accepted;
  }
  state.counters["accepted"] = static_cast<double>(accepted);
  srv.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZUTasksAcceptedAndPlan)->Arg(100000)->Unit(benchmark::kMillisecond);

// One run of three instant steps: the confirmation line, three step lines,
// the ending.
void BM_ZUTaskRunner(benchmark::State& state) {
  const std::string dir = scratch("runner");
  auto srv = serverAt(dir);
  // The time inside the ledger's whole-file writes (encoding and the durable
  // write), told apart from the runner's own.
  auto writeNanos = std::make_shared<std::atomic<int64_t>>(0);
  auto writes = std::make_shared<std::atomic<int64_t>>(0);
  srv->zuLedgerOpsWrap = [writeNanos, writes](server::zuLedgerFileOps& ops) {
    ops.writeJSON = [inner = ops.writeJSON, writeNanos, writes](const std::string& path,
                                                                const server::zuRecordDisk& value, mode_t mode) {
      const auto b = Clock::now();
      core::Error err = inner(path, value, mode);
      *writeNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - b).count();
      ++*writes;
      return err;
    };
  };
  for (const char* id : {"a", "b", "c"}) {
    srv->zuStepOps[id] = [](const core::Context&, server::zuTaskRun&, const server::ZUTask&) {
      return core::Result<std::string>(std::string("done"));
    };
  }
  server::ZUTask plan;
  plan.Title = "Three instant steps";
  plan.Request = "bench";
  plan.Step("a", "Step a", "Does a.", false);
  plan.Step("b", "Step b", "Does b.", false);
  plan.Step("c", "Step c", "Does c.", false);
  (void)srv->zuRecords();  // loaded (and wrapped) before the first run
  *writeNanos = 0;
  *writes = 0;
  int64_t runs = 0;
  double runMs = 0;
  for (auto _ : state) {
    const auto r0 = Clock::now();
    auto run = server::zuStartTask(*srv, plan);
    if (!run) {
      state.SkipWithError("the run did not start");
      break;
    }
    while ((*run)->snapshot().State == "running") std::this_thread::yield();
    runMs += std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
    ++runs;
  }
  if (runs > 0) {
    const double n = static_cast<double>(runs);
    const double ledgerMs = static_cast<double>(writeNanos->load()) / 1e6;
    state.counters["wall_ms_per_run"] = runMs / n;
    state.counters["ledger_ms_per_run"] = ledgerMs / n;
    state.counters["own_ms_per_run"] = (runMs - ledgerMs) / n;
    state.counters["ledger_writes_per_run"] = static_cast<double>(writes->load()) / n;
  }
  srv.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZUTaskRunner)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
