#include "internal/indexer/kmeans.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "internal/platform/folders.h"

namespace vemo::indexer {

namespace {

// Eight float32 lanes. In a function compiled for AVX an operation on it is
// one 256-bit instruction; elsewhere the compiler splits it into SSE2 halves.
// Either way each lane is an ordinary IEEE float32 multiply or add, so the
// kernels below give exactly the bits of the scalar loops they replace.
typedef float v8sf __attribute__((vector_size(32)));
typedef float v8sfUnaligned __attribute__((vector_size(32), aligned(4)));

constexpr size_t kLanes = 8;
// Centre groups of 8 held in registers at once, and vectors per block: 3×4
// accumulators, 3 centre rows and one broadcast fit the 16 AVX registers.
constexpr size_t kMaxGroups = 3;
constexpr size_t kBlock = 4;

// By reference: a 32-byte vector passed or returned by value would change
// the calling convention between the AVX and the baseline code.
__attribute__((always_inline)) inline void loadLanes(v8sf& out, const float* p) {
  out = *reinterpret_cast<const v8sfUnaligned*>(p);
}
__attribute__((always_inline)) inline void storeLanes(float* p, const v8sf& v) {
  *reinterpret_cast<v8sfUnaligned*>(p) = v;
}

// The state one assignment step reads and the regions each span writes.
struct Step {
  const float* norm = nullptr;  // n rows of d
  size_t d = 0;
  const float* ct = nullptr;  // centres transposed: d rows of kpad lanes, zero padded
  size_t kpad = 0;
  size_t k = 0;
  int* assign = nullptr;
  char* changed = nullptr;  // one flag per span
  float* sums = nullptr;    // per span: k rows of d
  int64_t* counts = nullptr;
};

// out[b*kpad + c] = dot(x[b], centre c) for c in [c0, c0 + 8·G): per lane
// acc = acc + x[j]·centre[j] for j in element order, as dot() does.
template <size_t G, size_t B>
__attribute__((always_inline)) inline void blockDots(const Step& s, const float* const* x, size_t c0, float* out) {
  // The loops over b and g are unrolled so the accumulators live in registers.
  v8sf acc[B][G];
#pragma GCC unroll 8
  for (size_t b = 0; b < B; ++b) {
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g) acc[b][g] = v8sf{};
  }
  const float* row = s.ct + c0;
  for (size_t j = 0; j < s.d; ++j, row += s.kpad) {
    v8sf cv[G];
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g) loadLanes(cv[g], row + g * kLanes);
#pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b) {
      const float xj = x[b][j];
#pragma GCC unroll 8
      for (size_t g = 0; g < G; ++g) acc[b][g] = acc[b][g] + xj * cv[g];
    }
  }
#pragma GCC unroll 8
  for (size_t b = 0; b < B; ++b) {
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g) storeLanes(out + b * s.kpad + c0 + g * kLanes, acc[b][g]);
  }
}

template <size_t B>
__attribute__((always_inline)) inline void allDots(const Step& s, const float* const* x, float* out) {
  const size_t groups = s.kpad / kLanes;
  size_t g = 0;
  for (; g + 3 <= groups; g += 3) blockDots<3, B>(s, x, g * kLanes, out);
  if (groups - g == 2) blockDots<2, B>(s, x, g * kLanes, out);
  if (groups - g == 1) blockDots<1, B>(s, x, g * kLanes, out);
}

// acc[j] = acc[j] + x[j] for every element.
__attribute__((always_inline)) inline void addInto(float* acc, const float* x, size_t d) {
  size_t j = 0;
  for (; j + kLanes <= d; j += kLanes) {
    v8sf a, b;
    loadLanes(a, acc + j);
    loadLanes(b, x + j);
    storeLanes(acc + j, a + b);
  }
  for (; j < d; ++j) acc[j] = acc[j] + x[j];
}

// One span's assignment step fused with its partial sums: vectors are taken
// kBlock at a time so each centre row loaded serves several vectors, the
// nearest centre is chosen in cluster order (strictly greater wins, so ties
// keep the lower number and NaN never wins), and the vector is added to its
// cluster's partial sum in index order, as a separate pass would.
__attribute__((always_inline)) inline void assignSpanBody(const Step& s, size_t w, size_t start, size_t end) {
  float* sums = s.sums + w * s.k * s.d;
  int64_t* counts = s.counts + w * s.k;
  std::fill(sums, sums + s.k * s.d, 0.0f);
  std::fill(counts, counts + s.k, 0);
  std::vector<float> dots(kBlock * s.kpad);
  bool changed = false;
  for (size_t i = start; i < end;) {
    const float* x[kBlock];
    size_t nb = std::min(kBlock, end - i);
    for (size_t b = 0; b < nb; ++b) x[b] = s.norm + (i + b) * s.d;
    if (nb == kBlock) {
      allDots<kBlock>(s, x, dots.data());
    } else {
      for (size_t b = 0; b < nb; ++b) allDots<1>(s, &x[b], dots.data() + b * s.kpad);
    }
    for (size_t b = 0; b < nb; ++b, ++i) {
      const float* row = dots.data() + b * s.kpad;
      size_t best = 0;
      float bestDot = -2;
      for (size_t c = 0; c < s.k; ++c) {
        if (row[c] > bestDot) {
          best = c;
          bestDot = row[c];
        }
      }
      if (s.assign[i] != static_cast<int>(best)) {
        s.assign[i] = static_cast<int>(best);
        changed = true;
      }
      counts[best] += 1;
      addInto(sums + best * s.d, x[b], s.d);
    }
  }
  s.changed[w] = changed ? 1 : 0;
}

void assignSpanPortable(const Step& s, size_t w, size_t start, size_t end) { assignSpanBody(s, w, start, end); }

#if defined(__x86_64__)
__attribute__((target("avx"))) void assignSpanAVX(const Step& s, size_t w, size_t start, size_t end) {
  assignSpanBody(s, w, start, end);
}
#endif

// normalize() of n rows of d floats from src into dst, four rows at a time
// so that their four float64 sums run side by side; each sum still adds its
// own row's squares in element order.
void normalizeRows(const float* const* src, float* dst, size_t rows, size_t d) {
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float *a = src[r], *b = src[r + 1], *c = src[r + 2], *e = src[r + 3];
    double sa = 0, sb = 0, sc = 0, se = 0;
    for (size_t j = 0; j < d; ++j) {
      const double xa = a[j], xb = b[j], xc = c[j], xe = e[j];
      sa += xa * xa;
      sb += xb * xb;
      sc += xc * xc;
      se += xe * xe;
    }
    const double sums[4] = {sa, sb, sc, se};
    for (size_t q = 0; q < 4; ++q) {
      const float* v = src[r + q];
      float* out = dst + (r + q) * d;
      if (sums[q] == 0) {
        std::copy(v, v + d, out);
        continue;
      }
      const float inv = static_cast<float>(1 / std::sqrt(sums[q]));
      for (size_t j = 0; j < d; ++j) out[j] = v[j] * inv;
    }
  }
  for (; r < rows; ++r) {
    std::vector<float> one = normalize(std::span<const float>(src[r], d));
    std::copy(one.begin(), one.end(), dst + r * d);
  }
}

}  // namespace

bool kmeansHasAVX() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx");
  return has;
#else
  return false;
#endif
}

void parallelSpansIdx(const IndexSpans& spans, const std::function<void(size_t w, size_t start, size_t end)>& fn) {
  if (spans.size() == 1) {
    fn(0, spans[0].first, spans[0].second);
    return;
  }
  std::vector<std::jthread> tasks;
  tasks.reserve(spans.size());
  for (size_t w = 0; w < spans.size(); ++w) {
    tasks.emplace_back([&fn, &spans, w] { fn(w, spans[w].first, spans[w].second); });
  }
  // jthread joins on destruction: the call returns once every task ended.
}

void parallelSpans(const IndexSpans& spans, const std::function<void(size_t start, size_t end)>& fn) {
  parallelSpansIdx(spans, [&fn](size_t, size_t start, size_t end) { fn(start, end); });
}

IndexSpans splitSpans(size_t n, size_t workers) {
  IndexSpans spans;
  if (n == 0) return spans;
  workers = std::clamp<size_t>(workers, 1, n);
  const size_t step = (n + workers - 1) / workers;
  for (size_t start = 0; start < n; start += step) spans.emplace_back(start, std::min(start + step, n));
  return spans;
}

std::vector<float> normalize(std::span<const float> v) {
  double s = 0;
  for (float x : v) {
    const double w = x;
    s += w * w;
  }
  if (s == 0) return std::vector<float>(v.begin(), v.end());
  const float inv = static_cast<float>(1 / std::sqrt(s));
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] * inv;
  return out;
}

float dot(std::span<const float> a, std::span<const float> b) {
  assert(b.size() >= a.size());
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

KMeansRun kmeansRun(const std::vector<std::vector<float>>& vecs, int k, int iters, const KMeansOptions& options) {
  KMeansRun run;
  const size_t n = vecs.size();
  run.Assign.assign(n, 0);
  if (n == 0 || k < 1) return run;

  const size_t d = vecs[0].size();
  for (const auto& v : vecs) {
    // Vectors of one collection share its size; anything else is a caller's fault.
    if (v.size() != d) std::abort();
  }
  const int workers = options.Workers > 0 ? options.Workers : platform::NumCPU();
  const IndexSpans spans = splitSpans(n, static_cast<size_t>(workers));

  // Left uninitialised: each span's task writes (and so first touches) its
  // own rows, instead of one thread zeroing 80 MB before the work starts.
  std::unique_ptr<float[]> norm(new float[n * d]);
  parallelSpans(spans, [&](size_t start, size_t end) {
    std::vector<const float*> rows(end - start);
    for (size_t i = start; i < end; ++i) rows[i - start] = vecs[i].data();
    normalizeRows(rows.data(), norm.get() + start * d, end - start, d);
  });

  const size_t kk = static_cast<size_t>(k);
  run.Centers.resize(kk);
  for (size_t c = 0; c < kk; ++c) {
    const size_t i = static_cast<size_t>((static_cast<unsigned __int128>(n) * c) / kk);
    run.Centers[c].assign(norm.get() + i * d, norm.get() + (i + 1) * d);
  }

  const size_t kpad = (kk + kLanes - 1) / kLanes * kLanes;
  std::vector<float> ct(d * kpad, 0.0f);
  std::vector<char> changed(spans.size(), 0);
  std::vector<float> sums(spans.size() * kk * d, 0.0f);
  std::vector<int64_t> counts(spans.size() * kk, 0);
  Step step{norm.get(), d, ct.data(), kpad, kk, run.Assign.data(), changed.data(), sums.data(), counts.data()};

  auto assignSpan = assignSpanPortable;
#if defined(__x86_64__)
  if (options.Kernel != KMeansKernel::Portable && kmeansHasAVX()) assignSpan = assignSpanAVX;
#endif

  std::vector<float> acc(d);
  for (int it = 0; it < iters; ++it) {
    for (size_t c = 0; c < kk; ++c) {
      for (size_t j = 0; j < d; ++j) ct[j * kpad + c] = run.Centers[c][j];
    }
    parallelSpansIdx(spans, [&](size_t w, size_t start, size_t end) { assignSpan(step, w, start, end); });
    run.Iterations++;
    if (std::none_of(changed.begin(), changed.end(), [](char f) { return f != 0; })) break;

    for (size_t c = 0; c < kk; ++c) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      int64_t total = 0;
      for (size_t w = 0; w < spans.size(); ++w) {
        const float* part = sums.data() + (w * kk + c) * d;
        for (size_t j = 0; j < d; ++j) acc[j] += part[j];
        total += counts[w * kk + c];
      }
      if (total <= 0) continue;  // an empty cluster keeps its centre
      run.Centers[c] = normalize(acc);
    }
  }
  return run;
}

std::vector<int> kmeans(const std::vector<std::vector<float>>& vecs, int k, int iters) {
  return kmeansRun(vecs, k, iters, KMeansOptions{}).Assign;
}

}  // namespace vemo::indexer
