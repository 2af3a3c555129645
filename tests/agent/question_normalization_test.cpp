/*
 * Checks the two gates a rewritten question passes: reading it out of a free-form reply, and
 * comparing it with the question as typed. Decoding yields either the text with its white space
 * collapsed or no value. The comparison looks at length in characters, terms added against terms
 * removed, numbers and capital letters; the last two also have tests of their own that call the
 * helpers directly. A failing table row is identified by its name or by its two texts.
 */
#include "internal/agent/question_normalization.h"

#include <gtest/gtest.h>

#include "internal/retrieval/retrieval_terms.h"

namespace vemo::agent {
namespace {

TEST(QuestionNormalization, Decode) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> want;
  };
  // The JSON is taken from the first { to the last }, so prose and code fences fall away, while
  // two objects with text between them do not parse. The raw NUL row passes its length, 18,
  // because building the string from a plain literal would stop at the NUL and test a truncated
  // object.
  const Case cases[] = {
      {"plain", R"({"question":"Where is Vienna Zoo?"})", "Where is Vienna Zoo?"},
      {"key case ignored", R"({"QUESTION":"a  b"})", "a b"},
      {"other keys ignored", R"({"note":1,"question":" x\n\ty "})", "x y"},
      {"fenced", "```json\n{\"question\": \"fixed\"}\n```", "fixed"},
      {"prose around", "Sure! Here it is: {\"question\":\"fixed\"} Hope this helps.", "fixed"},
      {"nested braces use first and last", "x {\"question\":\"a\"} y {\"b\":1}", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space", " \n\t", std::nullopt},
      {"question empty", R"({"question":""})", std::nullopt},
      {"question white space", R"({"question":"   "})", std::nullopt},
      {"question null", R"({"question":null})", std::nullopt},
      {"wrong type", R"({"question":42})", std::nullopt},
      {"array", R"(["question"])", std::nullopt},
      {"string at top", R"("question")", std::nullopt},
      {"closing brace first", "} {", std::nullopt},
      {"no braces", "the question", std::nullopt},
      {"unterminated", R"({"question":"a)", std::nullopt},
      {"NUL inside string escaped", "{\"question\":\"a\\u0000b\"}", std::string("a\0b", 3)},
      {"raw NUL", std::string("{\"question\":\"a\0b\"}", 18), std::nullopt},
      {"invalid UTF-8 replaced", "{\"question\":\"caf\xe9\"}", "caf\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeNormalizedQuestion(c.raw), c.want) << c.name;
  const std::string huge = "{\"question\":\"" + std::string(1 << 20, 'a') + "\"}";
  EXPECT_EQ(decodeNormalizedQuestion(huge)->size(), size_t{1} << 20);
}

TEST(QuestionNormalization, Faithfulness) {
  struct Case {
    const char* typed;
    const char* candidate;
    bool want;
  };
  // New terms have to be paid for by removed ones: whre and budgt go, where and budget come, two
  // for two. Adding budget to a question that keeps its other terms has nothing to offset it and
  // fails.
  const Case cases[] = {
      {"whre is the budgt memo", "where is the budget memo", true},
      {"what happend in 2023", "what happened in 2024", false},  // number changed
      {"what happend in 2023", "what happened", false},          // number dropped
      {"what happend in 2023", "what happened in 2023 and 2023", false},
      {"where is the memo", "where is the budget memo", false},  // added a word, removed none
      {"where is the memo", "where is the memo today", false},
      {"where is teh memo", "Where is the memo", true},   // first term may be capitalised
      {"where is the memo", "where is the Memo", false},  // own word promoted
      {"Where is the memo", "the memo is Where", false},  // capitalised first word moved
      {"where is the memo of Anna", "where is the memo of Anna", true},
      {"wher is memo of anan", "where is memo of Anna", true},  // new capitalised term allowed
      {"abcdefghij", "abcde", true},                            // one term replaced by one
      {"abcdefghij", "abcdefghij abcdefghij", false},           // 21 chars allowed, term added
      {"?!", "?!", false},                                      // no terms
      {"", "x", false},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizedQuestionIsFaithful(c.typed, c.candidate), c.want) << c.typed << " -> " << c.candidate;
  }
}

TEST(QuestionNormalization, LengthBounds) {
  // A 10-character question admits candidates of 5 to 21 characters.
  const std::string typed = "aaaa bbbbb";
  // 10 characters and 11 spaces reach the upper bound of 21 exactly, so trailing spaces count
  // towards the length.
  EXPECT_TRUE(normalizedQuestionIsFaithful(typed, "aaaa bbbbb" + std::string(11, ' ')));
  EXPECT_FALSE(normalizedQuestionIsFaithful(typed, "aaaa bbbbb" + std::string(12, ' ')));
  // Losing the term aaaa is acceptable here; the length of 5 is what is being probed.
  EXPECT_TRUE(normalizedQuestionIsFaithful(typed, "bbbbb"));
  EXPECT_FALSE(normalizedQuestionIsFaithful(typed, "bbbb"));
  // Characters, not bytes: 4 characters (8 bytes) are under half of 10.
  EXPECT_TRUE(normalizedQuestionIsFaithful("aaaaaaaaaa", "äääää"));
  // Measured in bytes this candidate would be 8 long and inside the bounds, so the refusal proves
  // the unit.
  EXPECT_FALSE(normalizedQuestionIsFaithful("aaaaaaaaaa", "ääää"));
}

TEST(QuestionNormalization, NumberTermsAsMultisets) {
  using V = std::vector<std::string>;
  // Order and plain words (a against b) are ignored, but how often a number occurs is not.
  EXPECT_TRUE(sameNumberTerms(V{"a", "3", "x1", "3"}, V{"3", "b", "3", "x1"}));
  EXPECT_FALSE(sameNumberTerms(V{"3", "3"}, V{"3"}));
  EXPECT_FALSE(sameNumberTerms(V{"3"}, V{"3", "3"}));
  EXPECT_TRUE(sameNumberTerms(V{"word"}, V{"other"}));
  EXPECT_FALSE(sameNumberTerms(V{"\u0663"}, V{"3"})) << "Arabic-Indic three is its own term";
}

TEST(QuestionNormalization, Capitalization) {
  // The helper takes the terms and the raw text of both sides.
  auto keeps = [](std::string_view typed, std::string_view candidate) {
    return normalizedQuestionKeepsCapitalization(retrieval::normalizedRetrievalTerms(typed), typed,
                                                 retrieval::normalizedRetrievalTerms(candidate), candidate);
  };
  EXPECT_TRUE(keeps("is Vienna open", "is Vienna open"));
  EXPECT_TRUE(keeps("Vienna is open", "Vienna is open"));
  // A capital on the typed first word may be mere sentence case, so it does not justify a capital
  // further in.
  EXPECT_FALSE(keeps("Vienna is open", "is Vienna open"));
  EXPECT_FALSE(keeps("is vienna open", "is Vienna open"));
  // Vienna is not among the typed terms, so it counts as a correction of vienn and may bring its
  // own capital.
  EXPECT_TRUE(keeps("is vienn open", "is Vienna open"));
}

}  // namespace
}  // namespace vemo::agent
