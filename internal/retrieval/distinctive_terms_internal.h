// The distinctive-term selection over passages that the caller has already
// cut into term sets, so that one analysis call cuts each passage once.
//
// Pure function; safe from any thread. Not for use outside this package.
#pragma once

#include "internal/retrieval/distinctive_terms.h"

namespace vemo::retrieval {

// directRetrievalDistinctiveTerms with hitSets[i] the term set of the
// payload "text" of hits[i].
directRetrievalDistinctiveSelection distinctiveTermsOf(std::string_view query, const TermSet& supportTerms,
                                                       const std::vector<store::Hit>& hits,
                                                       const std::vector<retrievalTermSet>& hitSets, bool comparison);

}  // namespace vemo::retrieval
