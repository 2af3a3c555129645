/*
 * Fixes the citation check's exact output by example: each draft goes in with numbered sources and
 * a mode, and the shown text, the issue line, the three counts and the blocked flag must all
 * match. The table in Cases drives the whole check through enforceCitationIntegrityDetail. The
 * later tests call its steps directly: citationCoverageUnits cuts a text into units given as byte
 * offsets, keepCitedUnits builds the partial answer from them, and markUnverifiedUnits inserts
 * warnings at them. Offsets belong to the exact string that was cut, so the same string has to be
 * passed to both steps. The expected wording is spelled out here, so a change of wording must be
 * made here too.
 */
#include "internal/agent/citation_integrity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::agent {

// GoogleTest prints a result this way when a comparison fails.
void PrintTo(const CitationResult& r, std::ostream* os) {
  *os << "{Text: " << r.Text << "\nIssue: " << r.Issue << "\nKept " << r.Kept << " Dropped " << r.Dropped << " Marked "
      << r.Marked << " Blocked " << r.Blocked << "}";
}

namespace {

const std::string kPrefix = "\u26A0\uFE0F Unverified \u2014 ";
// Strict mode shows this both when uncited claims block the draft and when the draft has no
// substance at all; the issue text tells the two apart.
const std::string kStrictStop =
    "\u26A0\uFE0F Unverified \u2014 I found potentially relevant passages, but the draft did not link its claims "
    "consistently: one or more claims had no available passage citation. I stopped rather than present them as "
    "source-backed. Review the passages below or try again.";
// The guided counterpart for a draft made of headings, labels and markers alone. Such a draft is
// blocked in guided mode too, with all counts at zero.
const std::string kNoSubstance = "The writer returned no substantive answer. Review the passages below or try again.";
// Follows "Citation check: " when at least one unit was marked. If markers were replaced as well,
// kReplacedNote comes after it, separated by one space.
const std::string kMarkedNote =
    "Content marked \u201C\u26A0\uFE0F Unverified\u201D was not linked to an available passage. Treat it as "
    "unverified and inspect the sources below.";
const std::string kReplacedNote = "Markers shown as [citation unavailable] did not match an available passage.";

// Sets the number and the passage text and leaves the other fields at their defaults.
Source citationIntegritySource(int n, std::string text) {
  Source s;
  s.N = n;
  s.Text = std::move(text);
  return s;
}

// The passage text is never blank, because a source with blank text does not count as available.
std::vector<Source> sourcesNumbered(std::initializer_list<int> numbers) {
  std::vector<Source> out;
  for (int n : numbers) out.push_back(citationIntegritySource(n, "passage " + std::to_string(n)));
  return out;
}

// The expected result; fields as in CitationResult.
CitationResult result(std::string text, std::string issue = "", int kept = 0, int dropped = 0, int marked = 0,
                      bool blocked = false) {
  // Filled by position: kept, dropped and marked are neighbouring ints, so swapping two of them
  // still compiles and shows up only as a failed comparison.
  return CitationResult{std::move(text), std::move(issue), kept, dropped, marked, blocked};
}

// Counts bytes, not characters: 3 + 3 for the sign and its variation selector, 1 for the space, 10
// for the word, 1 for the space, 3 for the dash and 1 for the last space make 22.
TEST(CitationIntegrity, PrefixIsTwentyTwoBytes) { EXPECT_EQ(unverifiedPrefix.size(), 22u); }

TEST(CitationIntegrity, Cases) {
  const auto two = sourcesNumbered({1, 2});
  // Of these four only 5 can be cited. Zero and negative numbers are refused, and 4 has nothing
  // but whitespace as its passage, so "A [0]. B [3]. C [4]. D [5]." ends with three marked units
  // and one kept.
  std::vector<Source> odd = {citationIntegritySource(0, "zero"), citationIntegritySource(-3, "neg"), citationIntegritySource(4, " \t\n"), citationIntegritySource(5, "five")};
  // Two uncited sentences that far outweigh one short cited sentence. Both drafts using them drop
  // 2 units, but "However, the rent rose sharply [1]." is blocked, as it leans on something before
  // it, while "The rent rose sharply again [1]." can stand alone and is kept.
  const std::string thirtyWords =
      "Uncited one two three four five six seven eight nine ten eleven twelve thirteen fourteen. "
      "Uncited fifteen sixteen seventeen eighteen nineteen twenty more words to reach thirty here.";
  struct Case {
    const char* name;
    std::string draft;
    std::vector<Source> sources;
    // An empty mode marks uncited units just as "guided" does; the last row relies on that.
    std::string mode;
    CitationResult want;
  };
  // In "strict partial lines" the first line loses its second sentence and the space before it,
  // the second line goes together with its bullet, and the four line feeds then left shrink to
  // two. An exempt unit counts as kept, so the open general-context row has Kept 2, while the same
  // draft in guided mode has Kept 1 and Marked 1. A unit that already carries the prefix still
  // counts as marked, though no second prefix is added.
  const std::vector<Case> cases = {
      {"no sources: untouched", "  Claim [9].  ", {}, "strict", result("  Claim [9].  ")},
      {"all covered", "\n Rent is 900 [1]. Due monthly [2].\n", two, "strict",
       result("Rent is 900 [1]. Due monthly [2].", "", 2)},
      {"odd sources unavailable", "A [0]. B [3]. C [4]. D [5].", odd, "guided",
       result(kPrefix + "A [citation unavailable]. " + kPrefix + "B [citation unavailable]. " + kPrefix +
                  "C [citation unavailable]. D [5].\n\nCitation check: " + kMarkedNote + " " + kReplacedNote,
              "citation check: marked 3 unsupported substantive unit(s); replaced 3 unavailable marker(s)", 1, 0, 3)},
      {"leading zero and long number", "One [01] [1]. Two [2].", two, "guided",
       result("One [citation unavailable] [1]. Two [2].\n\nCitation check: " + kReplacedNote,
              "citation check: replaced 1 unavailable marker(s)", 2)},
      {"only markers replaced", "One [1] [7]. Two [2] [8].", two, "strict",
       result("One [1] [citation unavailable]. Two [2] [citation unavailable].\n\nCitation check: " + kReplacedNote,
              "citation check: replaced 2 unavailable marker(s)", 2)},
      {"labels and markers only", "## Answer\nSummary:\n[1] [9]\n---", two, "guided",
       result(kNoSubstance, "citation check: the draft contained no substantive answer", 0, 0, 0, true)},
      {"headings and markers only strict", "## Answer\n[1]\n", two, "strict",
       result(kStrictStop, "citation check: the draft contained no substantive answer", 0, 0, 0, true)},
      {"strict all uncovered", "One. Two [9]. Three.", two, "strict",
       result(kStrictStop,
              "citation check: blocked draft with 3 unsupported substantive unit(s) and 1 unavailable marker(s)", 0, 3,
              0, true)},
      {"strict only label lines cited", "Summary [1]\nRent is due monthly.", two, "strict",
       result(kStrictStop, "citation check: blocked draft with 1 unsupported substantive unit(s)", 0, 1, 0, true)},
      {"strict short orphan cited", "However, the rent rose sharply [1]. " + thirtyWords, two, "strict",
       result(kStrictStop, "citation check: blocked draft with 2 unsupported substantive unit(s)", 0, 2, 0, true)},
      {"strict short self-contained cited", "The rent rose sharply again [1]. " + thirtyWords, two, "strict",
       result("The rent rose sharply again [1].\n\nI left out 2 sentences that I could not tie to a passage in "
              "your sources.",
              "citation check: kept 1 cited substantive unit(s) and left out 2 unsupported one(s)", 1, 2)},
      {"strict partial lines", "- Kept claim here [1]. Dropped claim there.\n- Only dropped.\n\n\n\nLast kept [2] [9].",
       two, "strict",
       result("- Kept claim here [1].\n\nLast kept [2] [citation unavailable].\n\nI left out 2 sentences that I "
              "could not tie to a passage in your sources.",
              "citation check: kept 2 cited substantive unit(s) and left out 2 unsupported one(s); 1 "
              "unavailable marker(s)",
              2, 2)},
      {"strict one dropped", "Dropped first. Kept [1]. Kept too [2].", two, "strict",
       result("Kept [1]. Kept too [2].\n\nI left out 1 sentence that I could not tie to a passage in your sources.",
              "citation check: kept 2 cited substantive unit(s) and left out 1 unsupported one(s)", 2, 1)},
      {"open general exempt", "Rent is 900 [1].\nGeneral context (not from your documents)\nTea is a drink.", two,
       "open", result("Rent is 900 [1].\nGeneral context (not from your documents)\nTea is a drink.", "", 2)},
      {"guided general marked", "Rent is 900 [1].\nGeneral context (not from your documents)\nTea is a drink.", two,
       "guided",
       result("Rent is 900 [1].\nGeneral context (not from your documents)\n" + kPrefix +
                  "Tea is a drink.\n\nCitation check: " + kMarkedNote,
              "citation check: marked 1 unsupported substantive unit(s)", 1, 0, 1)},
      {"prefix never doubled", kPrefix + "Old claim. New claim.", two, "guided",
       result(kPrefix + "Old claim. " + kPrefix + "New claim.\n\nCitation check: " + kMarkedNote,
              "citation check: marked 2 unsupported substantive unit(s)", 0, 0, 2)},
      // A sentence ending in a word such as "systems." ends there: one
      // citation never covers the uncited sentence before it.
      {"uncited sentence ending like an abbreviation", "The library holds two systems. Each has rules [1].", two,
       "guided",
       result(kPrefix + "The library holds two systems. Each has rules [1].\n\nCitation check: " + kMarkedNote,
              "citation check: marked 1 unsupported substantive unit(s)", 1, 0, 1)},
      {"abbreviation keeps its sentence", "Ask Dr. Smith about systems [1].", two, "strict",
       result("Ask Dr. Smith about systems [1].", "", 1)},
      {"prefix after list marker", "1. First claim.\n> * Second claim [1].", two, "",
       result("1. " + kPrefix + "First claim.\n> * Second claim [1].\n\nCitation check: " + kMarkedNote,
              "citation check: marked 1 unsupported substantive unit(s)", 1, 0, 1)},
  };
  for (const Case& c : cases) {
    CitationResult got = enforceCitationIntegrityDetail(c.draft, c.sources, c.mode);
    // Does not stop the loop on a mismatch, so one run reports each failing row by name.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CitationIntegrity, ModeIsComparedExactly) {
  const auto one = sourcesNumbered({1});
  // "Strict" and " open" are not the strict and open modes.
  EXPECT_FALSE(enforceCitationIntegrityDetail("Claim.", one, "Strict").Blocked);
  EXPECT_EQ(enforceCitationIntegrityDetail("Claim.", one, "Strict").Marked, 1);
  // With the leading space the general section gets no exemption, so "Claim." is marked. The
  // heading line is not a unit, which is why the count is 1 and not 2.
  EXPECT_EQ(enforceCitationIntegrityDetail("General knowledge\nClaim.", one, " open").Marked, 1);
  EXPECT_EQ(enforceCitationIntegrityDetail("General knowledge\nClaim.", one, "open").Kept, 1);
}

TEST(KeepCitedUnits, RebuildsOnlyLinesWithDroppedUnits) {
  // The first line keeps its cited sentence and loses the blanks around the dropped one. The
  // second line disappears with its indent and bullet. The third has nothing dropped, so its inner
  // double space survives, and its trailing spaces go only because the whole text is trimmed at
  // the end.
  const std::string working = "A kept [1].  Dropped.\t\n  - Lone dropped.\nUntouched line with  spaces [1].  ";
  const citationNumberSet available = {"1"};
  auto units = citationCoverageUnits(working, &available, "");
  keptCitedUnits got = keepCitedUnits(working, units);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.dropped, 2);
  EXPECT_EQ(got.text, "A kept [1].\nUntouched line with  spaces [1].");
  // Nothing dropped, or nothing kept: no partial answer.
  EXPECT_FALSE(keepCitedUnits("A [1].", citationCoverageUnits("A [1].", &available, "")).ok);
  // Here the single unit is dropped, so there is nothing left to show and ok is false.
  EXPECT_FALSE(keepCitedUnits("A.", citationCoverageUnits("A.", &available, "")).ok);
}

TEST(MarkUnverifiedUnits, SortsAndDeduplicatesOffsets) {
  const std::string working = "One. Two.";
  // "One." is bytes 0 to 4 and "Two." is 5 to 9. The later unit comes first and appears twice, yet
  // each start must receive exactly one prefix, placed by its offset in the original text.
  std::vector<citationCoverageUnit> units = {{5, 9, false, false}, {0, 4, false, false}, {5, 9, false, false}};
  EXPECT_EQ(markUnverifiedUnits(working, units), kPrefix + "One. " + kPrefix + "Two.");
}

}  // namespace
}  // namespace vemo::agent
