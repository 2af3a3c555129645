/*
 * Checks which words of a comparison question are picked as the two things compared. A question is
 * first reduced to support terms by the retrieval code, and the picker then chooses from those.
 * Another test hands two word runs straight to the pair chooser, so direction, trimming and number
 * preference show apart from question parsing. The last one fixes how the reading stages follow or
 * block one another.
 */
#include "internal/agent/comparison_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/comparison_query_words.h"
#include "internal/agent/direct_support.h"
#include "internal/agent/retrieval_terms.h"

namespace vemo::agent {
namespace {

using Words = std::vector<std::string>;

TEST(ComparisonTerms, WorkedExamples) {
  const struct {
    const char* question;
    TermSet want;
  } cases[] = {
      {"apples versus pears", {"apples", "pears"}},
      {"pricing in 2023 versus 2024", {"2023", "2024"}},
      {"What is the difference between the old parser and the new parser?", {"old", "new"}},
      {"Compare the 2022 budget and the 2023 budget", {"2022", "2023"}},
      {"How does copper compare with aluminium?", {"copper", "aluminium"}},
      {"Vergleiche \u00c4pfel und Birnen", {"\u00e4pfel", "birnen"}},
      {"What are the differences of speed and cost?", {"speed", "cost"}},
      {"Compare the pricing tiers", {"pricing", "tiers"}},
      {"How do cats and dogs differ?", {"cats", "dogs"}},
      {"How does Oslo differ from Bergen?", {"oslo", "bergen"}},
      {"How different are cats from dogs?", {"cats", "dogs"}},
      {"\u041a\u0430\u043a\u043e \u0441\u0435 \u0440\u0430\u0437\u043b\u0438\u043a\u0443\u0432\u0430 "
       "\u0421\u043a\u043e\u043f\u0458\u0435 vs \u0411\u0438\u0442\u043e\u043b\u0430",
       {"\u0441\u043a\u043e\u043f\u0458\u0435", "\u0431\u0438\u0442\u043e\u043b\u0430"}},
      {"Explain how some reports differ", {}},  // indefinite discovery, no command
      {"Tell me about cats", {}},
      {"Compare prices", {}},  // last resort needs two support terms
  };
  for (const auto& c : cases) {
    // Support terms come from the retrieval code instead of being written out, so a failing row
    // may have its cause in either term function: a word they drop cannot be picked.
    TermSet support = meaningfulRetrievalQueryTerms(c.question);
    support = directRetrievalSupportTerms(c.question, support, true);
    EXPECT_EQ(comparisonDistinctiveQueryTerms(c.question, support), c.want) << c.question;
  }
}

TEST(ComparisonTerms, PairChoice) {
  // Run words missing from this set are passed over: cats alone on the left leaves that side
  // without a candidate, and the pair comes back empty.
  const TermSet support = {"old", "new", "parser", "2022", "2023", "budget", "very", "really", "some", "much"};
  const struct {
    const char* name;
    Words left, right;
    // Direction 1 takes the first candidate of a run and -1 the last, so old budget with 1 against
    // new parser with -1 gives old and parser. A number on both sides overrides this.
    int ld, rd;
    TermSet want;
  } cases[] = {
      {"shared terms drop out", {"the", "old", "parser"}, {"the", "new", "parser"}, -1, 1, {"old", "new"}},
      {"all shared", {"parser"}, {"parser", "parser"}, -1, 1, {}},
      {"numbers on both sides", {"budget", "2022", "old"}, {"new", "2023"}, -1, 1, {"2022", "2023"}},
      {"number on one side only", {"budget", "2022", "old"}, {"new", "parser"}, -1, 1, {"old", "new"}},
      {"directions", {"old", "budget"}, {"new", "parser"}, 1, -1, {"old", "parser"}},
      {"leading indefinite and adverb trimmed", {"some", "very", "old"}, {"new"}, -1, 1, {"old", "new"}},
      {"leading trim keeps one candidate", {"some"}, {"new"}, 1, 1, {"some", "new"}},
      {"only adverbs stay", {"very", "really"}, {"new"}, 1, 1, {"very", "new"}},
      {"trailing adverb trimmed", {"old", "much"}, {"new"}, -1, 1, {"old", "new"}},
      {"non-support words ignored", {"cats"}, {"new"}, 1, 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comparisonDistinctivePair(c.left, c.right, support, c.ld, c.rd), c.want) << c.name;
  }
}

TEST(ComparisonTerms, StageRules) {
  auto terms = [](const char* q, TermSet support) { return comparisonDistinctiveQueryTerms(q, support); };
  // Only the first command word sets the command position.
  EXPECT_EQ(terms("compare tea versus compare", {"tea"}), TermSet{});
  // The left run is alpha, contrast, beta and is read from the front, so alpha wins. Had contrast
  // moved the start, beta would be picked.
  EXPECT_EQ(terms("Compare alpha, contrast beta and gamma", {"alpha", "beta", "gamma", "contrast"}),
            (TermSet{"alpha", "gamma"}));
  // "und" joins operands only after "vergleiche", and never in the complement stage.
  EXPECT_EQ(terms("Compare Katzen und Hunde", {"katzen", "hunde"}), (TermSet{"katzen", "hunde"}));  // last resort
  EXPECT_EQ(terms("Katzen und Hunde", {"katzen", "hunde"}), TermSet{});
  // A fronted reading ends the work on its predicate even when it yields nothing.
  EXPECT_EQ(terms("How different are cats and cats?", {"cats"}), TermSet{});
  // A complement connector after the command opens the left run.
  EXPECT_EQ(terms("compare the cost of tea and coffee", {"cost", "tea", "coffee"}), (TermSet{"tea", "coffee"}));
}

}  // namespace
}  // namespace vemo::agent
