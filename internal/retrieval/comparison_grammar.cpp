/*
 * Locates the parts of a comparison by scanning a question's words around the cue position.
 * Predicates from the included headers classify single words, while firstIn and lastIn search
 * half-open index ranges for markers, auxiliaries and connectors. Positions are signed so that -1
 * can mean not found. Returned ranges are subspans, so the caller's word list must outlive them.
 */
#include "internal/retrieval/comparison_grammar.h"

#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/comparison_words.h"
#include "internal/retrieval/term_words.h"

namespace vemo::retrieval {
namespace {

int64_t size(WordSpan words) { return static_cast<int64_t>(words.size()); }

// There is no bounds check here: k must lie in [0, words.size()).
const std::string& at(WordSpan words, int64_t k) { return words[static_cast<size_t>(k)]; }

// words[a, b); empty when b <= a.
WordSpan range(WordSpan words, int64_t a, int64_t b) {
  // Without this test a negative b - a would turn into a huge unsigned count for subspan.
  if (b <= a) return {};
  return words.subspan(static_cast<size_t>(a), static_cast<size_t>(b - a));
}

// An empty or inverted range gives -1, so callers can start at markerAt + 1 or c + 1 without
// comparing it with b first.
template <class Pred>
int64_t firstIn(WordSpan words, int64_t a, int64_t b, Pred pred) {
  for (int64_t k = a; k < b; ++k) {
    if (pred(at(words, k))) return k;
  }
  return -1;
}

template <class Pred>
int64_t lastIn(WordSpan words, int64_t a, int64_t b, Pred pred) {
  for (int64_t k = b - 1; k >= a; --k) {
    if (pred(at(words, k))) return k;
  }
  return -1;
}

bool clauseAuxiliary(const std::string& w) { return retrievalComparisonClauseAuxiliary(w); }

bool embeddedWrapper(WordSpan words) { return retrievalComparisonEmbeddedWrapper(words); }

// An empty span passes, which makes the adverbs before a fronted cue optional.
bool allPredicateAdverbs(WordSpan words) {
  for (const std::string& w : words) {
    if (!retrievalComparisonPredicateAdverb(w)) return false;
  }
  return true;
}

FrontedComparisonOperands checkOperands(WordSpan left, WordSpan right) {
  if (comparisonSyntaxHasComparisonSubjectOperand(left) && comparisonSyntaxHasComparisonSubjectOperand(right)) {
    return {left, right, true};
  }
  return {};
}

}  // namespace

bool retrievalComparisonEmbeddedWrapper(WordSpan words) {
  for (const std::string& w : words) {
    if (retrievalComparisonEmbeddedWrapperWord(w)) return true;
  }
  return false;
}

bool comparisonSyntaxOperand(std::string_view term) {
  if (retrievalQueryStopword(term) || retrievalComparisonCue(term) || comparisonSyntaxFunctionWord(term)) return false;
  return !term.empty();
}

bool comparisonSyntaxHasOperand(WordSpan words) {
  for (const std::string& w : words) {
    if (comparisonSyntaxOperand(w)) return true;
  }
  return false;
}

std::vector<std::string> comparisonPredicateSubjectOperandWords(WordSpan words) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (retrievalComparisonInterrogativeWord(w) || retrievalComparisonClauseAuxiliary(w) ||
        retrievalComparisonSubjectScaffold(w)) {
      continue;
    }
    // A pronoun after a kept word does not void the list; it goes on to the operand test like
    // other words.
    if (out.empty() && retrievalComparisonSubjectPronoun(w)) return {};
    if (comparisonSyntaxOperand(w)) out.push_back(w);
  }
  return out;
}

bool comparisonSyntaxHasComparisonSubjectOperand(WordSpan words) {
  // The first word that is kept or that is a leading pronoun decides.
  for (const std::string& w : words) {
    // These skip tests must match those in comparisonPredicateSubjectOperandWords and come before
    // the pronoun test, or the two functions could disagree.
    if (retrievalComparisonInterrogativeWord(w) || retrievalComparisonClauseAuxiliary(w) ||
        retrievalComparisonSubjectScaffold(w)) {
      continue;
    }
    if (retrievalComparisonSubjectPronoun(w)) return false;
    if (comparisonSyntaxOperand(w)) return true;
  }
  return false;
}

WordSpan retrievalComparisonPredicateSubjectWords(WordSpan words, int64_t cueAt) {
  // cueAt may equal the list size here, because only words before it are read.
  if (cueAt <= 0 || cueAt > size(words)) return {};
  int64_t markerAt =
      lastIn(words, 0, cueAt, [](const std::string& w) { return retrievalComparisonInterrogativeWord(w); });
  // Without a question word, an auxiliary at 3 makes the subject words[0, 3). An auxiliary at 0
  // means inverted order, so the subject starts at 1 and runs to the next auxiliary or the cue.
  if (markerAt < 0) {
    int64_t first = firstIn(words, 0, cueAt, clauseAuxiliary);
    if (first < 0) return range(words, 0, cueAt);
    if (first > 0) return range(words, 0, first);
    int64_t end = firstIn(words, 1, cueAt, clauseAuxiliary);
    return range(words, 1, end < 0 ? cueAt : end);
  }
  int64_t auxiliaryAt = firstIn(words, markerAt + 1, cueAt, clauseAuxiliary);
  // A clause embedded after a word such as "explain" has its subject before the auxiliary: with
  // the marker at 1 and the auxiliary at 5, the subject is words[2, 5).
  if (embeddedWrapper(range(words, 0, markerAt))) {
    return range(words, markerAt + 1, auxiliaryAt >= 0 ? auxiliaryAt : cueAt);
  }
  if (auxiliaryAt < 0) return range(words, markerAt + 1, cueAt);
  // In a direct question the subject follows the auxiliary: marker 0, auxiliary 1 and cue 5 give
  // words[2, 5), unless a second auxiliary ends it sooner.
  int64_t end = firstIn(words, auxiliaryAt + 1, cueAt, clauseAuxiliary);
  return range(words, auxiliaryAt + 1, end < 0 ? cueAt : end);
}

bool retrievalComparisonPredicateHasSubjectGrammar(WordSpan words, int64_t cueAt) {
  if (cueAt < 0 || cueAt >= size(words)) return false;
  const std::string& cue = at(words, cueAt);
  // Other words pass without a check that they are predicates.
  if (cue != "similar" && cue != "different") return true;
  return firstIn(words, 0, cueAt, [](const std::string& w) {
           return retrievalComparisonClauseAuxiliary(w) || retrievalComparisonSubjectScaffold(w);
         }) >= 0;
}

int64_t retrievalComparisonPredicateConnectorAt(WordSpan words, int64_t cueAt) {
  if (cueAt < 0 || cueAt >= size(words)) return -1;
  const std::string& predicate = at(words, cueAt);
  if (!retrievalComparisonPredicate(predicate)) return -1;
  int64_t k = cueAt + 1;
  while (k < size(words) && retrievalComparisonPredicateAdverb(at(words, k))) ++k;
  if (k >= size(words)) return -1;
  // The connector must suit this predicate. With the predicate at 3 and one adverb at 4, only the
  // word at 5 is tested.
  return retrievalComparisonPredicateConnector(predicate, at(words, k)) ? k : -1;
}

FrontedComparisonOperands retrievalFrontedComparisonOperands(WordSpan words, int64_t cueAt) {
  const int64_t n = size(words);
  if (n == 0 || cueAt <= 0 || cueAt >= n) return {};
  const std::string& cue = at(words, cueAt);
  if (cue != "similar" && cue != "different" && cue != "differently") return {};
  int64_t markerAt = lastIn(words, 0, cueAt, [](const std::string& w) { return retrievalComparisonFrontedMarker(w); });
  if (markerAt < 0) return {};
  // The marker must open the question or have a wrapper word somewhere before it.
  const bool counts = markerAt == 0 || embeddedWrapper(range(words, 0, markerAt));
  const std::string& marker = at(words, markerAt);
  auto isConnector = [&](const std::string& w) { return retrievalComparisonPredicateConnector(cue, w); };
  auto isAnd = [](const std::string& w) { return w == comparisonConjunction; };

  if (comparisonWhatWord(marker)) {
    if (!(markerAt + 1 < cueAt && cueAt + 3 < n && retrievalQuestionCopula(at(words, markerAt + 1)))) return {};
    if (!counts) return {};
    if (!allPredicateAdverbs(range(words, markerAt + 2, cueAt))) return {};
    if (!retrievalComparisonBetween(at(words, cueAt + 1))) return {};
    // The first "and" splits the operands: "what is different between tea and coffee" has its cue
    // at 2 and "and" at 5, giving words[4, 5) and words[6, 7). Any later "and" stays in the right
    // operand.
    int64_t j = firstIn(words, cueAt + 2, n, isAnd);
    if (j < 0) return {};
    return checkOperands(range(words, cueAt + 2, j), range(words, j + 1, n));
  }
  // "how"
  if (!(cueAt + 2 < n) || !counts) return {};
  if (!allPredicateAdverbs(range(words, markerAt + 1, cueAt))) return {};
  if (markerAt > 0) {
    int64_t c = firstIn(words, cueAt + 1, n, [](const std::string& w) { return retrievalQuestionCopula(w); });
    // Embedded order puts the left operand before the copula: "explain how different tea is from
    // coffee" has the cue at 2, the copula at 4 and the connector at 5, giving words[3, 4) and
    // words[6, 7). A copula right after the cue leaves no left operand, so it falls through to
    // direct order.
    if (c > cueAt + 1) {
      int64_t t = firstIn(words, c + 1, n, isConnector);
      if (t < 0) return {};
      return checkOperands(range(words, cueAt + 1, c), range(words, t + 1, n));
    }
  }
  if (!retrievalComparisonFrontedCopula(at(words, cueAt + 1))) return {};
  // The connector is tried before "and", so "how different are tea and coffee from water" keeps
  // "tea and coffee" together on the left.
  int64_t t = firstIn(words, cueAt + 2, n, isConnector);
  if (t >= 0) return checkOperands(range(words, cueAt + 2, t), range(words, t + 1, n));
  int64_t j = firstIn(words, cueAt + 2, n, isAnd);
  if (j < 0) return {};
  return checkOperands(range(words, cueAt + 2, j), range(words, j + 1, n));
}

bool retrievalComparisonNounAt(WordSpan words, int64_t cueAt) {
  if (cueAt < 0 || cueAt >= size(words)) return false;
  const std::string& w = at(words, cueAt);
  if (w == comparisonAgreementsNoun) {
    // Since cueAt is inside the list, requiring at least 2 also guarantees that words[1] exists.
    if (cueAt < 2 || words[0] != "what") return false;
    for (std::string_view copula : comparisonAgreementsCopulaList) {
      if (words[1] == copula) return true;
    }
    return false;
  }
  return retrievalComparisonNoun(w);
}

}  // namespace vemo::retrieval
