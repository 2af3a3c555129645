/*
 * Checks how a question is split into the source it names and the topic asked about that source.
 * Table rows run through one helper, which compares the ordered source phrase, the set built from
 * it and the topic terms. Further tests cover questions that name no usable source, and questions
 * about a whole collection, where the aggregate check works on word positions in the normalized
 * question. A last test feeds random token strings to the production function and to a literal
 * reading of the same rules, and requires equal results field by field.
 */
#include "internal/retrieval/source_anchor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/retrieval/literal_readings.h"

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;

// One row: the question, the support terms handed in with it, and the expected split. The support
// set is written by hand, so a row can hold a word back or supply one that the split must drop. In
// the "actually say about costs" row, "actually" is in the support yet belongs to neither the
// phrase nor the topic.
struct AnchorCase {
  std::string question;
  TermSet support;
  // Ordered and not limited to the support set: "the" is expected in many phrases although no row
  // lists it as support.
  Words phrase;
  // A subset of the support, but not simply support minus source. "How many refunds does the
  // handbook say are allowed?" keeps only "allowed", while "What color does the style guide say"
  // keeps "color".
  TermSet topic;
};

// The expected source terms are built from the phrase, so articles and clitic pieces such as "s"
// must be in the set too. The checks are EXPECT rather than ASSERT, so one bad row reports each
// differing field and the later rows still run.
void expectAnchored(const AnchorCase& c) {
  SCOPED_TRACE(c.question);
  SourceAnchorTerms got = sourceAnchoredQuestionTerms(c.question, c.support);
  EXPECT_TRUE(got.isExplicit);
  EXPECT_EQ(got.sourcePhrase, c.phrase);
  EXPECT_EQ(got.sourceTerms, TermSet(c.phrase.begin(), c.phrase.end()));
  EXPECT_EQ(got.topicTerms, c.topic);
}

// Letter case and quotes decide where a source ends. In "Working Together now" the lower-case
// "now" is trimmed as an adverb, inside quotation marks "Now" stays part of the title, and in
// "Leading Clearly" the capital keeps a word that would otherwise look like a modifier.
TEST(SourceAnchor, VerbOfSayingQuestions) {
  const AnchorCase cases[] = {
      {"What does the employee handbook say about parental leave?",
       {"employee", "handbook", "parental", "leave"},
       {"the", "employee", "handbook"},
       {"parental", "leave"}},
      {"Does the handbook mention refunds?", {"handbook", "refunds"}, {"the", "handbook"}, {"refunds"}},
      {"Can you tell me what the handbook says about refunds?",
       {"handbook", "refunds"},
       {"the", "handbook"},
       {"refunds"}},
      {"Tell me what the handbook says about refunds", {"handbook", "refunds"}, {"the", "handbook"}, {"refunds"}},
      {"Which chapter does the handbook say covers refunds?",
       {"chapter", "handbook", "covers", "refunds"},
       {"the", "handbook"},
       {"chapter", "covers", "refunds"}},
      {"What color does the style guide say the logo should be?",
       {"color", "style", "guide", "logo"},
       {"the", "style", "guide"},
       {"color", "logo"}},
      {"How many refunds does the handbook say are allowed?",
       {"many", "refunds", "handbook", "allowed"},
       {"the", "handbook"},
       {"allowed"}},
      {"What does the report actually say about costs?", {"report", "costs", "actually"}, {"the", "report"}, {"costs"}},
      {"What does Leading Clearly say about feedback?",
       {"leading", "clearly", "feedback"},
       {"leading", "clearly"},
       {"feedback"}},
      {"What does Working Together now say about meetings?",
       {"working", "together", "meetings"},
       {"working", "together"},
       {"meetings"}},
      {"What does \u201CWorking Together Now\u201D say about meetings?",
       {"working", "together", "meetings"},
       {"working", "together", "now"},
       {"meetings"}},
      {"What does Show What You Know say about revision?",
       {"show", "know", "revision"},
       {"show", "what", "you", "know"},
       {"revision"}},
      {"What does the handbook say?", {"handbook"}, {"the", "handbook"}, {}},
      {"What does the company's handbook say about travel?",
       {"company", "handbook", "travel"},
       {"the", "company", "s", "handbook"},
       {"travel"}},
      {"What does the handbook say on refunds for students?",
       {"handbook", "refunds", "students"},
       {"the", "handbook"},
       {"refunds", "students"}},
      {"Which ideas do all the books discuss?", {"ideas", "books"}, {"all", "the", "books"}, {"ideas"}},
      // Beyond the table.
      {"What does the handbook never really say about pay?", {"handbook", "pay"}, {"the", "handbook"}, {"pay"}},
      // The last verb of saying wins; the earlier "say" opens an embedded
      // question at "what", so the source starts right after it.
      {"What does the report say, and what does the memo say about pay?",
       {"report", "memo", "pay"},
       {"does", "the", "memo"},
       {"pay"}},
      {"What does \"the report actually\" say?", {"report"}, {"the", "report", "actually"}, {}},
      {"Does the actually say?", {"actually"}, {"the", "actually"}, {}},  // trimming keeps the word after an article
  };
  for (const AnchorCase& c : cases) expectAnchored(c);

  // The attributed form has no verb of saying: the source runs from "according to" up to the
  // comma, and the question after the comma supplies the topic.
  SourceAnchorTerms attributed =
      sourceAnchoredQuestionTerms("According to the handbook, which color is the logo?", {"handbook", "color", "logo"});
  EXPECT_TRUE(attributed.isExplicit);
  EXPECT_EQ(attributed.sourcePhrase, (Words{"the", "handbook"}));
  EXPECT_EQ(attributed.topicTerms, (TermSet{"color", "logo"}));
  // The required terms are narrower than the topic: "color" follows "which" and is required, while
  // "logo" is only a topic term.
  EXPECT_EQ(attributed.requiredTopicTerms, (TermSet{"color"}));
}

// An unanchored question must leave every field empty, not just clear the flag. "What the handbook
// says about refunds" fails here although the same words after "Tell me" are accepted in the table
// above, so the lead-in matters. The two "all" questions repeat the collection as the subject of
// the verb and so name no single source.
TEST(SourceAnchor, NotAnchored) {
  const char* cases[] = {
      "What does it say about refunds?",
      "What the handbook says about refunds",
      "Says who?",
      "Across all the documents, which topics do the documents mention?",
      "Of all the books, which ideas do the original books actually discuss?",
      "Was nennt das Handbuch \u00fcber Fristen?",
      "What is the refund policy?",
      "",
      "?!",
  };
  for (const char* q : cases) {
    SCOPED_TRACE(q);
    // One support set serves every question and includes words that several of them use, so an
    // empty topic there comes from the wording and not from a lack of support.
    SourceAnchorTerms got = sourceAnchoredQuestionTerms(q, {"handbook", "refunds", "documents", "books", "ideas"});
    EXPECT_FALSE(got.isExplicit);
    EXPECT_TRUE(got.sourcePhrase.empty());
    EXPECT_TRUE(got.sourceTerms.empty() && got.topicTerms.empty() && got.requiredTopicTerms.empty());
  }
  // "according to" with a pronoun: the source cannot be isolated and the verb
  // reading, which would find "the manual", is not tried.
  SourceAnchorTerms him =
      sourceAnchoredQuestionTerms("According to him, what does the manual say about refunds?", {"manual", "refunds"});
  // The flag stays true with an empty phrase, so a caller cannot take isExplicit as proof that a
  // source was found.
  EXPECT_TRUE(him.isExplicit);
  EXPECT_TRUE(him.sourcePhrase.empty() && him.sourceTerms.empty() && him.topicTerms.empty());
}

TEST(SourceAnchor, CollectionWideQuestions) {
  // Positions are zero-based indexes into the normalized words. In "Across all the documents,
  // which topics do the documents mention?" the word "do" is 6 and the source starts at 7. Terms
  // and capitalization come from the same question so that one index fits both.
  auto aggregate = [](const std::string& question, const Words& phrase, int64_t firstAuxiliary, int64_t sourceStart,
                      bool quoted = false) {
    return retrievalAggregateObjectQuestion(normalizedRetrievalTerms(question),
                                            normalizedRetrievalTermCapitalization(question), firstAuxiliary,
                                            sourceStart, phrase, quoted);
  };
  const std::string across = "Across all the documents, which topics do the documents mention?";
  EXPECT_TRUE(aggregate(across, {"the", "documents"}, 6, 7));
  EXPECT_FALSE(aggregate(across, {"the", "documents"}, 6, 7, true));  // a quoted source is one source
  EXPECT_FALSE(aggregate(across, {"the", "handbook"}, 6, 7));
  // The repeated head "books" may have an adjective before it and a lower-case adverb after it:
  // "original" and "actually" do not turn the collection into a particular source.
  EXPECT_TRUE(aggregate("Of all the books, which ideas do the original books actually discuss?",
                        {"the", "original", "books", "actually"}, 6, 7));
  EXPECT_TRUE(aggregate("Of all the books, which ideas do original books still never discuss?",
                        {"original", "books", "still", "never"}, 6, 7));
  EXPECT_FALSE(aggregate("Of all the books, which ideas do the books Actually discuss?", {"the", "books", "actually"},
                         6, 7));  // a capitalised word after the head
  EXPECT_FALSE(aggregate("Of all the books, which ideas do the books cover discuss?", {"the", "books", "cover"}, 6,
                         7));  // no predicate modifier
  EXPECT_FALSE(aggregate("Of the books, which ideas do the books discuss?", {"the", "books"}, 5, 6));  // no "all"
  EXPECT_FALSE(aggregate("Of all these, which ideas do the books discuss?", {"the", "books"}, 6, 7));  // no head
  // Here "all" comes after the auxiliary, inside the source itself, and no opening phrase sets up
  // a collection to repeat.
  EXPECT_FALSE(aggregate("Which ideas do all the books discuss?", {"all", "the", "books"}, 2, 3));
  EXPECT_FALSE(aggregate("Of all books, which do the books discuss?", {"the", "books"}, 5, 6));     // nothing between
  EXPECT_FALSE(aggregate("Of all books, which ideas the books discuss?", {"the", "books"}, 5, 6));  // no auxiliary
  // The question has one word, so index 7 must be rejected before it is used to read the word
  // list.
  EXPECT_FALSE(aggregate("x", {"books"}, 7, 0));                                                    // out of range
}

// The vocabulary is small and heavy with question words, auxiliaries, verbs of saying and loose
// quotes, so nested and broken openings come up often within 20000 rounds.
TEST(SourceAnchor, OneSearchForTheEmbeddedQuestionMatchesTheLiteralReading) {
  const char* vocabulary[] = {"what",     "which",  "who",     "does",    "do",  "can",      "tell",
                              "say",      "says",   "mention", "show",    "the", "handbook", "Report",
                              "actually", "now",    "it",      "about",   "of",  "all",      "books",
                              "\"",       "\u201C", "\u201D",  "refunds", "me",  "if",       "is"};
  const TermSet support = {"handbook", "report", "refunds", "books", "actually"};
  // The standard fixes the output of this engine for a given seed, and the draws use plain
  // remainders, so a failing query comes back on each run.
  std::mt19937 rng(31);
  for (int round = 0; round < 20000; ++round) {
    std::string query;
    // Zero to thirteen tokens, so the empty query is compared as well.
    size_t n = rng() % 14;
    for (size_t i = 0; i < n; ++i) query += std::string(vocabulary[rng() % std::size(vocabulary)]) + " ";
    SourceAnchorTerms got = sourceAnchoredQuestionTerms(query, support);
    SourceAnchorTerms want = literal::sourceAnchoredQuestionTerms(query, support);
    // ASSERT ends the test at the first mismatch, and the printed query is enough to repeat it
    // alone.
    ASSERT_EQ(got.isExplicit, want.isExplicit) << query;
    ASSERT_EQ(got.sourcePhrase, want.sourcePhrase) << query;
    ASSERT_EQ(got.sourceTerms, want.sourceTerms) << query;
    ASSERT_EQ(got.topicTerms, want.topicTerms) << query;
    ASSERT_EQ(got.requiredTopicTerms, want.requiredTopicTerms) << query;
  }
}

}  // namespace
}  // namespace vemo::retrieval
