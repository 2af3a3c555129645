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
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "internal/retrieval/comparison_grammar.h"
#include "internal/retrieval/range_kit.h"
#include "internal/retrieval/retrieval_terms.h"

namespace vemo::retrieval {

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
  struct SuffixSplits {
    std::vector<Mask> masks;  // specials(j + 1, n) for each listed j
    SegmentTree<Mask, std::bit_and<>> all;
    SegmentTree<Mask, std::bit_or<>> any;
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
  SegmentTree<int32_t, MaxOf> nextTree_;   // next occurrence (n when none); -1 off plain positions
  SegmentTree<int32_t, MinOf> prevTree_;   // prev_; INT32_MAX off plain positions
  SegmentTree<int32_t, MinOf> lastTree_;   // last occurrence; INT32_MAX off plain positions
  SegmentTree<int32_t, MaxOf> firstTree_;  // first occurrence; -1 off plain positions
  // Built on the first long gap: keyed by prev_ (INT32_MAX off plain
  // positions), valued by the last occurrence (-1 off plain positions).
  mutable std::optional<MergeSortTree> gapTree_;
  // Special candidates: indefinite words and predicate adverbs.
  std::vector<int32_t> specialId_;  // -1 when not special
  std::vector<std::vector<int64_t>> specialPositions_;
  std::vector<bool> specialAdverb_, specialIndefinite_;

  std::vector<std::pair<const std::vector<int64_t>*, SuffixSplits>> suffixSplits_;
  std::optional<PrefixSplits> prefixSplits_;
};

}  // namespace vemo::retrieval
