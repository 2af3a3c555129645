// The concept layer's clustering: spherical k-means over 20,000 unit vectors
// of 1,024 floats into 24 clusters (24 random directions plus Gaussian noise
// of σ 0.8 per element, normalised), at 1, 2 and 8 tasks.
//
//   BM_KMeansNormalise   normalisation and start only (iters = 0)
//   BM_KMeansIteration   one assignment-and-update step (iters = 1)
//   BM_KMeansFull        a whole run (iters = 12, stops when converged)
//   BM_ReadVectors       one plain read of the normalised vectors (the
//                        memory-bandwidth floor of one assignment step)
//
// Counters: ms_per_iter (full run less normalisation, per assignment step),
// iterations, GB/s of vector data read per step, identical = 1 when the
// AVX and the portable kernel gave the same bits on this data, and
// identical_to_reference = 1 when the run (assignment, centres, steps)
// equals the literal scalar steps of tests/indexer/kmeans_reference.h.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "internal/indexer/kmeans.h"
#include "tests/indexer/kmeans_reference.h"

namespace vemo::indexer {
namespace {

constexpr size_t kN = 20'000;
constexpr size_t kDim = 1'024;
constexpr int kK = 24;

const std::vector<std::vector<float>>& data() {
  static const std::vector<std::vector<float>> vecs = [] {
    std::mt19937 rng(2024);
    std::normal_distribution<float> g(0, 1);
    std::vector<std::vector<float>> centres(kK, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (auto& x : c) x = g(rng);
    }
    std::uniform_int_distribution<int> pick(0, kK - 1);
    std::vector<std::vector<float>> out(kN, std::vector<float>(kDim));
    for (auto& v : out) {
      const auto& c = centres[pick(rng)];
      for (size_t j = 0; j < kDim; ++j) v[j] = c[j] + 0.8f * g(rng);
      v = normalize(v);
    }
    return out;
  }();
  return vecs;
}

bool sameRun(const KMeansRun& a, const KMeansRun& b) {
  if (a.Assign != b.Assign || a.Iterations != b.Iterations) return false;
  for (size_t c = 0; c < a.Centers.size(); ++c) {
    for (size_t j = 0; j < a.Centers[c].size(); ++j) {
      if (std::bit_cast<uint32_t>(a.Centers[c][j]) != std::bit_cast<uint32_t>(b.Centers[c][j])) return false;
    }
  }
  return true;
}

void run(benchmark::State& state, int iters) {
  const auto& vecs = data();
  const int workers = static_cast<int>(state.range(0));
  KMeansRun last;
  for (auto _ : state) {
    last = kmeansRun(vecs, kK, iters, {.Workers = workers});
    benchmark::DoNotOptimize(last.Assign.data());
  }
  state.counters["iterations"] = last.Iterations;
}

void BM_KMeansNormalise(benchmark::State& state) { run(state, 0); }
void BM_KMeansIteration(benchmark::State& state) { run(state, 1); }

void BM_KMeansFull(benchmark::State& state) {
  const auto& vecs = data();
  const int workers = static_cast<int>(state.range(0));
  using clock = std::chrono::steady_clock;
  double normSeconds = 0, fullSeconds = 0;
  KMeansRun last;
  int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(kmeansRun(vecs, kK, 0, {.Workers = workers}).Assign.data());
    auto t1 = clock::now();
    last = kmeansRun(vecs, kK, 12, {.Workers = workers});
    auto t2 = clock::now();
    normSeconds += std::chrono::duration<double>(t1 - t0).count();
    fullSeconds += std::chrono::duration<double>(t2 - t1).count();
    rounds++;
  }
  const double perIter = (fullSeconds - normSeconds) / static_cast<double>(rounds) / last.Iterations;
  state.counters["iterations"] = last.Iterations;
  state.counters["ms_per_iter"] = perIter * 1e3;
  state.counters["full_ms"] = fullSeconds / static_cast<double>(rounds) * 1e3;
  state.counters["GB/s_per_iter"] = static_cast<double>(kN * kDim * sizeof(float)) / perIter / 1e9;
  const KMeansRun portable = kmeansRun(vecs, kK, 12, {.Workers = workers, .Kernel = KMeansKernel::Portable});
  state.counters["identical"] = sameRun(last, portable) ? 1 : 0;
  const testing::Reference ref = testing::referenceKMeans(vecs, kK, 12, workers);
  state.counters["identical_to_reference"] = sameRun(last, KMeansRun{ref.assign, ref.centers, ref.iterations}) ? 1 : 0;
  state.counters["avx"] = kmeansHasAVX() ? 1 : 0;
}

void BM_ReadVectors(benchmark::State& state) {
  const auto& vecs = data();
  const IndexSpans spans = splitSpans(vecs.size(), static_cast<size_t>(state.range(0)));
  std::vector<float> flat(vecs.size() * kDim);
  for (size_t i = 0; i < vecs.size(); ++i) std::copy(vecs[i].begin(), vecs[i].end(), flat.begin() + i * kDim);
  std::vector<double> out(spans.size());
  for (auto _ : state) {
    parallelSpansIdx(spans, [&](size_t w, size_t start, size_t end) {
      float acc[16] = {};
      for (const float* p = flat.data() + start * kDim; p < flat.data() + end * kDim; p += 16) {
        for (int l = 0; l < 16; ++l) acc[l] += p[l];
      }
      double s = 0;
      for (float a : acc) s += a;
      out[w] = s;
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(flat.size() * sizeof(float)));
}

BENCHMARK(BM_ReadVectors)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KMeansNormalise)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KMeansIteration)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KMeansFull)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vemo::indexer
