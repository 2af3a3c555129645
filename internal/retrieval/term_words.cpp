/*
 * Looks terms up byte for byte in two constant lower-case lists, so "The" is not found.
 */
#include "internal/retrieval/term_words.h"

#include "internal/retrieval/word_set.h"

namespace vemo::retrieval {

bool retrievalQueryStopword(std::string_view term) {
  // Built once, on the first call; concurrent first callers wait for it.
  static const WordSet words(retrievalQueryStopwordList);
  return words.contains(term);
}

bool retrievalDistinctivenessScaffold(std::string_view term) {
  static const WordSet words(retrievalDistinctivenessScaffoldList);
  return words.contains(term);
}

}  // namespace vemo::retrieval
