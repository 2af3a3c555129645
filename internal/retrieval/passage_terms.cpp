/*
 * Extends a question's meaningful terms with two-letter capitalised words that the retrieved
 * passages confirm. Words and capital flags come from two separate walks of the question and are
 * paired by index.
 */
#include "internal/retrieval/passage_terms.h"

#include <string>

#include "internal/core/utf8.h"

namespace vemo::retrieval {

std::string_view retrievalHitText(const store::Hit& hit) {
  auto it = hit.Payload.find("text");
  if (it == hit.Payload.end() || !it->second.IsString()) return {};
  return it->second.String();
}

TermSet meaningfulRetrievalQueryTermsInPassages(std::string_view question, const std::vector<store::Hit>& hits) {
  TermSet terms = meaningfulRetrievalQueryTerms(question);
  if (hits.empty()) return terms;
  std::vector<std::string> words = normalizedRetrievalTerms(question);
  std::vector<bool> flags = normalizedRetrievalTermCapitalization(question);
  std::vector<const std::string*> candidates;
  // Starts at 1 because a sentence's first word is capitalised whether or not it is a name. In "Is
  // the EU bigger", "is" is passed over and "eu" becomes a candidate.
  for (size_t k = 1; k < words.size() && k < flags.size(); ++k) {
    const std::string& word = words[k];
    if (!flags[k] || terms.contains(word)) continue;
    if (core::RuneCount(word) != 2 || retrievalTermContainsNumber(word)) continue;
    candidates.push_back(&word);
  }
  if (candidates.empty()) return terms;
  retrievalTermSet passages;
  for (const store::Hit& hit : hits) {
    for (const std::string& term : normalizedRetrievalTerms(retrievalHitText(hit))) passages.add(term);
  }
  // Two-code-point words have no variant key, so has() accepts only an exact match here.
  for (const std::string* candidate : candidates) {
    if (passages.has(*candidate)) terms.insert(*candidate);
  }
  return terms;
}

}  // namespace vemo::retrieval
