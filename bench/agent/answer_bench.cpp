// The answer engine's own paths: 1,000 events of a scripted pipeline
// through AnswerWithOptions to the caller's callback (the latency of each
// event from its emit to the callback, p50 and p99), and the search normal
// form on 1 MB of ASCII and of Cyrillic text.
//
//   build/bench/agent/bench_answer
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/agent/agent.h"
#include "internal/agent/search_query.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 1000;

void BM_EventPath(benchmark::State& state) {
  agent::Agent a;
  a.Pipeline = [](const agent::Agent&, const core::Context&, const std::string&, const std::vector<agent::Turn>&,
                  agent::AnswerOptions&, const agent::Emit& emit) {
    for (int i = 0; i < kEvents; ++i) {
      emit("status", std::to_string(Clock::now().time_since_epoch().count()));
    }
    return agent::Reply{.Answer = "done"};
  };
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(kEvents) * 64);
  for (auto _ : state) {
    agent::Reply r = a.AnswerWithOptions({}, "q", {}, {}, [&](std::string_view, std::string_view text) {
      const auto sent = Clock::time_point(Clock::duration(std::stoll(std::string(text))));
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    });
    benchmark::DoNotOptimize(r);
  }
  a.WaitAnswerTasks();
  std::sort(lat.begin(), lat.end());
  state.counters["event_p50_us"] = lat[lat.size() / 2];
  state.counters["event_p99_us"] = lat[static_cast<size_t>(0.99 * static_cast<double>(lat.size() - 1))];
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventPath)->Unit(benchmark::kMillisecond);

void BM_NormalizeSearchQuery(benchmark::State& state, std::string_view unit) {
  const std::string text = bench::FillTo("", unit, "", 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(agent::normalizeSearchQuery(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_NormalizeSearchQuery, ascii, std::string_view("What's new, Doc? The budget memo (2023) says: "))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NormalizeSearchQuery, cyrillic,
                  std::string_view("Что нового, Док? Бюджетная записка (2023) гласит: "))
    ->Unit(benchmark::kMillisecond);

}  // namespace
