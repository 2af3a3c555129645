// Citation units: how a drafted answer is cut into the pieces every citation
// step judges. A line's list, quote, task or numbering marker is set aside,
// structure and label lines are skipped, the rest is cut into sentences, and
// each substantive sentence becomes a unit (a byte range of the answer) that
// is covered when it carries a marker "[n]" naming an available passage and
// exempt when it stands in a general-context section under evidence mode
// "open". Also the tests on one unit's text that a strict partial answer
// uses (words, states something, navigation chrome, self-contained).
//
// Any bytes are accepted (invalid UTF-8 reads as U+FFFD one byte at a time):
// every offset returned lies on a character boundary inside the text. Pure
// functions over constant tables: safe from any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/retrieval/retrieval_terms.h"

namespace vemo::agent {

// Citation numbers as written in decimal ("1", "12"), compared as text: a
// marker counts only when its digits equal one of them exactly.
using citationNumberSet = std::unordered_set<std::string, retrieval::TermHash, std::equal_to<>>;

// The placeholder that replaces a marker naming no available passage.
inline constexpr std::string_view citationUnavailableText = "[citation unavailable]";

// One marker "[digits]" (the pattern \[(\d+)\]): its byte range and its digits.
struct citationMarker {
  size_t start = 0;
  size_t end = 0;
  std::string_view number;
};

// The first marker that starts at or after `from`, or none: the leftmost
// match of the pattern \[([0-9]+)\] over bytes.
std::optional<citationMarker> findCitationMarker(std::string_view text, size_t from = 0);

// One unit of an answer: [start, end) in bytes, never crossing a line feed,
// trimmed of white space at both ends.
struct citationCoverageUnit {
  size_t start = 0;
  size_t end = 0;
  bool covered = false;  // holds a marker naming an available number
  bool exempt = false;   // general-context section under mode "open"
  friend bool operator==(const citationCoverageUnit&, const citationCoverageUnit&) = default;
};

// A sentence: [start, end) in bytes of the text handed to citationSentenceSpans.
struct citationSpan {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const citationSpan&, const citationSpan&) = default;
};

// The units of an answer, in text order and never overlapping. With no
// available set (nullptr) no unit is covered; a unit is exempt only when the
// mode is exactly "open". The number of units is the vector's size.
std::vector<citationCoverageUnit> citationCoverageUnits(std::string_view answer, const citationNumberSet* available,
                                                        std::string_view mode);

// The sentences of a text: contiguous spans covering the whole text (none for
// an empty text). A sentence ends at ".", "!" or "?" unless
// citationTerminatorContinues; it takes along the closing punctuation and quotes
// that follow and any bracket groups ("[1]", "[citation unavailable]") after
// spaces and tabs. White space between sentences starts the next span.
std::vector<citationSpan> citationSentenceSpans(std::string_view text);

// True when the period at byte `at` does not end the sentence: a decimal
// point, a period inside a token, an abbreviation ("e.g.", "Dr.", "etc."
// before a lower-case word) or an initial not followed by a capital. The
// abbreviation lists are compared with the whole word of letters and periods
// before the period, so "systems." ends a sentence while "Ms." does not.
bool citationPeriodContinues(std::string_view text, size_t at);

// True when the ".", "!" or "?" at byte `at` does not end the sentence: a
// period as citationPeriodContinues says, and a "!" or "?" followed at once
// by a character that is neither white space nor closing punctuation (the
// "?" of an address's query, "https://example.org/find?q=rent").
bool citationTerminatorContinues(std::string_view text, size_t at);

// True when the period at byte `at` closes an abbreviation that keeps its
// period even at the end of a sentence: dotted letters ("e.g.", "i.e.",
// "U.S.") or "etc.". A citation marker goes after such a period, never
// between the abbreviation and its period.
bool citationPeriodClosesAbbreviation(std::string_view text, size_t at);

// After the period at `at`, past white space and closing quotes or brackets:
// the end of the text, an opening square bracket, or an upper-case or
// title-case letter.
bool capitalizedSentenceStartAfterPeriod(std::string_view text, size_t at);

// [start, end) without white space at either end (start == end when blank).
citationSpan trimSpan(std::string_view text, size_t start, size_t end);

// Where a line's content begins, after indentation, quote markers ">", a
// bullet "- ", "* " or "+ " with an optional task box "[ ]", "[x]", "[X]",
// or an ordered item "12. " / "12) ".
size_t citationLineContentOffset(std::string_view line);

// Line tests (on a line or a line's content).
bool isStructuralCitationLine(std::string_view line);  // blank, fence, heading, rule, markers only, label
bool isExplicitGeneralLabel(std::string_view line);    // turns the general-context section on
bool isSourceSectionLabel(std::string_view line);      // turns it off
std::string normalizeCitationLabel(std::string_view line);
bool isMarkdownRule(std::string_view line);
bool isMarkdownTableRule(std::string_view line);

// Unit tests.
bool isSubstantiveCitationUnit(std::string_view text);  // a letter or digit outside markers
bool unitHasAvailableCitation(std::string_view text, const citationNumberSet* available);
std::string citationUnitBareText(std::string_view unit);  // markers dropped, words single-spaced
int citationUnitWordCount(std::string_view unit);
bool citationUnitIsLabelOnly(std::string_view unit);
bool citationUnitStatesSomething(std::string_view unit);
bool citationUnitIsNavigationChrome(std::string_view bare);
std::vector<std::string> chromeSeparatorSplit(std::string_view text);
bool chromeLabelSegment(std::string_view segment);
bool citationUnitIsSelfContained(std::string_view unit);

// citationUnitWordCount, citationUnitStatesSomething and
// citationUnitIsLabelOnly of one unit, computed together.
struct citationUnitFacts {
  int words = 0;
  bool statesSomething = false;
  bool labelOnly = false;
};
citationUnitFacts citationUnitFactsOf(std::string_view unit);

// The 35 lower-case words that make a sentence lean on the one before it
// ("however", "they", "this", ...).
extern const std::array<std::string_view, 35> citationOrphanOpeners;
bool isCitationOrphanOpener(std::string_view word);

}  // namespace vemo::agent
