// Distinctive question terms: the wording a retrieved passage must carry to
// support a question directly, chosen for one question and one list of hits.
// A named source visibly shown by a hit comes first; then the operands of a
// comparison or the subject of a copular question; then the question's
// identifier-like tokens ("P7", "O'Brien", "NASA"); last the rarest of the
// question's terms among the retrieved documents.
//
// Pure functions of their arguments; safe from any thread. Hits are only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/retrieval/retrieval_terms.h"
#include "internal/store/point.h"

namespace vemo::retrieval {

// The selection: distinctive topic terms, the named source's terms and
// phrase (set only for a question anchored on a source that a hit shows),
// and terms a passage's text must contain. All empty: no distinctive
// wording, so no passage can qualify as direct support.
struct directRetrievalDistinctiveSelection {
  TermSet topicTerms;
  TermSet sourceAnchorTerms;
  std::vector<std::string> sourceAnchorPhrase;
  TermSet requiredTextTerms;
};

// The selection for the question, its support terms and the hits;
// comparison tells that the question compares things (crossSourceQuery).
directRetrievalDistinctiveSelection directRetrievalDistinctiveTerms(std::string_view query, const TermSet& supportTerms,
                                                                    const std::vector<store::Hit>& hits,
                                                                    bool comparison);

// The support terms of the question's highest-tier tokens (see
// distinctiveQueryTokenTier), widened by the number-free marked tokens of
// every tier when a highest-tier token carries a number.
TermSet markedDistinctiveQueryTerms(std::string_view query, const TermSet& supportTerms);

// 3: possessive ("Smith's"), with a number, or two capitals or more; 2: with
// an apostrophe, hyphen or dash; 1: capitalised after the first token; else 0.
int distinctiveQueryTokenTier(std::string_view token, int lexicalIndex);

// True when some token of tier above 0 has a retrieval term in terms (never
// for empty terms).
bool retrievalQueryMarksIdentifier(std::string_view query, const TermSet& terms);

// The question's retrieval terms in question order, each once, that are in
// candidates.
std::vector<std::string> orderedDistinctiveQueryTerms(std::string_view query, const TermSet& candidates);

// True when the payload "title" or "system", or a component of
// "section_path" (split at " > " and " / "), has exactly the phrase's terms.
bool hitHasVisibleSourcePhrase(const store::Hit& hit, const std::vector<std::string>& phrase);

// True when the identity's terms equal the non-empty phrase and the identity
// holds no format character (soft hyphen, zero-width joiner, …).
bool visibleSourceIdentityEqualsPhrase(std::string_view identity, const std::vector<std::string>& phrase);

// The payload value under key when it is text; empty text otherwise.
std::string_view retrievalPayloadText(const store::Hit& hit, std::string_view key);

}  // namespace vemo::retrieval
