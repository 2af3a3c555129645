/*
 * Checks fixed word lists and the yes-or-no functions that go with them. One table pairs each list
 * with its expected size and its predicate and puts every row through the same checks. The later
 * tests cover how the stopwords spread over byte lengths, which combined predicates take in which
 * shared lists, and which characters end a clause. The sizes are written by hand, so adding or
 * removing a word means changing them here.
 */
#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/question_words.h"
#include "internal/retrieval/source_words.h"
#include "internal/retrieval/term_words.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/strings.h"

namespace vemo::retrieval {
namespace {

// The span only views a list, which must outlive the case; count is kept apart from it so that the
// two can disagree.
struct ListCase {
  const char* name;
  std::span<const std::string_view> words;
  size_t count;
  std::function<bool(std::string_view)> predicate;
};

// A std::array with fewer initialisers than its size silently fills the rest
// with empty words; counts, emptiness and duplicates catch a dropped or
// mistyped word.
TEST(RetrievalWords, ListsHaveTheirCountsAndAreLowerCaseAndDistinct) {
  const ListCase cases[] = {
      {"stopword", retrievalQueryStopwordList, 59, retrievalQueryStopword},
      {"scaffold", retrievalDistinctivenessScaffoldList, 43, retrievalDistinctivenessScaffold},
      {"auxiliary", retrievalQuestionAuxiliaryList, 15, retrievalQuestionAuxiliary},
      {"boundary", retrievalQuestionSubjectBoundaryList, 11, retrievalQuestionSubjectBoundary},
      {"modifier", retrievalQuestionSubjectModifierList, 37, retrievalQuestionSubjectModifier},
      {"selector", retrievalInstanceSelectorList, 6, retrievalInstanceSelector},
      {"article", retrievalArticleList, 3, retrievalArticle},
      {"copular copula", copularQuestionCopulaList, 4, copularQuestionCopula},
      {"wh", retrievalAttributionWhWordList, 7, retrievalAttributionWhWord},
      {"copula", retrievalQuestionCopulaList, 8, retrievalQuestionCopula},
      {"clause marker", retrievalSourceClauseMarkerList, 10, retrievalSourceClauseMarker},
      {"pronoun", retrievalSourcePronounList, 11, retrievalSourcePronoun},
      {"topic connector", retrievalSourceTopicConnectorList, 6, retrievalSourceTopicConnector},
      {"attribution verb", retrievalSourceAttributionVerbList, 28, retrievalSourceAttributionVerb},
      {"corpus head", retrievalGenericCorpusHeadList, 7, retrievalGenericCorpusHead},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.words.size(), c.count);
    std::set<std::string_view> distinct(c.words.begin(), c.words.end());
    EXPECT_EQ(distinct.size(), c.words.size()) << "duplicate word";
    for (std::string_view w : c.words) {
      EXPECT_FALSE(w.empty());
      EXPECT_EQ(core::ToLower(w), w);
      EXPECT_TRUE(c.predicate(w)) << w;
      // One extra letter must be refused, which rules out prefix matching. It also means no list
      // may hold both a word and that word with an x added.
      EXPECT_FALSE(c.predicate(std::string(w) + "x")) << w;
    }
    EXPECT_FALSE(c.predicate(""));
  }
}

TEST(RetrievalWords, StopwordLengthsMatchTheirGroups) {
  size_t byLength[10] = {};
  for (std::string_view w : retrievalQueryStopwordList) {
    // Grouped by length in bytes: "für" stands among the four-letter words.
    ASSERT_LT(w.size(), 10u) << w;
    // The assertion above leaves the test at once on a word of ten bytes or more, which would
    // otherwise be counted past the end of the array.
    ++byLength[w.size()];
  }
  // These six counts add up to 59, the stopword count in the table above, so there is no room for
  // words of another length. A new stopword changes both places.
  EXPECT_EQ(byLength[3], 30u);
  EXPECT_EQ(byLength[4], 15u);
  EXPECT_EQ(byLength[5], 8u);
  EXPECT_EQ(byLength[6], 2u);
  EXPECT_EQ(byLength[7], 3u);
  EXPECT_EQ(byLength[9], 1u);
  // The single ü takes two bytes in UTF-8, so this word has 1 + 2 + 1 = 4. The spelling below, u
  // with a combining mark, looks the same but has 5 and must not match.
  EXPECT_TRUE(retrievalQueryStopword("f\u00fcr"));
  EXPECT_FALSE(retrievalQueryStopword("fu\u0308r"));  // lists hold NFC words; callers normalise first
  EXPECT_FALSE(retrievalQueryStopword("The"));        // comparisons are exact
}

TEST(RetrievalWords, ComposedClassesIncludeTheirSharedLists) {
  for (std::string_view w : retrievalQuestionSubjectModifierList) {
    EXPECT_TRUE(retrievalSourcePostSubjectModifier(w)) << w;
    EXPECT_TRUE(retrievalAggregatePredicateModifier(w)) << w;
  }
  for (std::string_view w : retrievalQuestionAuxiliaryList) {
    EXPECT_TRUE(retrievalAggregatePredicateModifier(w)) << w;
    EXPECT_TRUE(retrievalAuxiliaryOrCopula(w)) << w;
    // Together with the first loop this keeps the auxiliary and modifier lists apart: a word in
    // both would have to pass and fail the same predicate.
    EXPECT_FALSE(retrievalSourcePostSubjectModifier(w)) << w;
  }
  for (std::string_view w : retrievalQuestionCopulaList) {
    EXPECT_TRUE(retrievalAggregatePredicateModifier(w)) << w;
    EXPECT_TRUE(retrievalAuxiliaryOrCopula(w)) << w;
  }
  for (std::string_view w : {"not", "now", "also", "ever", "never", "often", "still", "always", "sometimes"}) {
    EXPECT_TRUE(retrievalSourcePostSubjectModifier(w)) << w;
    EXPECT_TRUE(retrievalAggregatePredicateModifier(w)) << w;
  }
  // These mark the difference between the two predicates: the aggregate one takes them, the
  // post-subject one does not.
  for (std::string_view w : {"to", "able", "once", "seldom"}) {
    EXPECT_FALSE(retrievalSourcePostSubjectModifier(w)) << w;
    EXPECT_TRUE(retrievalAggregatePredicateModifier(w)) << w;
  }
  EXPECT_FALSE(retrievalAggregatePredicateModifier("rarelyx"));
  EXPECT_FALSE(retrievalAuxiliaryOrCopula("shall've"));
  // The German scaffold word is no verb of saying; every verb of saying is a scaffold word.
  EXPECT_TRUE(retrievalDistinctivenessScaffold("nennt"));
  EXPECT_FALSE(retrievalSourceAttributionVerb("nennt"));
  for (std::string_view w : retrievalSourceAttributionVerbList) EXPECT_TRUE(retrievalDistinctivenessScaffold(w)) << w;
}

TEST(RetrievalWords, ClauseDelimiters) {
  for (char32_t r : {U'\n', U',', U':', U';', char32_t{0x2013}, char32_t{0x2014}}) {
    EXPECT_TRUE(retrievalAttributionClauseDelimiter(r)) << static_cast<uint32_t>(r);
  }
  // U+2012 and U+2015 sit right beside the two accepted dashes, so a range one too wide fails
  // here. With a carriage return before a newline, only the newline counts.
  for (char32_t r : {U'.', U'?', U'!', U'(', U')', U'\r', U'-', U' ', char32_t{0x2012}, char32_t{0x2015}}) {
    EXPECT_FALSE(retrievalAttributionClauseDelimiter(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace vemo::retrieval
