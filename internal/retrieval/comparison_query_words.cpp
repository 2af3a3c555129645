/*
 * Reduces a question to the words its comparison readings work on. The query is normalized whole
 * and also clause by clause, leaving out clauses that are entirely a modifier phrase. The
 * shortened list is returned only if a predicate in it still has a usable subject or fronted
 * reading; otherwise the whole list is used. Either result loses its leading politeness words
 * last.
 */
#include "internal/retrieval/comparison_query_words.h"

#include "internal/retrieval/comparison_index.h"
#include "internal/retrieval/comparison_words.h"
#include "internal/retrieval/retrieval_terms.h"
#include "internal/retrieval/term_scan.h"
#include "internal/core/utf8.h"

namespace vemo::retrieval {
namespace {

bool segmentSeparator(char32_t r) { return r == U',' || r == U':' || r == U';' || r == 0x2013 || r == 0x2014; }

// The spans passed in view vectors local to the caller, so the words must be copied out before
// those vectors are destroyed.
std::vector<std::string> copyWords(WordSpan words) { return std::vector<std::string>(words.begin(), words.end()); }

}  // namespace

bool retrievalComparisonLeadingModifierPhrase(WordSpan words) {
  if (words.empty() || words.size() > 4) return false;
  if (words.size() == 1) return retrievalComparisonModifierWord(words[0]);
  std::string text = words[0];
  for (size_t k = 1; k < words.size(); ++k) {
    text += ' ';
    text += words[k];
  }
  return retrievalComparisonModifierPhraseText(text);
}

WordSpan stripComparisonLeadingPoliteness(WordSpan words) {
  size_t k = 0;
  while (k < words.size() && comparisonLeadingPoliteness(words[k])) ++k;
  return words.subspan(k);
}

std::vector<std::string> comparisonQueryWords(std::string_view query) {
  std::vector<std::string> words = normalizedRetrievalTerms(query);
  std::vector<std::string> filtered;
  bool removedModifier = false;
  size_t segments = 0;
  termscan::withNFC(query, [&](std::string_view s) {
    // Segments are cut at the separators; empty ones are dropped.
    size_t start = 0;
    auto segment = [&](size_t end) {
      if (end == start) return;
      // Counted before terms are extracted, so a clause that yields no terms still counts;
      // "Overall, ..." reaches 2 once text follows the comma.
      ++segments;
      std::vector<std::string> segmentWords = normalizedRetrievalTerms(s.substr(start, end - start));
      if (segmentWords.empty()) return;
      // Tested for every clause, so a modifier in the middle or at the end is dropped too.
      if (retrievalComparisonLeadingModifierPhrase(segmentWords)) {
        removedModifier = true;
        return;
      }
      for (std::string& w : segmentWords) filtered.push_back(std::move(w));
    };
    for (size_t i = 0; i < s.size();) {
      core::DecodedRune d = core::DecodeRune(s, i);
      if (segmentSeparator(d.rune)) {
        segment(i);
        start = i + d.size;
      }
      i += d.size;
    }
    // No separator follows the last clause, so it is closed here.
    segment(s.size());
  });
  if (segments < 2 || !removedModifier || filtered.empty()) return copyWords(stripComparisonLeadingPoliteness(words));
  ComparisonIndex index(filtered);
  for (int64_t p = 0; p < index.size(); ++p) {
    if (!retrievalComparisonPredicate(filtered[static_cast<size_t>(p)])) continue;
    if ((index.hasSubjectGrammar(p) && index.subjectHasOperand(p)) || index.fronted(p).ok) {
      return copyWords(stripComparisonLeadingPoliteness(filtered));
    }
  }
  return copyWords(stripComparisonLeadingPoliteness(words));
}

}  // namespace vemo::retrieval
