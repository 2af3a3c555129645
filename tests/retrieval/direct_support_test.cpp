/*
 * Checks whether the hits of a search support a question directly by their words, and the
 * filtering and ordering that rest on this. A question and its hits give a profile with the terms
 * to look for and the number a passage must show. Each hit is matched against that profile, and
 * the verdict for the question combines the matches of the hits that reach the score floor.
 * Comparisons and questions that name a source add conditions of their own, which have separate
 * tests.
 */
#include "internal/retrieval/direct_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hit_fixtures.h"

namespace vemo::retrieval {
namespace {

using testing::HitFields;
using testing::makeHit;
using Hits = std::vector<store::Hit>;

// Reduces hits to their texts, in order, so that a test can compare both selection and order in
// one list. It needs a string under "text" in every hit, so it does not suit the malformed
// payloads below.
std::vector<std::string> textsOf(const Hits& hits) {
  std::vector<std::string> out;
  for (const store::Hit& h : hits) out.push_back(h.Payload.at("text").String());
  return out;
}

// Gives each text its own document id, D0, D1 and so on. This matters for comparisons, where two
// passages from one document do not count as two sources.
Hits docs(std::initializer_list<const char*> texts, double score = 1) {
  Hits out;
  int k = 0;
  for (const char* t : texts) out.push_back(makeHit({.score = score, .doc = "D" + std::to_string(k++), .text = t}));
  return out;
}

TEST(DirectSupport, ScoreFloor) {
  const std::string q = "What is the capital of France?";
  Hits hits = docs({"the capital of france is paris"}, 0.5);
  EXPECT_TRUE(retrievalHasDirectLexicalSupport(q, hits, 0.5));  // equal to the floor: admitted
  EXPECT_FALSE(retrievalHasDirectLexicalSupport(q, hits, 0.51));
  // With the only hit below the floor nothing is left to judge, so this answer is false as well:
  // false here does not mean that the wording was verified.
  EXPECT_FALSE(retrievalWordingUnverifiable(q, hits, 0.51));
  EXPECT_FALSE(retrievalHasDirectLexicalSupport(q, {}, 0));
}

TEST(DirectSupport, NoSupportTerms) {
  const std::string q = "What is it?";
  Hits hits = docs({"a", "b", "c"});
  EXPECT_FALSE(retrievalHasDirectLexicalSupport(q, hits, 0));
  EXPECT_TRUE(rerankDirectSourceHits(q, hits, 5).empty());
  // Without support terms no hit can qualify, so the hits keep their input order and are cut to
  // the limit of 2. The rerank above returns nothing, because it keeps qualifying hits alone.
  EXPECT_EQ(textsOf(orderAcceptedEvidence(q, hits, 2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(orderAcceptedEvidence(q, hits, 0).empty());
  EXPECT_FALSE(retrievalWordingUnverifiable(q, hits, 0));
}

TEST(DirectSupport, RequiredCoverage) {
  // In the names, n is the number of support terms. Coverage across passages does not replace a
  // strong passage: with n=6, three hits of two words cover alpha, bravo, charlie and delta and
  // still fail, while two hits of three words pass. With n=7, one hit of three words fails, and a
  // second hit that adds delta brings the cover to four and passes.
  const struct {
    const char* name;
    const char* question;
    std::vector<const char*> texts;
    bool want;
  } cases[] = {
      {"n=1", "Where is France?", {"france"}, true},
      {"n=4, two terms in one passage", "What is the alpha bravo charlie delta?", {"alpha bravo"}, true},
      {"n=4, one term cannot qualify", "What is the alpha bravo charlie delta?", {"alpha", "bravo"}, false},
      {"n=5 needs three", "What is the alpha bravo charlie delta echo?", {"alpha bravo"}, false},
      {"n=5 three in one passage", "What is the alpha bravo charlie delta echo?", {"alpha bravo charlie"}, true},
      {"n=7 needs four covered",
       "What is the alpha bravo charlie delta echo foxtrot golf?",
       {"alpha bravo charlie"},
       false},
      {"n=7 four covered",
       "What is the alpha bravo charlie delta echo foxtrot golf?",
       {"alpha bravo charlie", "alpha delta"},
       true},
      {"n=6 two hits of three",
       "What is the alpha bravo charlie delta echo foxtrot?",
       {"alpha bravo charlie", "alpha delta echo"},
       true},
      {"n=6 three hits of two",
       "What is the alpha bravo charlie delta echo foxtrot?",
       {"alpha bravo", "alpha charlie", "alpha delta"},
       false},
      {"word variants count", "What is the protection budget?", {"protect budget"}, true},
  };
  for (const auto& c : cases) {
    Hits hits;
    int k = 0;
    for (const char* t : c.texts) hits.push_back(makeHit({.doc = "D" + std::to_string(k++), .text = t}));
    EXPECT_EQ(retrievalHasDirectLexicalSupport(c.question, hits, 0), c.want) << c.name;
  }
}

// The profile is filled in by hand so that one condition changes at a time. A hit that shows
// enough support terms still fails while none of them is distinctive.
TEST(DirectSupport, DistinctiveTermNeeded) {
  directRetrievalSupportProfile profile;
  profile.supportTerms = {"x"};
  profile.passageRequired = 1;
  store::Hit hit = makeHit({.text = "x"});
  EXPECT_FALSE(directRetrievalHitSupport(hit, profile).qualifies);
  profile.distinctiveTerms = {"x"};
  directRetrievalHitMatch m = directRetrievalHitSupport(hit, profile);
  EXPECT_TRUE(m.qualifies);
  EXPECT_EQ(m.matched, 1);
  // The text has no 2019, so the hit stops qualifying although its support and distinctive terms
  // still match.
  profile.requiredTextTerms = {"2019"};
  EXPECT_FALSE(directRetrievalHitSupport(hit, profile).qualifies);
  profile.comparison = true;  // a comparison passage need not show every required term
  EXPECT_TRUE(directRetrievalHitSupport(hit, profile).qualifies);
}

TEST(DirectSupport, Profile) {
  // The word budget belongs to both sides, so it stays a support term but is not distinctive; the
  // years are. One matching term per passage is enough here, since a passage about one side need
  // not mention the other.
  directRetrievalSupportProfile p = buildDirectRetrievalSupportProfile("Compare the 2019 budget and the 2021 budget",
                                                                       docs({"2019 budget", "2021 budget"}));
  EXPECT_TRUE(p.comparison);
  EXPECT_EQ(p.supportTerms, (TermSet{"2019", "budget", "2021"}));
  EXPECT_EQ(p.distinctiveTerms, (TermSet{"2019", "2021"}));
  EXPECT_EQ(p.requiredTextTerms, (TermSet{"2019", "2021"}));
  EXPECT_EQ(p.passageRequired, 1);
  EXPECT_TRUE(p.comparisonIdentityPhrases.empty());

  // No hits are passed, so the phrases come from the question alone. They keep the article, as in
  // "a cat", while the support terms hold just cat and dog.
  directRetrievalSupportProfile q = buildDirectRetrievalSupportProfile("How do a cat and a dog differ?", {});
  EXPECT_EQ(q.comparisonIdentityPhrases, (std::vector<std::vector<std::string>>{{"a", "cat"}, {"a", "dog"}}));
  EXPECT_EQ(q.supportTerms, (TermSet{"cat", "dog"}));

  // With the comparison flag the predicate and the adverbs go and cats remains. Without it, in the
  // next check, differ stays in the set.
  EXPECT_EQ(directRetrievalSupportTerms("How do cats differ very much?", {"cats", "differ", "very", "much"}, true),
            TermSet{"cats"});
  EXPECT_EQ(directRetrievalSupportTerms("x", {"cats", "differ"}, false), (TermSet{"cats", "differ"}));
  // A comparison keeps only terms among the comparison words: a modifier clause is gone.
  EXPECT_EQ(directRetrievalSupportTerms("Generally speaking, how do cats and dogs differ?",
                                        {"generally", "speaking", "cats", "dogs"}, true),
            (TermSet{"cats", "dogs"}));
}

TEST(DirectSupport, Comparisons) {
  const std::string q = "How do cats and dogs differ?";
  // Both passages show both words, but they come from the same document A, and a comparison needs
  // more than one source.
  EXPECT_FALSE(retrievalHasDirectLexicalSupport(
      q, {makeHit({.doc = "A", .text = "cats and dogs"}), makeHit({.doc = "A", .text = "dogs and cats"})}, 0));
  // A second document is enough even though its passage shows only one of the two words.
  EXPECT_TRUE(retrievalHasDirectLexicalSupport(
      q, {makeHit({.doc = "A", .text = "cats and dogs"}), makeHit({.doc = "B", .text = "dogs"})}, 0));
  EXPECT_FALSE(retrievalHasDirectLexicalSupport(q, {makeHit({.text = "cats"}), makeHit({.text = "dogs"})}, 0));

  const std::string identity = "How do a cat and a dog differ?";
  // The second passage has "a cat" but "the dog", so the phrase "a dog" appears in neither passage
  // and the dog side lacks support. The passage added below supplies it.
  Hits firstOnly = {makeHit({.doc = "A", .text = "a cat sleeps"}), makeHit({.doc = "B", .text = "a cat and the dog"})};
  EXPECT_FALSE(retrievalHasDirectLexicalSupport(identity, firstOnly, 0));
  firstOnly.push_back(makeHit({.doc = "C", .text = "a dog barks"}));
  EXPECT_TRUE(retrievalHasDirectLexicalSupport(identity, firstOnly, 0));

  // Each passage shows one year; the valve needs both among the covered terms.
  const std::string budgets = "Compare the 2019 budget and the 2021 budget";
  EXPECT_TRUE(retrievalHasDirectLexicalSupport(
      budgets, {makeHit({.doc = "A", .text = "the 2019 budget"}), makeHit({.doc = "B", .text = "the 2021 budget"})},
      0));
}

TEST(DirectSupport, Ordering) {
  const std::string q = "What is the capital of France?";
  Hits five = docs({"capital", "paris", "rome", "capital of france", "france"});
  // The question needs both capital and france in a passage, so one hit qualifies and moves to the
  // front. The other places are filled from the input order, with capital and paris, until the
  // limit of 3 is reached.
  EXPECT_EQ(textsOf(orderAcceptedEvidence(q, five, 3)),
            (std::vector<std::string>{"capital of france", "capital", "paris"}));
  EXPECT_EQ(textsOf(rerankDirectSourceHits(q, five, 3)), (std::vector<std::string>{"capital of france"}));
  EXPECT_TRUE(rerankDirectSourceHits(q, five, 0).empty());

  // A and C tie at 0.6 and must keep their input order, so the sort by score has to be stable. E
  // scores higher than both but shows only france, so it does not qualify and cannot pass them.
  Hits scored = {makeHit({.score = 0.6, .doc = "A", .text = "capital of france one"}),
                 makeHit({.score = 0.9, .doc = "B", .text = "capital of france two"}),
                 makeHit({.score = 0.6, .doc = "C", .text = "capital of france three"}),
                 makeHit({.score = 0.1, .doc = "D", .text = "nothing"}),
                 makeHit({.score = 0.7, .doc = "E", .text = "france"})};
  EXPECT_EQ(textsOf(rerankDirectSourceHits(q, scored, 10)),
            (std::vector<std::string>{"capital of france two", "capital of france one", "capital of france three"}));
  // Non-qualifying hits keep their input order, whatever their scores.
  EXPECT_EQ(textsOf(orderAcceptedEvidence(q, scored, 10)),
            (std::vector<std::string>{"capital of france two", "capital of france one", "capital of france three",
                                      "nothing", "france"}));
}

TEST(DirectSupport, AnchoredQuestion) {
  const std::string q = "What does the employee handbook say about parental leave?";
  // The two hits have the same text and differ in their titles, so any difference in the result
  // comes from the title.
  Hits hits = {makeHit({.doc = "H", .text = "parental leave is twelve weeks", .title = "The Employee Handbook"}),
               makeHit({.doc = "O", .text = "parental leave is twelve weeks", .title = "Other"})};
  directRetrievalSupportProfile p = buildDirectRetrievalSupportProfile(q, hits);
  EXPECT_EQ(p.sourceAnchorPhrase, (std::vector<std::string>{"the", "employee", "handbook"}));
  // The article is a support term here because it is part of the source phrase.
  EXPECT_TRUE(p.supportTerms.contains("the"));
  directRetrievalHitMatch shown = directRetrievalHitSupport(hits[0], p);
  EXPECT_TRUE(shown.qualifies);
  EXPECT_TRUE(shown.terms.contains("the"));
  // The title gives the, employee and handbook, and the text gives parental and leave, which makes
  // 5.
  EXPECT_EQ(shown.matched, 5);
  EXPECT_FALSE(directRetrievalHitSupport(hits[1], p).qualifies);
  EXPECT_TRUE(retrievalHasDirectLexicalSupport(q, hits, 0));
  EXPECT_EQ(rerankDirectSourceHits(q, hits, 5).size(), 1u);
}

TEST(DirectSupport, WordingUnverifiable) {
  const std::string q = "how do cache misses affect latency";
  // The text lacks cache and the title has it. All the terms are visible somewhere in the hit, yet
  // direct support is refused, and that combination is what this answer reports. Without the
  // title, two checks below, cache is missing altogether and the answer is false.
  Hits titled = {makeHit({.doc = "A", .text = "misses affect latency", .title = "Cache"})};
  EXPECT_TRUE(retrievalWordingUnverifiable(q, titled, 0));
  EXPECT_FALSE(retrievalHasDirectLexicalSupport(q, titled, 0));
  EXPECT_FALSE(retrievalWordingUnverifiable(q, {makeHit({.doc = "A", .text = "misses affect latency"})}, 0));
  EXPECT_TRUE(retrievalSupportTermsVisible({"say", "source"}, {}));  // scaffold words only
  // The section counts as visible text, and the plural Manuals matches manual. The next check adds
  // x, which is not shown, and one missing term is enough for a no.
  EXPECT_TRUE(retrievalSupportTermsVisible({"manual"}, {makeHit({.section = "Ops / Manuals"})}));
  EXPECT_FALSE(retrievalSupportTermsVisible({"manual", "x"}, {makeHit({.section = "Ops / Manuals"})}));
}

TEST(DirectSupport, MalformedPayloads) {
  // Built field by field to put wrong types under the known keys: a number as text, a null
  // document id and an array as title. Such a hit must simply fail to qualify, without an
  // exception.
  store::Hit odd;
  odd.Score = 1;
  odd.Payload["text"] = 42;
  odd.Payload["doc_id"] = nullptr;
  odd.Payload["title"] = core::json::Value::NewArray({"capital"});
  const std::string q = "What is the capital of France?";
  EXPECT_FALSE(retrievalHasDirectLexicalSupport(q, {odd}, 0));
  // Ordering does not drop hits that fail to qualify, so the odd one is still returned.
  EXPECT_EQ(orderAcceptedEvidence(q, {odd}, 1).size(), 1u);
  EXPECT_FALSE(directRetrievalHitSupport(odd, buildDirectRetrievalSupportProfile(q, {odd})).qualifies);
}

// The same rules must hold for questions in other languages and in Cyrillic script. The German
// passage repeats the content words of its question, and so does the first Macedonian one.
TEST(DirectSupport, GermanAndMacedonian) {
  const std::string de = "Was ist die Hauptstadt von Deutschland?";
  EXPECT_TRUE(retrievalHasDirectLexicalSupport(
      de, {makeHit({.doc = "W", .text = "Berlin ist die Hauptstadt von Deutschland."})}, 0));
  const std::string mk =
      "\u041a\u043e\u0458 \u0435 \u0433\u043b\u0430\u0432\u043d\u0438\u043e\u0442 \u0433\u0440\u0430\u0434 "
      "\u043d\u0430 "
      "\u041c\u0430\u043a\u0435\u0434\u043e\u043d\u0438\u0458\u0430?";
  Hits mkHits = {makeHit(
      {.doc = "K",
       .text = "\u0421\u043a\u043e\u043f\u0458\u0435 \u0435 \u0433\u043b\u0430\u0432\u043d\u0438\u043e\u0442 "
               "\u0433\u0440\u0430\u0434 \u043d\u0430 \u041c\u0430\u043a\u0435\u0434\u043e\u043d\u0438\u0458\u0430.",
       .title = "\u0413\u0435\u043e\u0433\u0440\u0430\u0444\u0438\u0458\u0430"})};
  EXPECT_TRUE(retrievalHasDirectLexicalSupport(mk, mkHits, 0));
  // This passage holds a single word of the question, which is too little, so the yes above does
  // not come from Cyrillic text matching loosely.
  EXPECT_FALSE(retrievalHasDirectLexicalSupport(mk, {makeHit({.doc = "K", .text = "\u0433\u0440\u0430\u0434"})}, 0));
}

}  // namespace
}  // namespace vemo::retrieval
