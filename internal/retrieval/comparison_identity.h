// Protected identity phrases of a predicate comparison: when one operand is
// led by an indefinite word ("a cat", "a dog") or is a name whose first or
// last word is an adverb ("the Very Large Telescope", "“Really Simple
// Syndication”"), both operand phrases are kept whole, so that the support
// check can demand each of them as a run of words in some passage. Also the
// test whether a predicate comparison asks about unnamed members ("Explain
// how some reports differ").
//
// Near-linear: O(n log n) expected in the question's n comparison words,
// plus the closed quotes that end or start at each side's edge;
// tests/retrieval/literal_readings.h `literal::comparisonProtectedIdentityPhrases`
// and `literal::retrievalComparisonIndefiniteDiscovery` are the plain
// readings they must match.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/retrieval/comparison_grammar.h"

namespace vemo::retrieval {

// Empty, or exactly two non-empty phrases of comparison words, left operand first.
std::vector<std::vector<std::string>> comparisonProtectedIdentityPhrases(std::string_view query);

// True when the phrase (two words or more) stands quoted, or capitalised,
// in the question and its first or last word is a predicate adverb; a
// capitalised phrase led by an adverb at the very start of the question's
// comparison words does not count.
bool retrievalComparisonModifierShapedIdentity(std::string_view query, const std::vector<std::string>& phrase);

// True when the phrase's words stand one after another in the question, each
// a whole word beginning with an upper-case letter. False for an empty phrase.
bool retrievalQueryHasCapitalizedPhrase(std::string_view query, const std::vector<std::string>& phrase);

// True when the predicate comparison at cueAt of the question's comparison
// words asks about unnamed members ("Explain how some reports differ",
// "Which are some different approaches?") rather than two named things.
// subjectWords is retrievalComparisonPredicateSubjectWords(words, cueAt).
bool retrievalComparisonIndefiniteDiscovery(std::string_view query, WordSpan words, int64_t cueAt,
                                            WordSpan subjectWords);

}  // namespace vemo::retrieval
