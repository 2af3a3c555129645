// Exact answers, without building the candidate lists, to the question the
// comparison readings ask of many pairs of runs of one question: would
// comparisonDistinctivePair(words[a, b), words[c, d)) yield a pair? And the
// two searches that ask it for many splits at once: the first "and" that
// splits words[s, n) into a pair, for many starts s, and the last "and"
// before a predicate p that splits words[0, p) into a pair, for many p.
//
// Holds a view of the words, which must outlive it. Read-only after
// construction apart from the lazily built split tables; not thread-safe.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "internal/retrieval/comparison_grammar.h"
#include "internal/retrieval/retrieval_terms.h"

namespace vemo::retrieval {

// A bottom-up segment tree over values combined by an associative op.
template <class T, class Op>
class SegmentTree {
 public:
  SegmentTree() = default;
  SegmentTree(const std::vector<T>& values, T identity) : identity_(identity) {
    while (size_ < values.size()) size_ <<= 1;
    tree_.assign(2 * size_, identity);
    std::copy(values.begin(), values.end(), tree_.begin() + static_cast<std::ptrdiff_t>(size_));
    for (size_t i = size_; i-- > 1;) tree_[i] = Op{}(tree_[2 * i], tree_[2 * i + 1]);
  }

  // The op over the values at [l, r); the identity when the range is empty.
  T query(int64_t l, int64_t r) const {
    T left = identity_, right = identity_;
    if (l >= r) return identity_;
    for (size_t lo = static_cast<size_t>(l) + size_, hi = static_cast<size_t>(r) + size_; lo < hi; lo >>= 1, hi >>= 1) {
      if (lo & 1) left = Op{}(left, tree_[lo++]);
      if (hi & 1) right = Op{}(tree_[--hi], right);
    }
    return Op{}(left, right);
  }

  // The first index in [l, r) whose value satisfies holds; -1 when none.
  // holds must be true of a combined value exactly when it is true of one
  // of the values combined ("min < v", "max >= v", "some bit missing").
  template <class Pred>
  int64_t findFirst(int64_t l, int64_t r, const Pred& holds) const {
    if (l >= r) return -1;
    return find(1, 0, static_cast<int64_t>(size_), l, r, holds);
  }

 private:
  template <class Pred>
  int64_t find(size_t node, int64_t nl, int64_t nr, int64_t l, int64_t r, const Pred& holds) const {
    if (nr <= l || r <= nl || !holds(tree_[node])) return -1;
    if (nr - nl == 1) return nl;
    const int64_t mid = (nl + nr) / 2;
    int64_t k = find(2 * node, nl, mid, l, r, holds);
    return k >= 0 ? k : find(2 * node + 1, mid, nr, l, r, holds);
  }

  size_t size_ = 1;
  T identity_{};
  std::vector<T> tree_;
};

class ComparisonPairOracle {
 public:
  // One bit per distinct indefinite word or predicate adverb of the question.
  using Mask = std::bitset<128>;

  ComparisonPairOracle(WordSpan words, const TermSet& supportTerms);

  // True exactly when comparisonDistinctivePair(words[a, b), words[c, d))
  // is not empty. Requires a <= b <= c <= d <= size().
  bool pairs(int64_t a, int64_t b, int64_t c, int64_t d) const;

  // The first position j in conjunctions (ascending, all >= s) for which
  // pairs(s, j, j + 1, n) holds; -1 when none. The list must be one of the
  // lists handed to this function before or a new one; its tables are kept
  // by the address of the list, which must outlive the oracle.
  int64_t firstSuffixSplit(int64_t s, const std::vector<int64_t>& conjunctions);

  // For positions p ascending: the last position a < p in conjunctions for
  // which pairs(0, a, a + 1, p) holds; -1 when none. Calls must come with p
  // ascending; the tables are built on the first call.
  int64_t lastPrefixSplit(int64_t p, const std::vector<int64_t>& conjunctions);

 private:
  struct MinOp {
    int32_t operator()(int32_t x, int32_t y) const { return x < y ? x : y; }
  };
  struct MaxOp {
    int32_t operator()(int32_t x, int32_t y) const { return x > y ? x : y; }
  };
  struct AndOp {
    Mask operator()(const Mask& x, const Mask& y) const { return x & y; }
  };
  struct OrOp {
    Mask operator()(const Mask& x, const Mask& y) const { return x | y; }
  };
  struct SuffixSplits {
    std::vector<Mask> masks;  // specials(j + 1, n) for each listed j
    SegmentTree<Mask, AndOp> all;
    SegmentTree<Mask, OrOp> any;
    std::unordered_map<int64_t, int64_t> found;  // answers by start
    // For a left mask: the first listed split at or after each index whose
    // right mask neither holds nor is held by it (size() when none).
    std::unordered_map<Mask, std::vector<int32_t>> incomparable;
    size_t tableEntries = 0;
  };
  static constexpr int kAlternationSteps = 8;
  // The table of incomparable splits for this left mask, built on first
  // use; null when the tables' memory budget is spent.
  static const std::vector<int32_t>* incomparableSplits(SuffixSplits& splits, const Mask& left);
  struct PrefixInterval {
    int64_t end;  // the split pairs for predicates in [start, end)
    int64_t at;   // the split position
    bool operator<(const PrefixInterval& o) const { return at < o.at; }
  };
  struct PrefixSplits {
    std::vector<std::pair<int64_t, PrefixInterval>> intervals;  // by start
    size_t next = 0;
    std::priority_queue<PrefixInterval> open;
  };

  // The trimmed indefinite words and adverbs among the operand candidates of words[a, b).
  Mask specials(int64_t a, int64_t b) const;
  // Positions q > a, ascending, such that specials(a, j) is the same for all j
  // between two successive ones.
  std::vector<int64_t> specialBreaks(int64_t a) const;
  // A plain candidate of words[a, b) that words[c, d) lacks, and the reverse.
  bool leftPlainUnique(int64_t a, int64_t b, int64_t c, int64_t d) const;
  bool rightPlainUnique(int64_t a, int64_t b, int64_t c, int64_t d) const;
  bool occursIn(int32_t id, int64_t a, int64_t b) const;
  // Whether a plain position k in [b, c) has prev_[k] < a and its word's
  // last occurrence at or after c.
  bool gapHasWordMissingFrom(int64_t a, int64_t b, int64_t c) const;
  void buildPrefixSplits(const std::vector<int64_t>& conjunctions);

  WordSpan words_;
  int64_t n_ = 0;
  // Plain candidates: operand candidates that no trim can drop.
  std::vector<int32_t> plainId_;  // -1 when not plain
  std::vector<std::vector<int64_t>> plainPositions_;
  std::vector<int32_t> prev_;              // previous occurrence of the same plain word, -1 when none
  std::vector<int32_t> nextPlain_;         // first plain position >= k, n when none (n + 1 entries)
  std::vector<int32_t> lastOcc_;           // last occurrence of the word at a plain position
  SegmentTree<int32_t, MaxOp> nextTree_;   // next occurrence (n when none); -1 off plain positions
  SegmentTree<int32_t, MinOp> prevTree_;   // prev_; INT32_MAX off plain positions
  SegmentTree<int32_t, MinOp> lastTree_;   // last occurrence; INT32_MAX off plain positions
  SegmentTree<int32_t, MaxOp> firstTree_;  // first occurrence; -1 off plain positions
  // Built on the first long gap, one array per level: the positions in
  // blocks of 2^level, each block ordered by prev_ (INT32_MAX off plain
  // positions), with the running maximum of the last occurrences.
  mutable std::vector<std::vector<int32_t>> gapPrev_, gapLast_;
  // Special candidates: indefinite words and predicate adverbs.
  std::vector<int32_t> specialId_;  // -1 when not special
  std::vector<std::vector<int64_t>> specialPositions_;
  std::vector<bool> specialAdverb_, specialIndefinite_;

  std::vector<std::pair<const std::vector<int64_t>*, SuffixSplits>> suffixSplits_;
  std::optional<PrefixSplits> prefixSplits_;
};

}  // namespace vemo::retrieval
