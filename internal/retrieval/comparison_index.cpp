/*
 * Builds next-match, last-match and running-count tables over the word list in the constructor,
 * then finds clause boundaries by looking positions up in them instead of rescanning. The range
 * queries test one bounded stretch of words, and firstFrom turns a table entry into a position
 * inside that stretch or -1. The subject and fronted readings chain such lookups, each starting
 * where the previous one ended, and cut the result out with range. The spans they return are views
 * into the caller's words, so they are valid only as long as those words are.
 */
#include "internal/retrieval/comparison_index.h"

#include <algorithm>

#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/comparison_words.h"

namespace vemo::retrieval {
namespace {

// A subject word that comparisonPredicateSubjectOperandWords passes over.
bool subjectSkipped(const std::string& w) {
  return retrievalComparisonInterrogativeWord(w) || retrievalComparisonClauseAuxiliary(w) ||
         retrievalComparisonSubjectScaffold(w);
}

}  // namespace

ComparisonIndex::ComparisonIndex(WordSpan words) : words_(words), n_(static_cast<int64_t>(words.size())) {
  const size_t n = words.size();
  // Filled from the back, so a word that doesn't match takes its successor's answer. With four
  // words matching at 1 and 3 the table is 1, 1, 3, 3, 4; the last entry lets a lookup start just
  // past the final word.
  auto nextOf = [&](auto pred) {
    std::vector<int32_t> next(n + 1, static_cast<int32_t>(n));
    for (size_t k = n; k-- > 0;) next[k] = pred(words[k]) ? static_cast<int32_t>(k) : next[k + 1];
    return next;
  };
  // Entry k excludes word k itself. With four words matching at 1 and 3 the table is -1, -1, 1, 1,
  // 3.
  auto lastOf = [&](auto pred) {
    std::vector<int32_t> last(n + 1, -1);
    for (size_t k = 0; k < n; ++k) last[k + 1] = pred(words[k]) ? static_cast<int32_t>(k) : last[k];
    return last;
  };
  nextAux_ = nextOf([](const std::string& w) { return retrievalComparisonClauseAuxiliary(w); });
  nextAnd_ = nextOf([](const std::string& w) { return w == comparisonConjunction; });
  nextCopula_ = nextOf([](const std::string& w) { return retrievalQuestionCopula(w); });
  nextTo_ = nextOf([](const std::string& w) { return retrievalComparisonPredicateConnector("similar", w); });
  nextFromThanTo_ = nextOf([](const std::string& w) { return retrievalComparisonPredicateConnector("different", w); });
  nextNonAdverb_ = nextOf([](const std::string& w) { return !retrievalComparisonPredicateAdverb(w); });
  // The first such word settles whether a stretch names a subject, because hasSubjectOperand looks
  // no further than it.
  nextDecisive_ = nextOf([](const std::string& w) {
    return !subjectSkipped(w) && (retrievalComparisonSubjectPronoun(w) || comparisonSyntaxOperand(w));
  });
  lastInterrogative_ = lastOf([](const std::string& w) { return retrievalComparisonInterrogativeWord(w); });
  lastFrontedMarker_ = lastOf([](const std::string& w) { return retrievalComparisonFrontedMarker(w); });
  operandsBefore_.assign(n + 1, 0);
  for (size_t k = 0; k < n; ++k)
    operandsBefore_[k + 1] = operandsBefore_[k] + (comparisonSyntaxOperand(words[k]) ? 1 : 0);
  nextDiscovery_ =
      nextOf([](const std::string& w) { return !subjectSkipped(w) && !retrievalComparisonPredicateAdverb(w); });
  discoveryBefore_.assign(n + 1, 0);
  for (size_t k = 0; k < n; ++k) {
    // The skip conditions must stay the same as those of nextDiscovery_, so that the count and the
    // first-word lookup read the same words.
    bool kept = !subjectSkipped(words[k]) && !retrievalComparisonPredicateAdverb(words[k]) &&
                (retrievalComparisonIndefiniteReference(words[k]) || comparisonSyntaxOperand(words[k]));
    discoveryBefore_[k + 1] = discoveryBefore_[k] + (kept ? 1 : 0);
  }
  firstWrapper_ = nextOf([](const std::string& w) { return retrievalComparisonEmbeddedWrapperWord(w); })[0];
  firstAuxOrScaffold_ = nextOf([](const std::string& w) {
    return retrievalComparisonClauseAuxiliary(w) || retrievalComparisonSubjectScaffold(w);
  })[0];
}

WordSpan ComparisonIndex::range(int64_t begin, int64_t end) const {
  // The test comes before the casts, since a negative length would turn into a huge size_t.
  if (end <= begin) return {};
  return words_.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Needs 0 <= begin and end <= n. The table's "none" value n then fails k < end and becomes -1; a
// larger end would let n through as a real position.
int64_t ComparisonIndex::firstFrom(const std::vector<int32_t>& next, int64_t begin, int64_t end) {
  if (begin >= end) return -1;
  const int64_t k = next[static_cast<size_t>(begin)];
  return k < end ? k : -1;
}

bool ComparisonIndex::hasOperand(int64_t begin, int64_t end) const {
  if (end <= begin) return false;
  return operandsBefore_[static_cast<size_t>(end)] > operandsBefore_[static_cast<size_t>(begin)];
}

bool ComparisonIndex::hasSubjectOperand(int64_t begin, int64_t end) const {
  const int64_t decisive = firstFrom(nextDecisive_, begin, end);
  // A pronoun that comes first makes the answer false even when an operand word follows it.
  return decisive >= 0 && !retrievalComparisonSubjectPronoun(words_[static_cast<size_t>(decisive)]);
}

int64_t ComparisonIndex::lastInterrogativeBefore(int64_t p) const {
  if (p <= 0) return -1;
  return lastInterrogative_[static_cast<size_t>(std::min(p, n_))];
}

WordSpan ComparisonIndex::subject(int64_t p) const {
  if (p <= 0 || p > n_) return {};
  int64_t markerAt = lastInterrogative_[static_cast<size_t>(p)];
  // With no interrogative, the subject is whatever precedes the first auxiliary, or the whole
  // prefix when there is none. An auxiliary at 0 has nothing before it, so the subject then runs
  // from 1 to the next auxiliary or p.
  if (markerAt < 0) {
    int64_t first = firstFrom(nextAux_, 0, p);
    if (first < 0) return range(0, p);
    if (first > 0) return range(0, first);
    int64_t end = firstFrom(nextAux_, 1, p);
    return range(1, end < 0 ? p : end);
  }
  int64_t auxiliaryAt = firstFrom(nextAux_, markerAt + 1, p);
  // After a wrapper the subject directly follows the interrogative and stops at the auxiliary.
  // Otherwise the auxiliary comes first: with the interrogative at 0, an auxiliary at 1 and p = 5,
  // the subject is words 2 to 4.
  if (wrapperBefore(markerAt)) return range(markerAt + 1, auxiliaryAt >= 0 ? auxiliaryAt : p);
  if (auxiliaryAt < 0) return range(markerAt + 1, p);
  int64_t end = firstFrom(nextAux_, auxiliaryAt + 1, p);
  return range(auxiliaryAt + 1, end < 0 ? p : end);
}

bool ComparisonIndex::subjectHasOperand(int64_t p) const {
  WordSpan subjectWords = subject(p);
  if (subjectWords.empty()) return false;
  // The subtraction relies on subject() returning a piece of words_. An empty result has no such
  // pointer, hence the return above.
  const int64_t begin = subjectWords.data() - words_.data();
  return hasSubjectOperand(begin, begin + static_cast<int64_t>(subjectWords.size()));
}

bool ComparisonIndex::hasSubjectGrammar(int64_t p) const {
  if (p < 0 || p >= n_) return false;
  const std::string& cue = words_[static_cast<size_t>(p)];
  if (cue != "similar" && cue != "different") return true;
  // Knowing the first position is enough: some auxiliary or scaffold word stands before p exactly
  // when the first one does.
  return firstAuxOrScaffold_ < p;
}

int64_t ComparisonIndex::connectorAt(int64_t p) const {
  if (p < 0 || p >= n_) return -1;
  const std::string& predicate = words_[static_cast<size_t>(p)];
  if (!retrievalComparisonPredicate(predicate)) return -1;
  // p + 1 may equal n, which the extra table entry covers.
  const int64_t next = nextNonAdverb_[static_cast<size_t>(p + 1)];
  if (next >= n_) return -1;
  return retrievalComparisonPredicateConnector(predicate, words_[static_cast<size_t>(next)]) ? next : -1;
}

FrontedComparisonOperands ComparisonIndex::operands(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin,
                                                    int64_t rightEnd) const {
  // Both sides must name a subject. An empty side fails here, so callers may pass a conjunction or
  // connector that is the last word.
  if (hasSubjectOperand(leftBegin, leftEnd) && hasSubjectOperand(rightBegin, rightEnd)) {
    return {range(leftBegin, leftEnd), range(rightBegin, rightEnd), true};
  }
  return {};
}

FrontedComparisonOperands ComparisonIndex::fronted(int64_t p) const {
  const int64_t n = n_;
  if (n == 0 || p <= 0 || p >= n) return {};
  const std::string& cue = words_[static_cast<size_t>(p)];
  if (cue != "similar" && cue != "different" && cue != "differently") return {};
  int64_t markerAt = lastFrontedMarker_[static_cast<size_t>(p)];
  if (markerAt < 0) return {};
  // A marker counts only as the very first word or after a wrapper.
  const bool counts = markerAt == 0 || wrapperBefore(markerAt);
  const std::string& marker = words_[static_cast<size_t>(markerAt)];
  auto allAdverbs = [&](int64_t begin, int64_t end) {
    return begin >= end || nextNonAdverb_[static_cast<size_t>(begin)] >= end;
  };
  if (comparisonWhatWord(marker)) {
    if (!(markerAt + 1 < p && p + 3 < n && retrievalQuestionCopula(words_[static_cast<size_t>(markerAt + 1)]))) {
      return {};
    }
    if (!counts || !allAdverbs(markerAt + 2, p)) return {};
    if (!retrievalComparisonBetween(words_[static_cast<size_t>(p + 1)])) return {};
    const int64_t conjunction = firstFrom(nextAnd_, p + 2, n);
    if (conjunction < 0) return {};
    return operands(p + 2, conjunction, conjunction + 1, n);
  }
  if (!(p + 2 < n) || !counts || !allAdverbs(markerAt + 1, p)) return {};
  const std::vector<int32_t>& nextConnector = cue == "similar" ? nextTo_ : nextFromThanTo_;
  // A marker past 0 got here through a wrapper, so the copula may follow the left operand. With
  // the cue at 2, a copula at 4 and a connector at 5 of seven words, the left side is word 3 and
  // the right side word 6. A copula right after the cue leaves no left operand and falls through
  // to the order below.
  if (markerAt > 0) {
    const int64_t copula = firstFrom(nextCopula_, p + 1, n);
    if (copula > p + 1) {
      const int64_t connector = firstFrom(nextConnector, copula + 1, n);
      if (connector < 0) return {};
      return operands(p + 1, copula, connector + 1, n);
    }
  }
  if (!retrievalComparisonFrontedCopula(words_[static_cast<size_t>(p + 1)])) return {};
  // The connector is tried before "and", so a left operand may itself contain "and". With the cue
  // at 1, "and" at 4 and the connector at 6, the left side is words 3 to 5.
  const int64_t connector = firstFrom(nextConnector, p + 2, n);
  if (connector >= 0) return operands(p + 2, connector, connector + 1, n);
  const int64_t conjunction = firstFrom(nextAnd_, p + 2, n);
  if (conjunction < 0) return {};
  return operands(p + 2, conjunction, conjunction + 1, n);
}

}  // namespace vemo::retrieval
