// Citation inheritance and near-verbatim linking: the steps between a
// writer's draft and the citation integrity check that deal with what
// writers do to markers. A draft may put its marker where the requested
// value belongs (the fact-slot test), repeat the citation example of its own
// prompt (removed), or copy a passage's sentence almost word for word
// without a marker: such a sentence inherits the one citation of its
// neighbours when it copies that passage, or is linked to the one supplied
// passage it copies. A sentence that carries any marker, or stands in a
// general-context section, is never given a citation.
//
// Tokens are the words of normalizeSearchQuery. A copied sentence must have
// at least 6 tokens, all of them in the passage, 80% of them in one run
// copied from it, and no meaning-flipping word ("not", "only", ...) outside
// that run. The run is found with a suffix automaton over each passage's
// tokens, so the linking costs time linear in the draft and the passages.
//
// Pure functions over read-only tables built on first use: safe from any
// number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/citation_units.h"
#include "internal/agent/source.h"

namespace vemo::agent {

inline constexpr int adjacentCitationMinTokens = 6;
inline constexpr int adjacentCitationRunPercent = 80;

// True when the unit's first marker closes it (only markers and closing
// punctuation follow) and what precedes it leaves a value open: it ends with
// ":", "=", "-", U+2013 or U+2014, or its last word is a connector such as
// "is", "was" or "equals" ("The deadline is [1].").
bool citationStandsInFactSlot(std::string_view unit);

// True when the draft has units and every one stands in the fact slot.
bool answerIsCitationInsteadOfFact(std::string_view draft);

// The text without markers and "[citation unavailable]", in search normal
// form, with a leading word "example" dropped.
std::string citationExampleKey(std::string_view text);

// True when the text's key is one of the writer prompt's example sentences
// ("the deadline is tuesday", "your own sentence about the passage").
bool citationUnitIsPromptExample(std::string_view text);

// A rewritten draft and the number of units the step acted on.
struct citationEdit {
  std::string text;
  int count = 0;
};

// The draft without the units that repeat a prompt example; a list item
// left empty disappears with its bullet. Unchanged with 0 when none.
citationEdit dropWriterPromptExample(std::string_view draft);

// The draft without the given units (in text order; one that starts before
// the end of the previous one, or lies outside the draft, is ignored), each
// touched line's content single-spaced, trailing spaces and tabs removed,
// lines that only held removed units dropped, runs of blank lines cut to
// one, the whole trimmed.
std::string removeCitationUnits(std::string_view draft, std::span<const citationCoverageUnit> units);

// True when [from, to) of the draft lies inside it and holds at most one
// line feed and no letter or digit: a neighbour whose citation may carry.
bool citationCarryGap(std::string_view draft, int64_t from, int64_t to);

// Adds to `into` the number of every marker in the text that is available.
void collectAvailableCitations(std::string_view text, const citationNumberSet& available, citationNumberSet& into);

// The tokens of a unit: its text with markers and "[citation unavailable]"
// replaced by spaces, in search normal form, split at spaces.
std::vector<std::string> citationSentenceTokens(std::string_view unit);

// The longest run of consecutive sentence tokens that also occurs as
// consecutive passage tokens, and the sentence position just past it; among
// equally long runs the one ending first in the sentence. (0, 0) when either
// list is empty or they share no token. Linear in both lists.
struct tokenRun {
  int length = 0;
  int end = 0;
  friend bool operator==(const tokenRun&, const tokenRun&) = default;
};
tokenRun longestTokenRun(std::span<const std::string> sentence, std::span<const std::string> passage);

// Whether the unit is a near-verbatim copy of the passage: at least 6
// tokens, every one in the passage, a copied run covering at least 80% of
// them and no flip word outside it. The run's length when it is.
struct passageRun {
  int length = 0;
  bool ok = false;
  friend bool operator==(const passageRun&, const passageRun&) = default;
};
passageRun passageSpanRun(std::string_view unit, std::span<const std::string> passageTokens);

// Gives each uncited unit (no marker at all, outside general-context
// sections) the citation of its neighbours when they name exactly one
// available passage across a gap without words and the unit copies that
// passage. Sources are the writer packet; a number is available when N > 0
// and Text is not blank (a later source with the same number wins).
citationEdit inheritAdjacentPassageCitations(std::string_view draft, const std::vector<Source>& sources);

// Gives each uncited unit the citation of the one read passage it copies
// with the longest run; two passages with the same longest run give none.
citationEdit linkNearVerbatimReadPassages(std::string_view draft, const std::vector<Source>& sources);

}  // namespace vemo::agent
