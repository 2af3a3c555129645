// The comparison prompt, its word bound and the contradictory-absence check.
#include "internal/agent/analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::agent {
namespace {

// n words "w1 w2 …" ending with a full stop.
std::string sentence(int n, std::string_view word = "w") {
  std::string out;
  // Numbering starts at 0, so sentence(3, "a") gives "a0 a1 a2." The words are joined by single
  // spaces and the only full stop is the last character, which gives the bound tests n words and
  // one place to cut.
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += word;
    out += std::to_string(i);
  }
  return out + ".";
}

// The absence cases vary only the number and text. The golden prompt test passes its own section
// and title because both are printed in front of each passage.
Source src(int n, std::string text, std::string section = "A \u00b7 Intro", std::string title = "Doc") {
  Source s;
  s.N = n;
  s.Text = std::move(text);
  s.Section = std::move(section);
  s.Title = std::move(title);
  return s;
}

TEST(ComparisonWords, Count) {
  struct Case {
    std::string text;
    int want;
  };
  // The expected counts treat a word as an unbroken run of letters or decimal digits. An
  // apostrophe, a decimal point or an invalid byte ends the run, so "3.5 km" is 3, and a citation
  // marker uses up one word of the limit. The literal "a\xff" "b" is split because the hex escape
  // would otherwise take in the b.
  const std::vector<Case> cases = {
      {"", 0},
      {"  \n ", 0},
      {"one two  three", 3},
      {"don't", 2},
      {"3.5 km", 3},
      {"h\u00e9llo w\u00f6rld", 2},
      {"\u65e5\u672c\u8a9e", 1},
      {"\u0663\u0664 x", 2},  // Arabic-Indic digits are decimal digits
      {"a\xff"
       "b",
       2},
      {"\xff\xfe", 0},
      {"[1] [2].", 2},
      {"\u00bd", 0},  // a number that is not a decimal digit
  };
  for (const Case& c : cases) EXPECT_EQ(comparisonWordCount(c.text), c.want) << c.text;
}

TEST(ComparisonBound, CutsAtTheLastSentenceWithinTheLimit) {
  // These are 100 + 100 + 50 = 250 words. The second sentence ends at 200, and the third would
  // pass the limit of 220, so the cut falls after s2.
  std::string s1 = sentence(100, "a"), s2 = sentence(100, "b"), s3 = sentence(50, "c");
  boundedComparison got = boundComparisonAnswer(s1 + " " + s2 + " " + s3);
  EXPECT_TRUE(got.shortened);
  EXPECT_EQ(got.text, s1 + " " + s2);
  EXPECT_EQ(comparisonWordCount(got.text), 200);

  // A first sentence over the limit.
  got = boundComparisonAnswer(sentence(230) + " " + sentence(5));
  EXPECT_TRUE(got.shortened);
  // With 230 words before the first full stop there is no sentence end to cut at, so a fixed text
  // replaces the answer.
  EXPECT_EQ(got.text, comparisonTooLongText);

  // Within the limit the text stays exactly as written, white space and all.
  std::string exact = "  " + sentence(120) + "\n\n" + sentence(100) + "  ";
  got = boundComparisonAnswer(exact);
  // 120 + 100 is exactly 220, so the limit itself is still allowed.
  EXPECT_FALSE(got.shortened);
  EXPECT_EQ(got.text, exact);

  // 221 words: the second sentence goes; the kept prefix is trimmed.
  got = boundComparisonAnswer("\n" + sentence(220) + "\n" + sentence(1) + "\n");
  EXPECT_TRUE(got.shortened);
  EXPECT_EQ(got.text, sentence(220));

  // Sections on their own lines count as sentences of their own.
  std::string sections = "1. Active conclusion\n" + sentence(150) + "\n2. Agreements\n" + sentence(150);
  got = boundComparisonAnswer(sections);
  EXPECT_TRUE(got.shortened);
  EXPECT_LE(comparisonWordCount(got.text), comparisonMaxWords);
  EXPECT_TRUE(sections.starts_with(got.text));
  // The first heading counts 3 words ("1", "Active", "conclusion") and its body 150, 153 together.
  // Requiring 152 makes the first section survive whole but leaves open whether the next heading
  // is kept.
  EXPECT_GE(comparisonWordCount(got.text), 152);
}

TEST(ComparisonDetail, Keywords) {
  struct Case {
    std::string detail;
    std::vector<std::string> want;
  };
  // Keywords come back in lower case, once each, in order of first appearance. "ox" is dropped
  // while the equally short "5g" and even "7" stay, because they hold a digit. Words about the
  // citation itself, such as "source" and "passage", yield nothing.
  const std::vector<Case> cases = {
      {"the 2024 deadline", {"2024", "deadline"}},
      {"The Deadline, the deadline and THE DEADLINE", {"deadline"}},
      {"it in the source or record of this passage", {}},
      {"an ox, 5g and 7 days", {"5g", "7", "days"}},
      {"fish & chips", {"fish", "chips"}},
      {"na\u00efve caf\u00e9 \u00e9t\u00e9", {"na\u00efve", "caf\u00e9", "\u00e9t\u00e9"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(comparisonDetailKeywords(c.detail), c.want) << c.detail;
}

TEST(ComparisonAbsence, StopsOnlyWhenTheCitedPassageHasTheDetail) {
  // Only source 2 holds both "2024" and "deadline". Source 1 has just the deadline and source 3
  // just the year, so the cases citing [3] alone show that one matching keyword is not enough.
  const std::vector<Source> sources = {
      src(1, "Perspective A sets a deadline in March."),
      src(2, "The 2024 DEADLINE applies to every filing."),
      src(3, "Filings are due in 2024."),
  };
  struct Case {
    std::string answer;
    bool want;
  };
  // In "[3][2]" one contradicting passage among adjacent markers suffices. The detail may stand
  // after the absence phrase or before it.
  const std::vector<Case> cases = {
      {"Perspective B does not mention the 2024 deadline [2].", true},
      {"Perspective B does not mention the 2024 deadline [3].", false},
      {"Perspective B DOESN'T   state the 2024 deadline [3][2].", true},
      {"Perspective B did not provide the 2024 deadline [9].", false},  // no such source
      {"B does not mention the 2024 deadline. It cites [2].", false},   // marker in another sentence
      {"The 2024 deadline is not mentioned in the passage [2].", true},
      {"The 2024 deadline was not stated in source [2] at all.", true},
      {"The 2024 deadline is not mentioned in the passage [3].", false},
      {"Source 2 does not mention it [2].", false},  // no keyword
      {"B is silent [2]; the 2024 deadline appears [2].", false},
      {"Line one does not mention\nthe 2024 deadline [2].", true},  // white space includes the line break
      {"B does not mention the\n2024 deadline [2].", false},        // the detail ends at a line break
      {"", false},
      {"\xff does not mention the 2024 deadline [2] \xfe.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(contradictoryComparisonAbsenceReference(c.answer, sources), c.want) << c.answer;
  // With no sources the marker [2] resolves to nothing, so there is no contradiction to report.
  EXPECT_FALSE(contradictoryComparisonAbsenceReference("B does not mention the 2024 deadline [2].", {}));
}

TEST(ComparisonPrompt, Golden) {
  std::vector<Source> sources = {src(1, "Water boils at 100 C.", "Physics \u00b7 Heat", "Notes"),
                                 src(2, "Boiling is sacred.", "Myth", "Legends")};
  // The prompt is compared byte for byte, so a change of wording has to be made here too. The 220
  // is written out, and the sentence lengths in the bound test rely on the same limit.
  EXPECT_EQ(comparisonPrompt("boiling water", sources),
            "Different knowledge systems address the same topic in the numbered passages below.\n"
            "Return no more than 220 words using exactly these short sections:\n"
            "1. Active conclusion\n"
            "2. Agreements\n"
            "3. Differences or superseded information\n"
            "4. Missing information\n"
            "Cite each source-derived statement as [n] and always name which system says what. Before saying a "
            "cited passage does not mention or provide a detail, check that exact passage again: never call a detail "
            "absent if the cited passage states it. If evidence conflicts, identify the conflict and any "
            "newer/superseding evidence; do not invent a reconciliation.\n"
            "\n"
            "Passages:\n"
            "[1] (Physics \u00b7 Heat \u2014 Notes) Water boils at 100 C.\n\n"
            "[2] (Myth \u2014 Legends) Boiling is sacred.\n\n"
            "Topic: boiling water\nAnalysis:");
}

}  // namespace
}  // namespace vemo::agent
