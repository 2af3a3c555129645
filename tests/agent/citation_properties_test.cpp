// Properties of the citation check over random drafts built from the pieces
// a writer produces (sentences, bullets, quotes, task boxes, numbered items,
// table rows, headings, labels, general-context lines, markers of every
// kind) and random bytes, in every evidence mode; and the faster forms of
// the partial answer checked against literal readings.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/agent/citation_integrity.h"
#include "internal/agent/citation_units.h"
#include "internal/agent/source.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"

namespace vemo::agent {
namespace {

// Held as a std::string so that two copies can be joined with + when looking for a doubled prefix.
const std::string kCitationPropertiesPrefix(unverifiedPrefix);
const std::vector<std::string> kModes = {"strict", "guided", "open", ""};

// Markers name 1 and 2 (available), 3 (blank text), 0, 9, 01, a long number.
std::vector<Source> testSources() {
  // Four sources, of which 1 and 2 are usable: 3 has a blank passage and 0 is not a valid number.
  // kAvailable must name the same usable numbers, since the expected values are worked out from
  // it.
  std::vector<Source> out(4);
  out[0].N = 1, out[0].Text = "one";
  out[1].N = 2, out[1].Text = "two";
  out[2].N = 3, out[2].Text = " \n";
  out[3].N = 0, out[3].Text = "zero";
  return out;
}
const citationNumberSet kAvailable = {"1", "2"};

// Builds one draft from a seed. All methods draw from the same generator, so adding, removing or
// reordering a draw changes what later draws yield, and with it the draft a seed stands for.
class draftMaker {
 public:
  explicit draftMaker(uint32_t seed) : rng_(seed) {}

  std::string draft() {
    std::string out;
    int lines = pick(1, 12);
    for (int i = 0; i < lines; ++i) {
      // About one break in seven is three line feeds, which gives the partial answer blank runs to
      // shrink.
      if (i > 0) out += pick(0, 6) == 0 ? "\n\n\n" : "\n";
      out += line();
    }
    return out;
  }

 private:
  // Both ends are included, so a choice from a list must pass size minus one. The standard leaves
  // the distribution's algorithm open, so a failing seed may give another draft with a different
  // standard library.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string marker() {
    switch (pick(0, 7)) {
      case 0:
      case 1:
        return "[1]";
      case 2:
        return "[2]";
      case 3:
        return "[9]";
      case 4:
        return "[01]";
      case 5:
        // A thousand equal digits from 1 to 9 fit no built-in integer type, so a marker's number
        // has to be handled as text.
        return "[" + std::string(1000, static_cast<char>('1' + pick(0, 8))) + "]";
      case 6:
        // The draft may hold the placeholder before the check runs, so the test has to allow for
        // these as well as for replaced markers.
        return "[citation unavailable]";
      default:
        return "[3]";
    }
  }

  std::string randomBytes() {
    std::string out;
    int n = pick(1, 8);
    for (int i = 0; i < n; ++i) {
      switch (pick(0, 5)) {
        case 0:
          out += '\0';
          break;
        case 1:
          out += static_cast<char>(0x80 + pick(0, 63));  // stray continuation byte
          break;
        case 2:
          out += "\xE2\x80";  // cut sequence
          break;
        case 3:
          out += "\xF0\x9F\x98\x80";  // emoji
          break;
        default:
          // Any byte at all, including a line feed, so one generated line may turn out to be two.
          out += static_cast<char>(pick(0, 255));
      }
    }
    return out;
  }

  std::string word() {
    // Mixes words whose period may or may not end a sentence ("Dr.", "systems.", "3.5"), openings
    // that lean on earlier text ("However,"), unpaired brackets, a table bar and wide or tab
    // whitespace, so that sentence cutting meets its hard cases often.
    static const std::vector<std::string> words = {"rent",
                                                   "The",
                                                   "systems.",
                                                   "Dr.",
                                                   "e.g.",
                                                   "etc.",
                                                   "J.",
                                                   "3.5",
                                                   "notes.txt",
                                                   "However,",
                                                   "they",
                                                   "caf\u00E9",
                                                   "\u00C9t\u00E9",
                                                   "items.",
                                                   "no.",
                                                   "U.S.A.",
                                                   "Home",
                                                   "\u2014",
                                                   "|",
                                                   "?",
                                                   "!",
                                                   "\u201Cquoted.\u201D",
                                                   "(aside)",
                                                   "x",
                                                   "\u2019s",
                                                   "\t",
                                                   "\u3000",
                                                   "2024.",
                                                   "[",
                                                   "]"};
    if (pick(0, 15) == 0) return marker();
    if (pick(0, 40) == 0) return randomBytes();
    return words[pick(0, static_cast<int>(words.size()) - 1)];
  }

  std::string sentence() {
    std::string out;
    int n = pick(1, 9);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += pick(0, 9) == 0 ? "  " : " ";
      out += word();
    }
    static const std::vector<std::string> ends = {".", "!", "?", "", ". ", ".)", "?\u201D"};
    out += ends[pick(0, static_cast<int>(ends.size()) - 1)];
    // The marker comes after the closing punctuation, and a further period may follow it, as in
    // "rent. [1].", so a citation can stand outside the sentence it belongs to.
    if (pick(0, 2) == 0) out += " " + marker();
    if (pick(0, 4) == 0) out += ".";
    return out;
  }

  std::string sentences() {
    std::string out;
    int n = pick(1, 4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += " ";
      // Some sentences arrive already marked, to test that no second prefix is put before them.
      if (pick(0, 12) == 0) out += kCitationPropertiesPrefix;
      out += sentence();
    }
    return out;
  }

  std::string line() {
    // Fifteen of the eighteen outcomes are special line shapes; the other three give plain
    // sentences.
    switch (pick(0, 17)) {
      case 0:
        return "- " + sentences();
      case 1:
        return "* [x] " + sentences();
      case 2:
        // The box touches the text with no space after it, unlike the checked box above.
        return "- [ ]" + sentences();
      case 3:
        return "> > " + sentences();
      case 4:
        return std::to_string(pick(1, 30)) + (pick(0, 1) ? ". " : ") ") + sentences();
      case 5:
        return "| " + sentence() + " | " + marker() + " |";
      case 6:
        return "| --- | :-: |";
      case 7:
        return "## " + sentence();
      case 8:
        return pick(0, 1) ? "Summary:" : "**Key points**";
      case 9:
        return "General context (not from your documents)";
      case 10:
        return "From your documents";
      case 11:
        return marker() + " " + marker();
      case 12:
        return randomBytes() + sentences();
      case 13:
        return "   \t";
      case 14:
        return "---";
      default:
        return sentences();
    }
  }

  std::mt19937 rng_;
};

// Marker replacement as a reader of the rules would write it: every marker
// whose number is not available becomes the placeholder.
std::string literalWorking(std::string_view draft, int& unavailable) {
  // copied is the end of the last replaced marker. An available marker leaves it alone and is
  // carried over with the next stretch of text. For "A [9] b [1]." the result is "A ", the
  // placeholder, then " b [1].", with unavailable at 1.
  std::string out;
  size_t copied = 0;
  unavailable = 0;
  for (auto m = findCitationMarker(draft, 0); m; m = findCitationMarker(draft, m->end)) {
    if (kAvailable.contains(m->number)) continue;
    out.append(draft, copied, m->start - copied);
    out += citationUnavailableText;
    copied = m->end;
    ++unavailable;
  }
  out.append(draft, copied);
  // Unit offsets are later taken from this trimmed text, not from the draft.
  return std::string(core::TrimSpace(out));
}

std::vector<bool> characterBoundaries(std::string_view text) {
  // One slot more than there are bytes, because a unit or span may end exactly at the end of the
  // text.
  std::vector<bool> at(text.size() + 1, false);
  core::ForEachRune(text, [&](char32_t, size_t offset, size_t) { at[offset] = true; });
  at[text.size()] = true;
  return at;
}

// The unit and span invariants, for one text.
void checkUnitsAndSpans(std::string_view text, const std::string& name) {
  // The ASSERT macros leave only this function, so a caller that wants to stop has to ask
  // HasFatalFailure itself.
  const std::vector<bool> boundary = characterBoundaries(text);
  const auto units = citationCoverageUnits(text, &kAvailable, "open");
  size_t last = 0;
  for (const citationCoverageUnit& u : units) {
    ASSERT_LT(u.start, u.end) << name;
    ASSERT_LE(u.end, text.size()) << name;
    // last is the end of the previous unit. Units may have gaps between them, such as blanks and
    // list markers, but may not overlap or run backwards.
    ASSERT_GE(u.start, last) << name << ": units overlap or come out of order";
    ASSERT_TRUE(boundary[u.start] && boundary[u.end]) << name << ": offset splits a character";
    std::string_view unit = text.substr(u.start, u.end - u.start);
    ASSERT_EQ(unit.find('\n'), std::string_view::npos) << name;
    ASSERT_EQ(core::TrimSpace(unit), unit) << name << ": unit not trimmed";
    last = u.end;
  }
  const auto spans = citationSentenceSpans(text);
  // Spans, unlike units, must leave no gap: each starts where the one before ended and the last
  // ends at the end of the text. An empty text passes with no spans.
  size_t at = 0;
  for (citationSpan s : spans) {
    ASSERT_EQ(s.start, at) << name << ": spans not contiguous";
    ASSERT_LT(s.start, s.end) << name;
    ASSERT_TRUE(boundary[s.end]) << name << ": span splits a character";
    at = s.end;
  }
  ASSERT_EQ(at, text.size()) << name << ": spans do not cover the text";
}

size_t countOf(std::string_view text, std::string_view what) { return core::Count(text, what); }

TEST(CitationProperties, RandomDrafts) {
  const std::vector<Source> sources = testSources();
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    const std::string draft = draftMaker(seed).draft();
    const std::string name = "seed " + std::to_string(seed);
    int unavailable = 0;
    const std::string working = literalWorking(draft, unavailable);
    // Checked on the raw draft too, since replacing markers and trimming could hide a bad cut.
    checkUnitsAndSpans(draft, name);
    checkUnitsAndSpans(working, name);
    if (HasFatalFailure()) return;

    for (const std::string& mode : kModes) {
      const std::string what = name + " mode \"" + mode + "\"";
      const CitationResult r = enforceCitationIntegrityDetail(draft, sources, mode);

      // No marker in the text names an unavailable number.
      for (auto m = findCitationMarker(r.Text, 0); m; m = findCitationMarker(r.Text, m->end)) {
        ASSERT_TRUE(kAvailable.contains(m->number)) << what << ": marker " << m->number << "\n" << r.Text;
      }
      // The placeholder stands only where a marker or a placeholder was
      // (the note on replaced markers names it once).
      size_t placeholders = countOf(r.Text, citationUnavailableText);
      // Taking one off cannot go below zero, because the note just found contains the placeholder
      // itself.
      if (core::Contains(r.Text, "Markers shown as [citation unavailable]")) --placeholders;
      EXPECT_LE(placeholders, countOf(draft, citationUnavailableText) + unavailable) << what;
      // The warning prefix never doubles.
      EXPECT_LE(countOf(r.Text, kCitationPropertiesPrefix + kCitationPropertiesPrefix), countOf(draft, kCitationPropertiesPrefix + kCitationPropertiesPrefix)) << what;

      // The counts add up to the units.
      const auto units = citationCoverageUnits(working, &kAvailable, mode);
      int uncovered = 0;
      for (const auto& u : units) uncovered += !(u.covered || u.exempt);
      const int total = static_cast<int>(units.size());
      // Three outcomes are possible. With no units the draft is blocked in any mode and all counts
      // are zero. In strict mode with uncited units, the draft is either blocked or split: of 3
      // units with 1 uncited, that means Kept 0 and Dropped 1, or Kept 2 and Dropped 1. Otherwise
      // nothing is dropped, and the units divide into kept and marked.
      if (units.empty()) {
        EXPECT_TRUE(r.Blocked) << what;
        EXPECT_EQ(r.Kept + r.Dropped + r.Marked, 0) << what;
      } else if (mode == "strict" && uncovered > 0) {
        EXPECT_EQ(r.Marked, 0) << what;
        if (r.Blocked) {
          EXPECT_EQ(r.Kept, 0) << what;
          EXPECT_EQ(r.Dropped, uncovered) << what;
        } else {
          EXPECT_EQ(r.Kept + r.Dropped, total) << what;
          EXPECT_EQ(r.Dropped, uncovered) << what;
        }
      } else {
        EXPECT_FALSE(r.Blocked) << what;
        EXPECT_EQ(r.Kept + r.Marked, total) << what;
        EXPECT_EQ(r.Marked, uncovered) << what;
        EXPECT_EQ(r.Dropped, 0) << what;
      }

      // In "strict" what is shown is blocked, or fully cited, or a partial
      // answer that holds every kept (cited) unit word for word.
      if (mode == "strict" && !r.Blocked) {
        if (uncovered == 0) {
          EXPECT_EQ(r.Kept, total) << what;
        } else {
          std::string_view shown = r.Text;
          // Cuts off the closing sentence about omissions, so a unit cannot be found there by
          // accident. The search runs from the back because the note stands last.
          shown = shown.substr(0, shown.rfind("\n\nI left out "));
          for (const auto& u : units) {
            if (!u.covered) continue;
            std::string_view text = std::string_view(working).substr(u.start, u.end - u.start);
            EXPECT_TRUE(core::Contains(shown, text)) << what << ": kept unit \"" << text << "\" missing from\n"
                                                     << shown;
          }
        }
      }
      // Ends the test at the first mode that fails, so one fault does not repeat over thousands of
      // drafts.
      if (HasFailure()) return;
    }
  }
}

// The partial answer as the rules read literally: each line takes the units
// lying wholly inside it by a search over all units, and triple line feeds
// are replaced by two until none is left.
keptCitedUnits literalKeepCitedUnits(std::string_view working, const std::vector<citationCoverageUnit>& units) {
  // The reference against which keepCitedUnits is compared. It favours plain steps over speed: the
  // search over all units is repeated for each line.
  auto kept = [](const citationCoverageUnit& u) { return u.covered || u.exempt; };
  int keptCount = 0, dropped = 0, answering = 0;
  for (const auto& u : units) {
    if (kept(u)) {
      ++keptCount;
      if (!citationUnitIsLabelOnly(working.substr(u.start, u.end - u.start))) ++answering;
    } else {
      ++dropped;
    }
  }
  // A partial answer needs something kept, something dropped, and at least one kept unit that is
  // more than a label. A cited "Summary [1]" alone answers nothing.
  if (keptCount == 0 || dropped == 0 || answering == 0) return {};
  std::vector<std::string> lines;
  size_t lineStart = 0;
  for (std::string_view line : core::Split(working, "\n")) {
    // lineEnd leaves out the line feed, so the next line starts one byte further on: in "A.\nB."
    // the lines are 0 to 2 and 3 to 5.
    size_t lineEnd = lineStart + line.size();
    std::vector<citationCoverageUnit> inside;
    for (const auto& u : units) {
      if (u.start >= lineStart && u.end <= lineEnd) inside.push_back(u);
    }
    bool anyDropped = false, anyKept = false;
    for (const auto& u : inside) (kept(u) ? anyKept : anyDropped) = true;
    // A line without dropped units, including one with no units at all, is copied unchanged. A
    // line whose units were all dropped matches neither branch and vanishes, bullet included.
    if (!anyDropped) {
      lines.emplace_back(line);
    } else if (anyKept) {
      std::string rebuilt;
      size_t pos = lineStart;
      bool prevDropped = false;
      // Copies what lies between units, such as a list marker or a space, but skips a blank gap
      // right after a dropped unit. In "A [1]. B. C [2]." the space before "B." stays and the one
      // after it goes, giving "A [1]. C [2]." with a single space.
      auto gap = [&](size_t from, size_t to) {
        std::string_view g = working.substr(from, to - from);
        if (!(prevDropped && core::TrimSpace(g).empty())) rebuilt += g;
      };
      for (const auto& u : inside) {
        gap(pos, u.start);
        if (kept(u)) rebuilt += working.substr(u.start, u.end - u.start);
        // Set after the gap before this unit was handled, so that it describes the unit on the
        // left of the next gap.
        prevDropped = !kept(u);
        pos = u.end;
      }
      gap(pos, lineEnd);
      // Dropping the last unit of a line leaves the blank that stood before it, which is trimmed
      // here.
      lines.emplace_back(core::TrimRight(rebuilt, " \t"));
    }
    lineStart = lineEnd + 1;
  }
  // One replacing pass is not enough for long runs: five line feeds become four, then three, then
  // two.
  std::string joined = core::JoinStrings(lines, "\n");
  while (core::Contains(joined, "\n\n\n")) joined = core::ReplaceAll(joined, "\n\n\n", "\n\n");
  std::string text(core::TrimSpace(joined));
  if (text.empty()) return {};
  return {text, dropped, true};
}

TEST(CitationProperties, KeepCitedUnitsMatchesLiteralReading) {
  int compared = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    int unavailable = 0;
    const std::string working = literalWorking(draftMaker(seed).draft(), unavailable);
    // Both versions receive the same units, so a difference can come only from how the partial
    // answer is put together.
    const auto units = citationCoverageUnits(working, &kAvailable, "strict");
    keptCitedUnits want = literalKeepCitedUnits(working, units);
    keptCitedUnits got = keepCitedUnits(working, units);
    ASSERT_EQ(got.ok, want.ok) << "seed " << seed;
    ASSERT_EQ(got.text, want.text) << "seed " << seed;
    ASSERT_EQ(got.dropped, want.dropped) << "seed " << seed;
    // Counts the seeds that gave a partial answer; two empty refusals also agree but prove little.
    compared += got.ok;
  }
  EXPECT_GT(compared, 300);  // the comparison saw many real partial answers
}

TEST(CitationProperties, HostileBytes) {
  const std::vector<Source> sources = testSources();
  std::string mib(1 << 20, 'a');
  // A space every 97 bytes and no punctuation before the final period make one enormous sentence
  // of many words.
  for (size_t i = 0; i < mib.size(); i += 97) mib[i] = ' ';
  // The length is given because a plain C string would end at the first NUL, after "Rent". The 30
  // bytes include the literal's own closing NUL.
  std::string nul("Rent\0is\0due [1].\0\0 Costs. [9]", 30);
  std::string continuation;
  // Cycles through 0x80 to 0xBF with no lead byte, so none of these bytes belongs to a valid
  // character.
  for (int i = 0; i < 4096; ++i) continuation += static_cast<char>(0x80 + i % 64);
  std::string periods(1 << 18, '.');
  std::string initials;
  // Two hundred thousand bytes of one-letter abbreviations with no space between them, so nearly
  // every second byte is a possible sentence end.
  for (int i = 0; i < 100000; ++i) initials += "a.";
  initials += " x";
  std::string brackets;
  // None of the 50000 brackets is closed. A marker search that ran on to the end of the text from
  // each of them would take quadratic time.
  for (int i = 0; i < 50000; ++i) brackets += "a. [";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"1 MiB line", mib + "."},
      {"NUL bytes", nul},
      {"continuation bytes", continuation + ". " + continuation + " [1]"},
      {"cut sequences", "\xE2\x80. \xF0\x9F\x98 [2]\n\xC3"},
      {"periods", periods},
      {"initials", initials},
      {"open brackets", brackets},
  };
  for (const auto& [name, text] : texts) {
    checkUnitsAndSpans(text, name);
    for (const std::string& mode : kModes) {
      CitationResult r = enforceCitationIntegrityDetail(text, sources, mode);
      // Even a blocked draft must leave the reader some text.
      EXPECT_FALSE(r.Text.empty()) << name;
    }
    // The draft is also put into the one source, so its sentences can be matched word for word.
    // The repair may add citations but must not shorten the text.
    repairedCitations repaired = repairExactSentenceCitations(text, {Source{1, "", "", "", text, "", 0, false}});
    EXPECT_GE(repaired.text.size(), text.size()) << name;
  }
}

}  // namespace
}  // namespace vemo::agent
