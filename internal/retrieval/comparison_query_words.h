// The comparison words of a question: its retrieval terms without leading
// politeness words ("please", "kindly", …) and, when a sentence-level
// modifier stands in a clause of its own ("Generally speaking, …", "…, by
// and large"), without that clause, provided the rest still reads as a
// comparison with a predicate. Every comparison reading starts from them.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/retrieval/comparison_grammar.h"

namespace vemo::retrieval {

// The comparison words of the question (lower-case NFC terms, question
// order; possibly empty).
std::vector<std::string> comparisonQueryWords(std::string_view query);

// True when the words, taken whole, are one sentence-level modifier phrase
// ("overall", "by and large", "for the most part", …).
bool retrievalComparisonLeadingModifierPhrase(WordSpan words);

// The words without their leading politeness words (a range of the input).
WordSpan stripComparisonLeadingPoliteness(WordSpan words);

}  // namespace vemo::retrieval
