/*
 * Answers membership questions about single words for the question grammars, one word list per
 * predicate. The lists are lower-case, so callers pass terms already normalized.
 */
#include "internal/retrieval/question_words.h"

#include "internal/retrieval/word_set.h"

namespace vemo::retrieval {

bool retrievalQuestionAuxiliary(std::string_view term) {
  // Built on the first call and reused; C++ makes this initialisation safe when threads race to
  // it.
  static const WordSet words(retrievalQuestionAuxiliaryList);
  return words.contains(term);
}

bool retrievalQuestionSubjectBoundary(std::string_view term) {
  // "of" is listed here, so it ends an auxiliary clause, whereas the copular grammar reads on
  // after it.
  static const WordSet words(retrievalQuestionSubjectBoundaryList);
  return words.contains(term);
}

bool retrievalQuestionSubjectModifier(std::string_view term) {
  static const WordSet words(retrievalQuestionSubjectModifierList);
  return words.contains(term);
}

bool retrievalInstanceSelector(std::string_view term) {
  static const WordSet words(retrievalInstanceSelectorList);
  return words.contains(term);
}

bool retrievalArticle(std::string_view term) {
  static const WordSet words(retrievalArticleList);
  return words.contains(term);
}

bool copularQuestionCopula(std::string_view term) {
  static const WordSet words(copularQuestionCopulaList);
  return words.contains(term);
}

}  // namespace vemo::retrieval
