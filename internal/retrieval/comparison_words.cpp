/*
 * Answers whether a word belongs to one of the grammar's roles, by looking it up in sets built
 * from the constant lists. Each set is a local static, built on the first call of its function and
 * reused afterwards; the language makes that first build safe when threads race to it. Some roles
 * join several lists, so one edit to a shared list can change several answers. The connector test
 * at the end differs: it depends on a pair of words and scans short lists directly.
 */
#include "internal/retrieval/comparison_words.h"

#include <span>

#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/question_words.h"
#include "internal/retrieval/word_set.h"

namespace vemo::retrieval {

using List = std::span<const std::string_view>;

bool retrievalComparisonPredicate(std::string_view term) {
  static const WordSet words{List(retrievalComparisonPredicateList)};
  return words.contains(term);
}

bool retrievalComparisonSeparator(std::string_view term) {
  static const WordSet words{List(retrievalComparisonSeparatorList)};
  return words.contains(term);
}

bool retrievalComparisonCommand(std::string_view term) {
  static const WordSet words{List(retrievalComparisonCommandList)};
  return words.contains(term);
}

bool retrievalComparisonNoun(std::string_view term) {
  static const WordSet words{List(retrievalComparisonNounList)};
  return words.contains(term);
}

// The four lists share no word, so their sizes add up: 7 + 2 + 9 + 9 = 27. A word added to one of
// them becomes a cue here and also enters directRetrievalComparisonWord.
bool retrievalComparisonCue(std::string_view term) {
  static const WordSet words{List(retrievalComparisonPredicateList), List(retrievalComparisonSeparatorList),
                             List(retrievalComparisonCommandList), List(retrievalComparisonNounList)};
  return words.contains(term);
}

bool retrievalComparisonInterrogativeWord(std::string_view term) {
  static const WordSet words{List(retrievalAttributionWhWordList)};
  return words.contains(term);
}

bool retrievalComparisonClauseAuxiliary(std::string_view term) {
  static const WordSet words{List(retrievalQuestionAuxiliaryList), List(retrievalQuestionCopulaList)};
  return words.contains(term);
}

// operandCandidates drops these words wherever they stand in a run, even when they are support
// terms.
bool retrievalComparisonSubjectScaffold(std::string_view term) {
  static const WordSet words{List(retrievalComparisonSubjectScaffoldList)};
  return words.contains(term);
}

bool retrievalComparisonSubjectPronoun(std::string_view term) {
  static const WordSet words{List(retrievalComparisonSubjectPronounList)};
  return words.contains(term);
}

bool retrievalComparisonEmbeddedWrapperWord(std::string_view term) {
  static const WordSet words{List(retrievalComparisonEmbeddedWrapperList)};
  return words.contains(term);
}

// An adverb is trimmed from the edges of a candidate list but not from its middle, and it may
// still be chosen when no better candidate is left.
bool retrievalComparisonPredicateAdverb(std::string_view term) {
  static const WordSet words{List(retrievalQuestionSubjectModifierList), List(retrievalComparisonDegreeWordList)};
  return words.contains(term);
}

// In the leading trim these words go whenever another candidate follows, even if only adverbs
// remain: some, very becomes very. An adverb goes only if a non-adverb is left.
bool retrievalComparisonIndefiniteReference(std::string_view term) {
  static const WordSet words{List(retrievalComparisonIndefiniteReferenceList)};
  return words.contains(term);
}

bool comparisonSyntaxFunctionWord(std::string_view term) {
  static const WordSet words{List(comparisonSyntaxFunctionWordList)};
  return words.contains(term);
}

bool retrievalComparisonFrontedCopula(std::string_view term) {
  static const WordSet words{List(retrievalComparisonFrontedCopulaList)};
  return words.contains(term);
}

bool retrievalComparisonFrontedMarker(std::string_view term) {
  static const WordSet words{List(retrievalComparisonFrontedMarkerList)};
  return words.contains(term);
}

bool retrievalComparisonBetween(std::string_view term) {
  static const WordSet words{List(retrievalComparisonBetweenList)};
  return words.contains(term);
}

bool comparisonLeadingPoliteness(std::string_view term) {
  static const WordSet words{List(comparisonLeadingPolitenessList)};
  return words.contains(term);
}

// The subject modifier list also feeds the predicate adverbs and directRetrievalComparisonWord, so
// a change to it reaches all three tests.
bool retrievalComparisonModifierWord(std::string_view term) {
  static const WordSet words{List(retrievalQuestionSubjectModifierList), List(retrievalComparisonModifierWordList)};
  return words.contains(term);
}

// Looks up the whole phrase as one entry, so the caller joins the words before asking; "on" or
// "average" alone is no entry.
bool retrievalComparisonModifierPhraseText(std::string_view term) {
  static const WordSet words{List(retrievalComparisonModifierPhraseList)};
  return words.contains(term);
}

bool comparisonIdentityPhraseEnd(std::string_view term) {
  static const WordSet words{List(comparisonIdentityPhraseEndList)};
  return words.contains(term);
}

// Overlaps with the operand edges on "of" and "for". Here the word opens both operands; as an edge
// it only moves the start of the left run.
bool comparisonComplementConnector(std::string_view term) {
  static const WordSet words{List(comparisonComplementConnectorList)};
  return words.contains(term);
}

bool comparisonObjectConnector(std::string_view term) {
  static const WordSet words{List(comparisonObjectConnectorList)};
  return words.contains(term);
}

bool comparisonOperandEdge(std::string_view term) {
  static const WordSet words{List(comparisonOperandEdgeList)};
  return words.contains(term);
}

// Has no "for", unlike the complement connectors, so the noun rule of crossSourceQuery passes over
// a "for" that the complement reading of the term search accepts.
bool crossSourceNounConnector(std::string_view term) {
  static const WordSet words{List(crossSourceNounConnectorList)};
  return words.contains(term);
}

bool comparisonWhatWord(std::string_view term) {
  static const WordSet words{List(comparisonWhatWordList)};
  return words.contains(term);
}

// Combines the 27 cues, 23 clause auxiliaries and 46 predicate adverbs, which gives the 96 words.
// It names the lists again instead of calling those tests, so a list added to one of them must be
// added here too.
bool directRetrievalComparisonWord(std::string_view term) {
  static const WordSet words{List(retrievalComparisonPredicateList),     List(retrievalComparisonSeparatorList),
                             List(retrievalComparisonCommandList),       List(retrievalComparisonNounList),
                             List(retrievalQuestionAuxiliaryList),       List(retrievalQuestionCopulaList),
                             List(retrievalQuestionSubjectModifierList), List(retrievalComparisonDegreeWordList)};
  return words.contains(term);
}

bool retrievalComparisonPredicateConnector(std::string_view predicate, std::string_view word) {
  // A plain scan is enough, as the lists passed in hold one to three words.
  auto in = [&](List list) {
    for (std::string_view w : list) {
      if (w == word) return true;
    }
    return false;
  };
  // The branches cover the seven words of the predicate list: "differ" with "than" is true,
  // "agree" with "from" is false. A predicate added to that list takes no connector until it gets
  // a branch here, because the end of the function returns false.
  if (predicate == "agree" || predicate == "agrees") return in(retrievalComparisonAgreeConnectorList);
  if (predicate == "differ" || predicate == "differs" || predicate == "different" || predicate == "differently") {
    return in(retrievalComparisonDifferConnectorList);
  }
  if (predicate == "similar") return in(retrievalComparisonSimilarConnectorList);
  return false;
}

}  // namespace vemo::retrieval
