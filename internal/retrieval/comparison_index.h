// ComparisonIndex: one pass over a list of comparison words that answers the
// operand grammar's questions for any position in constant time, so that
// the readings which ask them at every predicate of a long question stay
// linear. Its answers equal those of the functions of comparison_grammar.h.
//
// Linear: O(n) expected to build for n words, O(1) per answer; the
// functions of comparison_grammar.h are the plain readings it must match.
//
// Holds a view of the words, which must outlive it; read-only after
// construction, so it may be shared between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/retrieval/comparison_grammar.h"

namespace vemo::retrieval {

class ComparisonIndex {
 public:
  explicit ComparisonIndex(WordSpan words);

  int64_t size() const { return n_; }
  WordSpan words() const { return words_; }

  // retrievalComparisonPredicateSubjectWords(words, p).
  WordSpan subject(int64_t p) const;
  // comparisonSyntaxHasComparisonSubjectOperand(subject(p)).
  bool subjectHasOperand(int64_t p) const;
  // retrievalComparisonPredicateHasSubjectGrammar(words, p).
  bool hasSubjectGrammar(int64_t p) const;
  // retrievalComparisonPredicateConnectorAt(words, p).
  int64_t connectorAt(int64_t p) const;
  // retrievalFrontedComparisonOperands(words, p).
  FrontedComparisonOperands fronted(int64_t p) const;

  // comparisonSyntaxHasOperand(words[begin, end)).
  bool hasOperand(int64_t begin, int64_t end) const;
  // comparisonSyntaxHasComparisonSubjectOperand(words[begin, end)).
  bool hasSubjectOperand(int64_t begin, int64_t end) const;
  // The position of the last interrogative word before p, or -1.
  int64_t lastInterrogativeBefore(int64_t p) const;
  // The first position in [begin, end) whose word is no question word,
  // clause auxiliary, "make"/"made"/"makes" or predicate adverb; -1 when none.
  int64_t firstDiscoveryWord(int64_t begin, int64_t end) const { return firstFrom(nextDiscovery_, begin, end); }
  // The number of indefinite references and operand words in words[begin,
  // end) that indefinite discovery reads.
  int64_t discoveryPhraseWords(int64_t begin, int64_t end) const {
    return end <= begin ? 0 : discoveryBefore_[static_cast<size_t>(end)] - discoveryBefore_[static_cast<size_t>(begin)];
  }
  // The first "and" at or after position k; size() when there is none.
  int64_t nextAnd(int64_t k) const { return k >= n_ ? n_ : nextAnd_[static_cast<size_t>(std::max<int64_t>(k, 0))]; }
  // True when an embedded wrapper stands before position p.
  bool wrapperBefore(int64_t p) const { return firstWrapper_ < p; }

 private:
  WordSpan range(int64_t begin, int64_t end) const;
  // The first position at or after begin (and below end) in the next-array, or -1.
  static int64_t firstFrom(const std::vector<int32_t>& next, int64_t begin, int64_t end);
  FrontedComparisonOperands operands(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd) const;

  WordSpan words_;
  int64_t n_ = 0;
  // next*[k]: the first position >= k with the property, n when none (n+1 entries).
  std::vector<int32_t> nextDiscovery_, discoveryBefore_;
  std::vector<int32_t> nextAux_, nextAnd_, nextCopula_, nextTo_, nextFromThanTo_, nextNonAdverb_, nextDecisive_;
  // last*[k]: the last position < k with the property, -1 when none (n+1 entries).
  std::vector<int32_t> lastInterrogative_, lastFrontedMarker_;
  // operandsBefore_[k]: operand words in words[0, k).
  std::vector<int32_t> operandsBefore_;
  int64_t firstWrapper_ = 0;        // n when none
  int64_t firstAuxOrScaffold_ = 0;  // n when none
};

}  // namespace vemo::retrieval
