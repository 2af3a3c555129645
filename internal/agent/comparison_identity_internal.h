// Variants of the identity-phrase readings for callers that ask about many
// predicates of one question: the protected phrases are computed at most
// once and shared, and the comparison words are indexed once.
//
// Pure functions; safe from any thread. Not for use outside this package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/comparison_index.h"

namespace vemo::agent {

using IdentityPhrases = std::vector<std::vector<std::string>>;

// comparisonProtectedIdentityPhrases(query) when index holds
// comparisonQueryWords(query).
IdentityPhrases protectedIdentityPhrasesOf(std::string_view query, const ComparisonIndex& index);

// What indefinite discovery keeps between calls on one question: the
// protected phrases, the question's capitalisation records, and for the
// last subject start the positions of the discovery phrase words from it to
// the end of the question, with how many of them lead a capitalised run (a
// subject phrase from that start stands capitalised exactly when it is no
// longer).
struct DiscoveryCache {
  std::optional<IdentityPhrases> phrases;
  std::optional<std::vector<std::string>> records;
  int64_t subjectStart = -1;
  std::vector<int64_t> phrasePositions;
  size_t capitalizedWords = 0;
};

// retrievalComparisonIndefiniteDiscovery(query, index.words(), cueAt,
// index.subject(cueAt)), for successive calls on the same question.
bool indefiniteDiscoveryAt(std::string_view query, const ComparisonIndex& index, int64_t cueAt, DiscoveryCache& cache);

}  // namespace vemo::agent
