#include "internal/indexer/kmeans.h"

#include "tests/indexer/kmeans_reference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vemo::indexer {
namespace {

using Vecs = std::vector<std::vector<float>>;
using testing::Reference;
using testing::referenceKMeans;

// Equal bits, or both NaN (a NaN's payload may depend on operand order).
bool sameFloat(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

Vecs randomVecs(std::mt19937& rng, size_t n, size_t d) {
  std::normal_distribution<float> g(0, 1);
  Vecs v(n, std::vector<float>(d));
  for (auto& row : v) {
    for (auto& x : row) x = g(rng);
  }
  return v;
}

// Gaussian clusters around a few random directions, in shuffled order.
Vecs clusteredVecs(std::mt19937& rng, size_t n, size_t d, int clusters, float sigma) {
  std::normal_distribution<float> g(0, 1);
  Vecs centres = randomVecs(rng, clusters, d);
  std::uniform_int_distribution<int> pick(0, clusters - 1);
  Vecs v(n, std::vector<float>(d));
  for (auto& row : v) {
    const auto& c = centres[pick(rng)];
    for (size_t j = 0; j < d; j++) row[j] = c[j] + sigma * g(rng);
  }
  return v;
}

struct DiffCase {
  std::string name;
  Vecs vecs;
  int k;
  int iters;
};

std::vector<DiffCase> diffCases() {
  std::mt19937 rng(20);
  std::vector<DiffCase> cases;
  cases.push_back({"random 97x37 k5", randomVecs(rng, 97, 37), 5, 12});
  cases.push_back({"clustered 600x64 k24", clusteredVecs(rng, 600, 64, 24, 0.8f), 24, 12});
  cases.push_back({"clustered 333x130 k9", clusteredVecs(rng, 333, 130, 6, 0.5f), 9, 12});
  cases.push_back({"k 25 beyond one register pass", clusteredVecs(rng, 200, 33, 8, 0.6f), 25, 12});
  cases.push_back({"k 41", randomVecs(rng, 150, 17), 41, 12});
  cases.push_back({"one iteration", clusteredVecs(rng, 120, 16, 4, 0.3f), 4, 1});
  {
    // Every vector equal: all dots tie and cluster 0 takes everything.
    Vecs v(50, std::vector<float>(12, 0.25f));
    cases.push_back({"all equal", v, 4, 12});
  }
  {
    // Zero vectors among others: they stay zero, dot 0, and may land anywhere
    // a non-positive best leaves them.
    Vecs v = randomVecs(rng, 60, 10);
    for (size_t i = 0; i < v.size(); i += 7) std::fill(v[i].begin(), v[i].end(), 0.0f);
    cases.push_back({"zero vectors", v, 6, 12});
  }
  {
    Vecs v(20, std::vector<float>(8, 0.0f));
    cases.push_back({"all zero", v, 3, 12});
  }
  {
    // NaN in some vectors: their dots never win, and they poison the
    // centre they are added to.
    Vecs v = clusteredVecs(rng, 80, 9, 3, 0.4f);
    v[5][2] = std::numeric_limits<float>::quiet_NaN();
    v[40][0] = std::numeric_limits<float>::quiet_NaN();
    v[61][8] = std::numeric_limits<float>::infinity();
    cases.push_back({"NaN and infinity", v, 4, 12});
  }
  {
    // Exact ties: unit axes and their mirror images.
    Vecs v;
    for (int r = 0; r < 40; r++) {
      std::vector<float> row(6, 0.0f);
      row[r % 6] = (r % 2 == 0) ? 1.0f : -1.0f;
      if (r % 5 == 0) row[(r + 1) % 6] = row[r % 6];
      v.push_back(row);
    }
    cases.push_back({"ties", v, 6, 12});
  }
  cases.push_back({"k greater than n", randomVecs(rng, 5, 7), 9, 12});
  cases.push_back({"n 1", randomVecs(rng, 1, 7), 3, 12});
  cases.push_back({"d 0", Vecs(10), 3, 12});
  {
    // Tiny and huge magnitudes: squares need float64 to stay finite.
    Vecs v = randomVecs(rng, 64, 11);
    for (size_t i = 0; i < v.size(); i++) {
      float scale = (i % 3 == 0) ? 1e-30f : (i % 3 == 1 ? 1e30f : 1.0f);
      for (auto& x : v[i]) x *= scale;
    }
    cases.push_back({"extreme magnitudes", v, 5, 12});
  }
  return cases;
}

TEST(KMeans, MatchesLiteralReferenceBitForBit) {
  const std::vector<KMeansKernel> kernels = {KMeansKernel::Portable, KMeansKernel::AVX};
  for (const DiffCase& tc : diffCases()) {
    for (int spans : {1, 2, 3, 8}) {
      const Reference want = referenceKMeans(tc.vecs, tc.k, tc.iters, spans);
      for (KMeansKernel kernel : kernels) {
        const std::string name = tc.name + " spans " + std::to_string(spans) + " kernel " +
                                 (kernel == KMeansKernel::AVX ? "avx" : "portable");
        const KMeansRun got = kmeansRun(tc.vecs, tc.k, tc.iters, {.Workers = spans, .Kernel = kernel});
        EXPECT_EQ(got.Assign, want.assign) << name;
        EXPECT_EQ(got.Iterations, want.iterations) << name;
        ASSERT_EQ(got.Centers.size(), want.centers.size()) << name;
        for (size_t c = 0; c < want.centers.size(); c++) {
          ASSERT_EQ(got.Centers[c].size(), want.centers[c].size()) << name;
          for (size_t j = 0; j < want.centers[c].size(); j++) {
            ASSERT_TRUE(sameFloat(got.Centers[c][j], want.centers[c][j]))
                << name << " centre " << c << " element " << j << ": " << got.Centers[c][j] << " vs "
                << want.centers[c][j];
          }
        }
      }
    }
  }
}

TEST(KMeans, DegenerateInputs) {
  EXPECT_TRUE(kmeans({}, 4, 12).empty());
  Vecs three = {{1, 0}, {0, 1}, {1, 1}};
  EXPECT_EQ(kmeans(three, 0, 12), std::vector<int>(3, 0));
  EXPECT_EQ(kmeans(three, -2, 12), std::vector<int>(3, 0));
  EXPECT_EQ(kmeans(three, 3, 0), std::vector<int>(3, 0));
}

TEST(KMeans, EdgeCases) {
  // Every vector nearest centre 0 in the first step: one step, all zeros.
  Vecs parallel = {{2, 0}, {1, 0}, {3, 0}, {5, 0}};
  KMeansRun r = kmeansRun(parallel, 3, 12, {.Workers = 4});
  EXPECT_EQ(r.Assign, std::vector<int>(4, 0));
  EXPECT_EQ(r.Iterations, 1);

  // A zero vector stays zero, has dot 0 with every centre and joins cluster 0.
  Vecs withZero = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  r = kmeansRun(withZero, 4, 12, {.Workers = 1});
  EXPECT_EQ(r.Assign[0], 0);
  EXPECT_EQ(r.Centers[0], (std::vector<float>{0, 0, 0}));

  // k > n: centres 0 and 1 are both vector 0; cluster 0 takes it, cluster 1
  // stays empty and keeps its value.
  Vecs two = {{3, 4}, {0, 1}};
  r = kmeansRun(two, 4, 12, {.Workers = 2});
  EXPECT_EQ(r.Assign, (std::vector<int>{0, 2}));
  EXPECT_EQ(r.Centers[1], (std::vector<float>{0.6f, 0.8f}));

  // Without convergence exactly iters steps run.
  std::mt19937 rng(7);
  Vecs noisy = randomVecs(rng, 400, 5);
  r = kmeansRun(noisy, 24, 2, {.Workers = 3});
  EXPECT_EQ(r.Iterations, 2);
  EXPECT_EQ(r.Assign, referenceKMeans(noisy, 24, 2, 3).assign);
}

TEST(KMeans, NormalizeAndDot) {
  EXPECT_EQ(normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
  // The squares of 1e30 overflow float32 but not float64.
  std::vector<float> big = normalize(std::vector<float>{1e30f, 0});
  EXPECT_NEAR(big[0], 1.0f, 1e-6f);
  EXPECT_EQ(big[1], 0.0f);
  std::vector<float> a = {1e8f, 1, -1e8f}, b = {1, 1, 1, 99};
  // Element order: (1e8 + 1) rounds to 1e8, then − 1e8 gives 0.
  EXPECT_EQ(dot(a, b), 0.0f);
}

TEST(KMeans, SpansCoverTheRangeOnce) {
  EXPECT_EQ(splitSpans(9, 4), (IndexSpans{{0, 3}, {3, 6}, {6, 9}}));
  EXPECT_EQ(splitSpans(3, 8), (IndexSpans{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(splitSpans(10, 1), (IndexSpans{{0, 10}}));
  EXPECT_TRUE(splitSpans(0, 4).empty());

  // One span runs on the calling thread; several run on tasks of their own
  // and all have ended when the call returns.
  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  parallelSpansIdx({{0, 5}}, [&](size_t w, size_t s, size_t e) {
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 5u);
    seen = std::this_thread::get_id();
  });
  EXPECT_EQ(seen, caller);
  std::vector<int> hits(100, 0);
  std::atomic<int> offCaller = 0;
  parallelSpans(splitSpans(100, 7), [&](size_t s, size_t e) {
    if (std::this_thread::get_id() != caller) offCaller++;
    for (size_t i = s; i < e; i++) hits[i]++;
  });
  EXPECT_EQ(hits, std::vector<int>(100, 1));
  EXPECT_EQ(offCaller.load(), 7);
}

}  // namespace
}  // namespace vemo::indexer
