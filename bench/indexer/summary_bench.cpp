// The extractive summary's own work for one large document: 5,000 passages
// of 1,024 floats in 40 top-level sections. Measured are the centroid, the
// ranking by cosine similarity, the choice of excerpts and their text, and
// the coverage against the section means; the two model calls (the weaving
// generation and the overview's embedding) are left out, the overview's
// vector being given. One thread. Target: at most 20 ms per document.
//
//   build/bench/indexer/bench_summary
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/indexer/summary.h"

namespace {

using namespace vemo;

constexpr int kPassages = 5000;
constexpr int kDim = 1024;
constexpr int kSections = 40;

std::vector<float> unitVector(std::mt19937& rng, const std::vector<float>& around, float spread) {
  std::normal_distribution<float> nd;
  std::vector<float> v(kDim);
  double norm = 0;
  for (int i = 0; i < kDim; ++i) {
    v[i] = (around.empty() ? 0.0f : around[i]) + spread * nd(rng);
    norm += static_cast<double>(v[i]) * v[i];
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Passages of about 900 bytes under "Chapter n > Part m" headings, with
// vectors clustered by chapter as an embedding model would place them.
struct Document {
  std::vector<indexer::Chunk> chunks;
  std::vector<std::vector<float>> vecs;
  std::vector<float> overview;

  Document() {
    std::mt19937 rng(11);
    std::vector<std::vector<float>> themes;
    for (int s = 0; s < kSections; ++s) themes.push_back(unitVector(rng, {}, 1.0f));
    for (int i = 0; i < kPassages; ++i) {
      const int s = i * kSections / kPassages;
      std::string text;
      while (text.size() < 900) {
        text += bench::RandomWord(rng);
        text += ' ';
      }
      chunks.push_back(
          indexer::Chunk{std::move(text), "Chapter " + std::to_string(s + 1) + " > Part " + std::to_string(i % 7), i});
      vecs.push_back(unitVector(rng, themes[s], 0.05f));
    }
    overview = unitVector(rng, themes[3], 0.5f);
  }
};

void BM_ExtractiveSummaryOwnWork(benchmark::State& state) {
  static const Document doc;
  double coverage = 0;
  for (auto _ : state) {
    indexer::ExcerptPlan plan = indexer::planExcerpts(doc.chunks, doc.vecs);
    std::string excerpts = indexer::excerptText(doc.chunks, plan.picked);
    coverage = indexer::extractiveCoverage(doc.overview, plan, doc.vecs);
    benchmark::DoNotOptimize(excerpts.data());
    benchmark::DoNotOptimize(coverage);
  }
  state.SetItemsProcessed(static_cast<int64_t>(kPassages) * state.iterations());
  state.counters["coverage"] = coverage;
}
BENCHMARK(BM_ExtractiveSummaryOwnWork)->Unit(benchmark::kMillisecond);

// Its parts: the ranking and choice of excerpts, and the coverage alone.
void BM_PlanExcerpts(benchmark::State& state) {
  static const Document doc;
  for (auto _ : state) benchmark::DoNotOptimize(indexer::planExcerpts(doc.chunks, doc.vecs).picked.data());
}
BENCHMARK(BM_PlanExcerpts)->Unit(benchmark::kMillisecond);

void BM_Coverage(benchmark::State& state) {
  static const Document doc;
  const indexer::ExcerptPlan plan = indexer::planExcerpts(doc.chunks, doc.vecs);
  for (auto _ : state) benchmark::DoNotOptimize(indexer::extractiveCoverage(doc.overview, plan, doc.vecs));
}
BENCHMARK(BM_Coverage)->Unit(benchmark::kMillisecond);

}  // namespace
