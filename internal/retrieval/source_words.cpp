/*
 * Answers whether a term belongs to one of the grammar's word classes. Most predicates look the
 * term up in a function-local set, built on the first call and reused afterwards; the language
 * runs that initialisation once even when several threads arrive together.
 */
#include "internal/retrieval/source_words.h"

#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/question_words.h"
#include "internal/retrieval/word_set.h"

namespace vemo::retrieval {

using List = std::span<const std::string_view>;

bool retrievalSourceAttributionVerb(std::string_view term) {
  static const WordSet words(retrievalSourceAttributionVerbList);
  return words.contains(term);
}

bool retrievalSourceArticle(std::string_view term) { return retrievalArticle(term); }

bool retrievalSourcePostSubjectModifier(std::string_view term) {
  // Arrays of different lengths are different types, so each is turned into a List before they can
  // share one initialiser.
  static const WordSet words{List(retrievalQuestionSubjectModifierList),
                             List(retrievalSourcePostSubjectModifierExtraList)};
  return words.contains(term);
}

bool retrievalGenericCorpusHead(std::string_view term) {
  static const WordSet words(retrievalGenericCorpusHeadList);
  return words.contains(term);
}

bool retrievalAggregatePredicateModifier(std::string_view term) {
  // Auxiliaries and copulas belong here but not in the post-subject class, so this set must not
  // replace that one when a source name is trimmed.
  static const WordSet words{List(retrievalQuestionSubjectModifierList), List(retrievalQuestionAuxiliaryList),
                             List(retrievalQuestionCopulaList), List(retrievalAggregatePredicateModifierExtraList)};
  return words.contains(term);
}

bool retrievalSourceQuestionMarker(std::string_view term) {
  static const WordSet words(retrievalSourceQuestionMarkerList);
  return words.contains(term);
}

bool retrievalAggregateObjectMarker(std::string_view term) {
  static const WordSet words(retrievalAggregateObjectMarkerList);
  return words.contains(term);
}

bool retrievalAggregateDeterminer(std::string_view term) {
  static const WordSet words(retrievalAggregateDeterminerList);
  return words.contains(term);
}

}  // namespace vemo::retrieval
