// Spherical k-means over passage vectors: vectors are compared by the dot
// product of their unit-length forms and every centre has unit length. A
// pure, deterministic computation with a bit-exact contract: each dot
// product is a float32 sum in element order, sums of squares are float64,
// and partial sums are merged in span order, so the same input on the same
// processor count gives the same assignment whatever SIMD path runs.
//
// Thread-safety: the functions keep no state; kmeans starts one worker task
// per span in each parallel phase and joins them before it returns. Inputs
// are only read.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace vemo::indexer {

// [start, end) index ranges cutting 0 … n−1 into consecutive pieces.
using IndexSpans = std::vector<std::pair<size_t, size_t>>;

// Runs fn(w, start, end) once per span, w being its position; one span runs
// on the calling thread, more each on a task of its own. Returns when every
// call has returned.
void parallelSpansIdx(const IndexSpans& spans, const std::function<void(size_t w, size_t start, size_t end)>& fn);
// The same for a function of (start, end).
void parallelSpans(const IndexSpans& spans, const std::function<void(size_t start, size_t end)>& fn);

// The spans for n items over at most workers tasks: step = ceil(n/workers),
// the last span cut at n (so there may be fewer spans than workers).
IndexSpans splitSpans(size_t n, size_t workers);

// v scaled to unit length: the squares summed in float64 in element order,
// 1/√s narrowed to float32, each element multiplied in float32. A vector
// whose squares sum to exactly 0 comes back unchanged.
std::vector<float> normalize(std::span<const float> v);
// The float32 sum of a[i]·b[i] over the length of a, in element order; b
// must be at least as long as a.
float dot(std::span<const float> a, std::span<const float> b);

// Which arithmetic kernel computes the dot products. All give the same
// bits; the choice exists so tests and benchmarks can compare them.
enum class KMeansKernel {
  Auto,      // the widest the processor supports
  Portable,  // 8-lane vector code lowered to the build's baseline (SSE2 on x86-64)
  AVX,       // 256-bit AVX (falls back to Portable when the processor lacks it)
};

struct KMeansOptions {
  int Workers = 0;  // tasks per parallel phase; 0: platform::NumCPU()
  KMeansKernel Kernel = KMeansKernel::Auto;
};

// A whole run: the assignment, the centres as left by the last update (k
// rows of d floats) and the number of assignment steps that ran.
struct KMeansRun {
  std::vector<int> Assign;
  std::vector<std::vector<float>> Centers;
  int Iterations = 0;
};

// The cluster (0 … k−1) of each vector after at most iters iterations.
// n = 0 gives an empty list; k < 1 gives n zeros. Every vector must have the
// length of the first (vectors of one collection do); a vector of another
// length is outside the contract and stops the process.
std::vector<int> kmeans(const std::vector<std::vector<float>>& vecs, int k, int iters);
// kmeans with explicit workers and kernel, returning the whole run.
KMeansRun kmeansRun(const std::vector<std::vector<float>>& vecs, int k, int iters, const KMeansOptions& options);

// True when the processor runs the AVX kernel.
bool kmeansHasAVX();

}  // namespace vemo::indexer
