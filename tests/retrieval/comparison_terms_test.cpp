/*
 * Checks which words of a comparison question are taken as its two compared items, and a pair
 * search over runs of words. Small tables pin answers worked out by hand. The random tests build a
 * question or a word list, ask the literal reading for the answer and require the tested code to
 * give the same. Their generators have fixed seeds, so a rerun meets the same inputs and a failure
 * can be repeated. They also count the non-empty answers, because two readings that agree on
 * little but empty results would prove little.
 */
#include "internal/retrieval/comparison_terms.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/retrieval/comparison_pairs.h"
#include "internal/retrieval/comparison_words.h"
#include "internal/retrieval/direct_support.h"
#include "internal/retrieval/retrieval_terms.h"
#include "tests/retrieval/literal_readings.h"

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;

// The answer is a set, so a case does not say which side a word came from. In "Compare the 2022
// budget and the 2023 budget" the word budget stands on both sides and drops out, which leaves the
// two years. "Compare the pricing tiers" joins nothing and falls back to its two support terms.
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
    // The support terms are derived from the question in two steps, the second with the comparison
    // flag set. A wrong answer here can therefore come from either step and not just from the
    // choice of the pair; the later tests pass the support set in directly.
    TermSet support = meaningfulRetrievalQueryTerms(c.question);
    support = directRetrievalSupportTerms(c.question, support, true);
    EXPECT_EQ(comparisonDistinctiveQueryTerms(c.question, support), c.want) << c.question;
  }
}

// The two runs are given directly, without parsing a question. A direction of 1 takes the first
// remaining candidate of a run and -1 the last. In the "directions" case old comes first in the
// left run and parser last in the right one, so the answer is old and parser.
TEST(ComparisonTerms, PairChoice) {
  // The words "the" and "cats" are left out on purpose of the cases that use them: a word outside
  // this set is no candidate. With cats alone on the left, that side has no candidate, and the
  // result is empty rather than just new.
  const TermSet support = {"old", "new", "parser", "2022", "2023", "budget", "very", "really", "some", "much"};
  const struct {
    const char* name;
    Words left, right;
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
  // The support set is written by hand, so a case can make a command word such as contrast a
  // support term, which puts it in competition with the real operands.
  auto terms = [](const char* q, TermSet support) { return comparisonDistinctiveQueryTerms(q, support); };
  // Only the first command word sets the command position.
  EXPECT_EQ(terms("compare tea versus compare", {"tea"}), TermSet{});
  // The left run starts after "Compare" and holds alpha, contrast and beta, and its first
  // candidate is alpha. If the second command word restarted the run, beta would be the left
  // answer.
  EXPECT_EQ(terms("Compare alpha, contrast beta and gamma", {"alpha", "beta", "gamma", "contrast"}),
            (TermSet{"alpha", "gamma"}));
  // "und" joins operands only after "vergleiche", and never in the complement stage.
  EXPECT_EQ(terms("Compare Katzen und Hunde", {"katzen", "hunde"}), (TermSet{"katzen", "hunde"}));  // last resort
  // Both words are support terms, as in the case above, but there is no command word here, so the
  // last resort does not apply and the answer is empty.
  EXPECT_EQ(terms("Katzen und Hunde", {"katzen", "hunde"}), TermSet{});
  // A fronted reading ends the work on its predicate even when it yields nothing.
  EXPECT_EQ(terms("How different are cats and cats?", {"cats"}), TermSet{});
  // A complement connector after the command opens the left run.
  EXPECT_EQ(terms("compare the cost of tea and coffee", {"cost", "tea", "coffee"}), (TermSet{"tea", "coffee"}));
}

TEST(ComparisonTerms, MatchesLiteralReading) {
  // Mixes command words, connectors, predicates, articles, indefinite words, adverbs, numbers and
  // plain nouns, so that random strings run into many readings, including broken and overlapping
  // ones.
  const std::vector<std::string> vocabulary = {
      "how",         "does",    "do",   "are",     "is",      "what",    "the",        "a",
      "some",        "many",    "and",  "und",     "vs",      "compare", "vergleiche", "difference",
      "differences", "between", "of",   "for",     "among",   "differ",  "different",  "similar",
      "from",        "to",      "with", "against", "explain", "very",    "really",     "old",
      "new",         "parser",  "2022", "2023",    "tea",     "coffee",  "make",       "cost"};
  const std::vector<std::string> supportWords = {"old",  "new",  "parser", "2022", "2023",   "tea",  "coffee",
                                                 "cost", "many", "some",   "very", "really", "make", "compare"};
  std::mt19937 rng(5);
  int pairs = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string q;
    // The length is drawn once, when the loop starts, and lies between 0 and 13 words. Length 0
    // tests the empty question.
    for (size_t k = rng() % 14; k > 0; --k) q += vocabulary[rng() % vocabulary.size()] + " ";
    TermSet support;
    for (const std::string& w : supportWords) {
      // Each word stays in the support set with a chance of two in three, so the same kind of
      // question is tried with different candidates, sometimes with one side left without any.
      if (rng() % 3 != 0) support.insert(w);
    }
    TermSet want = literal::comparisonDistinctiveQueryTerms(q, support);
    pairs += want.empty() ? 0 : 1;
    ASSERT_EQ(comparisonDistinctiveQueryTerms(q, support), want) << q;
  }
  // More than a tenth of the 30000 questions must give a pair. If a change to the vocabulary made
  // pairs rare, the comparison above would still pass while testing little, and this line would
  // fail.
  EXPECT_GT(pairs, 3000);
}

// Many indefinite words and adverbs among the candidates, and subjects led
// by an indefinite word that grow across predicates and stand capitalised
// elsewhere in the question.
TEST(ComparisonTerms, MatchesLiteralReadingOnIndefiniteSubjects) {
  const std::vector<std::string> vocabulary = {
      "explain", "how",  "some", "Some", "many", "a",  "A",          "cat",     "Cat",  "old",
      "Old",     "very", "Very", "and",  "and",  "vs", "differ",     "differs", "from", "between",
      "compare", "the",  "new",  "New",  "2022", "of", "difference", "similar", "to",   "really"};
  // The support set is fixed here and holds indefinite words and adverbs on purpose, since the
  // trimming rules matter just when such words are candidates. Its entries are lower case, while
  // the questions also hold capitalised forms.
  const TermSet support = {"some", "many", "cat", "old", "very", "new", "2022", "really", "a"};
  std::mt19937 rng(11);
  int pairs = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string q;
    // Up to 23 words, longer than in the test before, which leaves room for several predicates in
    // one question.
    for (size_t k = rng() % 24; k > 0; --k) q += vocabulary[rng() % vocabulary.size()] + " ";
    TermSet want = literal::comparisonDistinctiveQueryTerms(q, support);
    pairs += want.empty() ? 0 : 1;
    ASSERT_EQ(comparisonDistinctiveQueryTerms(q, support), want) << q;
  }
  EXPECT_GT(pairs, 3000);
}

// The pair oracle against the candidate lists themselves, on random runs
// of plain words, indefinite words and adverbs, with gaps of any length
// between the runs and runs that start the question or reach its end.
TEST(ComparisonPairOracle, MatchesCandidateLists) {
  // The words "and", "the" and "fish" are outside the support set, so they take up positions in a
  // run without being candidates.
  const Words vocabulary = {"cat", "dog", "bird", "some", "many", "very", "really", "and", "the", "fish"};
  const TermSet support = {"cat", "dog", "bird", "some", "many", "very", "really"};
  std::mt19937 rng(23);
  int pairs = 0, checks = 0;
  for (int round = 0; round < 3000; ++round) {
    Words words;
    // Some lists long enough for gaps of dozens of words between the runs.
    const size_t length = round % 4 == 0 ? 40 + rng() % 120 : 1 + rng() % 16;
    for (size_t k = length; k > 0; --k) words.push_back(vocabulary[rng() % vocabulary.size()]);
    const int64_t n = static_cast<int64_t>(words.size());
    ComparisonPairOracle oracle(words, support);
    const literal::ComparisonPairOracle plain(words, support);
    for (int probe = 0; probe < 20; ++probe) {
      int64_t cut[4];
      // A cut can be any position from 0 to n, n included, because it is a bound between words and
      // not an index. Equal cuts give empty runs or an empty gap.
      for (int64_t& c : cut) c = static_cast<int64_t>(rng() % static_cast<uint32_t>(n + 1));
      // After sorting, the four cuts are the begin and end of the left run and then of the right
      // run, in order and without overlap.
      std::sort(cut, cut + 4);
      // Moving the outer cuts to 0 and n after the sort cannot break the order. In a long list
      // random cuts would seldom land on these two ends.
      if (rng() % 4 == 0) cut[0] = 0;
      if (rng() % 4 == 0) cut[3] = n;
      const bool want = plain.pairs(cut[0], cut[1], cut[2], cut[3]);
      pairs += want ? 1 : 0;
      ++checks;
      ASSERT_EQ(oracle.pairs(cut[0], cut[1], cut[2], cut[3]), want)
          << ::testing::PrintToString(words) << " " << cut[0] << " " << cut[1] << " " << cut[2] << " " << cut[3];
    }
  }
  // 3000 rounds of 20 probes make 60000 checks, so more than 6000 of them must find a pair.
  EXPECT_GT(pairs, checks / 10);
}

// Short left runs, long gaps and right runs that reach the end, over many
// distinct words: whether the right run holds a word the left run lacks
// depends on exactly where each word occurs in the gap.
TEST(ComparisonPairOracle, LongGapsMatchCandidateLists) {
  Words vocabulary = {"and", "the"};
  TermSet support;
  // With 24 candidate words a short left run misses most of them, so the answer can turn on a
  // single occurrence in the gap or in the right run.
  for (int k = 0; k < 24; ++k) {
    vocabulary.push_back("w" + std::to_string(k));
    support.insert("w" + std::to_string(k));
  }
  std::mt19937 rng(41);
  int pairs = 0, checks = 0;
  for (int round = 0; round < 1500; ++round) {
    Words words;
    for (size_t k = 60 + rng() % 100; k > 0; --k) words.push_back(vocabulary[rng() % vocabulary.size()]);
    const int64_t n = static_cast<int64_t>(words.size());
    ComparisonPairOracle oracle(words, support);
    const literal::ComparisonPairOracle plain(words, support);
    for (int probe = 0; probe < 20; ++probe) {
      // The left run begins at 1 to 10 and has 1 to 6 words, so it ends at 16 at the latest, well
      // inside the shortest list of 60 words.
      const int64_t leftBegin = 1 + static_cast<int64_t>(rng() % 10);
      const int64_t leftEnd = leftBegin + 1 + static_cast<int64_t>(rng() % 6);
      // The gap is at least 33 words. Where the cap at n - 1 applies it is longer still: with n =
      // 60 and a left end of 16 the right run begins at 59, after 43 words. The cap also leaves at
      // least one word for the right run, so the modulo below is never taken by zero.
      const int64_t rightBegin = std::min<int64_t>(n - 1, leftEnd + 33 + static_cast<int64_t>(rng() % 40));
      const int64_t rightEnd =
          rng() % 3 == 0 ? rightBegin + 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(n - rightBegin)) : n;
      const bool want = plain.pairs(leftBegin, leftEnd, rightBegin, rightEnd);
      pairs += want ? 1 : 0;
      ++checks;
      ASSERT_EQ(oracle.pairs(leftBegin, leftEnd, rightBegin, rightEnd), want)
          << ::testing::PrintToString(words) << " " << leftBegin << " " << leftEnd << " " << rightBegin << " "
          << rightEnd;
    }
  }
  EXPECT_GT(pairs, checks / 10);
  // Both answers must occur often. With so many distinct words nearly all probes could find a
  // pair, and then a search that always says yes would go almost unnoticed.
  EXPECT_LT(pairs, checks * 9 / 10);
}

// The two split searches against trying every split in order.
TEST(ComparisonPairOracle, SplitSearchesMatchEverySplit) {
  const Words vocabulary = {"cat", "dog", "some", "many", "very", "really", "and", "and", "the"};
  // One plain word shared by both runs and many special words: the
  // searches must look past splits whose special candidates nest inside
  // those of the other run.
  const Words mostlySpecial = {"cat", "some", "many", "any", "very", "really", "much", "and", "and"};
  const TermSet support = {"cat", "dog", "some", "many", "very", "really", "any", "much"};
  std::mt19937 rng(29);
  int found = 0;
  // Even rounds draw from the mixed vocabulary and odd rounds from the mostly special one.
  for (int round = 0; round < 4000; ++round) {
    const Words& from = round % 2 == 0 ? vocabulary : mostlySpecial;
    Words words;
    for (size_t k = 1 + rng() % 40; k > 0; --k) words.push_back(from[rng() % from.size()]);
    const int64_t n = static_cast<int64_t>(words.size());
    // The positions of the conjunction, in rising order. Both searches get this same list as the
    // places where a split may fall.
    std::vector<int64_t> ands;
    for (int64_t k = 0; k < n; ++k) {
      if (words[k] == comparisonConjunction) ands.push_back(k);
    }
    ComparisonPairOracle oracle(words, support);
    const literal::ComparisonPairOracle plain(words, support);
    // Starts in any order, some repeated.
    for (int probe = 0; probe < 6; ++probe) {
      // The start may equal n, where no words are left and no split can be found. A negative
      // result stands for no split.
      const int64_t s = static_cast<int64_t>(rng() % static_cast<uint32_t>(n + 1));
      const int64_t want = plain.firstSuffixSplit(s, ands);
      found += want >= 0 ? 1 : 0;
      ASSERT_EQ(oracle.firstSuffixSplit(s, ands), want) << ::testing::PrintToString(words) << " from " << s;
    }
    // The prefix search looks at the words before p. Starting at 0 covers the empty prefix, and
    // the random steps of 1 to 3 vary the positions probed between rounds.
    for (int64_t p = 0; p < n; p += 1 + static_cast<int64_t>(rng() % 3)) {
      const int64_t want = plain.lastPrefixSplit(p, ands);
      found += want >= 0 ? 1 : 0;
      ASSERT_EQ(oracle.lastPrefixSplit(p, ands), want) << ::testing::PrintToString(words) << " before " << p;
    }
  }
  EXPECT_GT(found, 2000);
}

// Long lists made of one short unit repeated, where the right runs'
// special candidates alternate between fewer and more than the left run's
// for many splits in a row.
TEST(ComparisonPairOracle, SplitSearchOverAlternatingRuns) {
  const Words pieces = {"cat", "dog", "some", "many", "very", "really", "and", "and", "and", "the"};
  const TermSet support = {"cat", "dog", "some", "many", "very", "really"};
  std::mt19937 rng(43);
  int found = 0, none = 0;
  for (int round = 0; round < 200; ++round) {
    Words unit;
    // A unit has 2 to 8 words and is repeated until the list reaches at least 150, so the same
    // pattern of candidates returns at many splits.
    for (size_t k = 2 + rng() % 7; k > 0; --k) unit.push_back(pieces[rng() % pieces.size()]);
    Words words;
    while (words.size() < 150) {
      words.insert(words.end(), unit.begin(), unit.end());
      if (rng() % 8 == 0) words.push_back(pieces[rng() % pieces.size()]);  // an occasional break in the pattern
    }
    const int64_t n = static_cast<int64_t>(words.size());
    std::vector<int64_t> ands;
    for (int64_t k = 0; k < n; ++k) {
      if (words[k] == comparisonConjunction) ands.push_back(k);
    }
    ComparisonPairOracle oracle(words, support);
    const literal::ComparisonPairOracle plain(words, support);
    // One oracle answers all the starts of a list, so anything it keeps between calls must stay
    // right for the later ones.
    for (int64_t s = 0; s < n; s += 1 + static_cast<int64_t>(rng() % 6)) {
      const int64_t want = plain.firstSuffixSplit(s, ands);
      (want >= 0 ? found : none) += 1;
      // The message prints the unit alone. The stray words added between copies are not in it, so
      // the full list has to be rebuilt by running the same seed.
      ASSERT_EQ(oracle.firstSuffixSplit(s, ands), want) << ::testing::PrintToString(unit) << " from " << s;
    }
  }
  EXPECT_GT(found, 500);
  // Starts without a split matter as much as the others, since there the search has to rule out
  // all the remaining conjunctions.
  EXPECT_GT(none, 500);
}

// Long questions whose readings try many runs: many "between"s, complement
// connectors and predicates, each followed or preceded by many "and"s, over
// plain words mixed with indefinite words and adverbs.
TEST(ComparisonTerms, MatchesLiteralReadingOnLongQuestions) {
  // The units end in a space and can be joined in any order. Several end in "and", so that a
  // connector or predicate often has many possible splits beside it.
  const std::vector<std::string> units = {"cat some and ",
                                          "dog very and ",
                                          "cat and ",
                                          "some and ",
                                          "very really and ",
                                          "between ",
                                          "of ",
                                          "differ ",
                                          "from ",
                                          "how ",
                                          "different ",
                                          "is ",
                                          "und ",
                                          "cat ",
                                          "many dog ",
                                          "and bird ",
                                          "some cat and dog differ ",
                                          "with ",
                                          "the ",
                                          "does ",
                                          "explain how ",
                                          "Some Cat "};
  // The head decides which readings can apply: none at all, a command in either language, a
  // difference noun or a question opened by "How".
  const std::vector<std::string> heads = {"", "Compare ", "Vergleiche ", "What is the difference ", "How "};
  const TermSet support = {"cat", "dog", "bird", "some", "many", "very", "really"};
  std::mt19937 rng(37);
  int pairs = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string q = heads[rng() % heads.size()];
    for (size_t k = rng() % 24; k > 0; --k) q += units[rng() % units.size()];
    TermSet want = literal::comparisonDistinctiveQueryTerms(q, support);
    pairs += want.empty() ? 0 : 1;
    ASSERT_EQ(comparisonDistinctiveQueryTerms(q, support), want) << q;
  }
  EXPECT_GT(pairs, 500);
}

// The list has 140000 words and 20000 conjunctions, so rescanning both runs at each split would
// take billions of steps. At each split one run has no word of its own, so the answer is the last
// resort's first two support terms, old and parser.
TEST(ComparisonTerms, LongQuestions) {
  std::string q = "Compare ";
  for (int k = 0; k < 20000; ++k) q += "the old parser and the new parser, ";
  EXPECT_EQ(comparisonDistinctiveQueryTerms(q, {"old", "new", "parser"}), (TermSet{"old", "parser"}));
  // The added 2023 occurs once, at the very end, so the right run now has a word of its own and
  // the pair is old and 2023.
  EXPECT_EQ(comparisonDistinctiveQueryTerms(q + "and 2023", {"old", "new", "parser", "2023"}),
            (TermSet{"old", "2023"}));
}

}  // namespace
}  // namespace vemo::retrieval
