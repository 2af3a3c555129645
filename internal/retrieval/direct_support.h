// The direct-support profile and the support valve: whether the passages
// retrieved for a question carry the question's own wording directly enough
// to be accepted as evidence without a model judge, and which passages go to
// the answer writer in which order. Decided by fixed rules over the terms of
// the question and of the hits' payloads.
//
// Pure functions of their arguments; safe from any thread. Hit lists are
// only read; results are new lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/retrieval/retrieval_terms.h"
#include "internal/store/point.h"

namespace vemo::retrieval {

// What a passage must carry to support one question.
struct directRetrievalSupportProfile {
  TermSet supportTerms;
  TermSet distinctiveTerms;
  TermSet sourceAnchorTerms;
  std::vector<std::string> sourceAnchorPhrase;
  TermSet requiredTextTerms;
  std::vector<std::vector<std::string>> comparisonIdentityPhrases;
  bool comparison = false;
  int64_t passageRequired = 0;
};

// One hit matched against a profile.
struct directRetrievalHitMatch {
  TermSet terms;
  std::vector<int64_t> comparisonIdentities;  // ascending positions in comparisonIdentityPhrases
  int64_t matched = 0;
  bool qualifies = false;
};

// The profile of the question against these hits.
directRetrievalSupportProfile buildDirectRetrievalSupportProfile(std::string_view question,
                                                                 const std::vector<store::Hit>& hits);

// The question terms a passage is expected to carry: all of queryTerms, or
// for a comparison those that are comparison words of the question and none
// of the comparison cues, clause auxiliaries and predicate adverbs.
TermSet directRetrievalSupportTerms(std::string_view question, const TermSet& queryTerms, bool comparison);

// The support and anchor terms the hit carries and whether it qualifies.
directRetrievalHitMatch directRetrievalHitSupport(const store::Hit& hit, const directRetrievalSupportProfile& profile);

// The valve: true when the hits scoring at least scoreFloor carry enough of
// the question's wording, concentrated in one passage (or, for a comparison,
// from two documents or more).
bool retrievalHasDirectLexicalSupport(std::string_view question, const std::vector<store::Hit>& hits,
                                      double scoreFloor);

// The qualifying hits, more matched terms first, then higher score, equal
// ones in input order; at most limit of them.
std::vector<store::Hit> rerankDirectSourceHits(std::string_view question, const std::vector<store::Hit>& hits,
                                               int64_t limit);

// All hits, the qualifying ones first (more matched terms, then higher
// score), the others in input order; at most limit of them.
std::vector<store::Hit> orderAcceptedEvidence(std::string_view question, const std::vector<store::Hit>& floored,
                                              int64_t limit);

// True when the hits scoring at least scoreFloor show every non-scaffold
// support term of the question, yet the question has support terms and no
// distinctive term: its wording cannot be verified against them.
bool retrievalWordingUnverifiable(std::string_view question, const std::vector<store::Hit>& hits, double scoreFloor);

// True when a term set of the hits' "title", "system", "text" and
// "section_path" has every support term that is not a scaffold word.
bool retrievalSupportTermsVisible(const TermSet& supportTerms, const std::vector<store::Hit>& hits);

}  // namespace vemo::retrieval
