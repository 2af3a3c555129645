// The citation integrity check of a drafted answer: every substantive unit
// (citation_units.h) must carry a marker "[n]" naming a passage that was
// really supplied. Markers naming no supplied passage become "[citation
// unavailable]"; units without an available citation are left out or stop
// the whole draft under evidence mode "strict", and are prefixed
// "⚠️ Unverified — " in every other mode.
//
// Pure functions of their arguments over read-only tables: they change no
// state, call no service, cannot fail, and are safe from any number of
// threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/citation_units.h"
#include "internal/agent/source.h"

namespace vemo::agent {

// "⚠️ Unverified — ": U+26A0 U+FE0F, a space, "Unverified", a space, U+2014,
// a space (22 bytes).
inline constexpr std::string_view unverifiedPrefix = "\u26A0\uFE0F Unverified \u2014 ";

// The honest stop shown in place of a draft whose claims are not linked to
// available passages (a strict block, or an answer the checks emptied).
inline constexpr std::string_view unlinkedClaimsStop =
    "\u26A0\uFE0F Unverified \u2014 I found potentially relevant passages, but the draft did not link its claims "
    "consistently: one or more claims had no available passage citation. I stopped rather than present them as "
    "source-backed. Review the passages below or try again.";

// What the check decided. Callers show Text in place of the draft; Blocked
// means the draft produced no answer. Issue is one trace line starting
// "citation check: ", empty when the draft passed unchanged.
struct CitationResult {
  std::string Text;
  std::string Issue;
  int Kept = 0;     // units that stay as source-backed (covered or exempt)
  int Dropped = 0;  // unsupported units left out, or that caused a block
  int Marked = 0;   // units given the warning prefix
  bool Blocked = false;
  friend bool operator==(const CitationResult&, const CitationResult&) = default;
};

// Checks a draft against the passages the writer was given (only N and Text
// are read; a number is available when N > 0 and Text is not blank) under an
// evidence mode ("strict" and "open" compared exactly, anything else is
// guided). An empty sources list returns the draft untouched.
CitationResult enforceCitationIntegrityDetail(std::string_view draft, const std::vector<Source>& sources,
                                              std::string_view mode);

// The strict partial answer: the working draft with every unit that is
// neither covered nor exempt left out, lines whose units were all left out
// removed. ok is false when nothing answering would remain or nothing was
// dropped.
struct keptCitedUnits {
  std::string text;
  int dropped = 0;
  bool ok = false;
};
keptCitedUnits keepCitedUnits(std::string_view working, const std::vector<citationCoverageUnit>& units);

// Whether the kept units of a strict partial answer carry enough of the
// draft's statements to be worth showing.
bool partialAnswerCarriesSubstance(std::string_view working, const std::vector<citationCoverageUnit>& units);

// The working draft with the warning prefix before each given unit, never
// twice before one unit.
std::string markUnverifiedUnits(std::string_view working, const std::vector<citationCoverageUnit>& uncovered);

}  // namespace vemo::agent
