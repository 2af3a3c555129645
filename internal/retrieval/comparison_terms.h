// Comparison distinctive terms: for a question that compares two things, one
// distinctive term for each side, found by a fixed sequence of operand
// readings (separator, comparison noun, predicate, command, complement,
// conjunction, last resort), so that the support check can demand both.
//
// Near-linear: O(n log³ n) in the question's n comparison words, each
// attempt asked of ComparisonPairOracle (within its table budget, see
// comparison_pairs.h); tests/retrieval/literal_readings.h
// `literal::comparisonDistinctiveQueryTerms` is the plain reading it must match.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string_view>

#include "internal/retrieval/comparison_grammar.h"
#include "internal/retrieval/retrieval_terms.h"

namespace vemo::retrieval {

// Exactly two terms, one per compared operand, each a support term; empty
// when no reading yields a pair.
TermSet comparisonDistinctiveQueryTerms(std::string_view query, const TermSet& supportTerms);

// One term for each run: the unique candidates of each side (support terms
// that can name an operand, trimmed of leading indefinite words and edge
// adverbs), a numbered term on both sides preferred; a negative direction
// takes a side's term from its end, any other from its start. Empty when a
// side has no candidate the other lacks.
TermSet comparisonDistinctivePair(WordSpan leftWords, WordSpan rightWords, const TermSet& supportTerms,
                                  int leftDirection, int rightDirection);

}  // namespace vemo::retrieval
