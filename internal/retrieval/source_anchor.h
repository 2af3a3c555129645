// Questions about what one named source says ("What does the employee
// handbook say about parental leave?", "Does the handbook mention refunds?",
// "According to the handbook, …"): the words that name the source and the
// asked topic terms, so that a supporting passage must carry both.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/retrieval/attribution.h"
#include "internal/retrieval/retrieval_terms.h"

namespace vemo::retrieval {

// The attribution reading's result whenever the question says "according
// to"; otherwise the source phrase between the question's auxiliary (or an
// embedding "tell me what …") and its last verb of saying, with the asked
// terms after that verb. Not anchored (isExplicit false, all empty) for a
// pronoun source, a question across the whole collection, or no verb of
// saying. requiredTopicTerms is filled only by the attribution reading.
// The verb reading is linear in the question's words;
// tests/retrieval/literal_readings.h `literal::sourceAnchoredQuestionTerms`
// is the plain reading it must match.
SourceAnchorTerms sourceAnchoredQuestionTerms(std::string_view query, const TermSet& supportTerms);

// True when the question asks across the whole collection ("Across all the
// documents, which topics do the documents mention?") rather than about one
// source. termCapitalization holds one flag per word; a missing flag counts
// as capitalised.
bool retrievalAggregateObjectQuestion(std::span<const std::string> words, const std::vector<bool>& termCapitalization,
                                      int64_t firstAuxiliary, int64_t sourceStart,
                                      std::span<const std::string> sourcePhrase, bool sourceQuoted);

}  // namespace vemo::retrieval
