/*
 * Pins down how a sentence without a marker gets one from the supplied passages, and how prompt
 * examples and markers standing in for facts are recognised. The token-run tests are the base:
 * inheritance and linking both ask whether a sentence copies a passage, and inheritance also needs
 * a neighbour citing that passage and a gap a citation may cross. Most tests walk a table of
 * inputs and wanted results, so a new rule usually means a new row. The run search is also
 * compared with a plain table version over random tokens.
 */
#include "internal/agent/citation_inheritance.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vemo::agent {
namespace {

Source citationInheritancePassage(int n, std::string text) {
  Source s;
  s.N = n;
  s.Text = std::move(text);
  return s;
}

// Most cases copy from the first sentence, eleven tokens long. The second has a "not" of its own,
// which lets the tests set a copied flip word against an added one.
const std::string kP1 =
    "The committee approved the new travel budget for the spring term. Members may not claim taxis or rental cars.";
const std::string kP2 = "Parking permits are issued by the facilities office on Mondays.";

TEST(CitationInheritanceTest, FactSlot) {
  struct Case {
    const char* unit;
    bool want;
  };
  // A marker stands in a fact's place when markers end the unit, apart from closing punctuation,
  // and the word or sign before them leads up to a value, such as "is", "equals", a colon or a
  // dash. "The deadline is Tuesday [1]." fails because "Tuesday" stands between, "The rate was [1]
  // percent." because a word follows, and "[1]" because nothing comes before. The placeholder does
  // not count as a marker here.
  const Case cases[] = {
      {"The deadline is [1].", true},
      {"Deadline: [2]", true},
      {"The total — [3]", true},
      {"The total – [3]", true},
      {"Total = [1]", true},
      {"Range - [1]", true},
      {"The value IS [1]", true},
      {"The code reads \u201C[1]\u201D.", false},  // the opening quote is the last word, trimmed to nothing
      {"The figure was *[1]*.", false},
      {"The answer equals [1][2].", true},
      {"The answer was [1] [2]).", true},
      {"The deadline is Tuesday [1].", false},
      {"[1] The deadline is Tuesday.", false},
      {"The rate was [1] percent.", false},
      {"[1]", false},
      {"The deadline is Tuesday.", false},
      {"The deadline is [citation unavailable].", false},
  };
  for (const Case& c : cases) EXPECT_EQ(citationStandsInFactSlot(c.unit), c.want) << c.unit;

  // Two of three such sentences are not enough to condemn an answer. Headings are left out, so "##
  // Figures" does not spoil the third answer, and an answer without sentences gives false.
  EXPECT_TRUE(answerIsCitationInsteadOfFact("Revenue was [1]. Costs were [2]."));
  EXPECT_FALSE(answerIsCitationInsteadOfFact("Revenue was [1]. Costs were [2]. Profit rose 4 percent [3]."));
  EXPECT_TRUE(answerIsCitationInsteadOfFact("## Figures\n- Revenue: [1]\n- Costs were [2]."));
  EXPECT_FALSE(answerIsCitationInsteadOfFact(""));
  EXPECT_FALSE(answerIsCitationInsteadOfFact("## Heading only"));
}

TEST(CitationInheritanceTest, PromptExamples) {
  // Sentences are compared by this key: lower case, without markers, angle brackets, a leading
  // "Example:" or the final period. The bare word "Example" has nothing behind it and stays.
  // Markers alone leave an empty key, which matches no example.
  EXPECT_EQ(citationExampleKey("Example: the deadline is Tuesday [2]."), "the deadline is tuesday");
  EXPECT_EQ(citationExampleKey("<your own sentence about the passage> [citation unavailable]."),
            "your own sentence about the passage");
  EXPECT_EQ(citationExampleKey("Example"), "example");
  EXPECT_EQ(citationExampleKey("[1] [2]"), "");
  EXPECT_TRUE(citationUnitIsPromptExample("The deadline is Tuesday [1]."));
  EXPECT_TRUE(citationUnitIsPromptExample("Example: the deadline is Tuesday."));
  // Keys must match in full; the added "at noon" makes this a sentence of the writer's own.
  EXPECT_FALSE(citationUnitIsPromptExample("The deadline is Tuesday at noon [1]."));
  EXPECT_FALSE(citationUnitIsPromptExample("[1]"));

  struct Case {
    const char* name;
    const char* draft;
    const char* want;
    int removed;
  };
  // A bullet goes with the sentence that was alone on its line, while a quote mark stays if
  // another sentence remains behind it. The gap left closes to one blank line or one space. With
  // nothing to drop, the draft comes back unchanged, trailing spaces included.
  const Case cases[] = {
      {"bullets disappear with their only sentence",
       "Travel is covered [1].\n\n- The deadline is Tuesday [1].\n- Example: the deadline is Tuesday.\n- Taxis are "
       "not [2].\n\nDone [1].",
       "Travel is covered [1].\n\n- Taxis are not [2].\n\nDone [1].", 2},
      {"a sentence inside a line", "Budget rose [1]. The deadline is Tuesday [1]. Costs fell [2].",
       "Budget rose [1]. Costs fell [2].", 1},
      {"the shape example", "<your own sentence about the passage> [1].\n\nBudget rose [1].", "Budget rose [1].", 1},
      {"a quoted line keeps its marker", "> The deadline is Tuesday [1]. Budget rose [1].", "> Budget rose [1].", 1},
      {"blank lines cut to one", "A [1].\n\nThe deadline is Tuesday [1].\n\nB [2].", "A [1].\n\nB [2].", 1},
      {"nothing to drop", "Budget rose [1].  ", "Budget rose [1].  ", 0},
      {"blank draft", " \n ", " \n ", 0},
  };
  for (const Case& c : cases) {
    citationEdit got = dropWriterPromptExample(c.draft);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.count, c.removed) << c.name;
  }
  // Overlapping or out-of-range units are ignored.
  const std::vector<citationCoverageUnit> units = {{0, 5}, {3, 8}, {6, 8}, {20, 99}};
  // {0, 5} removes "Alpha" and {6, 8} removes "Be". {3, 8} starts before the first cut ends and
  // {20, 99} lies beyond the 16 bytes, so both are skipped. The space left in front is trimmed as
  // well.
  EXPECT_EQ(removeCitationUnits("Alpha Beta Gamma", units), "ta Gamma");
}

TEST(CitationInheritanceTest, CarryGapAndCollect) {
  struct Case {
    const char* draft;
    int64_t from, to;
    bool want;
  };
  // `from` and `to` are byte offsets of the text between two units. Spaces, one newline and a
  // bullet or table mark let a citation cross; a blank line, a numbered item or other text does
  // not. The "é" takes two bytes, so that gap runs from 2 to 6. An empty gap is fine, while
  // negative, reversed or too large offsets give false.
  const Case cases[] = {
      {"A. B.", 2, 3, true},    {"A.\n- B.", 2, 5, true}, {"A.\n\nB.", 2, 4, false}, {"A.\n2. B.", 2, 6, false},
      {"A. x B.", 2, 5, false}, {"A. é B.", 2, 6, false}, {"A. B.", -1, 3, false},   {"A. B.", 3, 2, false},
      {"A. B.", 2, 9, false},   {"A. B.", 2, 2, true},    {"A.\n| B.", 2, 5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citationCarryGap(c.draft, c.from, c.to), c.want) << c.draft << " " << c.from << ".." << c.to;
  }
  citationNumberSet got;
  // [01] and [9] are not in the supplied set and are left out, and the repeated [1] adds nothing.
  collectAvailableCitations("x [1] [2] [01] [9] [1]", {"1", "2"}, got);
  EXPECT_EQ(got, (citationNumberSet{"1", "2"}));
}

TEST(CitationInheritanceTest, PassageSpanRun) {
  const std::vector<std::string> p1 = citationSentenceTokens(kP1);
  struct Case {
    const char* name;
    const char* unit;
    passageRun want;
  };
  // A copy needs at least six tokens, all of them found in the passage, with one run making up 80
  // percent or more and no flip word added outside it. "Cars the committee approved the new." has
  // five of six in the run, about 83 percent. With "taxis or rental cars" the longest run is four
  // of seven, about 57 percent. "today" rules out a sentence even with seven of eight matching,
  // because the passage lacks it.
  const Case cases[] = {
      {"copied", "The committee approved the new travel budget.", {7, true}},
      {"five tokens never", "Members may not claim taxis.", {0, false}},
      {"not added before the run", "Not the committee approved the new travel.", {0, false}},
      {"not copied inside the run", "Members may not claim taxis or rental cars.", {8, true}},
      {"a token the passage lacks", "The committee approved the new travel budget today.", {0, false}},
      {"run below 80 percent", "The committee approved taxis or rental cars.", {0, false}},
      {"run of exactly 80 percent", "Cars the committee approved the new.", {5, true}},
      {"markers do not count as tokens",
       "The committee [1] approved the new travel [citation unavailable] budget.",
       {7, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(passageSpanRun(c.unit, p1), c.want) << c.name;
  EXPECT_EQ(passageSpanRun("The committee approved the new travel budget.", {}), (passageRun{}));
}

// The table of the longest common run exactly as the rule states it: outer
// loop over sentence positions, inner over passage positions, a strictly
// longer cell replaces the best.
tokenRun literalLongestTokenRun(const std::vector<std::string>& sentence, const std::vector<std::string>& citationInheritancePassage) {
  if (sentence.empty() || citationInheritancePassage.empty()) return {};
  // cell[i][j] is the length of the common run that ends at sentence token i - 1 and passage token
  // j - 1. The extra row and column of zeros let the first tokens look up a predecessor, and a
  // mismatch leaves its cell at zero, which breaks the run.
  std::vector<std::vector<int>> cell(sentence.size() + 1, std::vector<int>(citationInheritancePassage.size() + 1, 0));
  tokenRun best;
  for (size_t i = 1; i <= sentence.size(); ++i) {
    for (size_t j = 1; j <= citationInheritancePassage.size(); ++j) {
      if (sentence[i - 1] != citationInheritancePassage[j - 1]) continue;
      cell[i][j] = cell[i - 1][j - 1] + 1;
      // The second value is one past the run's last sentence token. For x a b y a b against a b c,
      // cell[3][2] reaches 2 and gives {2, 3}; the later run at cell[6][2] is also 2 and does not
      // replace it.
      if (cell[i][j] > best.length) best = {cell[i][j], static_cast<int>(i)};
    }
  }
  return best;
}

TEST(CitationInheritanceTest, LongestTokenRunMatchesTheTable) {
  EXPECT_EQ(longestTokenRun({}, std::vector<std::string>{"a"}), (tokenRun{}));
  EXPECT_EQ(longestTokenRun(std::vector<std::string>{"a"}, {}), (tokenRun{}));
  const std::vector<std::string> s = {"x", "a", "b", "y", "a", "b"};
  EXPECT_EQ(longestTokenRun(s, std::vector<std::string>{"a", "b", "c"}), (tokenRun{2, 3}));  // the first of two
  std::mt19937 rng(27);
  for (int round = 0; round < 4000; ++round) {
    // With one to six different tokens, equal runs are frequent, which puts the choice among ties
    // to the test. Lengths start at zero, so empty lists come up too.
    const int alphabet = 1 + static_cast<int>(rng() % 6);
    auto randomTokens = [&](int maxLen) {
      std::vector<std::string> out(rng() % static_cast<unsigned>(maxLen + 1));
      for (std::string& t : out) t = std::string(1, static_cast<char>('a' + rng() % static_cast<unsigned>(alphabet)));
      return out;
    };
    const std::vector<std::string> sentence = randomTokens(14);
    std::vector<std::string> citationInheritancePassage = randomTokens(40);
    // Plant a copy of part of the sentence now and then.
    if (!sentence.empty() && rng() % 2 == 0) {
      // `from` is below the size, so at least one token remains and the modulo is valid. The copy
      // may go in at any position, the very end included.
      size_t from = rng() % sentence.size();
      size_t len = 1 + rng() % (sentence.size() - from);
      citationInheritancePassage.insert(citationInheritancePassage.begin() + static_cast<long>(rng() % (citationInheritancePassage.size() + 1)),
                     sentence.begin() + static_cast<long>(from), sentence.begin() + static_cast<long>(from + len));
    }
    ASSERT_EQ(longestTokenRun(sentence, citationInheritancePassage), literalLongestTokenRun(sentence, citationInheritancePassage)) << "round " << round;
  }
}

TEST(CitationInheritanceTest, Inheritance) {
  // Passage 3 is blank, so its number is not available and a neighbour citing [3] passes nothing
  // on.
  const std::vector<Source> sources = {citationInheritancePassage(1, kP1), citationInheritancePassage(2, kP2), citationInheritancePassage(3, " ")};
  struct Case {
    const char* name;
    const char* draft;
    const char* want;
  };
  // The neighbours must agree on one passage, and the sentence must copy that passage. [1] on both
  // sides works, while [1] and [2] on either side, or together in one neighbour, leave the choice
  // open and nothing is added. A sentence that already has a marker is left alone, even if [7]
  // names no passage. The new marker goes before a closing "." or "!", or at the end if there is
  // none.
  const Case cases[] = {
      {"previous neighbour", "Spring travel is funded [1]. The committee approved the new travel budget.",
       "Spring travel is funded [1]. The committee approved the new travel budget [1]."},
      {"next neighbour on the next bullet", "- The committee approved the new travel budget\n- Funded [1].",
       "- The committee approved the new travel budget [1]\n- Funded [1]."},
      {"two neighbours citing the same passage count as one",
       "Funded [1]. The committee approved the new travel budget! Receipts [1].",
       "Funded [1]. The committee approved the new travel budget [1]! Receipts [1]."},
      {"neighbours citing different passages", "Funded [1]. The committee approved the new travel budget. Permits [2].",
       "Funded [1]. The committee approved the new travel budget. Permits [2]."},
      {"a neighbour citing both", "Funded [1][2]. The committee approved the new travel budget.",
       "Funded [1][2]. The committee approved the new travel budget."},
      {"across a blank line", "Funded [1].\n\nThe committee approved the new travel budget.",
       "Funded [1].\n\nThe committee approved the new travel budget."},
      {"next numbered item", "1. Funded [1].\n2. The committee approved the new travel budget.",
       "1. Funded [1].\n2. The committee approved the new travel budget."},
      {"neighbour copies another passage", "Permits [2]. The committee approved the new travel budget.",
       "Permits [2]. The committee approved the new travel budget."},
      {"flip word outside the run", "Funded [1]. Not the committee approved the new travel.",
       "Funded [1]. Not the committee approved the new travel."},
      {"flip word inside the run", "Funded [1]. Members may not claim taxis or rental cars.",
       "Funded [1]. Members may not claim taxis or rental cars [1]."},
      {"five tokens", "Funded [1]. Members may not claim taxis.", "Funded [1]. Members may not claim taxis."},
      {"a marker naming no passage", "Funded [1]. The committee approved the new travel budget [7].",
       "Funded [1]. The committee approved the new travel budget [7]."},
      {"neighbour naming an unavailable number", "Funded [3]. The committee approved the new travel budget.",
       "Funded [3]. The committee approved the new travel budget."},
      {"general context",
       "Funded [1].\nGeneral context (not from your documents)\nThe committee approved the new travel budget.",
       "Funded [1].\nGeneral context (not from your documents)\nThe committee approved the new travel budget."},
  };
  for (const Case& c : cases) {
    citationEdit got = inheritAdjacentPassageCitations(c.draft, sources);
    EXPECT_EQ(got.text, c.want) << c.name;
    // Each row allows at most one carry, so the wanted count follows from whether the text
    // changes.
    EXPECT_EQ(got.count, std::string(c.draft) == c.want ? 0 : 1) << c.name;
  }
  EXPECT_EQ(inheritAdjacentPassageCitations("Funded [1]. The committee approved the new travel budget.", {}).count, 0);
  // A later source with the same number replaces the earlier passage.
  const std::vector<Source> replaced = {citationInheritancePassage(1, kP1), citationInheritancePassage(1, kP2)};
  // [1] is still available but now stands for the parking passage, which holds no such run.
  EXPECT_EQ(
      inheritAdjacentPassageCitations("Funded [1]. The committee approved the new travel budget.", replaced).count, 0);
}

TEST(CitationInheritanceTest, Linking) {
  struct Case {
    const char* name;
    std::vector<Source> sources;
    const char* draft;
    const char* want;
  };
  // Linking needs no cited neighbour and looks through all available passages. The longest run
  // wins if a single passage holds it: passage 3 has all seven tokens in one run and is taken
  // although two shorter passages come first. If the best passages tie, as with equal texts under
  // 4 and 5, the sentence stays uncited rather than getting the first number. Number 0 and blank
  // text take a passage out of the search.
  const Case cases[] = {
      {"one passage",
       {citationInheritancePassage(1, kP2), citationInheritancePassage(2, kP1)},
       "Intro.\nThe committee approved the new travel budget for the spring.",
       "Intro.\nThe committee approved the new travel budget for the spring [2]."},
      {"two passages equally",
       {citationInheritancePassage(1, kP1), citationInheritancePassage(2, kP1 + " Extra words.")},
       "The committee approved the new travel budget.",
       "The committee approved the new travel budget."},
      {"a longer run later clears the tie",
       {citationInheritancePassage(1, "the committee approved the new travel"), citationInheritancePassage(2, "the committee approved the new travel"),
        citationInheritancePassage(3, kP1)},
       "The committee approved the new travel budget.",
       "The committee approved the new travel budget [3]."},
      {"the first of equal winners is not taken",
       {citationInheritancePassage(4, kP1), citationInheritancePassage(5, kP1)},
       "Members may not claim taxis or rental cars.",
       "Members may not claim taxis or rental cars."},
      {"a marker naming no passage",
       {citationInheritancePassage(1, kP1)},
       "The committee approved the new travel budget [9].",
       "The committee approved the new travel budget [9]."},
      {"general context",
       {citationInheritancePassage(1, kP1)},
       "## General context (not from your documents)\nThe committee approved the new travel budget.",
       "## General context (not from your documents)\nThe committee approved the new travel budget."},
      {"blank passage text",
       {citationInheritancePassage(1, " ")},
       "The committee approved the new travel budget.",
       "The committee approved the new travel budget."},
      {"number zero",
       {citationInheritancePassage(0, kP1)},
       "The committee approved the new travel budget.",
       "The committee approved the new travel budget."},
  };
  for (const Case& c : cases) {
    citationEdit got = linkNearVerbatimReadPassages(c.draft, c.sources);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.count, std::string(c.draft) == c.want ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace vemo::agent
