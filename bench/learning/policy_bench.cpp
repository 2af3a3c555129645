// The rulebook per question and per version list: MatchGlobal plus
// DeriveFilters of the default rulebook on a 2 KB question (no phrase and
// no keyword in it, so every keyword and phrase is searched for in full,
// and one with matches near the end), and Versions over a history folder of
// 10,000 files on the real file system.
//
//   build/bench/learning/bench_policy
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_util.h"
#include "internal/learning/policy.h"
#include "internal/learning/policy_store.h"
#include "internal/persist/persist_json.h"

namespace {

using namespace vemo;

constexpr int kHistoryFiles = 10000;

// A question of about 2 KB of ordinary words; the tail decides what matches.
std::string question(std::string_view tail) {
  return bench::FillTo("Could you tell me what the notes say about ",
                       "the chapter on tax law and the résumé of the über passage, ", tail, 2048);
}

void BM_MatchGlobalDeriveFilters(benchmark::State& state, std::string_view tail) {
  const learning::Policy p = learning::DefaultPolicy();
  const std::string q = question(tail);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.MatchGlobal(q));
    benchmark::DoNotOptimize(p.DeriveFilters(q));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
  state.counters["question_bytes"] = static_cast<double>(q.size());
}
BENCHMARK_CAPTURE(BM_MatchGlobalDeriveFilters, no_match, std::string_view("and what follows?"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MatchGlobalDeriveFilters, both_match, std::string_view("in general, from the web?"))
    ->Unit(benchmark::kMicrosecond);

// A store whose history folder holds 10,000 version files.
std::shared_ptr<learning::PolicyStore> storeWithHistory() {
  static std::shared_ptr<learning::PolicyStore> store = [] {
    const auto& dir = bench::ScratchDir();
    const std::string data = dir / "data";
    const std::string body = persist::MarshalState("v.json", learning::DefaultPolicy()).value();
    for (int i = 1; i <= kHistoryFiles; ++i) {
      dir.Write("data/policy_versions/v" + std::to_string(i) + ".json", body);
    }
    auto s = learning::LoadPolicyStore(dir / "policy.json", data);
    if (s->PersistenceError()) std::abort();
    return s;
  }();
  return store;
}

void BM_Versions(benchmark::State& state) {
  auto s = storeWithHistory();
  size_t n = 0;
  for (auto _ : state) {
    auto v = s->Versions();
    n = v.size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_Versions)->Unit(benchmark::kMillisecond);

}  // namespace
