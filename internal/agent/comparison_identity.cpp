#include "internal/agent/comparison_identity.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "internal/agent/attribution_words.h"
#include "internal/agent/comparison_identity_internal.h"
#include "internal/agent/comparison_query_words.h"
#include "internal/agent/comparison_words.h"
#include "internal/agent/retrieval_terms.h"
#include "internal/agent/term_scan.h"
#include "internal/core/utf8.h"

namespace vemo::agent {
namespace {

using Phrase = std::vector<std::string>;

// The identity phrase of one side: indefinite references and operand words
// (not "make"/"made"/"makes"), up to the first phrase end after a kept word.
Phrase cleanPhrase(WordSpan words) {
  Phrase out;
  for (const std::string& w : words) {
    if (!out.empty() && comparisonIdentityPhraseEnd(w)) break;
    if (retrievalComparisonIndefiniteReference(w) ||
        (comparisonSyntaxOperand(w) && !retrievalComparisonSubjectScaffold(w))) {
      out.push_back(w);
    }
  }
  return out;
}

bool indefiniteLed(const Phrase& phrase) {
  return phrase.size() >= 2 && retrievalComparisonIndefiniteReference(phrase[0]);
}

// The pair step: both phrases when either side is indefinite-led or
// modifier-shaped; empty otherwise.
IdentityPhrases pairOf(std::string_view query, WordSpan leftWords, WordSpan rightWords) {
  Phrase left = cleanPhrase(leftWords);
  if (left.empty()) return {};
  Phrase right = cleanPhrase(rightWords);
  if (right.empty()) return {};
  if (indefiniteLed(left) || indefiniteLed(right) || retrievalComparisonModifierShapedIdentity(query, left) ||
      retrievalComparisonModifierShapedIdentity(query, right)) {
    return {std::move(left), std::move(right)};
  }
  return {};
}

// The words of subjectWords that indefinite discovery reads: not question
// words, clause auxiliaries, scaffold words or predicate adverbs.
bool discoverySkipped(const std::string& w) {
  return retrievalComparisonInterrogativeWord(w) || retrievalComparisonClauseAuxiliary(w) ||
         retrievalComparisonSubjectScaffold(w) || retrievalComparisonPredicateAdverb(w);
}

bool indefiniteDiscovery(std::string_view query, WordSpan words, int64_t cueAt, WordSpan subjectWords,
                         int64_t markerAt, const std::function<const IdentityPhrases&()>& phrases) {
  const std::string* first = nullptr;
  Phrase subjectPhrase;
  for (const std::string& w : subjectWords) {
    if (discoverySkipped(w)) continue;
    if (!first) first = &w;
    if (retrievalComparisonIndefiniteReference(w) || comparisonSyntaxOperand(w)) subjectPhrase.push_back(w);
  }
  if (!first || !retrievalComparisonIndefiniteReference(*first)) return false;
  if (words.size() > 2 && cueAt > 1 && (words[0] == "what" || words[0] == "which") &&
      retrievalQuestionCopula(words[1])) {
    return true;
  }
  if (markerAt <= 0) return false;
  if (!retrievalComparisonEmbeddedWrapper(words.first(static_cast<size_t>(markerAt)))) return false;
  const IdentityPhrases& pair = phrases();
  if (pair.size() == 2 && indefiniteLed(pair[0]) && indefiniteLed(pair[1])) return false;
  return !retrievalQueryHasCapitalizedPhrase(query, subjectPhrase);
}

}  // namespace

bool retrievalQueryHasCapitalizedPhrase(std::string_view query, const std::vector<std::string>& phrase) {
  if (phrase.empty()) return false;
  for (const std::string& w : phrase) {
    if (w.empty()) return false;  // no record has an empty term
  }
  // One record per token that yields exactly one term; a record that is not
  // capitalised can match no phrase word, so it stands as the empty term.
  std::vector<std::string> records;
  termscan::withNFC(query, [&](std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      core::DecodedRune d = core::DecodeRune(s, i);
      if (!termscan::isLetterOrNumber(d.rune)) {
        i += d.size;
        continue;
      }
      size_t start = i;
      bool capitalized = core::IsUpper(d.rune);
      while (i < s.size()) {
        core::DecodedRune e = core::DecodeRune(s, i);
        if (!termscan::isLetterOrNumber(e.rune)) break;
        i += e.size;
      }
      std::vector<std::string> terms = normalizedRetrievalTerms(s.substr(start, i - start));
      if (terms.size() != 1) continue;
      records.push_back(capitalized ? std::move(terms[0]) : std::string());
    }
  });
  return normalizedTermsContainPhrase(records, phrase);
}

bool retrievalComparisonModifierShapedIdentity(std::string_view query, const std::vector<std::string>& phrase) {
  if (phrase.size() < 2) return false;
  const bool firstAdverb = retrievalComparisonPredicateAdverb(phrase.front());
  if (!firstAdverb && !retrievalComparisonPredicateAdverb(phrase.back())) return false;
  if (retrievalQueryHasQuotedPhrase(query, phrase)) return true;
  if (!retrievalQueryHasCapitalizedPhrase(query, phrase)) return false;
  if (!firstAdverb) return true;
  std::vector<std::string> words = comparisonQueryWords(query);
  return !(words.size() >= phrase.size() && std::equal(phrase.begin(), phrase.end(), words.begin()));
}

IdentityPhrases protectedIdentityPhrasesOf(std::string_view query, const ComparisonIndex& index) {
  WordSpan words = index.words();
  for (int64_t p = 0; p < index.size(); ++p) {
    if (!retrievalComparisonPredicate(words[static_cast<size_t>(p)])) continue;
    FrontedComparisonOperands fronted = index.fronted(p);
    if (fronted.ok) {
      IdentityPhrases pair = pairOf(query, fronted.left, fronted.right);
      if (!pair.empty()) return pair;
      continue;
    }
    WordSpan subject = index.subject(p);
    int64_t c = index.connectorAt(p);
    if (c >= 0) {
      IdentityPhrases pair = pairOf(query, subject, words.subspan(static_cast<size_t>(c + 1)));
      if (!pair.empty()) return pair;
      continue;
    }
    for (size_t j = 0; j < subject.size(); ++j) {
      if (subject[j] != comparisonConjunction) continue;
      IdentityPhrases pair = pairOf(query, subject.first(j), subject.subspan(j + 1));
      if (!pair.empty()) return pair;
    }
  }
  return {};
}

std::vector<std::vector<std::string>> comparisonProtectedIdentityPhrases(std::string_view query) {
  std::vector<std::string> words = comparisonQueryWords(query);
  ComparisonIndex index(words);
  return protectedIdentityPhrasesOf(query, index);
}

bool retrievalComparisonIndefiniteDiscovery(std::string_view query, WordSpan words, int64_t cueAt,
                                            WordSpan subjectWords) {
  int64_t markerAt = -1;
  for (int64_t k = std::min<int64_t>(cueAt, static_cast<int64_t>(words.size())) - 1; k >= 0; --k) {
    if (retrievalComparisonInterrogativeWord(words[static_cast<size_t>(k)])) {
      markerAt = k;
      break;
    }
  }
  std::optional<IdentityPhrases> cached;
  return indefiniteDiscovery(query, words, cueAt, subjectWords, markerAt, [&]() -> const IdentityPhrases& {
    if (!cached) cached = comparisonProtectedIdentityPhrases(query);
    return *cached;
  });
}

bool indefiniteDiscoveryAt(std::string_view query, const ComparisonIndex& index, int64_t cueAt, DiscoveryCache& cache) {
  WordSpan words = index.words();
  WordSpan subject = index.subject(cueAt);
  if (subject.empty()) return false;
  const int64_t a = subject.data() - words.data();
  const int64_t b = a + static_cast<int64_t>(subject.size());
  const int64_t first = index.firstDiscoveryWord(a, b);
  if (first < 0 || !retrievalComparisonIndefiniteReference(words[static_cast<size_t>(first)])) return false;
  if (words.size() > 2 && cueAt > 1 && (words[0] == "what" || words[0] == "which") &&
      retrievalQuestionCopula(words[1])) {
    return true;
  }
  const int64_t markerAt = index.lastInterrogativeBefore(cueAt);
  if (markerAt <= 0 || !index.wrapperBefore(markerAt)) return false;
  if (!cache.phrases) cache.phrases = protectedIdentityPhrasesOf(query, index);
  const IdentityPhrases& pair = *cache.phrases;
  if (pair.size() == 2 && indefiniteLed(pair[0]) && indefiniteLed(pair[1])) return false;
  // The subject phrase grows with cueAt from a fixed start; once it does not
  // stand capitalised, no longer one from that start does.
  const int64_t size = index.discoveryPhraseWords(a, b);
  if (cache.subjectStart == a && (cache.phraseWords == size || (!cache.capitalized && cache.phraseWords < size))) {
    return !cache.capitalized;
  }
  Phrase phrase;
  for (const std::string& w : subject) {
    if (!discoverySkipped(w) && (retrievalComparisonIndefiniteReference(w) || comparisonSyntaxOperand(w))) {
      phrase.push_back(w);
    }
  }
  cache.subjectStart = a;
  cache.phraseWords = size;
  cache.capitalized = retrievalQueryHasCapitalizedPhrase(query, phrase);
  return !cache.capitalized;
}

}  // namespace vemo::agent
