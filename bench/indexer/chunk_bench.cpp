// ChunkText throughput on a generated 10 MB Markdown book (headings of three
// levels, paragraphs with some non-ASCII words), at the default passage
// settings and at small passages; bytes per second are of the input.
//
//   build/bench/indexer/bench_chunk
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/support/bench_util.h"
#include "internal/indexer/chunk.h"

namespace {

const std::string& book() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::string out;
    out.reserve(size_t{10} << 20);
    int chapter = 0;
    while (out.size() < (size_t{10} << 20)) {
      out += "# Chapter " + std::to_string(++chapter) + "\n\n";
      for (int s = 0; s < 4; ++s) {
        out += "## Section " + std::to_string(s + 1) + "\n\n";
        for (int sub = 0; sub < 3; ++sub) {
          out += "### Part " + std::to_string(sub + 1) + "\n\n";
          for (int p = 0; p < 4; ++p) {
            const int n = 40 + static_cast<int>(rng() % 80);
            for (int w = 0; w < n; ++w) {
              out += vemo::bench::RandomWord(rng);
              out += (w % 13 == 12) ? ".\n" : " ";
            }
            out += "\n\n";
          }
        }
      }
    }
    return out;
  }();
  return text;
}

void BM_ChunkText(benchmark::State& state) {
  const std::string& text = book();
  size_t passages = 0;
  for (auto _ : state) {
    auto chunks = vemo::indexer::ChunkText(text, state.range(0), state.range(1));
    passages = chunks.size();
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["passages"] = static_cast<double>(passages);
}
BENCHMARK(BM_ChunkText)->Args({512, 64})->Args({65, 13})->Unit(benchmark::kMillisecond);

// A run without white space: every passage goes through the byte cut.
void BM_ChunkTextLongRun(benchmark::State& state) {
  std::string text(size_t{10} << 20, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>(0xC3), text[i + 1] = static_cast<char>(0xA9);
  for (auto _ : state) benchmark::DoNotOptimize(vemo::indexer::ChunkText(text, 512, 64).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ChunkTextLongRun)->Unit(benchmark::kMillisecond);

}  // namespace
