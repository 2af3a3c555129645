// The deadline table's row picker, zuDatedRows: 20 passages of 2,400 bytes
// (a full document task) in at most 2 ms, and time linear in the text over
// 256 KB to 1 MB of passages (few dated sentences, so the 40-row stop never
// cuts the reading short).
//
//   build/bench/server/bench_guide_documents --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/server/guide/zu_doc_contents.h"

namespace {

// Sentences of generated words, one dated sentence in every datedEvery.
std::string passageText(std::mt19937& rng, size_t bytes, int datedEvery, int& sentence) {
  std::string out;
  while (out.size() < bytes) {
    if (++sentence % datedEvery == 0) {
      out += "The notice is due on 15 March 2026. ";
      continue;
    }
    std::string s = vemo::bench::RandomWord(rng);
    s[0] = static_cast<char>(s[0] >= 'a' && s[0] <= 'z' ? s[0] - 'a' + 'A' : s[0]);
    for (int w = 0; w < 11; ++w) s += " " + vemo::bench::RandomWord(rng);
    out += s + ". ";
  }
  return out;
}

std::vector<vemo::agent::Source> passages(size_t count, size_t bytes, int datedEvery) {
  std::mt19937 rng(11);
  int sentence = 0;
  std::vector<vemo::agent::Source> out;
  for (size_t i = 0; i < count; ++i) {
    vemo::agent::Source s;
    s.N = static_cast<int>(i + 1);
    s.Title = "Document " + std::to_string(i % 7);
    s.Section = "Part " + std::to_string(i);
    s.Text = passageText(rng, bytes, datedEvery, sentence);
    out.push_back(std::move(s));
  }
  return out;
}

void BM_DatedRowsTask(benchmark::State& state) {
  const auto ps = passages(20, 2400, 6);
  size_t rows = 0;
  for (auto _ : state) {
    auto got = vemo::server::zuDatedRows(ps);
    rows = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 20 * 2400));
}
BENCHMARK(BM_DatedRowsTask)->Unit(benchmark::kMicrosecond);

// state.range(0): KB of passage text, in passages of 2,400 bytes.
void BM_DatedRowsText(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
  const auto ps = passages(bytes / 2400, 2400, 400);
  size_t rows = 0;
  for (auto _ : state) {
    auto got = vemo::server::zuDatedRows(ps);
    rows = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DatedRowsText)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
