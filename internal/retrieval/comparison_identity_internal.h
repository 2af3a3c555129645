// Variants of the identity-phrase readings for callers that ask about many
// predicates of one question: the protected phrases are computed at most
// once and shared, and the comparison words are indexed once.
//
// Near-linear as in comparison_identity.h for the first call on a question,
// O(1) for each further indefiniteDiscoveryAt; tests/retrieval/literal_readings.h
// `literal::comparisonProtectedIdentityPhrases` and
// `literal::retrievalComparisonIndefiniteDiscovery` are the plain readings.
//
// Pure functions; safe from any thread. Not for use outside this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/retrieval/comparison_index.h"

namespace vemo::retrieval {

using IdentityPhrases = std::vector<std::vector<std::string>>;

// comparisonProtectedIdentityPhrases(query) when index holds
// comparisonQueryWords(query).
IdentityPhrases protectedIdentityPhrasesOf(std::string_view query, const ComparisonIndex& index);

// What indefinite discovery keeps between calls on one question: the
// protected phrases, and for every prefix of the question's discovery
// phrase words (the words it reads that are indefinite references or
// operand words) how many of its last words stand as a run of capitalised
// records; a subject phrase is a run of those words.
struct DiscoveryCache {
  std::optional<IdentityPhrases> phrases;
  std::optional<std::vector<int32_t>> capitalizedRuns;
};

// retrievalComparisonIndefiniteDiscovery(query, index.words(), cueAt,
// index.subject(cueAt)), for successive calls on the same question.
bool indefiniteDiscoveryAt(std::string_view query, const ComparisonIndex& index, int64_t cueAt, DiscoveryCache& cache);

}  // namespace vemo::retrieval
