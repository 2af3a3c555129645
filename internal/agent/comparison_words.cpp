/*
 * Tells whether a term belongs to one of the fixed word lists used to recognise comparison
 * questions. All predicates but the last come from one macro, which loads one or more lists from
 * the included headers into a set and looks the term up there. The last takes two words: the first
 * selects a connector list and the second is searched for in it. No predicate calls another and
 * none depends on an earlier call, so they can be used in any order.
 */
#include "internal/agent/comparison_words.h"

#include <span>

#include "internal/agent/attribution_words.h"
#include "internal/agent/question_words.h"
#include "internal/agent/word_set.h"

namespace vemo::agent {

using List = std::span<const std::string_view>;

// The set is a function-local static: it is built on the predicate's first call, once even if
// several threads arrive together, and each predicate holds its own. Several lists in one use mean
// their union. Wrapping them in List gives arrays of different lengths one common type.
#define VEMO_WORD_TEST(name, ...)                 \
  bool name(std::string_view term) {             \
    static const WordSet words{__VA_ARGS__};     \
    return words.contains(term);                 \
  }

// The cue predicate below combines the same four lists as these first four, and
// directRetrievalComparisonWord includes them too, so a word added to one list widens three
// predicates.
VEMO_WORD_TEST(retrievalComparisonPredicate, List(retrievalComparisonPredicateList))
VEMO_WORD_TEST(retrievalComparisonSeparator, List(retrievalComparisonSeparatorList))
VEMO_WORD_TEST(retrievalComparisonCommand, List(retrievalComparisonCommandList))
VEMO_WORD_TEST(retrievalComparisonNoun, List(retrievalComparisonNounList))
VEMO_WORD_TEST(retrievalComparisonCue, List(retrievalComparisonPredicateList), List(retrievalComparisonSeparatorList),
               List(retrievalComparisonCommandList), List(retrievalComparisonNounList))
VEMO_WORD_TEST(retrievalComparisonInterrogativeWord, List(retrievalAttributionWhWordList))
VEMO_WORD_TEST(retrievalComparisonClauseAuxiliary, List(retrievalQuestionAuxiliaryList),
               List(retrievalQuestionCopulaList))
VEMO_WORD_TEST(retrievalComparisonSubjectScaffold, List(retrievalComparisonSubjectScaffoldList))
VEMO_WORD_TEST(retrievalComparisonSubjectPronoun, List(retrievalComparisonSubjectPronounList))
VEMO_WORD_TEST(retrievalComparisonEmbeddedWrapperWord, List(retrievalComparisonEmbeddedWrapperList))
VEMO_WORD_TEST(retrievalComparisonPredicateAdverb, List(retrievalQuestionSubjectModifierList),
               List(retrievalComparisonDegreeWordList))
VEMO_WORD_TEST(retrievalComparisonIndefiniteReference, List(retrievalComparisonIndefiniteReferenceList))
VEMO_WORD_TEST(comparisonSyntaxFunctionWord, List(comparisonSyntaxFunctionWordList))
VEMO_WORD_TEST(retrievalComparisonFrontedCopula, List(retrievalComparisonFrontedCopulaList))
VEMO_WORD_TEST(retrievalComparisonFrontedMarker, List(retrievalComparisonFrontedMarkerList))
VEMO_WORD_TEST(retrievalComparisonBetween, List(retrievalComparisonBetweenList))
VEMO_WORD_TEST(comparisonLeadingPoliteness, List(comparisonLeadingPolitenessList))
VEMO_WORD_TEST(retrievalComparisonModifierWord, List(retrievalQuestionSubjectModifierList),
               List(retrievalComparisonModifierWordList))
VEMO_WORD_TEST(retrievalComparisonModifierPhraseText, List(retrievalComparisonModifierPhraseList))
VEMO_WORD_TEST(comparisonIdentityPhraseEnd, List(comparisonIdentityPhraseEndList))
VEMO_WORD_TEST(comparisonComplementConnector, List(comparisonComplementConnectorList))
VEMO_WORD_TEST(comparisonObjectConnector, List(comparisonObjectConnectorList))
VEMO_WORD_TEST(comparisonOperandEdge, List(comparisonOperandEdgeList))
VEMO_WORD_TEST(crossSourceNounConnector, List(crossSourceNounConnectorList))
VEMO_WORD_TEST(directRetrievalComparisonWord, List(retrievalComparisonPredicateList),
               List(retrievalComparisonSeparatorList), List(retrievalComparisonCommandList),
               List(retrievalComparisonNounList), List(retrievalQuestionAuxiliaryList),
               List(retrievalQuestionCopulaList), List(retrievalQuestionSubjectModifierList),
               List(retrievalComparisonDegreeWordList))

#undef VEMO_WORD_TEST

bool retrievalComparisonPredicateConnector(std::string_view predicate, std::string_view word) {
  // A plain scan with exact, case-sensitive comparison: "With" does not match an entry "with".
  auto in = [&](List list) {
    for (std::string_view w : list) {
      if (w == word) return true;
    }
    return false;
  };
  if (predicate == "agree" || predicate == "agrees") return in(retrievalComparisonAgreeConnectorList);
  // Inflections are spelled out because nothing here reduces a word to its stem: "differs" selects
  // this list, while "differed" falls through to false.
  if (predicate == "differ" || predicate == "differs" || predicate == "different" || predicate == "differently") {
    return in(retrievalComparisonDifferConnectorList);
  }
  if (predicate == "similar") return in(retrievalComparisonSimilarConnectorList);
  // A predicate without a connector list accepts no connector, whatever the word.
  return false;
}

}  // namespace vemo::agent
