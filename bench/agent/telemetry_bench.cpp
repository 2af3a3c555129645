// Answer telemetry under load: 20 threads log at once, each event followed
// by the durable write of stats.json (temporary file, flush, rename) on the
// real file system. Reports each Log's latency (p50, p99) beside the time of
// one flush alone (p50, p99), and fails when an event is missing afterwards.
//
//   build/bench/agent/bench_telemetry
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/agent/telemetry.h"
#include "internal/persist/persist_json.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 20;
constexpr int kEach = 50;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_LogFrom20Threads(benchmark::State& state) {
  const std::string dir = bench::ScratchDir().path() + "/stats-" + std::to_string(state.iterations());
  std::vector<double> lat, flush;
  int64_t lost = 0;
  for (auto _ : state) {
    auto t = agent::LoadTelemetry(dir);
    const auto base = t->Counters().Questions;
    // One flush alone: the write Log performs, with nobody else logging.
    for (int i = 0; i < 100; ++i) {
      auto c = t->Counters();
      const auto start = Clock::now();
      (void)persist::WriteJSON(t->Path(), c, 0644);
      flush.push_back(micros(Clock::now() - start));
    }
    std::vector<std::vector<double>> per(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          for (int j = 0; j < kEach; ++j) {
            const auto start = Clock::now();
            t->Log({.JudgeRan = true, .TopScore = 0.5, .System = i % 2 ? "Law" : "Art", .Retrieved = 2});
            per[i].push_back(micros(Clock::now() - start));
          }
        });
      }
    }
    for (auto& p : per) lat.insert(lat.end(), p.begin(), p.end());
    const int64_t want = base + kThreads * kEach;
    if (t->Counters().Questions != want || agent::LoadTelemetry(dir)->Counters().Questions != want) ++lost;
  }
  if (lost > 0) state.SkipWithError("an event is missing from the counters or the file");
  const double oneFlush = percentile(flush, 0.5);
  state.counters["flush_p50_us"] = oneFlush;
  state.counters["flush_p99_us"] = percentile(flush, 0.99);
  state.counters["log_p50_us"] = percentile(lat, 0.5);
  state.counters["log_p99_us"] = percentile(lat, 0.99);
  state.counters["p99_in_flushes"] = percentile(lat, 0.99) / oneFlush;
  // The disk is shared and one flush varies widely; against the slow end
  // of one flush the bound is what the design promises (two writes).
  state.counters["p99_in_p99_flushes"] = percentile(lat, 0.99) / percentile(flush, 0.99);
}
BENCHMARK(BM_LogFrom20Threads)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
