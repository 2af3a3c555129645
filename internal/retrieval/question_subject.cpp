/*
 * Finds a question's subject by word position around auxiliaries, copulas and "of", keeping only
 * words found in supportTerms. The auxiliary path collects a set of terms from the clause; the
 * copular path narrows the question to a span and lets subjectHead pick one word from it.
 */
#include "internal/retrieval/question_subject.h"

#include <cstddef>
#include <span>

#include "internal/retrieval/question_words.h"
#include "internal/retrieval/term_words.h"

namespace vemo::retrieval {
namespace {

std::string subjectHead(std::span<const std::string> words, const TermSet& supportTerms) {
  // Kept so that a span with only modifiers or selectors still gives a head: "latest budget"
  // yields "budget", but "latest" alone yields "latest", if they are support terms.
  const std::string* fallback = nullptr;
  for (const std::string& word : words) {
    if (!supportTerms.contains(word)) continue;
    if (!fallback) fallback = &word;
    if (!retrievalQuestionSubjectModifier(word) && !retrievalInstanceSelector(word)) return word;
  }
  return fallback ? *fallback : std::string();
}

}  // namespace

TermSet auxiliaryQuestionSubjectTerms(std::string_view query, const TermSet& supportTerms) {
  std::vector<std::string> words = normalizedRetrievalTerms(query);
  size_t at = 0;
  while (at < words.size() && !retrievalQuestionAuxiliary(words[at])) ++at;
  if (at == words.size()) return {};
  while (at < words.size() && retrievalQuestionAuxiliary(words[at])) ++at;

  std::vector<const std::string*> clause;
  // A boundary word ends the clause even before a verb is seen: "did the cost of fuel rise" leaves
  // only "cost", too short for a subject.
  for (; at < words.size(); ++at) {
    const std::string& word = words[at];
    if (retrievalQuestionSubjectBoundary(word)) break;
    if (retrievalArticle(word) || retrievalQuestionSubjectModifier(word)) continue;
    clause.push_back(&word);
  }
  if (clause.size() < 2) return {};  // the predicate position would be below 1
  // The last clause word is taken as the predicate unless a later auxiliary comes first. For "why
  // did the 2019 budget fail" the clause is "2019 budget fail", so the subject is "2019 budget".
  // Starting at 1 keeps at least one word before the predicate.
  size_t predicate = clause.size() - 1;
  for (size_t k = 1; k < clause.size(); ++k) {
    if (retrievalQuestionAuxiliary(*clause[k])) {
      predicate = k;
      break;
    }
  }
  TermSet out;
  for (size_t k = 0; k < predicate; ++k) {
    if (supportTerms.contains(*clause[k]) && !retrievalDistinctivenessScaffold(*clause[k])) out.insert(*clause[k]);
  }
  return out;
}

TermSet copularQuestionSubjectTerms(std::string_view query, const TermSet& supportTerms) {
  std::vector<std::string> words = normalizedRetrievalTerms(query);
  size_t copula = 0;
  while (copula < words.size() && copula < 4 && !copularQuestionCopula(words[copula])) ++copula;
  if (copula == words.size() || copula == 4) return {};

  // Trying each "of" from the last one backwards, the first non-empty head
  // belongs to the last "of" that still has a support term after it; find
  // that "of" in one pass instead of taking a head after every "of".
  size_t lastSupport = words.size();
  for (size_t k = words.size(); k-- > copula + 1;) {
    if (supportTerms.contains(words[k])) {
      lastSupport = k;
      break;
    }
  }
  if (lastSupport == words.size()) return {};
  size_t from = copula + 1;
  // In "what is the capital of France", support for "france" (index 5) finds "of" at 4 and reads
  // from 5. If only "capital" is supported, no "of" precedes it and reading starts right after the
  // copula.
  for (size_t k = lastSupport; k-- > copula + 1;) {
    if (words[k] == copularSubjectOfWord) {
      from = k + 1;
      break;
    }
  }
  std::string head = subjectHead(std::span<const std::string>(words).subspan(from), supportTerms);
  if (head.empty()) return {};
  return TermSet{std::move(head)};
}

std::string copularSubjectHead(const std::vector<std::string>& words, const TermSet& supportTerms) {
  return subjectHead(words, supportTerms);
}

}  // namespace vemo::retrieval
