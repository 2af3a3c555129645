/*
 * Checks how a question's comparison is read: which words are cues, connectors or operands, where
 * a predicate's subject starts, and how a fronted question such as "How different are cats from
 * dogs?" splits into two sides. The table tests turn a question into words, find the cue's
 * position among them and pass both to the grammar functions, so positions count words, not
 * characters. Subjects and fronted sides are views into that list, which has to outlive them. The
 * last test holds an index over random lists to the functions' answers, so a changed rule has to
 * change in both.
 */
#include "internal/retrieval/comparison_grammar.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/retrieval/comparison_index.h"
#include "internal/retrieval/comparison_query_words.h"
#include "internal/retrieval/comparison_words.h"

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;

// Copies a view into owned strings so that EXPECT_EQ compares the words themselves; the index test
// compares pointers and sizes where it needs the same place in the list.
Words toWords(WordSpan s) { return Words(s.begin(), s.end()); }

TEST(ComparisonWords, ListSizesAndComposition) {
  const struct {
    const char* name;
    bool (*test)(std::string_view);
    std::vector<std::string_view> in;
    // Near misses that must stay out. Later tables lean on them: "greatly" is no adverb here, and
    // "X differs greatly from Y" finds no connector, while "very much" in the same place is passed
    // over.
    std::vector<std::string_view> out;
  } cases[] = {
      {"cue",
       retrievalComparisonCue,
       {"agree", "vs", "vergleiche", "agreements", "differently"},
       {"disagree", "compare with"}},
      {"clause auxiliary",
       retrievalComparisonClauseAuxiliary,
       {"do", "should", "am", "being", "were"},
       {"make", "how"}},
      {"predicate adverb",
       retrievalComparisonPredicateAdverb,
       {"far", "somewhat", "newly", "quantitatively"},
       {"greatly", "so"}},
      {"indefinite", retrievalComparisonIndefiniteReference, {"a", "an", "everything", "either"}, {"the", "much"}},
      {"pronoun", retrievalComparisonSubjectPronoun, {"i", "them", "it"}, {"one", "his"}},
      {"what word", comparisonWhatWord, {"what", "which"}, {"how", "who", "whatever"}},
      {"96 words",
       directRetrievalComparisonWord,
       {"differs", "vs", "could", "being", "rather", "typically"},
       {"report", "and"}},
  };
  for (const auto& c : cases) {
    for (auto w : c.in) EXPECT_TRUE(c.test(w)) << c.name << ": " << w;
    for (auto w : c.out) EXPECT_FALSE(c.test(w)) << c.name << ": " << w;
  }
  // Adds one for each list entry that is also a cue, so a word in two lists counts twice, and an
  // entry that stops being a cue lowers the sum just as a removed entry does.
  size_t count = 0;
  for (auto list : {std::span<const std::string_view>(retrievalComparisonPredicateList),
                    std::span<const std::string_view>(retrievalComparisonSeparatorList),
                    std::span<const std::string_view>(retrievalComparisonCommandList),
                    std::span<const std::string_view>(retrievalComparisonNounList)}) {
    for (auto w : list) count += retrievalComparisonCue(w) ? 1 : 0;
  }
  EXPECT_EQ(count, 27u);
  EXPECT_TRUE(retrievalComparisonPredicateConnector("agrees", "with"));
  EXPECT_FALSE(retrievalComparisonPredicateConnector("agrees", "to"));
  EXPECT_TRUE(retrievalComparisonPredicateConnector("differently", "than"));
  // The connector has to fit its own predicate. As "similar" takes "to" but not "from", the
  // fronted question "How similar is X from Y and Z" below splits at "and" instead.
  EXPECT_TRUE(retrievalComparisonPredicateConnector("similar", "to"));
  EXPECT_FALSE(retrievalComparisonPredicateConnector("similar", "from"));
  EXPECT_FALSE(retrievalComparisonPredicateConnector("compare", "with"));
}

TEST(ComparisonGrammar, Operand) {
  for (std::string_view w : {"2019", "a", "x", "any", "two", "make", "really"})
    EXPECT_TRUE(comparisonSyntaxOperand(w)) << w;
  // "the" is refused although "a" passes above. The subject table below shows the same split:
  // "the" drops out of the operands of "the two reports", while "a" stays in those of "Use a
  // different method".
  for (std::string_view w : {"i", "book", "f\u00fcr", "vergleiche", "versus", "regarding", "", "the", "differ"}) {
    EXPECT_FALSE(comparisonSyntaxOperand(w)) << w;
  }
  EXPECT_FALSE(comparisonSyntaxHasOperand({}));
  // One operand anywhere in the list is enough; "the" is none, so it cannot be the word that
  // decides.
  Words w = {"the", "and", "cats"};
  EXPECT_TRUE(comparisonSyntaxHasOperand(w));
}

TEST(ComparisonGrammar, SubjectsConnectorsAndClauses) {
  const struct {
    const char* question;
    const char* cue;
    // The words from the clause opening up to the cue: for "In what ways do the two reports
    // differ" the view starts after "do" and leaves the question words out.
    Words subject;
    Words operands;
    // Independent of the operands: "How do they differ?" has the grammar but no operand, while
    // "Use a different method" has operands but no grammar.
    bool grammar;
    // Position in the word list, or -1 for none. "X differs very much from Y" counts x 0, differs
    // 1, very 2, much 3, from 4. The words "in size" are not passed over, so "similar in size to
    // Y" gives -1.
    int64_t connector;
  } cases[] = {
      {"How does Oslo differ from Bergen?", "differ", {"oslo"}, {"oslo"}, true, 4},
      {"Are cats and dogs similar?", "similar", {"cats", "and", "dogs"}, {"cats", "dogs"}, true, -1},
      {"Why would the 2019 and 2021 budgets differ?",
       "differ",
       {"the", "2019", "and", "2021", "budgets"},
       {"2019", "2021", "budgets"},
       true,
       -1},
      {"How do they differ?", "differ", {"they"}, {}, true, -1},
      {"Tell me how do X and Y differ", "differ", {}, {}, true, -1},
      {"Use a different method", "different", {"use", "a"}, {"use", "a"}, false, -1},
      {"X differs very much from Y", "differs", {"x"}, {"x"}, true, 4},
      {"X differs greatly from Y", "differs", {"x"}, {"x"}, true, -1},
      {"X is similar in size to Y", "similar", {"x"}, {"x"}, true, -1},
      {"Cats and dogs differ", "differ", {"cats", "and", "dogs"}, {"cats", "dogs"}, true, -1},
      {"Do cats and dogs differ", "differ", {"cats", "and", "dogs"}, {"cats", "dogs"}, true, -1},
      {"Which reports differ", "differ", {"reports"}, {"reports"}, true, -1},
      {"In what ways do the two reports differ", "differ", {"the", "two", "reports"}, {"two", "reports"}, true, -1},
      {"Explain how cats and dogs differ", "differ", {"cats", "and", "dogs"}, {"cats", "dogs"}, true, -1},
      {"What makes the reports different", "different", {"makes", "the", "reports"}, {"reports"}, true, -1},
      {"Does the report agree with the memo?", "agree", {"the", "report"}, {"report"}, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    Words words = comparisonQueryWords(c.question);
    int64_t cue = std::find(words.begin(), words.end(), c.cue) - words.begin();
    // A missing cue makes find return end(), so cue equals words.size(). The subject function
    // accepts that position and returns the words before it, so a mistyped table entry would
    // otherwise be tested as if it were a predicate.
    ASSERT_LT(cue, static_cast<int64_t>(words.size()));
    WordSpan subject = retrievalComparisonPredicateSubjectWords(words, cue);
    EXPECT_EQ(toWords(subject), c.subject);
    EXPECT_EQ(comparisonPredicateSubjectOperandWords(subject), c.operands);
    // The yes-or-no form must be true exactly when the list form returns a word.
    EXPECT_EQ(comparisonSyntaxHasComparisonSubjectOperand(subject), !c.operands.empty());
    EXPECT_EQ(retrievalComparisonPredicateHasSubjectGrammar(words, cue), c.grammar);
    EXPECT_EQ(retrievalComparisonPredicateConnectorAt(words, cue), c.connector);
  }
  Words words = {"x", "differs"};
  // Edges of a two-word list: nothing precedes position 0, position 2 is one past the end and
  // takes both words as its subject, and position 3 is out of range and gives an empty view.
  EXPECT_TRUE(retrievalComparisonPredicateSubjectWords(words, 0).empty());
  EXPECT_EQ(toWords(retrievalComparisonPredicateSubjectWords(words, 2)), (Words{"x", "differs"}));
  EXPECT_TRUE(retrievalComparisonPredicateSubjectWords(words, 3).empty());
  // One past the end there is a subject but no predicate word, so the grammar is refused.
  EXPECT_FALSE(retrievalComparisonPredicateHasSubjectGrammar(words, 2));
  EXPECT_EQ(retrievalComparisonPredicateConnectorAt(words, 0), -1);  // no predicate
  EXPECT_EQ(retrievalComparisonPredicateConnectorAt(words, -1), -1);
}

TEST(ComparisonGrammar, FrontedOperands) {
  // An adverb such as "very" may stand before the cue, but "so", which the word lists above keep
  // out of the adverbs, makes the reading fail. A pronoun side ("it") or a missing second side
  // fails too.
  const struct {
    const char* question;
    const char* cue;
    bool ok;
    Words left, right;
  } cases[] = {
      {"How different are cats from dogs?", "different", true, {"cats"}, {"dogs"}},
      {"How similar are cats and dogs?", "similar", true, {"cats"}, {"dogs"}},
      {"What is different between cats and dogs?", "different", true, {"cats"}, {"dogs"}},
      {"Explain how different cats are from dogs", "different", true, {"cats"}, {"dogs"}},
      {"How very different were the two reports from the final text?",
       "different",
       true,
       {"the", "two", "reports"},
       {"the", "final", "text"}},
      {"What is so different between cats and dogs?", "different", false, {}, {}},
      {"How different is it from dogs?", "different", false, {}, {}},
      {"How different are cats?", "different", false, {}, {}},
      {"Show me what is different between X and Y", "different", true, {"x"}, {"y"}},
      {"Me what is different between X and Y", "different", false, {}, {}},  // marker above 0 without a wrapper
      {"How different be cats from dogs", "different", false, {}, {}},       // "be" is no fronted copula
      {"How's X different from Y?", "different", false, {}, {}},
      {"What's different between X and Y?", "different", false, {}, {}},
      {"How similar is X from Y and Z",
       "similar",
       true,
       {"x", "from", "y"},
       {"z"}},  // "from" is no connector of "similar"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    Words words = comparisonQueryWords(c.question);
    int64_t cue = std::find(words.begin(), words.end(), c.cue) - words.begin();
    FrontedComparisonOperands got = retrievalFrontedComparisonOperands(words, cue);
    EXPECT_EQ(got.ok, c.ok);
    // Compared for refused questions as well, so a failed reading must leave both sides empty
    // rather than half filled.
    EXPECT_EQ(toWords(got.left), c.left);
    EXPECT_EQ(toWords(got.right), c.right);
  }
}

TEST(ComparisonGrammar, NounAt) {
  Words what = comparisonQueryWords("What were the agreements between A and B");
  Words which = comparisonQueryWords("Which agreements between A and B");
  Words diff = comparisonQueryWords("the difference");
  // Position 3 is "agreements", with "were the" between it and the question word. Directly after
  // "which" or "what", as in the two other lists, the same word is refused.
  EXPECT_TRUE(retrievalComparisonNounAt(what, 3));
  EXPECT_FALSE(retrievalComparisonNounAt(which, 1));
  EXPECT_TRUE(retrievalComparisonNounAt(diff, 1));
  EXPECT_FALSE(retrievalComparisonNounAt(diff, 0));
  EXPECT_FALSE(retrievalComparisonNounAt(diff, 2));
  Words early = {"what", "agreements"};
  EXPECT_FALSE(retrievalComparisonNounAt(early, 1));
}

// The index answers every position as the functions do, for random lists
// over the grammar's own vocabulary.
TEST(ComparisonGrammar, IndexMatchesFunctions) {
  const std::vector<std::string> vocabulary = {
      "how",  "what",   "which",   "who",     "do",        "does",        "is",     "are",     "be",   "were", "am",
      "make", "differ", "differs", "similar", "different", "differently", "agree",  "agrees",  "from", "than", "to",
      "with", "and",    "between", "among",   "very",      "much",        "really", "explain", "tell", "they", "it",
      "cats", "dogs",   "x",       "2019",    "a",         "the",         "some",   "of",      "in"};
  // A fixed seed with plain remainders draws the same lists on every platform; the standard
  // distributions leave their results to the library.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 13, so empty lists are covered.
    Words words(rng() % 14);
    for (auto& w : words) w = vocabulary[rng() % vocabulary.size()];
    ComparisonIndex index(words);
    const int64_t n = static_cast<int64_t>(words.size());
    // Starts before the list and ends beyond one past its end, so the index must also give the
    // functions' answers for positions that hold no word.
    for (int64_t p = -1; p <= n + 1; ++p) {
      WordSpan want = retrievalComparisonPredicateSubjectWords(words, p);
      WordSpan got = index.subject(p);
      // Equal pointers demand the same place in words, since repeated words can make two different
      // ranges read alike. This holds for empty subjects too.
      ASSERT_EQ(got.data(), want.data()) << p;
      ASSERT_EQ(got.size(), want.size()) << p;
      ASSERT_EQ(index.subjectHasOperand(p), comparisonSyntaxHasComparisonSubjectOperand(want));
      ASSERT_EQ(index.hasSubjectGrammar(p), retrievalComparisonPredicateHasSubjectGrammar(words, p));
      ASSERT_EQ(index.connectorAt(p), retrievalComparisonPredicateConnectorAt(words, p));
      FrontedComparisonOperands f = index.fronted(p), g = retrievalFrontedComparisonOperands(words, p);
      ASSERT_EQ(f.ok, g.ok) << p;
      ASSERT_EQ(toWords(f.left), toWords(g.left));
      ASSERT_EQ(toWords(f.right), toWords(g.right));
    }
    // Tries every half-open range, empty ones included: 105 of them for 13 words. A range may
    // start at n, because its length is then 0.
    for (int64_t a = 0; a <= n; ++a) {
      for (int64_t b = a; b <= n; ++b) {
        WordSpan r = WordSpan(words).subspan(static_cast<size_t>(a), static_cast<size_t>(b - a));
        ASSERT_EQ(index.hasOperand(a, b), comparisonSyntaxHasOperand(r));
        ASSERT_EQ(index.hasSubjectOperand(a, b), comparisonSyntaxHasComparisonSubjectOperand(r));
      }
    }
  }
}

}  // namespace
}  // namespace vemo::retrieval
