// GET /api/jobs at the list's cap: 100 finished jobs with 500 log lines of
// 100 bytes each, plus 5 running. Reports the request latency (p50, p99 in
// ms, a new loopback connection per request) and how long a job's progress
// call (which takes the jobs lock) waits while requests are served, which
// stays small only when the lock is held for the copy and not for encoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/server/server.h"
#include "tests/support/rawclient.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void percentiles(benchmark::State& state, const char* prefix, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[std::string(prefix) + "p50_ms"] = ms[ms.size() / 2];
  state.counters[std::string(prefix) + "p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters[std::string(prefix) + "max_ms"] = ms.back();
}

void BM_JobsAtCap(benchmark::State& state) {
  testing::TempDir dir;
  config::Config cfg = config::Default();
  cfg.DataDir = dir.path();
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(dir.path());
  ix->DataDir = dir.path();
  auto srv = server::Server::New(nullptr, ix, cfg);
  srv->announce = [](std::string_view) {};
  std::thread serving([&] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
  while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
  std::string addr = srv->boundAddr();
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  const std::string line(100, 'x');
  for (int i = 0; i < 100; ++i) {
    auto job = srv->startJob("finished " + std::to_string(i), [&](const core::Context&, const server::jobLog& log) {
      for (int n = 0; n < 500; ++n) log(line);
      return core::Error();
    });
    while (srv->jobSnapshot(*job).Status == "running") std::this_thread::sleep_for(100us);
  }
  // Five running jobs; one reports progress in a loop, timing each call.
  std::atomic<bool> stop{false};
  std::mutex waitsMu;
  std::vector<double> waits;
  for (int i = 0; i < 5; ++i) {
    srv->startJobWithResultModeOnRejectProgress(
        "running " + std::to_string(i), false, nullptr,
        [&, i](const core::Context& ctx, const server::jobLog& log, const server::jobProgress& progress) {
          for (int n = 0; n < 500; ++n) log(line);
          int64_t step = 0;
          while (!stop.load() && !ctx.Done()) {
            auto t = Clock::now();
            progress("indexing", ++step, 1000000);
            if (i == 0) {
              std::lock_guard l(waitsMu);
              waits.push_back(since(t));
            }
            std::this_thread::sleep_for(200us);
          }
          return server::JobOutcome{};
        });
  }

  const std::string req = "GET /api/jobs HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  std::vector<double> all;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto conn = testsupport::RawConn::Dial(port);
    if (!conn || conn->Send(req)) std::abort();
    auto resp = conn->ReadResponse();
    if (!resp || resp->Status != 200) std::abort();
    all.push_back(since(t));
    bytes = resp->Body.size();
  }
  stop = true;
  percentiles(state, "", all);
  {
    std::lock_guard l(waitsMu);
    percentiles(state, "progress_", waits);
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  // The copy alone, under the lock.
  std::vector<double> copies;
  for (int i = 0; i < 50; ++i) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(srv->jobsSnapshot());
    copies.push_back(since(t));
  }
  percentiles(state, "copy_", copies);

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  (void)srv->Shutdown(ctx);
  cancel();
  serving.join();
}
BENCHMARK(BM_JobsAtCap)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
