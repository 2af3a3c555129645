// Random questions and hits from a fixed seed through every entry point of
// the retrieval support analysis: nothing may crash or throw, and results
// must keep their documented shapes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hit_fixtures.h"
#include "internal/retrieval/attribution.h"
#include "internal/retrieval/comparison_grammar.h"
#include "internal/retrieval/comparison_identity.h"
#include "internal/retrieval/comparison_query_words.h"
#include "internal/retrieval/comparison_terms.h"
#include "internal/retrieval/cross_source.h"
#include "internal/retrieval/direct_support.h"
#include "internal/retrieval/distinctive_terms.h"
#include "internal/retrieval/passage_terms.h"
#include "internal/retrieval/question_subject.h"
#include "internal/retrieval/retrieval_terms.h"
#include "internal/retrieval/source_anchor.h"
#include "internal/retrieval/source_title.h"

namespace vemo::retrieval {
namespace {

using testing::makeHit;

// Beside ordinary words the list holds unpaired quotes, invisible characters, a combining accent,
// an invalid byte and a three-byte UTF-8 sequence cut after two bytes. The NUL piece needs the
// explicit length, because a string built from a plain literal would stop at the NUL and be empty.
const std::vector<std::string> kPieces = {"How",
                                          "do",
                                          "does",
                                          "what",
                                          "Which",
                                          "is",
                                          "are",
                                          "the",
                                          "a",
                                          "some",
                                          "and",
                                          "und",
                                          "&",
                                          "vs",
                                          "versus",
                                          "compare",
                                          "Vergleiche",
                                          "difference",
                                          "agreements",
                                          "between",
                                          "of",
                                          "differ",
                                          "differs",
                                          "similar",
                                          "different",
                                          "agree",
                                          "from",
                                          "to",
                                          "with",
                                          "than",
                                          "explain",
                                          "tell",
                                          "say",
                                          "says",
                                          "mention",
                                          "according to",
                                          "handbook",
                                          "Handbook",
                                          "P7",
                                          "2019",
                                          "3.5",
                                          "O'Brien",
                                          "Smith's",
                                          "co-founder",
                                          "NASA",
                                          "cats",
                                          "dogs",
                                          "Very",
                                          "really",
                                          "\u201C",
                                          "\u201D",
                                          "\"",
                                          ",",
                                          ":",
                                          ";",
                                          "\u2013",
                                          "\u2014",
                                          "\n",
                                          "?",
                                          ".",
                                          "'s",
                                          "K\u00fcndigungsfrist",
                                          "Stra\u00dfe",
                                          "Cafe\u0301",
                                          "\u0421\u043a\u043e\u043f\u0458\u0435",
                                          "\u0433\u0440\u0430\u0434",
                                          "\u00ad",
                                          "\u200d",
                                          "\xff",
                                          "\xe2\x82",
                                          std::string(1, '\0'),
                                          "Generally speaking,",
                                          "please"};

// Draws from zero to maxPieces pieces, both ends included. One time in four the space is left out,
// so neighbours fuse: "cats" followed by "'s" becomes "cats's", and a cut UTF-8 sequence can run
// straight into the next piece.
std::string randomText(std::mt19937& rng, size_t maxPieces) {
  std::string out;
  size_t n = rng() % (maxPieces + 1);
  for (size_t k = 0; k < n; ++k) {
    out += kPieces[rng() % kPieces.size()];
    if (rng() % 4 != 0) out += ' ';
  }
  return out;
}

// Document ids are empty a third of the time and otherwise one of four, so hits in one list often
// share a document. Title, system and section may be empty too.
store::Hit randomHit(std::mt19937& rng) {
  store::Hit hit = makeHit({.score = static_cast<double>(rng() % 100) / 100.0,
                            .doc = rng() % 3 == 0 ? "" : "doc" + std::to_string(rng() % 4),
                            .text = randomText(rng, 30),
                            .title = randomText(rng, 4),
                            .system = rng() % 2 ? randomText(rng, 2) : "",
                            .section = rng() % 2 ? randomText(rng, 3) + " / " + randomText(rng, 3) : ""});
  // Applied after makeHit has filled the payload, so three hits in eight carry a wrong type in one
  // field: a number as text, a null title or an array as document id. Readers of the payload must
  // cope with these without throwing.
  switch (rng() % 8) {
    case 0:
      hit.Payload["text"] = 3.5;
      break;
    case 1:
      hit.Payload["title"] = nullptr;
      break;
    case 2:
      hit.Payload["doc_id"] = core::json::Value::NewArray({"x"});
      break;
    default:
      break;
  }
  return hit;
}

// Calls whose result is dropped are there only to run. The others check relations between results,
// and later stages take earlier ones as input: the meaningful terms lead to the support terms, and
// these to the distinctive pair and the selection.
TEST(SupportFuzz, EveryEntryPoint) {
  std::mt19937 rng(424242);
  for (int round = 0; round < 1500; ++round) {
    // Rounds share one generator, so a failing round depends on the draws before it and has to be
    // reached by replaying from the start.
    SCOPED_TRACE(round);
    const std::string q = randomText(rng, 16);
    // Zero to five hits, so the empty list goes through each stage as well.
    std::vector<store::Hit> hits(rng() % 6);
    for (auto& h : hits) h = randomHit(rng);
    const TermSet meaningful = meaningfulRetrievalQueryTerms(q);

    // Earlier layers.
    std::vector<std::string> terms = normalizedRetrievalTerms(q);
    // The two lists are parallel, one flag per word. A difference in length would make an index
    // valid in one and out of range in the other.
    ASSERT_EQ(terms.size(), normalizedRetrievalTermCapitalization(q).size());
    meaningfulRetrievalQueryTermsInPassages(q, hits);
    auxiliaryQuestionSubjectTerms(q, meaningful);
    ASSERT_LE(copularQuestionSubjectTerms(q, meaningful).size(), 1u);
    retrievalAttributionTitleShapedWhPrefix(q);
    SourceAnchorTerms anchored = sourceAnchoredQuestionTerms(q, meaningful);
    // The rule runs one way only: no explicit source means no phrase, but an explicit source may
    // still have an empty phrase.
    if (!anchored.isExplicit) {
      ASSERT_TRUE(anchored.sourcePhrase.empty());
    }
    accordingToUndelimitedSourceQuestionTerms(q, meaningful);
    SourceAnchorTerms according = accordingToSourceQuestionTerms(q, meaningful);
    if (!according.isExplicit) {
      ASSERT_TRUE(according.sourcePhrase.empty() && according.topicTerms.empty());
    }
    ClauseBoundary boundary = retrievalAttributionClauseBoundary(q);
    // The cast keeps the comparison signed, so a negative offset passes. For an empty question a
    // negative offset is the only value that can.
    ASSERT_TRUE(boundary.offset < static_cast<int64_t>(q.size()));
    retrievalLeadingQuotedWhPhrase(q);
    retrievalQueryHasQuotedPhrase(q, terms);
    for (const store::Hit& h : hits) {
      std::vector<std::string> passage = normalizedRetrievalTerms(retrievalHitText(h));
      retrievalTermSet set = newRetrievalTermSet(passage);
      // Each word of the passage must be found in the set built from it, also when the text
      // payload was replaced by a number.
      for (const std::string& t : passage) {
        ASSERT_TRUE(set.has(t));
      }
    }

    // Comparison layers.
    std::vector<std::string> words = comparisonQueryWords(q);
    // Runs from one before the first word to one past the last, so the predicate helpers also get
    // positions that hold no word. With no words at all it still tries -1 and 0.
    for (int64_t p = -1; p <= static_cast<int64_t>(words.size()); ++p) {
      WordSpan subject = retrievalComparisonPredicateSubjectWords(words, p);
      ASSERT_LE(subject.size(), words.size());
      FrontedComparisonOperands f = retrievalFrontedComparisonOperands(words, p);
      // On failure both sides must be empty, so no half-read operand can be taken for a result.
      if (!f.ok) {
        ASSERT_TRUE(f.left.empty() && f.right.empty());
      }
      int64_t c = retrievalComparisonPredicateConnectorAt(words, p);
      // A connector lies strictly after the predicate and inside the list. At the last word or
      // beyond no index can satisfy that, so -1 is the only valid answer there.
      ASSERT_TRUE(c == -1 || (c > p && c < static_cast<int64_t>(words.size())));
      retrievalComparisonPredicateHasSubjectGrammar(words, p);
      retrievalComparisonNounAt(words, p);
      // This helper is called only with a position that holds a word, unlike the calls above it.
      if (p >= 0 && p < static_cast<int64_t>(words.size()))
        retrievalComparisonIndefiniteDiscovery(q, words, p, subject);
    }
    auto phrases = comparisonProtectedIdentityPhrases(q);
    // Identity phrases come as a complete pair or not at all, and neither may be empty, so a
    // caller can read both after one emptiness check.
    ASSERT_TRUE(phrases.empty() || (phrases.size() == 2 && !phrases[0].empty() && !phrases[1].empty()));
    // Worked out once and passed to both the support terms and the distinctive selection, so the
    // two work from the same answer.
    const bool comparison = crossSourceQuery(q);
    const TermSet support = directRetrievalSupportTerms(q, meaningful, comparison);
    // Support can only narrow the meaningful terms. With the check on the pair below, the pair
    // lies within the support and the support within the meaningful terms.
    for (const std::string& t : support) ASSERT_TRUE(meaningful.contains(t));
    TermSet pair = comparisonDistinctiveQueryTerms(q, support);
    // The result is a set, so a comparison of a word with itself cannot count as two. Either two
    // different terms are found or none.
    ASSERT_TRUE(pair.empty() || pair.size() == 2);
    for (const std::string& t : pair) ASSERT_TRUE(support.contains(t));

    // Selection and valve.
    directRetrievalDistinctiveSelection sel = directRetrievalDistinctiveTerms(q, support, hits, comparison);
    // Anchor terms without an anchor phrase would have no source to refer to.
    if (sel.sourceAnchorPhrase.empty()) {
      ASSERT_TRUE(sel.sourceAnchorTerms.empty());
    }
    markedDistinctiveQueryTerms(q, support);
    // The profile is built from the question and the hits alone, not from the sets worked out
    // above.
    directRetrievalSupportProfile profile = buildDirectRetrievalSupportProfile(q, hits);
    ASSERT_LE(profile.passageRequired, 2);
    for (const store::Hit& h : hits) {
      directRetrievalHitMatch m = directRetrievalHitSupport(h, profile);
      // The count and the term set describe the same match and must not drift apart, for instance
      // by counting a repeated term twice.
      ASSERT_EQ(m.matched, static_cast<int64_t>(m.terms.size()));
      // A hit cannot qualify when the profile has no distinctive terms, however many ordinary
      // terms it matches.
      if (m.qualifies) {
        ASSERT_FALSE(profile.distinctiveTerms.empty());
      }
    }
    // Covers the same range as the hit scores, 0.00 to 0.99, so the floor can fall below, among or
    // above them.
    const double floor = static_cast<double>(rng() % 100) / 100.0;
    const bool accepted = retrievalHasDirectLexicalSupport(q, hits, floor);
    retrievalWordingUnverifiable(q, hits, floor);
    // Zero to four against up to five hits: the limit may return nothing, cut the list or leave it
    // whole.
    const int64_t limit = static_cast<int64_t>(rng() % 5);
    std::vector<store::Hit> reranked = rerankDirectSourceHits(q, hits, limit);
    // Reranking may drop hits, so only the upper bound is checked. The ordering below must fill
    // the limit exactly: five hits with limit 3 give 3, and two hits with limit 4 give 2.
    ASSERT_LE(static_cast<int64_t>(reranked.size()), limit);
    std::vector<store::Hit> ordered = orderAcceptedEvidence(q, hits, limit);
    ASSERT_EQ(ordered.size(), std::min<size_t>(hits.size(), static_cast<size_t>(limit)));
    // Acceptance needs at least one support term. A question without any must be refused whatever
    // the scores are.
    if (accepted) {
      ASSERT_FALSE(profile.supportTerms.empty());
    }
  }
}

// Long questions, each a short unit repeated to 128 KiB, in the shapes that
// make a literal reading of the comparison grammar try a quadratic or cubic
// number of runs: many "and"s inside many subjects, "between"s,
// complements and predicates over shared plain words, indefinite words that
// never lead a side, capitalised and quoted phrases, and a new subject start
// at every predicate. The readings are near-linear, so the whole test takes
// a few seconds; a super-linear path would run for minutes and into the
// test's time limit.
TEST(SupportFuzz, LongRepeatedQuestions) {
  // The head appears once and the unit is repeated after it, so the first shape reads "Compare cat
  // some and dog some and cat some and dog some and" and so on.
  const struct {
    const char* head;
    const char* unit;
  } shapes[] = {
      {"Compare ", "cat some and dog some and "},
      {"What is the difference ", "between cat and cat "},
      {"", "cat and cat differ "},
      {"Compare ", "of cat some and very cat and "},
      {"", "Cat Dog very and Fish Bird differ "},
      {"", "cat some and dog differ "},
      {"Explain ", "how some cat differs "},
      {"Explain ", "which many very different "},
      {"", "\"Really Cat\" and \"Dog\" differ "},
      {"According to the handbook, ", "what does cat say and "},
      {"", "How different is cat from dog "},
      {"Vergleiche ", "of cat und cat "},
  };
  // The texts share words such as "cat" and "differ" with the shapes, so the profile is built
  // against passages that overlap with the question.
  const std::vector<store::Hit> hits = {
      makeHit({.score = 0.9, .doc = "a", .text = "Cats and dogs differ in diet.", .title = "Pets"}),
      makeHit({.score = 0.8, .doc = "b", .text = "Some cat is very different from a dog.", .title = "Cat"})};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.unit);
    // Whole units are added until the text reaches 131072 bytes, so it never ends in the middle of
    // a unit. The 20-byte "between cat and cat " is added 6553 times after its 23-byte head.
    std::string q = shape.head;
    while (q.size() < (128u << 10)) q += shape.unit;
    const TermSet support = meaningfulRetrievalQueryTerms(q);
    const bool comparison = crossSourceQuery(q);
    const auto phrases = comparisonProtectedIdentityPhrases(q);
    // Thousands of repeated operands must still come down to one pair or none, the same rule as
    // for short questions.
    ASSERT_TRUE(phrases.empty() || phrases.size() == 2);
    ASSERT_LE(comparisonDistinctiveQueryTerms(q, support).size(), 2u);
    const directRetrievalSupportProfile profile = buildDirectRetrievalSupportProfile(q, hits);
    // The profile decides for itself whether the question is a comparison, and it must agree with
    // the direct call even at this length.
    ASSERT_EQ(profile.comparison, comparison);
  }
}

}  // namespace
}  // namespace vemo::retrieval
