// The range half of the retrieval kit: the trees behind the near-linear
// readings of a question's words. SegmentTree combines a fixed list of values
// over any index range and finds the first index of a range whose value
// passes a test; FirstBelow is its minimum form; MergeSortTree tells the
// largest value among the positions of a range whose key is below a bound.
// symbol_match.h holds the matching half (automata, Z- and prefix functions).
//
// Complexity, for n values: SegmentTree and FirstBelow build in O(n) and
// answer in O(log n); MergeSortTree builds in O(n log n) time and memory and
// answers in O(log² n). Immutable after construction; const use is safe from
// any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vemo::retrieval {

// The combining ops of the trees; std::bit_and<> and std::bit_or<> serve
// for bit masks.
struct MinOf {
  template <class T>
  T operator()(const T& x, const T& y) const {
    return x < y ? x : y;
  }
};
struct MaxOf {
  template <class T>
  T operator()(const T& x, const T& y) const {
    return x > y ? x : y;
  }
};

// A bottom-up segment tree over values combined by an associative op whose
// identity is given.
template <class T, class Op>
class SegmentTree {
 public:
  SegmentTree() = default;
  SegmentTree(const std::vector<T>& values, T identity) : identity_(identity) {
    while (leaves_ < values.size()) leaves_ <<= 1;
    tree_.assign(2 * leaves_, identity);
    std::copy(values.begin(), values.end(), tree_.begin() + static_cast<std::ptrdiff_t>(leaves_));
    for (size_t node = leaves_; node-- > 1;) tree_[node] = Op{}(tree_[2 * node], tree_[2 * node + 1]);
  }

  // The op over the values at [begin, end); the identity when the range is empty.
  T query(int64_t begin, int64_t end) const {
    if (begin >= end) return identity_;
    T left = identity_, right = identity_;
    for (size_t lo = static_cast<size_t>(begin) + leaves_, hi = static_cast<size_t>(end) + leaves_; lo < hi;
         lo >>= 1, hi >>= 1) {
      if (lo & 1) left = Op{}(left, tree_[lo++]);
      if (hi & 1) right = Op{}(tree_[--hi], right);
    }
    return Op{}(left, right);
  }

  // The first index in [begin, end) whose value satisfies holds; -1 when
  // none. holds must be true of a combined value exactly when it is true of
  // one of the values combined ("min < v", "max >= v", "some bit missing").
  template <class Pred>
  int64_t findFirst(int64_t begin, int64_t end, const Pred& holds) const {
    if (begin >= end) return -1;
    return find(1, 0, static_cast<int64_t>(leaves_), begin, end, holds);
  }

 private:
  // The search below node, which covers the leaves [nodeBegin, nodeEnd).
  template <class Pred>
  int64_t find(size_t node, int64_t nodeBegin, int64_t nodeEnd, int64_t begin, int64_t end, const Pred& holds) const {
    if (nodeEnd <= begin || end <= nodeBegin || !holds(tree_[node])) return -1;
    if (nodeEnd - nodeBegin == 1) return nodeBegin;
    const int64_t middle = (nodeBegin + nodeEnd) / 2;
    const int64_t found = find(2 * node, nodeBegin, middle, begin, end, holds);
    return found >= 0 ? found : find(2 * node + 1, middle, nodeEnd, begin, end, holds);
  }

  size_t leaves_ = 1;  // a power of two, at least the number of values
  T identity_{};
  std::vector<T> tree_;  // node k has children 2k and 2k + 1; the leaves start at leaves_
};

// The first index of a range whose key is below a bound, over a fixed list of keys.
class FirstBelow {
 public:
  explicit FirstBelow(const std::vector<int32_t>& keys) : minima_(keys, std::numeric_limits<int32_t>::max()) {}

  // The first index in [begin, end) whose key is below bound; end when none.
  int64_t find(int64_t begin, int64_t end, int64_t bound) const {
    const int64_t found = minima_.findFirst(begin, end, [bound](int32_t key) { return key < bound; });
    return found < 0 ? end : found;
  }

 private:
  SegmentTree<int32_t, MinOf> minima_;
};

// For a fixed list of positions, each with a key and a value: the largest
// value among the positions of a range whose key is below a bound. Level l
// holds the positions in blocks of 2^l, each block ordered by key, with the
// running maximum of the values within the block; a range is tiled by
// O(log n) blocks, each read with one binary search.
class MergeSortTree {
 public:
  // keys and values have one entry per position.
  MergeSortTree(const std::vector<int32_t>& keys, const std::vector<int32_t>& values);

  // The largest value at a position in [begin, end) whose key is below
  // keyBound; INT32_MIN when there is none.
  int32_t maxValueWithKeyBelow(int64_t begin, int64_t end, int64_t keyBound) const;

 private:
  size_t size_ = 0;
  // [level][k]: the keys in block order, and the running maxima of their values.
  std::vector<std::vector<int32_t>> sortedKeys_, runningMax_;
};

}  // namespace vemo::retrieval
