/*
 * Checks how a question is reduced to the words the comparison grammar reads: leading politeness
 * and set-off modifier phrases are dropped, and the rest keeps its order. The table covers the
 * whole reduction, the second test its two helpers.
 */
#include "internal/retrieval/comparison_query_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/retrieval/retrieval_terms.h"

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;

TEST(ComparisonQueryWords, Table) {
  // What follows decides whether a phrase goes: "Generally speaking," is dropped before "how do X
  // and Y differ" but kept before "compare X and Y". Politeness is dropped only in front, so a
  // closing "please" stays.
  const struct {
    const char* question;
    // Split by normalizedRetrievalTerms before comparing, so an empty string stands for no words.
    const char* words;
  } cases[] = {
      {"Please compare A and B", "compare a and b"},
      {"Also, just compare A and B", "compare a and b"},
      {"Generally speaking, how do X and Y differ?", "how do x and y differ"},
      {"Broadly speaking, cats and dogs differ in what way?", "cats and dogs differ in what way"},
      {"How do X and Y differ, by and large?", "how do x and y differ"},
      {"Overall, X differs from Y", "x differs from y"},
      {"Kindly \u2013 on balance \u2013 tell me how X and Y differ", "tell me how x and y differ"},
      {"Generally speaking, compare X and Y", "generally speaking compare x and y"},
      {"In general: X vs Y", "in general x vs y"},
      {"In general terms, X differs from Y", "in general terms x differs from y"},
      {"Simply put, X and Y differ", "put x and y differ"},
      {"X, Y and Z: how do they differ?", "x y and z how do they differ"},
      {"compare A and B please", "compare a and b please"},
      {"", ""},
      {",,;;", ""},
      {"How different are X and Y, for the most part?", "how different are x and y"},  // fronted operands
      {"Conversely; Oslo differs from Bergen", "oslo differs from bergen"},
      {"As a general rule \u2014 how do they differ", "as a general rule how do they differ"},  // pronoun subject
      {"Vergleiche, im Allgemeinen, \u00c4pfel und Birnen", "vergleiche im allgemeinen \u00e4pfel und birnen"},
      {"\u0421\u043f\u043e\u0440\u0435\u0434\u0438, overall, X and Y differ",
       "\u0441\u043f\u043e\u0440\u0435\u0434\u0438 x and y differ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comparisonQueryWords(c.question), normalizedRetrievalTerms(c.words)) << c.question;
  }
}

TEST(ComparisonQueryWords, ModifierPhraseAndPoliteness) {
  EXPECT_TRUE(retrievalComparisonLeadingModifierPhrase(Words{"by", "and", "large"}));
  EXPECT_TRUE(retrievalComparisonLeadingModifierPhrase(Words{"to", "a", "large", "extent"}));
  EXPECT_TRUE(retrievalComparisonLeadingModifierPhrase(Words{"typically"}));
  // The whole list has to be a known phrase: one extra word, as here or in the "x" case below,
  // makes it fail.
  EXPECT_FALSE(retrievalComparisonLeadingModifierPhrase(Words{"in", "general", "terms"}));
  EXPECT_FALSE(retrievalComparisonLeadingModifierPhrase(Words{}));
  EXPECT_FALSE(retrievalComparisonLeadingModifierPhrase(Words{"for", "the", "most", "part", "x"}));
  Words w = {"please", "kindly", "compare", "please"};
  // A view into w, so w has to stay alive; stripping stops at "compare" and leaves the later
  // "please".
  WordSpan got = stripComparisonLeadingPoliteness(w);
  EXPECT_EQ(Words(got.begin(), got.end()), (Words{"compare", "please"}));
  // Politeness alone strips to nothing; no last word is held back.
  Words only = {"please", "just"};
  EXPECT_TRUE(stripComparisonLeadingPoliteness(only).empty());
}

}  // namespace
}  // namespace vemo::retrieval
