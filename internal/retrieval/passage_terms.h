// Question terms confirmed by retrieved passages: the meaningful terms of a
// question plus the short capitalised names ("EU", "UN") that the passages'
// text also carries.
//
// Pure functions of their arguments; safe from any thread. Hits are only read.
#pragma once

#include <string_view>
#include <vector>

#include "internal/retrieval/retrieval_terms.h"
#include "internal/store/point.h"

namespace vemo::retrieval {

// The hit's payload "text"; empty when it is missing or is not a string
// (numbers, arrays, objects, null and booleans all read as empty).
std::string_view retrievalHitText(const store::Hit& hit);

// meaningfulRetrievalQueryTerms(question), plus each word after the first
// that was written with a capital, has exactly two code points and no number,
// and that a term set of all the hits' texts has. Without hits, just the
// meaningful terms.
TermSet meaningfulRetrievalQueryTermsInPassages(std::string_view question, const std::vector<store::Hit>& hits);

}  // namespace vemo::retrieval
