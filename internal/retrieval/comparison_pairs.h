// Exact answers, without building the candidate lists, to the question the
// comparison readings ask of many pairs of runs of one question: would
// comparisonDistinctivePair(left run, right run) yield a pair? And the two
// searches that ask it for many splits at once: the first "and" that splits
// words[s, n) into a pair, for many starts s, and the last "and" before a
// predicate p that splits words[0, p) into a pair, for many p.
//
// Near-linear, for n words: O(n) to build; a pair O(log² n) unless more
// than 32 words part the runs and the right one stops short of the end
// (then linear in those words); a split search O(n log n) for the tables
// of its list of conjunctions, then O(log³ n) per start while its
// alternation tables fit their budget of 2^22 entries (past it, linear in
// the alternating splits it steps over); the prefix tables O(n log² n).
// tests/retrieval/literal_readings.h `literal::ComparisonPairOracle` is the
// plain reading it must match.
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

  // True exactly when comparisonDistinctivePair(words[leftBegin, leftEnd),
  // words[rightBegin, rightEnd)) is not empty. Requires leftBegin <= leftEnd
  // <= rightBegin <= rightEnd <= size().
  bool pairs(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd) const;

  // The first position j in conjunctions (ascending) with j >= start for
  // which pairs(start, j, j + 1, n) holds; -1 when none. The list must be
  // one of the lists handed to this function before or a new one; its
  // tables are kept by the address of the list, which must outlive the
  // oracle.
  int64_t firstSuffixSplit(int64_t start, const std::vector<int64_t>& conjunctions);

  // For predicate positions p ascending: the last position j < p in
  // conjunctions for which pairs(0, j, j + 1, p) holds; -1 when none. Calls
  // must come with p ascending; the tables are built on the first call.
  int64_t lastPrefixSplit(int64_t predicate, const std::vector<int64_t>& conjunctions);

 private:
  // The tables of one list of conjunctions, for splits of suffixes words[start, n).
  struct SuffixSplits {
    std::vector<Mask> rightMasks;  // specials(j + 1, n) for each listed j
    SegmentTree<Mask, std::bit_and<>> rightMasksAnd;
    SegmentTree<Mask, std::bit_or<>> rightMasksOr;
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
  // A conjunction that splits words[0, p) into a pair for every predicate p
  // of an interval [start, end); the start is kept beside it.
  struct PrefixInterval {
    int64_t end;
    int64_t split;  // the conjunction's position
    bool operator<(const PrefixInterval& other) const { return split < other.split; }
  };
  struct PrefixSplits {
    std::vector<std::pair<int64_t, PrefixInterval>> intervals;  // by start
    size_t nextInterval = 0;                                    // the first interval not yet opened
    std::priority_queue<PrefixInterval> open;                   // the latest split on top
  };

  // The trimmed indefinite words and adverbs among the operand candidates of words[begin, end).
  Mask specials(int64_t begin, int64_t end) const;
  // Positions q > begin, ascending, such that specials(begin, j) is the same
  // for all j between two successive ones.
  std::vector<int64_t> specialBreaks(int64_t begin) const;
  // A plain candidate of the left run that the right run lacks, and the reverse.
  bool leftPlainUnique(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd) const;
  bool rightPlainUnique(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd) const;
  bool occursIn(int32_t plainId, int64_t begin, int64_t end) const;
  // Whether a plain position k in [leftEnd, rightBegin) has prevSame_[k] <
  // leftBegin and its word's last occurrence at or after rightBegin.
  bool gapHasWordMissingFrom(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin) const;
  void buildPrefixSplits(const std::vector<int64_t>& conjunctions);

  WordSpan words_;
  int64_t n_ = 0;  // the number of words
  // Plain candidates: operand candidates that no trim can drop.
  std::vector<int32_t> plainId_;  // -1 when not plain
  std::vector<std::vector<int64_t>> plainPositions_;
  std::vector<int32_t> prevSame_;        // previous occurrence of the same plain word, -1 when none
  std::vector<int32_t> nextPlain_;       // first plain position >= k, n when none (n + 1 entries)
  std::vector<int32_t> lastOccurrence_;  // last occurrence of the word at a plain position
  // Over the positions, each with its own plain word's occurrences:
  SegmentTree<int32_t, MaxOf> nextSameMax_;         // next occurrence (n when none); -1 off plain positions
  SegmentTree<int32_t, MinOf> prevSameMin_;         // prevSame_; INT32_MAX off plain positions
  SegmentTree<int32_t, MinOf> lastOccurrenceMin_;   // last occurrence; INT32_MAX off plain positions
  SegmentTree<int32_t, MaxOf> firstOccurrenceMax_;  // first occurrence; -1 off plain positions
  // Built on the first long gap: keyed by prevSame_ (INT32_MAX off plain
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
