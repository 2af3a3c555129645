#include "internal/retrieval/distinctive_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hit_fixtures.h"
#include "internal/retrieval/retrieval_terms.h"

namespace vemo::retrieval {
namespace {

using testing::HitFields;
using testing::makeHit;
using Words = std::vector<std::string>;
using Hits = std::vector<store::Hit>;

TEST(DistinctiveTerms, TokenTier) {
  const struct {
    const char* token;
    int index;
    int tier;
  } cases[] = {
      {"Paris", 0, 0},
      {"Paris", 3, 1},
      {"co-founder", 0, 2},
      {"co-founder", 4, 2},
      {"O'Brien", 0, 3},
      {"Smith's", 0, 3},
      {"Smith\u2019s", 2, 3},
      {"P7", 0, 3},
      {"2024", 5, 3},
      {"NASA", 0, 3},
      {"eBook", 3, 0},
      {"\u0421\u043a\u043e\u043f\u0458\u0435", 2, 1},
      {"\u041c\u0410\u041d\u0423", 0, 3},
      {"M\u00fcller", 1, 1},
      {"\u00bd", 0, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(distinctiveQueryTokenTier(c.token, c.index), c.tier) << c.token << c.index;
}

TEST(DistinctiveTerms, MarkedTerms) {
  const struct {
    const char* question;
    TermSet support;
    TermSet want;
  } cases[] = {
      {"When did pump P7 fail?", {"pump", "p7", "fail"}, {"p7"}},
      // Only the highest tier counts without a number.
      {"Did O'Brien meet Paris officials?", {"brien", "meet", "paris", "officials"}, {"brien"}},
      // A number in the best tier brings the number-free marked tokens of all tiers.
      {"Did Smith visit plant P7 with co-founder Jones?",
       {"smith", "visit", "plant", "p7", "founder", "jones"},
       {"p7", "smith", "founder", "jones"}},
      {"Where is Paris?", {"paris"}, {"paris"}},
      {"Paris is where?", {"paris"}, {}},  // a capital on the first token never marks it
      {"... ?? Paris", {"paris"}, {}},     // punctuation-only tokens do not count as tokens
  };
  for (const auto& c : cases) EXPECT_EQ(markedDistinctiveQueryTerms(c.question, c.support), c.want) << c.question;
  EXPECT_TRUE(retrievalQueryMarksIdentifier("What is the capital of France?", {"france"}));
  EXPECT_FALSE(retrievalQueryMarksIdentifier("What is the capital of france?", {"france"}));
  EXPECT_FALSE(retrievalQueryMarksIdentifier("What is the capital of France?", {}));
  EXPECT_EQ(orderedDistinctiveQueryTerms("b a c a b", {"a", "b", "z"}), (Words{"b", "a"}));
}

TEST(DistinctiveTerms, VisibleSourcePhrase) {
  const Words phrase = {"field", "manual"};
  EXPECT_TRUE(hitHasVisibleSourcePhrase(makeHit({.title = "Field Manual"}), phrase));
  EXPECT_FALSE(hitHasVisibleSourcePhrase(makeHit({.title = "Field Manual (2nd ed.)"}), phrase));
  EXPECT_TRUE(hitHasVisibleSourcePhrase(makeHit({.section = "Operations / Field Manual > Priming"}), phrase));
  EXPECT_TRUE(hitHasVisibleSourcePhrase(makeHit({.system = "field-manual"}), phrase));
  EXPECT_FALSE(hitHasVisibleSourcePhrase(makeHit({.title = "Field Man\u00adual"}), phrase));
  EXPECT_FALSE(hitHasVisibleSourcePhrase(makeHit({.title = "Field Manual"}), {}));
  EXPECT_FALSE(hitHasVisibleSourcePhrase(makeHit({.text = "Field Manual"}), phrase));
  store::Hit numeric;
  numeric.Payload["title"] = 7;
  numeric.Payload["section_path"] = core::json::Value::NewArray({"Field Manual"});
  EXPECT_FALSE(hitHasVisibleSourcePhrase(numeric, phrase));
  EXPECT_FALSE(visibleSourceIdentityEqualsPhrase("Field\u200dManual", phrase));
  EXPECT_FALSE(visibleSourceIdentityEqualsPhrase("", {}));
}

TEST(DistinctiveTerms, WorkedExamples) {
  const std::string cache = "how do cache misses affect latency";
  const TermSet cacheSupport = meaningfulRetrievalQueryTerms(cache);
  Hits abc = {makeHit({.doc = "A", .text = "cache latency"}), makeHit({.doc = "B", .text = "cache misses latency"}),
              makeHit({.doc = "C", .text = "latency"})};
  EXPECT_EQ(directRetrievalDistinctiveTerms(cache, cacheSupport, abc, false).topicTerms, TermSet{"misses"});
  Hits ab = {makeHit({.doc = "A", .text = "latency"}), makeHit({.doc = "B", .text = "misses latency"})};
  EXPECT_EQ(directRetrievalDistinctiveTerms(cache, cacheSupport, ab, false).topicTerms, TermSet{});

  const std::string france = "What is the capital of France?";
  const TermSet franceSupport = meaningfulRetrievalQueryTerms(france);
  EXPECT_EQ(
      directRetrievalDistinctiveTerms(france, franceSupport, {makeHit({.doc = "A", .text = "capital france"})}, false)
          .topicTerms,
      TermSet{"france"});
  EXPECT_EQ(directRetrievalDistinctiveTerms(france, franceSupport, {makeHit({.doc = "A", .text = "capital"})}, false)
                .topicTerms,
            TermSet{});

  const std::string pump = "When did pump P7 fail?";
  directRetrievalDistinctiveSelection got = directRetrievalDistinctiveTerms(
      pump, meaningfulRetrievalQueryTerms(pump), {makeHit({.doc = "A", .text = "pump p7 fail"})}, false);
  EXPECT_EQ(got.topicTerms, (TermSet{"pump", "p7"}));
  EXPECT_EQ(got.requiredTextTerms, (TermSet{"pump", "p7"}));
  EXPECT_TRUE(got.sourceAnchorPhrase.empty());
}

TEST(DistinctiveTerms, SelectionPaths) {
  auto select = [](const std::string& q, const Hits& hits, bool comparison = false, TermSet support = {}) {
    if (support.empty()) support = meaningfulRetrievalQueryTerms(q);
    return directRetrievalDistinctiveTerms(q, support, hits, comparison);
  };
  // Empty support terms: nothing, whatever the hits.
  EXPECT_TRUE(directRetrievalDistinctiveTerms("x", {}, {makeHit({.text = "x"})}, false).topicTerms.empty());

  // Two hits of one document count once; two without doc_id count twice.
  const std::string q = "how do cache misses affect latency";
  Hits oneDoc = {makeHit({.doc = "A", .text = "cache misses"}), makeHit({.doc = "A", .text = "cache misses"}),
                 makeHit({.doc = "B", .text = "cache latency"})};
  EXPECT_EQ(select(q, oneDoc).topicTerms, (TermSet{"misses", "latency"}));  // one document each
  Hits noIds = {makeHit({.text = "cache misses"}), makeHit({.text = "cache misses"}),
                makeHit({.doc = "B", .text = "cache latency"})};
  EXPECT_EQ(select(q, noIds).topicTerms, TermSet{"latency"});  // misses: two documents

  // All support terms scaffold words: they all stay candidates.
  EXPECT_EQ(select("overview material", {makeHit({.doc = "A", .text = "overview material"})}).topicTerms,
            (TermSet{"overview", "material"}));

  // Source-anchored: shown by a hit's title.
  const std::string anchored = "What does the employee handbook say about parental leave?";
  Hits shown = {makeHit({.doc = "H", .text = "parental leave lasts", .title = "The Employee Handbook"})};
  directRetrievalDistinctiveSelection s = select(anchored, shown);
  EXPECT_EQ(s.sourceAnchorPhrase, (Words{"the", "employee", "handbook"}));
  EXPECT_EQ(s.sourceAnchorTerms, (TermSet{"the", "employee", "handbook"}));
  EXPECT_EQ(s.topicTerms, (TermSet{"parental", "leave"}));
  // No hit shows the source: empty, no fallback.
  EXPECT_TRUE(
      select(anchored, {makeHit({.doc = "H", .text = "parental leave", .title = "Handbook"})}).topicTerms.empty());
  // An "according to" source that cannot be isolated: empty.
  EXPECT_TRUE(select("According to him, what is the deadline?", {makeHit({.text = "deadline"})}).topicTerms.empty());
  // No topic terms: the source terms that are support terms become topic and required terms.
  directRetrievalDistinctiveSelection bare =
      select("What does the handbook say?", {makeHit({.title = "The Handbook"})});
  EXPECT_EQ(bare.topicTerms, TermSet{"handbook"});
  EXPECT_EQ(bare.requiredTextTerms, TermSet{"handbook"});

  // The longer undelimited phrase wins only when a hit shows it.
  const std::string library = "According to the library, What Color Is Your Parachute says what about interviews?";
  const TermSet libSupport = {"library", "color", "parachute", "interviews"};
  Hits titled = {makeHit({.doc = "P", .text = "interviews", .title = "The Library What Color Is Your Parachute"})};
  directRetrievalDistinctiveSelection longer = select(library, titled, false, libSupport);
  EXPECT_EQ(longer.sourceAnchorPhrase.size(), 7u);
  EXPECT_EQ(longer.topicTerms, TermSet{"interviews"});
  EXPECT_TRUE(longer.requiredTextTerms.empty());
  // requiresVisible and not shown: empty, although the delimited phrase is shown.
  EXPECT_TRUE(select(library, {makeHit({.text = "color", .title = "The Library"})}, false, libSupport)
                  .sourceAnchorPhrase.empty());

  // Comparison operands of which one occurs nowhere: empty, no fallback.
  EXPECT_TRUE(select("apples versus pears", {makeHit({.doc = "A", .text = "apples"})}, true).topicTerms.empty());
  EXPECT_EQ(select("apples versus pears",
                   {makeHit({.doc = "A", .text = "apples"}), makeHit({.doc = "B", .text = "pears"})}, true)
                .topicTerms,
            (TermSet{"apples", "pears"}));

  // A copular subject written like an identifier that occurs nowhere: empty;
  // written plainly, the marked step (none here) leaves it empty too.
  EXPECT_TRUE(select("What is the status of Project-X?", {makeHit({.doc = "A", .text = "status"})}).topicTerms.empty());

  // Rarest fallback: the first candidate in question order must occur.
  EXPECT_TRUE(select("why would latency rise", {makeHit({.doc = "A", .text = "rise"})}).topicTerms.empty());
}

TEST(DistinctiveTerms, GermanAndMacedonianHits) {
  const std::string de = "Wann endet die K\u00fcndigungsfrist im Mietvertrag?";
  Hits deHits = {makeHit({.doc = "M1", .text = "Die K\u00fcndigungsfrist endet nach drei Monaten."}),
                 makeHit({.doc = "M2", .text = "Der Mietvertrag regelt die K\u00fcndigungsfristen."})};
  directRetrievalDistinctiveSelection got =
      directRetrievalDistinctiveTerms(de, meaningfulRetrievalQueryTerms(de), deHits, false);
  // Capitalised nouns are marked; "Kündigungsfristen" carries the word too.
  EXPECT_EQ(got.topicTerms, (TermSet{"k\u00fcndigungsfrist", "mietvertrag"}));

  const std::string mk =
      "\u041a\u043e\u0458 \u0435 \u0433\u043b\u0430\u0432\u043d\u0438\u043e\u0442 \u0433\u0440\u0430\u0434 "
      "\u043d\u0430 \u041c\u0430\u043a\u0435\u0434\u043e\u043d\u0438\u0458\u0430?";
  Hits mkHits = {makeHit(
      {.doc = "K",
       .text = "\u0421\u043a\u043e\u043f\u0458\u0435 \u0435 \u0433\u043b\u0430\u0432\u043d\u0438\u043e\u0442 "
               "\u0433\u0440\u0430\u0434 \u043d\u0430 \u041c\u0430\u043a\u0435\u0434\u043e\u043d\u0438\u0458\u0430."})};
  got = directRetrievalDistinctiveTerms(mk, meaningfulRetrievalQueryTerms(mk), mkHits, false);
  // "Македонија" is capitalised after the first token: the marked step.
  EXPECT_EQ(got.topicTerms, TermSet{"\u043c\u0430\u043a\u0435\u0434\u043e\u043d\u0438\u0458\u0430"});
}

}  // namespace
}  // namespace vemo::retrieval
