/*
 * Checks the yes-or-no decision whether a question asks for a comparison across sources. A table
 * of fixed questions is put to both the tested function and the literal reading, random questions
 * then require the two to agree, and very long questions test the function alone. The table has to
 * hold for both, because agreement on random input would not reveal a mistake that they share.
 */
#include "internal/retrieval/cross_source.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/retrieval/literal_readings.h"

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;

TEST(CrossSource, Table) {
  // These cover different ways to a yes: a connector such as "vs.", a command with two operands, a
  // noun or an adjective with its complement, and a predicate with two subjects. "Compare
  // electricity prices" shows that two words after the command are enough, even with nothing
  // joining them.
  const char* yes[] = {
      "Cats vs. dogs",
      "Compare the 2019 and 2021 budgets",
      "Please compare apples with oranges",
      "Compare electricity prices",
      "Cats and dogs compared",
      "Vergleiche \u00c4pfel und Birnen",
      "What is the difference between the manual and the guide?",
      "What are the agreements between the EU and the UK?",
      "Differences among A, B and C",
      "How do cats and dogs differ?",
      "How does Oslo differ from Bergen?",
      "How different are cats from dogs?",
      "Does the report agree with the memo?",
      "X & Y compared",
      "What's the difference between X and Y?",
      "2019 budget versus 2021 budget",
      "The 2019 plan compared with the 2021 plan",
      "a comparison of X and Y",
      "Are X and Y similar?",
      "Is the 2019 report similar to the 2021 report?",
      "Could you compare X to Y?",
      "What is different between cats and dogs?",
      "\u0421\u043a\u043e\u043f\u0458\u0435 vs \u0411\u0438\u0442\u043e\u043b\u0430",
  };
  // Many of these sit close to an accepted question. "Compare prices" has one word after the
  // command where "Compare electricity prices" has two, and "How do cats differ?" has a single
  // subject. The contraction in "What's different between X and Y?" turns the yes for "What is
  // different between cats and dogs?" into a no. When a rule is changed, check the neighbour in
  // the other list too.
  const char* no[] = {
      "Compare prices",
      "versus",
      "Summarise the agreements between the EU and the UK",
      "What is the difference of opinion?",
      "Is X better than Y?",
      "Use a different method",
      "How do cats differ?",
      "X and Y: how do they differ?",
      "Tell me how do X and Y differ",
      "Explain how some reports differ",
      "Which sources disagree about the date?",
      "Do any sources differ on the date?",
      "How's X different from Y?",
      "What's different between X and Y?",
      "",
      "?!",
      "Vergleiche Preise",
      "Compare \u0446\u0435\u043d\u0438",
  };
  for (const char* q : yes) {
    EXPECT_TRUE(crossSourceQuery(q)) << q;
    EXPECT_TRUE(literal::crossSourceQuery(q)) << q;
  }
  for (const char* q : no) {
    EXPECT_FALSE(crossSourceQuery(q)) << q;
    EXPECT_FALSE(literal::crossSourceQuery(q)) << q;
  }
}

// Random questions over the vocabulary the rules look at: the one-pass
// detection answers as the literal reading does.
TEST(CrossSource, MatchesLiteralReading) {
  // The comma, the colon and "Generally speaking," are pieces of their own, so clause breaks and
  // leading modifiers fall at random places between the cue words.
  const std::vector<std::string> vocabulary = {"how",
                                               "what",
                                               "which",
                                               "are",
                                               "is",
                                               "do",
                                               "does",
                                               "the",
                                               "a",
                                               "some",
                                               "and",
                                               "und",
                                               "vs",
                                               "versus",
                                               "compare",
                                               "vergleiche",
                                               "contrasted",
                                               "difference",
                                               "agreements",
                                               "between",
                                               "of",
                                               "among",
                                               "differ",
                                               "differs",
                                               "similar",
                                               "different",
                                               "agree",
                                               "from",
                                               "to",
                                               "with",
                                               "against",
                                               "than",
                                               "explain",
                                               "they",
                                               "x",
                                               "y",
                                               "2019",
                                               "very",
                                               "Cats",
                                               "Dogs",
                                               ",",
                                               ":",
                                               "Generally speaking,"};
  std::mt19937 rng(7);
  int positives = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string q;
    // Between 0 and 11 pieces, so the empty question occurs as well.
    size_t len = rng() % 12;
    for (size_t k = 0; k < len; ++k) q += vocabulary[rng() % vocabulary.size()] + " ";
    bool want = literal::crossSourceQuery(q);
    positives += want ? 1 : 0;
    ASSERT_EQ(crossSourceQuery(q), want) << q;
  }
  EXPECT_GT(positives, 1000);  // the sample exercises both answers
}

// Each piece has five words, so the question has about 200000. Nearly any word can start a
// reading, and a scan that ran on from each of them to the end would go over the same text again
// and again. No time is measured; a slow scan shows as a test that takes very long.
TEST(CrossSource, LongQuestions) {
  std::string q;
  for (int k = 0; k < 40000; ++k) q += "differs from compare and vs ";
  EXPECT_FALSE(crossSourceQuery("x " + q));  // no operand after any cue
  // One operand at the very end turns the answer to yes, so the function cannot give up early on a
  // long row of cues.
  EXPECT_TRUE(crossSourceQuery("x " + q + " y"));
  std::string discovery = "Explain how some reports ";
  // Repeats the predicate and a capitalised form of the subject, starting from the table's
  // "Explain how some reports differ". The indefinite subject must keep the answer at no, however
  // many predicates follow.
  for (int k = 0; k < 40000; ++k) discovery += "differ Reports ";
  EXPECT_FALSE(crossSourceQuery(discovery));
  std::string none;
  // The subject is the pronoun "they" in each copy. The many "and"s join clauses and not two named
  // subjects, so there is nothing to compare.
  for (int k = 0; k < 40000; ++k) none += "how do they differ and ";
  EXPECT_FALSE(crossSourceQuery(none));
}

}  // namespace
}  // namespace vemo::retrieval
