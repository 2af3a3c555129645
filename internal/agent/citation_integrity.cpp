/*
 * Replaces markers that name no available passage, then decides what text is shown for the draft.
 * The trimmed result of that replacement is the working text, and unit offsets are byte positions
 * in exactly that string, so text and units must be passed on together. Units that are neither
 * covered nor exempt are cut out or stop the draft in strict mode, and get a warning prefix
 * otherwise. The cut is tried first and is used only when the shortened text both exists and still
 * says enough.
 */
#include "internal/agent/citation_integrity.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/core/strings.h"

namespace vemo::agent {
namespace {

constexpr std::string_view kStrictStop = unlinkedClaimsStop;
constexpr std::string_view kNoSubstance =
    "The writer returned no substantive answer. Review the passages below or try again.";
constexpr std::string_view kNoSubstanceIssue = "citation check: the draft contained no substantive answer";
constexpr std::string_view kMarkedNote =
    "Content marked \u201C\u26A0\uFE0F Unverified\u201D was not linked to an available passage. Treat it as "
    "unverified and inspect the sources below.";
constexpr std::string_view kReplacedNote =
    "Markers shown as [citation unavailable] did not match an available passage.";

bool keptUnit(const citationCoverageUnit& u) { return u.covered || u.exempt; }

// substr throws when the start lies past the end, so the units must come from this same working
// text.
std::string_view unitText(std::string_view working, const citationCoverageUnit& u) {
  return working.substr(u.start, u.end - u.start);
}

// Runs of three or more line feeds become two: what replacing three by two
// until none is left gives, in one pass.
std::string squeezeLineFeeds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  for (char c : s) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out += c;
  }
  return out;
}

}  // namespace

keptCitedUnits keepCitedUnits(std::string_view working, const std::vector<citationCoverageUnit>& units) {
  int kept = 0;
  int dropped = 0;
  int answering = 0;
  for (const citationCoverageUnit& u : units) {
    if (!keptUnit(u)) {
      ++dropped;
      continue;
    }
    ++kept;
    if (!citationUnitIsLabelOnly(unitText(working, u))) ++answering;
  }
  // Kept units that are all labels answer nothing: in "Answer. Costs rose." the word "Answer." is
  // a unit of its own, and alone it would leave an empty reply.
  if (kept == 0 || dropped == 0 || answering == 0) return {};

  // A gap of white space only after a dropped unit goes with it.
  auto appendGap = [&](std::string& out, size_t from, size_t to, bool afterDropped) {
    std::string_view gap = working.substr(from, to - from);
    if (afterDropped && core::TrimSpace(gap).empty()) return;
    out += gap;
  };

  std::string joined;
  joined.reserve(working.size());
  bool anyLine = false;
  size_t next = 0;  // the first unit not yet placed on a line
  size_t lineStart = 0;
  for (;;) {
    size_t newline = working.find('\n', lineStart);
    size_t lineEnd = newline == std::string_view::npos ? working.size() : newline;
    // Units must be in text order and each inside one line. One that crossed a line feed would
    // never be placed, and would hold back those after it.
    size_t first = next;
    while (next < units.size() && units[next].start >= lineStart && units[next].end <= lineEnd) ++next;
    bool lineDropped = false;
    bool lineKept = false;
    for (size_t k = first; k < next; ++k) (keptUnit(units[k]) ? lineKept : lineDropped) = true;

    // A line disappears only when it lost units and kept none. Headings and blank lines have no
    // units, so both flags stay false and they are copied as they are.
    if (!lineDropped || lineKept) {
      if (anyLine) joined += '\n';
      anyLine = true;
      if (!lineDropped) {
        joined += working.substr(lineStart, lineEnd - lineStart);
      } else {
        // With the middle unit dropped, "- Rent rose [1]. Costs fell. Pay rose [2]." becomes "-
        // Rent rose [1]. Pay rose [2].": the bullet is a gap and is copied, the space before the
        // dropped unit stays, and the one after it goes.
        std::string rebuilt;
        size_t pos = lineStart;
        bool afterDropped = false;
        for (size_t k = first; k < next; ++k) {
          const citationCoverageUnit& u = units[k];
          appendGap(rebuilt, pos, u.start, afterDropped);
          if (keptUnit(u)) rebuilt += unitText(working, u);
          afterDropped = !keptUnit(u);
          pos = u.end;
        }
        appendGap(rebuilt, pos, lineEnd, afterDropped);
        joined += core::TrimRight(rebuilt, " \t");
      }
    }
    if (newline == std::string_view::npos) break;
    lineStart = newline + 1;
  }
  // Dropping a line between two blank ones leaves three line feeds in a row, which the squeeze
  // cuts back to one blank line.
  std::string text(core::TrimSpace(squeezeLineFeeds(joined)));
  if (text.empty()) return {};
  return {std::move(text), dropped, true};
}

bool partialAnswerCarriesSubstance(std::string_view working, const std::vector<citationCoverageUnit>& units) {
  long draftWords = 0;
  long keptStating = 0;
  long keptWords = 0;
  long keptAllWords = 0;
  std::string_view lastKeptStating;
  for (const citationCoverageUnit& u : units) {
    std::string_view text = unitText(working, u);
    const citationUnitFacts facts = citationUnitFactsOf(text);
    const long words = facts.words;
    const bool states = facts.statesSomething;
    if (states) draftWords += words;
    if (!keptUnit(u)) continue;
    keptAllWords += words;
    if (states) {
      ++keptStating;
      keptWords += words;
      lastKeptStating = text;
    }
  }
  // Labels, questions and navigation text may make up at most half of the kept words.
  if (keptStating < 1 || keptWords * 2 < keptAllWords) return false;
  // Two stating units are enough. A single one must hold 40% of the draft's stated words, such as
  // 8 of 20 (800 >= 800), or else not open with a word like "it" or "however" that may lean on a
  // sentence now left out.
  return keptStating >= 2 || keptWords * 100 >= draftWords * 40 || citationUnitIsSelfContained(lastKeptStating);
}

std::string markUnverifiedUnits(std::string_view working, const std::vector<citationCoverageUnit>& uncovered) {
  std::vector<size_t> offsets;
  offsets.reserve(uncovered.size());
  for (const citationCoverageUnit& u : uncovered) {
    if (u.start > working.size()) continue;
    if (working.substr(u.start).starts_with(unverifiedPrefix)) continue;
    offsets.push_back(u.start);
  }
  // Ascending order keeps at - copied from wrapping below zero in the copy loop, and removing
  // duplicates gives two units with the same start one prefix.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  std::string out;
  out.reserve(working.size() + offsets.size() * unverifiedPrefix.size());
  size_t copied = 0;
  for (size_t at : offsets) {
    out.append(working, copied, at - copied);
    out += unverifiedPrefix;
    copied = at;
  }
  out.append(working, copied);
  return out;
}

CitationResult enforceCitationIntegrityDetail(std::string_view draft, const std::vector<Source>& sources,
                                              std::string_view mode) {
  CitationResult result;
  if (sources.empty()) {
    result.Text = std::string(draft);
    return result;
  }

  citationNumberSet available;
  for (const Source& s : sources) {
    // Numbers are kept as decimal text and compared with the digits as written, so "[01]" does not
    // name passage 1.
    if (s.N > 0 && !core::TrimSpace(s.Text).empty()) available.insert(std::to_string(s.N));
  }
  std::string replaced;
  replaced.reserve(draft.size());
  int unavailable = 0;
  size_t copied = 0;
  for (auto m = findCitationMarker(draft, 0); m; m = findCitationMarker(draft, m->end)) {
    if (available.contains(m->number)) continue;
    replaced.append(draft, copied, m->start - copied);
    replaced += citationUnavailableText;
    copied = m->end;
    ++unavailable;
  }
  replaced.append(draft, copied);
  const std::string working(core::TrimSpace(replaced));

  const std::vector<citationCoverageUnit> units = citationCoverageUnits(working, &available, mode);
  std::vector<citationCoverageUnit> uncovered;
  for (const citationCoverageUnit& u : units) {
    if (!keptUnit(u)) uncovered.push_back(u);
  }
  const int unitCount = static_cast<int>(units.size());
  const int uncoveredCount = static_cast<int>(uncovered.size());
  const bool strict = mode == "strict";

  // This blocks in each mode, before the strict branch; the mode changes only the message.
  if (units.empty()) {
    result.Text = std::string(strict ? kStrictStop : kNoSubstance);
    result.Issue = std::string(kNoSubstanceIssue);
    result.Blocked = true;
    return result;
  }

  if (uncoveredCount > 0 && strict) {
    keptCitedUnits partial = keepCitedUnits(working, units);
    if (partial.ok && partialAnswerCarriesSubstance(working, units)) {
      result.Text = fmt::format("{}\n\nI left out {} {} that I could not tie to a passage in your sources.",
                                partial.text, partial.dropped, partial.dropped == 1 ? "sentence" : "sentences");
      result.Issue = fmt::format("citation check: kept {} cited substantive unit(s) and left out {} unsupported one(s)",
                                 unitCount - uncoveredCount, partial.dropped);
      if (unavailable > 0) result.Issue += fmt::format("; {} unavailable marker(s)", unavailable);
      result.Kept = unitCount - uncoveredCount;
      result.Dropped = partial.dropped;
      return result;
    }
    result.Text = std::string(kStrictStop);
    result.Issue = fmt::format("citation check: blocked draft with {} unsupported substantive unit(s)", uncoveredCount);
    if (unavailable > 0) result.Issue += fmt::format(" and {} unavailable marker(s)", unavailable);
    // Here Dropped counts the units that caused the block, and Kept stays 0 because none of the
    // draft is shown.
    result.Dropped = uncoveredCount;
    result.Blocked = true;
    return result;
  }

  if (uncoveredCount == 0 && unavailable == 0) {
    result.Text = working;
    result.Kept = unitCount;
    return result;
  }

  // A strict draft gets this far only when its units are all kept and just markers were replaced,
  // so the warning prefix is never used in strict mode.
  result.Text = uncoveredCount > 0 ? markUnverifiedUnits(working, uncovered) : working;
  result.Text += "\n\nCitation check: ";
  if (uncoveredCount > 0) {
    result.Text += kMarkedNote;
    if (unavailable > 0) result.Text += ' ';
    result.Issue = fmt::format("citation check: marked {} unsupported substantive unit(s)", uncoveredCount);
    if (unavailable > 0) result.Issue += fmt::format("; replaced {} unavailable marker(s)", unavailable);
  } else {
    result.Issue = fmt::format("citation check: replaced {} unavailable marker(s)", unavailable);
  }
  if (unavailable > 0) result.Text += kReplacedNote;
  result.Kept = unitCount - uncoveredCount;
  result.Marked = uncoveredCount;
  return result;
}

}  // namespace vemo::agent
