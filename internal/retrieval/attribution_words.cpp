/*
 * Tests whether a term belongs to one of the word classes listed in the header. Each predicate
 * builds its WordSet on its first call and keeps it as a function-local static, so later calls
 * only look the term up. C++ runs such an initialization once even when several threads make the
 * first call together.
 */
#include "internal/retrieval/attribution_words.h"

#include "internal/retrieval/question_words.h"
#include "internal/retrieval/word_set.h"

namespace vemo::retrieval {

bool retrievalAttributionWhWord(std::string_view term) {
  static const WordSet words(retrievalAttributionWhWordList);
  return words.contains(term);
}

bool retrievalQuestionCopula(std::string_view term) {
  static const WordSet words(retrievalQuestionCopulaList);
  return words.contains(term);
}

bool retrievalSourceClauseMarker(std::string_view term) {
  static const WordSet words(retrievalSourceClauseMarkerList);
  return words.contains(term);
}

bool retrievalSourcePronoun(std::string_view term) {
  static const WordSet words(retrievalSourcePronounList);
  return words.contains(term);
}

bool retrievalSourceTopicConnector(std::string_view term) {
  static const WordSet words(retrievalSourceTopicConnectorList);
  return words.contains(term);
}

bool retrievalAttributionOpenWhWord(std::string_view term) {
  static const WordSet words(retrievalAttributionOpenWhWordList);
  return words.contains(term);
}

bool retrievalAttributionAdjacentWhWord(std::string_view term) {
  static const WordSet words(retrievalAttributionAdjacentWhWordList);
  return words.contains(term);
}

bool retrievalAttributionCompatibleAuxiliary(std::string_view term) {
  static const WordSet words(retrievalAttributionCompatibleAuxiliaryList);
  return words.contains(term);
}

bool retrievalAuxiliaryOrCopula(std::string_view term) {
  // The arrays may differ in length and therefore in type; viewing both as spans gives them one
  // type. "is" is found here through the copula list.
  static const WordSet words{std::span<const std::string_view>(retrievalQuestionAuxiliaryList),
                             std::span<const std::string_view>(retrievalQuestionCopulaList)};
  return words.contains(term);
}

}  // namespace vemo::retrieval
