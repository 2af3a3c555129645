/*
 * Tests a term against two fixed word lists; each set is built at its function's first call and
 * then reused.
 */
#include "internal/agent/term_words.h"

#include "internal/agent/word_set.h"

namespace vemo::agent {

bool retrievalQueryStopword(std::string_view term) {
  static const WordSet words(retrievalQueryStopwordList);
  return words.contains(term);
}

bool retrievalDistinctivenessScaffold(std::string_view term) {
  static const WordSet words(retrievalDistinctivenessScaffoldList);
  return words.contains(term);
}

}  // namespace vemo::agent
