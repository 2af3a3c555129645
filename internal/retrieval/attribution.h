// The attribution grammar: questions that name the source whose account is
// wanted with "according to" ("According to the handbook, what is the
// deadline?", "What is the deadline according to the handbook?"). It splits
// the words that name the source from the question's own words and derives
// the term sets a supporting passage must carry.
//
// Pure functions of their arguments; safe from any thread. The compiled
// "according to" pattern is built once and then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/retrieval/retrieval_terms.h"

namespace vemo::retrieval {

// Source phrase, its term set, the asked terms, the asked terms a supporting
// passage must contain, and whether the question is anchored on a source.
// When isExplicit is false every other value is empty; when it is true with
// an empty phrase the question names a source that cannot be isolated.
struct SourceAnchorTerms {
  std::vector<std::string> sourcePhrase;
  TermSet sourceTerms;
  TermSet topicTerms;
  TermSet requiredTopicTerms;
  bool isExplicit = false;
};

// The undelimited reading: no required terms; requiresVisible when the phrase
// includes a title that begins with a question word; ok when a phrase was
// found (otherwise everything is empty).
struct UndelimitedSourceTerms {
  std::vector<std::string> sourcePhrase;
  TermSet sourceTerms;
  TermSet topicTerms;
  bool requiresVisible = false;
  bool ok = false;
};

// The first match of "(?i)\baccording\s+to\b" (ASCII white space and word
// boundaries) in text, as byte offsets [start, end).
struct AttributionMatch {
  size_t start = 0;
  size_t end = 0;
  bool found = false;
};
AttributionMatch findAccordingToAttribution(std::string_view text);

// The delimited reading. A trailing attribution takes every word after
// "according to" as the source and the words before it as the topic; an
// opening one reads the source up to the last clause delimiter followed by a
// direct question, or else up to the last auxiliary or copula.
SourceAnchorTerms accordingToSourceQuestionTerms(std::string_view query, const TermSet& supportTerms);

// The undelimited reading, for opening attributions only: counts a
// title-shaped name after the delimiter as part of the source, else reads the
// source up to the last auxiliary or copula of the whole remainder.
UndelimitedSourceTerms accordingToUndelimitedSourceQuestionTerms(std::string_view query, const TermSet& supportTerms);

// The last clause delimiter of text whose remainder reads as a direct
// question: its byte offset and length (1, or 3 for the dashes); offset -1
// and size 0 when there is none.
// Linear in the length of text; tests/retrieval/literal_readings.h
// `literal::retrievalAttributionClauseBoundary` is the plain reading it must match.
struct ClauseBoundary {
  int64_t offset = -1;
  size_t boundarySize = 0;
  friend bool operator==(const ClauseBoundary&, const ClauseBoundary&) = default;
};
ClauseBoundary retrievalAttributionClauseBoundary(std::string_view text);

// The words read as a direct question ("when was it founded", "who wrote
// the report"), not as a statement or two joined questions.
bool retrievalAttributionQuestionClause(std::span<const std::string> words);

// True when any word is an auxiliary or copula other than "be", "been",
// "have" and "being".
bool retrievalAttributionHasConflictingAuxiliary(std::span<const std::string> words);

// True when the question part can begin at position at: an auxiliary or
// copula, or a clause marker followed by one. False outside the list.
bool retrievalSourceQuestionBoundaryAt(std::span<const std::string> words, int64_t at);

// After a leading question word, the words up to the first auxiliary or
// copula (all of them when there is none); empty otherwise.
std::vector<std::string> retrievalAttributionWhRequiredWords(std::span<const std::string> words);

// sourceTerms: every distinct word of the phrase. topicTerms: every distinct
// topic word that is a support term, not a scaffold word, not a topic
// connector and not a source term.
struct AttributionTermSets {
  TermSet sourceTerms;
  TermSet topicTerms;
};
AttributionTermSets retrievalAttributionTermSets(std::span<const std::string> sourcePhrase,
                                                 std::span<const std::string> topicWords, const TermSet& supportTerms);

}  // namespace vemo::retrieval
