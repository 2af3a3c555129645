// The .docx writer's Bytes() over a 200-page document (4,000 paragraphs of
// about 60 words, 60 headings, a table of 1,000 rows by 4) and over a
// quarter of it. Targets: the full size in at most 150 ms, time linear in
// the size, and peak memory during Bytes() at most 16 MB besides the file it
// returns (counter peak_mb_besides_output).
//
//   build/bench/docx/bench_docx --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_util.h"
#include "internal/docx/docx.h"
#include "tests/docx/long_document.h"

namespace {

// state.range(0): the size in quarters of the 200-page document.
void BM_Bytes(benchmark::State& state) {
  const int quarters = static_cast<int>(state.range(0));
  const vemo::docx::Doc doc =
      vemo::docx::testing::LongDocument(1000 * quarters, 15 * quarters, 250 * quarters);
  size_t out = 0;
  double peakBesidesOutput = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vemo::bench::ResetPeakRSS();
    const double before = vemo::bench::PeakRSSMB();
    state.ResumeTiming();
    auto bytes = doc.Bytes();
    state.PauseTiming();
    if (!bytes) {
      state.SkipWithError(bytes.error().message().c_str());
      break;
    }
    out = bytes->size();
    double extra = vemo::bench::PeakRSSMB() - before - static_cast<double>(bytes->capacity()) / (1024.0 * 1024.0);
    if (extra > peakBesidesOutput) peakBesidesOutput = extra;
    bytes = {};
    state.ResumeTiming();
  }
  state.counters["body_mb"] = static_cast<double>(doc.body().size()) / (1024.0 * 1024.0);
  state.counters["docx_kb"] = static_cast<double>(out) / 1024.0;
  state.counters["peak_mb_besides_output"] = peakBesidesOutput;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.body().size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Bytes)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
