#include "internal/retrieval/comparison_identity.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/retrieval/comparison_grammar.h"
#include "internal/retrieval/comparison_identity_internal.h"
#include "internal/retrieval/comparison_index.h"
#include "internal/retrieval/comparison_query_words.h"
#include "internal/retrieval/comparison_words.h"
#include "tests/retrieval/literal_readings.h"

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;
using Pair = std::vector<Words>;

TEST(ComparisonIdentity, ProtectedPhrases) {
  const struct {
    const char* question;
    Pair want;
  } cases[] = {
      {"How do a cat and a dog differ?", {{"a", "cat"}, {"a", "dog"}}},
      {"How different is a cat from a dog?", {{"a", "cat"}, {"a", "dog"}}},
      {"What is different between an apple and a pear?", {{"an", "apple"}, {"a", "pear"}}},
      {"How does a cat differ from dogs in size?", {{"a", "cat"}, {"dogs"}}},
      {"How do cats differ from dogs in size?", {}},
      {"Is the Very Large Telescope different from ALMA?", {{"very", "large", "telescope"}, {"alma"}}},
      {"How do Really Simple Syndication and Atom differ?", {{"really", "simple", "syndication"}, {"atom"}}},
      {"Really Simple Syndication and Atom differ how?", {}},
      {"\"Really Simple Syndication\" and Atom differ how?", {{"really", "simple", "syndication"}, {"atom"}}},
      {"Does the report agree with a later version?", {{"report"}, {"a", "later", "version"}}},
      {"Compare a cat and a dog", {}},
      {"A cat vs a dog", {}},
      {"Wie unterscheiden sich eine Katze und ein Hund?", {}},
      // Macedonian operands: only the English predicate makes a comparison.
      {"How does a \u043c\u0430\u0447\u043a\u0430 differ from \u043a\u0443\u0447\u0435?",
       {{"a", "\u043c\u0430\u0447\u043a\u0430"}, {"\u043a\u0443\u0447\u0435"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comparisonProtectedIdentityPhrases(c.question), c.want) << c.question;
  }
}

TEST(ComparisonIdentity, CapitalizedPhrase) {
  const Words vlt = {"very", "large", "telescope"};
  EXPECT_TRUE(retrievalQueryHasCapitalizedPhrase("Is the Very Large Telescope big?", vlt));
  EXPECT_FALSE(retrievalQueryHasCapitalizedPhrase("is the very Large Telescope big?", vlt));
  EXPECT_FALSE(retrievalQueryHasCapitalizedPhrase("Is the Very Large Telescope big?", {}));
  EXPECT_TRUE(retrievalQueryHasCapitalizedPhrase("Ask McLean now", {"mclean"}));
  EXPECT_FALSE(retrievalQueryHasCapitalizedPhrase("Ask mcLean now", {"mclean"}));
  EXPECT_FALSE(retrievalQueryHasCapitalizedPhrase("3D printing", {"3d"}));
  // Tokens are runs of letters and numbers, so a hyphen or apostrophe
  // separates records.
  EXPECT_TRUE(retrievalQueryHasCapitalizedPhrase("the Very-Large Array", {"very", "large", "array"}));
  EXPECT_TRUE(retrievalQueryHasCapitalizedPhrase("\u0421\u043a\u043e\u043f\u0458\u0435 \u0413\u0440\u0430\u0434",
                                                 {"\u0441\u043a\u043e\u043f\u0458\u0435", "\u0433\u0440\u0430\u0434"}));
  EXPECT_FALSE(retrievalQueryHasCapitalizedPhrase("A B", {"a", ""}));
}

TEST(ComparisonIdentity, ModifierShaped) {
  EXPECT_FALSE(retrievalComparisonModifierShapedIdentity("Is the Very Telescope big", {"very"}));  // one word
  EXPECT_TRUE(
      retrievalComparisonModifierShapedIdentity("Is the Very Large Telescope big", {"very", "large", "telescope"}));
  EXPECT_FALSE(retrievalComparisonModifierShapedIdentity("Is the Large Telescope big", {"large", "telescope"}));
  EXPECT_TRUE(retrievalComparisonModifierShapedIdentity("Is Something Rather big", {"something", "rather"}));
  EXPECT_FALSE(
      retrievalComparisonModifierShapedIdentity("Very Large Telescope vs ALMA", {"very", "large", "telescope"}));
  EXPECT_TRUE(
      retrievalComparisonModifierShapedIdentity("\"very large telescope\" vs ALMA", {"very", "large", "telescope"}));
  EXPECT_FALSE(
      retrievalComparisonModifierShapedIdentity("very large telescope vs ALMA", {"very", "large", "telescope"}));
}

TEST(ComparisonIdentity, IndefiniteDiscovery) {
  const struct {
    const char* question;
    const char* cue;
    bool want;
  } cases[] = {
      {"Explain how some reports differ", "differ", true},
      {"Describe how any two reports differ", "differ", true},
      {"Which are some different approaches?", "different", true},
      {"Explain how a cat and a dog differ", "differ", false},
      {"Explain how Some Reports differ", "differ", false},
      {"How do some reports differ?", "differ", false},
      {"Explain how the reports differ", "differ", false},
      {"Me how some reports differ", "differ", false},  // no embedded wrapper
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    Words words = comparisonQueryWords(c.question);
    int64_t cue = std::find(words.begin(), words.end(), c.cue) - words.begin();
    EXPECT_EQ(retrievalComparisonIndefiniteDiscovery(c.question, words, cue,
                                                     retrievalComparisonPredicateSubjectWords(words, cue)),
              c.want);
  }
}

TEST(ComparisonIdentity, MatchesLiteralReading) {
  const std::vector<std::string> vocabulary = {
      "how",  "do",      "does", "is",     "are",     "what",      "which",   "explain", "the",      "a",
      "an",   "some",    "and",  "differ", "differs", "different", "similar", "agree",   "from",     "to",
      "with", "between", "in",   "on",     "very",    "Very",      "really",  "Large",   "large",    "Telescope",
      "cat",  "dog",     "Atom", "make",   "\"",      "\u201C",    "\u201D",  ",",       "somewhat", "Somewhat"};
  std::mt19937 rng(99);
  int pairs = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string q;
    for (size_t k = rng() % 12; k > 0; --k) q += vocabulary[rng() % vocabulary.size()] + " ";
    Pair want = literal::comparisonProtectedIdentityPhrases(q);
    pairs += want.empty() ? 0 : 1;
    ASSERT_EQ(comparisonProtectedIdentityPhrases(q), want) << q;
  }
  EXPECT_GT(pairs, 100);
}

// Longer questions with many "and"s inside overlapping subjects and
// adverbs at the ends of phrases, some of them quoted or capitalised
// elsewhere in the question.
TEST(ComparisonIdentity, MatchesLiteralReadingOnAdverbEdges) {
  const std::vector<std::string> vocabulary = {
      "and", "and", "and",    "very",   "very", "really", "somewhat", "Very",    "Really", "Cat",
      "cat", "dog", "Dog",    "some",   "a",    "differ", "differs",  "from",    "how",    "do",
      "\"",  "\"",  "\u201C", "\u201D", "in",   "Large",  "large",    "similar", "to",     "the"};
  std::mt19937 rng(7);
  int pairs = 0, edged = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string q;
    for (size_t k = rng() % 30; k > 0; --k) q += vocabulary[rng() % vocabulary.size()] + " ";
    Pair want = literal::comparisonProtectedIdentityPhrases(q);
    pairs += want.empty() ? 0 : 1;
    for (const Words& side : want) {
      if (side.size() >= 2 &&
          (retrievalComparisonPredicateAdverb(side.front()) || retrievalComparisonPredicateAdverb(side.back())) &&
          !retrievalComparisonIndefiniteReference(want[0][0]) && !retrievalComparisonIndefiniteReference(want[1][0])) {
        ++edged;
        break;
      }
    }
    ASSERT_EQ(comparisonProtectedIdentityPhrases(q), want) << q;
  }
  EXPECT_GT(pairs, 500);
  EXPECT_GT(edged, 50);  // pairs kept only by the quoted or capitalised test
}

// Repeated predicates whose subjects hold adverbs and many "and"s, with an
// occasional indefinite word, quote or capitalised word that lets a later
// "and" pair.
TEST(ComparisonIdentity, MatchesLiteralReadingOnRepeatedAdverbSubjects) {
  const std::vector<std::string> units = {"cat very and dog very differ ",
                                          "cat very and dog very differ ",
                                          "really cat and ",
                                          "dog and very ",
                                          "Very Cat and ",
                                          "\"very dog\" and ",
                                          "some dog and ",
                                          "cat Very and Dog ",
                                          "differs from ",
                                          "in "};
  std::mt19937 rng(31);
  int pairs = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string q;
    for (size_t k = rng() % 12; k > 0; --k) q += units[rng() % 4 == 0 ? rng() % units.size() : 0];
    Pair want = literal::comparisonProtectedIdentityPhrases(q);
    pairs += want.empty() ? 0 : 1;
    ASSERT_EQ(comparisonProtectedIdentityPhrases(q), want) << q;
  }
  EXPECT_GT(pairs, 200);
}

// The units of a '|'-separated list.
std::vector<std::string> unitsOf(std::string_view list) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t bar = list.find('|', start);
    out.emplace_back(list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

// A question of count units, each drawn from rare once in rareOdds draws
// and from common otherwise.
std::string questionOf(std::mt19937& rng, const std::vector<std::string>& common, const std::vector<std::string>& rare,
                       size_t count, unsigned rareOdds) {
  std::string q;
  for (size_t k = 0; k < count; ++k) {
    q += rng() % rareOdds == 0 ? rare[rng() % rare.size()] : common[rng() % common.size()];
  }
  return q;
}

bool modifierOnlyPair(const Pair& pair) {
  return pair.size() == 2 && !retrievalComparisonIndefiniteReference(pair[0][0]) &&
         !retrievalComparisonIndefiniteReference(pair[1][0]);
}

// Long questions (hundreds of words) with many predicates, many "and"s
// inside long subjects, indefinite words that lead no side, capitalised
// and quoted words, adverbs at phrase edges, phrase ends, question words
// and embedded wrappers. Pairing material is rare, so most questions are
// read through many predicates before a pair turns up, if one does.
TEST(ComparisonIdentity, MatchesLiteralReadingOnLongQuestions) {
  const std::vector<std::string> common = unitsOf(
      "cat |dog |Cat Dog |Fish Bird |and |and |and |and |very |cat some |dog any |rather |"
      "differ |differs |differ from |how |how do |what |which |Explain how |show how |do |"
      "does |is |in |on |for |about |regarding |? |, |make |the |Very |Cat |is different from |"
      "are similar to |agree with ");
  const std::vector<std::string> rare = unitsOf(
      "a cat |some dog |very cat |cat very |Very Cat |Cat Very |\"very dog\" |"
      "\u201Cdog rather\u201D |\"Cat Dog very\" |Rather Fish Bird |rather fish |"
      "Fish Bird rather |\"rather\" |an apple |\"very cat\" |\"cat dog\" |\"Fish Bird\" ");
  // Questions that open with an adverb-led capitalised phrase, which then
  // proves no name.
  const std::vector<std::string> openings = {"", "", "Very Cat ", "Rather Fish Bird ", "Very Cat and dog differ "};
  std::mt19937 rng(2024);
  int pairs = 0, modifierOnly = 0, empty = 0;
  for (int round = 0; round < 500; ++round) {
    std::string q =
        openings[rng() % openings.size()] + questionOf(rng, common, rare, 60 + rng() % 180, round % 3 == 0 ? 12 : 60);
    literal::ModifierShapeMemo memo;
    Pair want = literal::comparisonProtectedIdentityPhrases(q, &memo);
    (want.empty() ? empty : pairs) += 1;
    modifierOnly += modifierOnlyPair(want) ? 1 : 0;
    ASSERT_EQ(comparisonProtectedIdentityPhrases(q), want) << q;
  }
  EXPECT_GT(pairs, 150);
  EXPECT_GT(modifierOnly, 100);  // pairs kept only by the quoted or capitalised test
  EXPECT_GT(empty, 150);
}

// The same on subjects that reach the predicate with no phrase end, so that
// the right side of every "and" ends at the subject end, and on sides that
// grow "and" by "and" until an adverb closes a capitalised or quoted name.
TEST(ComparisonIdentity, MatchesLiteralReadingOnOpenSubjects) {
  const std::vector<std::string> common =
      unitsOf("Cat |Dog |cat |dog |and |and |very |Very |rather |some |differ |Explain how |how ");
  // Quotes that end or begin with one another, so that several of them fit
  // one side, and quotes with no adverb at either end.
  const std::vector<std::string> rare = unitsOf(
      "\"Cat Dog very\" |\"very Cat\" |\"Cat very\" |Cat Dog Very |Very Cat Dog |in |a dog |"
      "\"very\" |\"rather very dog\" |\"very dog\" |\"very dog rather\" |"
      "cat and rather and very dog |\"cat dog\" |\"Dog Cat\" |and very dog and cat dog ");
  std::mt19937 rng(77);
  int pairs = 0, modifierOnly = 0;
  for (int round = 0; round < 800; ++round) {
    std::string q = questionOf(rng, common, rare, 20 + rng() % 100, 8);
    literal::ModifierShapeMemo memo;
    Pair want = literal::comparisonProtectedIdentityPhrases(q, &memo);
    pairs += want.empty() ? 0 : 1;
    modifierOnly += modifierOnlyPair(want) ? 1 : 0;
    ASSERT_EQ(comparisonProtectedIdentityPhrases(q), want) << q;
  }
  EXPECT_GT(pairs, 250);
  EXPECT_GT(modifierOnly, 120);
}

// Quotes that end with one another ("dog dog", "dog dog dog", ...), some
// led or closed by an adverb, before subjects that end with long runs of
// the same word: many quotes fit each subject end, and the first "and"
// that pairs may lie behind many that do not.
TEST(ComparisonIdentity, MatchesLiteralReadingOnNestedQuotes) {
  std::mt19937 rng(3);
  int pairs = 0;
  for (int round = 0; round < 200; ++round) {
    std::string q;
    std::string run = "dog";
    for (int k = 2 + static_cast<int>(rng() % 12); k > 0; --k) {
      run += " dog";
      const unsigned shape = rng() % 6;
      q += shape == 0 ? "\"very " + run + "\" " : shape == 1 ? "\"" + run + " rather\" " : "\"" + run + "\" ";
    }
    q += rng() % 2 ? "very and " : "and ";
    for (int k = 5 + static_cast<int>(rng() % 20); k > 0; --k) {
      const std::string units[] = {"and very dog ", "and dog rather differ ", "how very dog ", "how "};
      const unsigned shape = rng() % 12;
      q += shape < 4 ? units[shape] : "dog and dog differ ";
    }
    literal::ModifierShapeMemo memo;
    Pair want = literal::comparisonProtectedIdentityPhrases(q, &memo);
    pairs += want.empty() ? 0 : 1;
    ASSERT_EQ(comparisonProtectedIdentityPhrases(q), want) << q;
  }
  EXPECT_GT(pairs, 50);
  EXPECT_LT(pairs, 150);
}

// Every predicate of long questions with many subject starts, read in order
// with one cache as the comparison readings do, and through the public
// per-call form.
TEST(ComparisonIdentity, IndefiniteDiscoveryMatchesLiteralReading) {
  const std::vector<std::string> common = unitsOf(
      "Explain how |explain how |Show how |how |how do |which |what |Which are |some |Some |"
      "any |a |cat |Cat |dog |Dog |differ |differs |differ from |and |do |very |make |? |"
      "reports |different |the |similar ");
  const std::vector<std::string> rare =
      unitsOf("Some Cat |Some Cat Dog |Some Reports |a cat and a dog |Any Dog Cat |\"some cat\" ");
  std::mt19937 rng(5);
  int discoveries = 0, refusals = 0, capitalisedRefusals = 0;
  for (int round = 0; round < 300; ++round) {
    std::string q = questionOf(rng, common, rare, 10 + rng() % 120, 6);
    Words words = comparisonQueryWords(q);
    ComparisonIndex index(words);
    DiscoveryCache cache;
    literal::ModifierShapeMemo memo;
    const Pair pair = literal::comparisonProtectedIdentityPhrases(q, &memo);
    for (int64_t p = 0; p < static_cast<int64_t>(words.size()); ++p) {
      if (!retrievalComparisonPredicate(words[static_cast<size_t>(p)])) continue;
      bool capitalised = false;
      const bool want = literal::retrievalComparisonIndefiniteDiscovery(
          q, words, p, retrievalComparisonPredicateSubjectWords(words, p), pair, &capitalised);
      (want ? discoveries : refusals) += 1;
      capitalisedRefusals += capitalised && !want ? 1 : 0;
      ASSERT_EQ(indefiniteDiscoveryAt(q, index, p, cache), want) << q << " at " << p;
      ASSERT_EQ(retrievalComparisonIndefiniteDiscovery(q, words, p, retrievalComparisonPredicateSubjectWords(words, p)),
                want)
          << q << " at " << p;
    }
  }
  EXPECT_GT(discoveries, 200);
  EXPECT_GT(refusals, 1000);
  EXPECT_GT(capitalisedRefusals, 100);
}

TEST(ComparisonIdentity, LongQuestions) {
  std::string q = "x";
  for (int k = 0; k < 50000; ++k) q += " differs from y";
  EXPECT_TRUE(comparisonProtectedIdentityPhrases(q).empty());
  // The subject of the last predicate is every word before it.
  Words left = {"x"};
  left.insert(left.end(), 50000, "y");
  EXPECT_EQ(comparisonProtectedIdentityPhrases(q + " differs from a dog"), (Pair{left, {"a", "dog"}}));
}

}  // namespace
}  // namespace vemo::retrieval
