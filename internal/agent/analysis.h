// Cross-perspective analysis helpers: the comparison writer prompt over
// numbered passages of several perspectives, the word bound of a written
// comparison, and the check that stops a comparison claiming a cited
// passage omits a detail which that passage in fact states.
//
// Stateless: every function is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/source.h"

namespace vemo::agent {

// The most words a comparison may have.
inline constexpr int comparisonMaxWords = 220;

// The text that replaces a comparison whose first sentence is already over
// the bound.
inline constexpr std::string_view comparisonTooLongText =
    "The comparison draft was too long to present safely. Try a narrower topic or review the passages directly.";

// The writer prompt: the fixed instructions for the four sections, one block
// "[N] (Section — Title) Text" per source and the topic.
std::string comparisonPrompt(std::string_view topic, const std::vector<Source>& sources);

// The number of maximal runs of Unicode letters and decimal digits.
int comparisonWordCount(std::string_view text);

// boundComparisonAnswer's result.
struct boundedComparison {
  std::string text;
  bool shortened = false;
};

// The answer unchanged when it has at most comparisonMaxWords words;
// otherwise cut, trimmed, after the last sentence whose prefix is within the
// bound, or comparisonTooLongText when the first sentence is already over.
boundedComparison boundComparisonAnswer(std::string_view answer);

// True when a sentence says a detail is not mentioned (stated, provided,
// included, contained) and a source cited in that same sentence contains
// every keyword of the detail in its search-normalised text.
bool contradictoryComparisonAbsenceReference(std::string_view answer, const std::vector<Source>& sources);

// The detail's retrieval terms without the stop words (a, an, and, are, as,
// at, by, document, for, from, in, is, it, its, of, on, passage, record,
// source, that, the, this, to, was, were, with), without terms of fewer
// than three characters unless they begin with a decimal digit, and without
// repeats.
std::vector<std::string> comparisonDetailKeywords(std::string_view detail);

}  // namespace vemo::agent
