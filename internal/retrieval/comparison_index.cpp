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
  auto nextOf = [&](auto pred) {
    std::vector<int32_t> next(n + 1, static_cast<int32_t>(n));
    for (size_t k = n; k-- > 0;) next[k] = pred(words[k]) ? static_cast<int32_t>(k) : next[k + 1];
    return next;
  };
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
    bool kept = !subjectSkipped(words[k]) && !retrievalComparisonPredicateAdverb(words[k]) &&
                (retrievalComparisonIndefiniteReference(words[k]) || comparisonSyntaxOperand(words[k]));
    discoveryBefore_[k + 1] = discoveryBefore_[k] + (kept ? 1 : 0);
  }
  firstWrapper_ = nextOf([](const std::string& w) { return retrievalComparisonEmbeddedWrapperWord(w); })[0];
  firstAuxOrScaffold_ = nextOf([](const std::string& w) {
    return retrievalComparisonClauseAuxiliary(w) || retrievalComparisonSubjectScaffold(w);
  })[0];
}

WordSpan ComparisonIndex::range(int64_t a, int64_t b) const {
  if (b <= a) return {};
  return words_.subspan(static_cast<size_t>(a), static_cast<size_t>(b - a));
}

int64_t ComparisonIndex::firstFrom(const std::vector<int32_t>& next, int64_t a, int64_t b) {
  if (a >= b) return -1;
  int64_t k = next[static_cast<size_t>(a)];
  return k < b ? k : -1;
}

bool ComparisonIndex::hasOperand(int64_t a, int64_t b) const {
  if (b <= a) return false;
  return operandsBefore_[static_cast<size_t>(b)] > operandsBefore_[static_cast<size_t>(a)];
}

bool ComparisonIndex::hasSubjectOperand(int64_t a, int64_t b) const {
  int64_t k = firstFrom(nextDecisive_, a, b);
  return k >= 0 && !retrievalComparisonSubjectPronoun(words_[static_cast<size_t>(k)]);
}

int64_t ComparisonIndex::lastInterrogativeBefore(int64_t p) const {
  if (p <= 0) return -1;
  return lastInterrogative_[static_cast<size_t>(std::min(p, n_))];
}

WordSpan ComparisonIndex::subject(int64_t p) const {
  if (p <= 0 || p > n_) return {};
  int64_t markerAt = lastInterrogative_[static_cast<size_t>(p)];
  if (markerAt < 0) {
    int64_t first = firstFrom(nextAux_, 0, p);
    if (first < 0) return range(0, p);
    if (first > 0) return range(0, first);
    int64_t end = firstFrom(nextAux_, 1, p);
    return range(1, end < 0 ? p : end);
  }
  int64_t auxiliaryAt = firstFrom(nextAux_, markerAt + 1, p);
  if (wrapperBefore(markerAt)) return range(markerAt + 1, auxiliaryAt >= 0 ? auxiliaryAt : p);
  if (auxiliaryAt < 0) return range(markerAt + 1, p);
  int64_t end = firstFrom(nextAux_, auxiliaryAt + 1, p);
  return range(auxiliaryAt + 1, end < 0 ? p : end);
}

bool ComparisonIndex::subjectHasOperand(int64_t p) const {
  WordSpan s = subject(p);
  if (s.empty()) return false;
  int64_t a = s.data() - words_.data();
  return hasSubjectOperand(a, a + static_cast<int64_t>(s.size()));
}

bool ComparisonIndex::hasSubjectGrammar(int64_t p) const {
  if (p < 0 || p >= n_) return false;
  const std::string& cue = words_[static_cast<size_t>(p)];
  if (cue != "similar" && cue != "different") return true;
  return firstAuxOrScaffold_ < p;
}

int64_t ComparisonIndex::connectorAt(int64_t p) const {
  if (p < 0 || p >= n_) return -1;
  const std::string& predicate = words_[static_cast<size_t>(p)];
  if (!retrievalComparisonPredicate(predicate)) return -1;
  int64_t k = nextNonAdverb_[static_cast<size_t>(p + 1)];
  if (k >= n_) return -1;
  return retrievalComparisonPredicateConnector(predicate, words_[static_cast<size_t>(k)]) ? k : -1;
}

FrontedComparisonOperands ComparisonIndex::operands(int64_t a, int64_t b, int64_t c, int64_t d) const {
  if (hasSubjectOperand(a, b) && hasSubjectOperand(c, d)) return {range(a, b), range(c, d), true};
  return {};
}

FrontedComparisonOperands ComparisonIndex::fronted(int64_t p) const {
  const int64_t n = n_;
  if (n == 0 || p <= 0 || p >= n) return {};
  const std::string& cue = words_[static_cast<size_t>(p)];
  if (cue != "similar" && cue != "different" && cue != "differently") return {};
  int64_t markerAt = lastFrontedMarker_[static_cast<size_t>(p)];
  if (markerAt < 0) return {};
  const bool counts = markerAt == 0 || wrapperBefore(markerAt);
  const std::string& marker = words_[static_cast<size_t>(markerAt)];
  auto allAdverbs = [&](int64_t a, int64_t b) { return a >= b || nextNonAdverb_[static_cast<size_t>(a)] >= b; };
  if (marker == "what" || marker == "which") {
    if (!(markerAt + 1 < p && p + 3 < n && retrievalQuestionCopula(words_[static_cast<size_t>(markerAt + 1)]))) {
      return {};
    }
    if (!counts || !allAdverbs(markerAt + 2, p)) return {};
    if (!retrievalComparisonBetween(words_[static_cast<size_t>(p + 1)])) return {};
    int64_t j = firstFrom(nextAnd_, p + 2, n);
    if (j < 0) return {};
    return operands(p + 2, j, j + 1, n);
  }
  if (!(p + 2 < n) || !counts || !allAdverbs(markerAt + 1, p)) return {};
  const std::vector<int32_t>& nextConnector = cue == "similar" ? nextTo_ : nextFromThanTo_;
  if (markerAt > 0) {
    int64_t c = firstFrom(nextCopula_, p + 1, n);
    if (c > p + 1) {
      int64_t t = firstFrom(nextConnector, c + 1, n);
      if (t < 0) return {};
      return operands(p + 1, c, t + 1, n);
    }
  }
  if (!retrievalComparisonFrontedCopula(words_[static_cast<size_t>(p + 1)])) return {};
  int64_t t = firstFrom(nextConnector, p + 2, n);
  if (t >= 0) return operands(p + 2, t, t + 1, n);
  int64_t j = firstFrom(nextAnd_, p + 2, n);
  if (j < 0) return {};
  return operands(p + 2, j, j + 1, n);
}

}  // namespace vemo::retrieval
