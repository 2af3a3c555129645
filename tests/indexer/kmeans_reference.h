// The spherical k-means steps written out literally, one scalar operation
// at a time, with the spans run one after another: the oracle that the fast
// implementation must match bit for bit. Pure functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace vemo::indexer::testing {

using Vecs = std::vector<std::vector<float>>;

// Result of one run. The centers are unit length, except where a zero vector or a zero sum was
// passed through unscaled.
struct Reference {
  std::vector<int> assign;
  Vecs centers;
  // Counts assignment passes, including the last one that finds nothing changed.
  int iterations = 0;
};

inline std::vector<float> refNormalize(const std::vector<float>& v) {
  double s = 0;
  for (size_t i = 0; i < v.size(); i++) s += double(v[i]) * double(v[i]);
  // A zero vector has no direction, so it comes back as is instead of being divided by zero.
  if (s == 0) return v;
  // Summing in double but narrowing the inverse to float before scaling fixes the rounding;
  // another order can change the last bits.
  float inv = float(1 / std::sqrt(s));
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); i++) out[i] = v[i] * inv;
  return out;
}

inline float refDot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); i++) s += a[i] * b[i];
  return s;
}

inline Reference referenceKMeans(const Vecs& vecs, int k, int iters, int workers) {
  Reference r;
  const size_t n = vecs.size();
  r.assign.assign(n, 0);
  if (n == 0 || k < 1) return r;
  size_t w = std::min<size_t>(workers, n);
  if (w < 1) w = 1;
  // Rounds up, so there can be fewer spans than w: n=5, w=4 gives step 2 and spans 0-2, 2-4, 4-5.
  size_t step = (n + w - 1) / w;
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t s = 0; s < n; s += step) spans.push_back({s, std::min(s + step, n)});
  Vecs norm(n);
  for (size_t i = 0; i < n; i++) norm[i] = refNormalize(vecs[i]);
  size_t d = norm[0].size();
  r.centers.resize(k);
  // Seeds are spread evenly by integer division: n=10, k=4 picks vectors 0, 2, 5, 7. With k > n
  // some seeds repeat.
  for (int c = 0; c < k; c++) r.centers[c] = norm[n * c / k];
  std::vector<bool> changedFlags(spans.size());
  std::vector<Vecs> partialSums(spans.size(), Vecs(k, std::vector<float>(d)));
  std::vector<std::vector<int>> partialCounts(spans.size(), std::vector<int>(k));
  for (int it = 0; it < iters; it++) {
    r.iterations++;
    for (size_t sw = 0; sw < spans.size(); sw++) {
      bool changed = false;
      for (size_t i = spans[sw].first; i < spans[sw].second; i++) {
        int best = 0;
        float bestDot = -2;
        for (int c = 0; c < k; c++) {
          float dv = refDot(norm[i], r.centers[c]);
          // Strict comparison sends ties to the lowest index, so a duplicate center gets no
          // members.
          if (dv > bestDot) {
            bestDot = dv;
            best = c;
          }
        }
        if (r.assign[i] != best) {
          r.assign[i] = best;
          changed = true;
        }
      }
      changedFlags[sw] = changed;
    }
    bool any = false;
    for (bool f : changedFlags) any = any || f;
    // Assignments start at 0, so with k=1 this returns on the first pass, leaving the seed as the
    // center.
    if (!any) return r;
    for (size_t sw = 0; sw < spans.size(); sw++) {
      for (int c = 0; c < k; c++) {
        std::fill(partialSums[sw][c].begin(), partialSums[sw][c].end(), 0.0f);
        partialCounts[sw][c] = 0;
      }
      for (size_t i = spans[sw].first; i < spans[sw].second; i++) {
        partialCounts[sw][r.assign[i]]++;
        for (size_t j = 0; j < d; j++) partialSums[sw][r.assign[i]][j] += norm[i][j];
      }
    }
    for (int c = 0; c < k; c++) {
      std::vector<float> acc(d);
      int total = 0;
      for (size_t sw = 0; sw < spans.size(); sw++) {
        // Float addition is not associative, so merging per-span subtotals in span order makes the
        // result depend on workers.
        for (size_t j = 0; j < d; j++) acc[j] += partialSums[sw][c][j];
        total += partialCounts[sw][c];
      }
      // An empty cluster keeps its previous center.
      if (total <= 0) continue;
      r.centers[c] = refNormalize(acc);
    }
  }
  return r;
}

}  // namespace vemo::indexer::testing
