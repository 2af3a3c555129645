// The word bound and the contradictory cited-absence check of a comparison
// together on drafts of 1,250 to 20,000 words citing 90 passages (target:
// under 5 ms together for 5,000 words, time growing linearly with the draft;
// the "BigO" rows show the growth). Every tenth sentence claims a detail is
// missing from a passage that does not hold it, so the check reads every
// sentence and every marker and never stops early.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/agent/analysis.h"
#include "internal/agent/source.h"

namespace {

using namespace vemo::agent;
using vemo::bench::RandomWord;

constexpr int kSources = 90;

std::vector<Source> passages() {
  std::mt19937 rng(3);
  std::vector<Source> out;
  for (int n = 1; n <= kSources; ++n) {
    Source s;
    s.N = n;
    s.Title = "Document " + std::to_string(n);
    s.Section = "Perspective " + std::to_string(n % 30);
    for (int w = 0; w < 120; ++w) s.Text += RandomWord(rng) + " ";
    out.push_back(std::move(s));
  }
  return out;
}

// About `words` words in sentences of twelve, each citing one or two passages.
std::string draft(int words) {
  std::mt19937 rng(11);
  std::string out;
  int sentences = 0;
  for (int w = 0; w < words; w += 12, ++sentences) {
    int n = static_cast<int>(rng() % kSources) + 1;
    if (sentences % 10 == 9) {
      out += "Perspective " + std::to_string(n) + " does not mention the zzqx" + std::to_string(sentences) +
             " deadline [" + std::to_string(n) + "]. ";
      continue;
    }
    for (int i = 0; i < 12; ++i) out += RandomWord(rng) + (i == 11 ? "" : " ");
    out += " [" + std::to_string(n) + "][" + std::to_string(n % kSources + 1) + "].";
    out += sentences % 7 == 6 ? "\n\n" : " ";
  }
  return out;
}

void BM_BoundAndAbsenceCheck(benchmark::State& state) {
  const std::vector<Source> sources = passages();
  const std::string text = draft(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boundedComparison bounded = boundComparisonAnswer(text);
    bool stop = contradictoryComparisonAbsenceReference(text, sources);
    benchmark::DoNotOptimize(bounded);
    benchmark::DoNotOptimize(stop);
    if (stop) state.SkipWithError("the draft has no contradiction; the check must read all of it");
  }
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BoundAndAbsenceCheck)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
