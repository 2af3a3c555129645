/*
 * Checks how a question is judged to lean on earlier turns and how those turns are written into a
 * prompt. One group of functions splits a question into words and looks for pointing words or a
 * request to go on; looksDependent is a coarser test that also counts short questions;
 * renderHistory prints the last exchanges. The tests share no state and mostly compare tables of
 * input and result.
 */
#include "internal/agent/followup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::agent {
namespace {

// Words come out in lower case, also beyond ASCII, and curly apostrophes and long dashes become
// their plain forms. A connector counts only inside a word: "y-" gives "y", while "e-mail" stays
// whole.
TEST(ContextDependencyWords, SplitsAndJoinsConnectors) {
  struct Case {
    std::string question;
    std::vector<std::string> want;
  };
  // The last row passes its length, 5, because the zero byte would otherwise end the string. Its
  // literal is split so that the "c" is not read as part of the hex escape.
  const Case cases[] = {
      {"Can\u2019t you go on?", {"can't", "you", "go", "on"}},
      {"--x", {"x"}},
      {"e-mail", {"e-mail"}},
      {"e\u2014mail and x\u2010y", {"e-mail", "and", "x-y"}},
      {"it's ' x' y-", {"it's", "x", "y"}},
      {"ÜBER Straße 3.5", {"über", "straße", "3", "5"}},
      {"", {}},
      {"?!", {}},
      {std::string("a\0b\xff"
                   "c",
                   5),
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contextDependencyWords(c.question), c.want) << c.question;
  }
}

TEST(FollowUp, LooksContextDependentTable) {
  struct Case {
    const char* question;
    bool want;
  };
  // Many rows are near pairs that mark a border: "Is it free?" depends on context, but naming
  // Vienna Zoo makes it stand alone; "please continue" is accepted, "kindly continue" is not.
  const Case cases[] = {
      {"", false},
      {"?!.", false},
      {"Why?", true},
      {"WHY", true},
      {"why ?", true},
      {"Tell me more!", true},
      {"What did you mean", true},
      {"Why is the sky blue?", false},
      {"What about the second one?", true},
      {"Which is the previous version of the report", true},
      {"Is it free?", true},
      {"Is it free at Vienna Zoo?", false},
      {"Is it open on Sundays?", false},
      {"Did he say that?", true},
      {"Did he win?", true},
      {"Did he win the chess tournament in this year's final", true},  // "this" points without a name
      {"Did he win the chess tournament in the final round", false},
      {"Compare the former and the latter", true},
      {"Explain the former approach", false},
      {"And the price?", true},
      {"also the price", true},
      {"Then what happens", true},
      {"Please continue", true},
      {"Could you continue", true},
      {"Could you please continue", true},
      {"Could you kindly continue", false},
      {"can we go on", true},
      {"shall I proceed", true},
      {"continue the summary", false},
      {"Can\u2019t you continue", true},
      {"Can't you continue", true},
      {"Go on", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looksContextDependent(c.question), c.want) << c.question;
  }
}

TEST(FollowUp, BareContinuation) {
  using W = std::vector<std::string>;
  // Single words and a bare "go on" are refused here, although looksContextDependent accepts "Go
  // on"; that answer must come from another of its rules.
  EXPECT_FALSE(looksLikeBareContinuation(W{"continue"}));
  EXPECT_FALSE(looksLikeBareContinuation(W{"go", "on"})) << "go on needs three words";
  EXPECT_TRUE(looksLikeBareContinuation(W{"please", "proceed"}));
  EXPECT_TRUE(looksLikeBareContinuation(W{"let's", "go", "on"}));
  EXPECT_FALSE(looksLikeBareContinuation(W{"the", "go", "on"}));
  EXPECT_FALSE(looksLikeBareContinuation(W{"please", "continue", "now"}));
}

TEST(FollowUp, LooksDependent) {
  EXPECT_TRUE(looksDependent(""));
  EXPECT_TRUE(looksDependent("?!"));
  EXPECT_TRUE(looksDependent("How tall is the Eiffel Tower today"));  // 7 fields
  EXPECT_FALSE(looksDependent("How tall is the Eiffel Tower in Paris today"));
  // Ten fields, more than the nine of the independent question above, so length cannot be the
  // reason here.
  EXPECT_TRUE(looksDependent("How tall was it when the tower was first built"));
}

TEST(RenderHistory, LastExchangesLabelsAndCuts) {
  EXPECT_EQ(renderHistory({}, 3), "");
  std::vector<Turn> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back({i % 2 ? "user" : "assistant", "t" + std::to_string(i)});
  // The limit counts exchanges of two turns: 3 keeps six of the ten, t5 to t10. Zero or a negative
  // limit keeps none.
  EXPECT_EQ(renderHistory(ten, 3), "User: t5\nVE MO: t6\nUser: t7\nVE MO: t8\nUser: t9\nVE MO: t10\n");
  EXPECT_EQ(renderHistory(ten, 0), "");
  EXPECT_EQ(renderHistory(ten, -1), "");

  // Only the exact role "assistant" gets the VE MO label; anything else is printed as User. The
  // text is not trimmed.
  EXPECT_EQ(renderHistory({{"", "a"}, {"Assistant", "b"}, {"x", "  c  "}}, 3), "User: a\nUser: b\nUser:   c  \n");

  // A turn of exactly 300 bytes stays whole; one byte more is cut to 300 and gets an ellipsis.
  const std::string exact(300, 'a');
  EXPECT_EQ(renderHistory({{"assistant", exact}}, 3), "VE MO: " + exact + "\n");
  const std::string over = std::string(300, 'a') + "b";
  EXPECT_EQ(renderHistory({{"user", over}}, 3), "User: " + exact + "\u2026\n");
  // "é" takes bytes 299 and 300: the cut moves back before it.
  const std::string split = std::string(299, 'a') + "\u00e9" + "zz";
  EXPECT_EQ(renderHistory({{"user", split}}, 3), "User: " + std::string(299, 'a') + "\u2026\n");
}

TEST(RenderHistory, BadInputNeverBreaks) {
  std::vector<Turn> many(5000, Turn{"user", "earlier"});
  // Index 4995 and the last turn both lie in the final six (4994 to 4999), so the huge text and
  // the invalid bytes are really rendered.
  many[4995].Text = std::string(1 << 20, 'x');
  many.back().Text = std::string("\xff\xfe\0", 3) + std::string(400, '\x80');
  std::string out = renderHistory(many, 3);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
  // A cut line needs about 311 bytes at most: label, 300 bytes of text, ellipsis and line break.
  EXPECT_LT(out.size(), 6u * 320u);
  EXPECT_TRUE(looksDependent(std::string(1 << 20, '\0')));
  EXPECT_FALSE(looksContextDependent(std::string(1 << 20, 'a')));
}

}  // namespace
}  // namespace vemo::agent
