// Questions are limited only by the request body limit (1 MiB). These inputs
// make a literal reading of several rules quadratic; each test checks the
// results, and the benchmarks watch the time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/retrieval/attribution.h"
#include "internal/retrieval/passage_terms.h"
#include "internal/retrieval/question_subject.h"
#include "internal/retrieval/retrieval_terms.h"
#include "internal/retrieval/source_anchor.h"
#include "internal/retrieval/source_title.h"

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;

constexpr size_t kMiB = 1 << 20;

std::string repeat(std::string_view unit, size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Whole units of `unit` filling about `bytes` together with the frame.
size_t fill(std::string_view unit, size_t bytes, size_t frame) { return (bytes - frame) / unit.size(); }

TEST(HostileQuestions, OnlyPunctuation) {
  const std::string q = repeat("?!.,;:\u2014\u2013\u201C\u201D\"'()\n", 2000);
  const TermSet support = {"x"};
  EXPECT_TRUE(normalizedRetrievalTerms(q).empty());
  EXPECT_TRUE(normalizedRetrievalTermCapitalization(q).empty());
  EXPECT_TRUE(meaningfulRetrievalQueryTerms(q).empty());
  EXPECT_TRUE(meaningfulRetrievalQueryTermsInPassages(q, {store::Hit{}}).empty());
  EXPECT_FALSE(retrievalQueryHasQuotedPhrase(q, {"x"}));
  EXPECT_TRUE(auxiliaryQuestionSubjectTerms(q, support).empty());
  EXPECT_TRUE(copularQuestionSubjectTerms(q, support).empty());
  EXPECT_TRUE(retrievalAttributionTitleShapedWhPrefix(q).empty());
  EXPECT_TRUE(retrievalLeadingQuotedWhPhrase(q).empty());
  EXPECT_EQ(retrievalAttributionClauseBoundary(q), ClauseBoundary{});
  EXPECT_FALSE(accordingToSourceQuestionTerms(q, support).isExplicit);
  EXPECT_FALSE(accordingToUndelimitedSourceQuestionTerms(q, support).ok);
  EXPECT_FALSE(sourceAnchoredQuestionTerms(q, support).isExplicit);
}

TEST(HostileQuestions, TenThousandAnds) {
  const std::string words = repeat("and ", 10000);
  const std::string ampersands = repeat("&", 10000);
  EXPECT_EQ(normalizedRetrievalTerms(words), Words(10000, "and"));
  EXPECT_EQ(normalizedRetrievalTerms(ampersands), Words(10000, "and"));
  EXPECT_EQ(normalizedRetrievalTermCapitalization(ampersands), std::vector<bool>(10000, false));
  EXPECT_TRUE(meaningfulRetrievalQueryTerms(words).empty());
  EXPECT_TRUE(auxiliaryQuestionSubjectTerms(words, {"and"}).empty());
  EXPECT_TRUE(copularQuestionSubjectTerms(words, {"and"}).empty());
  EXPECT_FALSE(sourceAnchoredQuestionTerms(words, {"and"}).isExplicit);

  // Ten thousand delimiters, each followed by "and": only the last comma is
  // followed by a question.
  const std::string attributed = "According to the handbook, " + repeat("and, ", 10000) + "what is the deadline?";
  SourceAnchorTerms got = accordingToSourceQuestionTerms(attributed, {"handbook", "deadline", "and"});
  Words phrase = {"the", "handbook"};
  phrase.insert(phrase.end(), 10000, "and");
  EXPECT_TRUE(got.isExplicit);
  EXPECT_EQ(got.sourcePhrase, phrase);
  EXPECT_EQ(got.topicTerms, (TermSet{"deadline"}));
  EXPECT_EQ(retrievalAttributionClauseBoundary(attributed.substr(12)),
            (ClauseBoundary{static_cast<int64_t>(attributed.size() - 12 - 23), 1}));
}

TEST(HostileQuestions, UnbalancedQuotes) {
  // Opening marks inside an open curly quote are text; only U+201D closes it.
  EXPECT_TRUE(retrievalQueryHasQuotedPhrase(repeat("\u201C", 5000) + "x\u201D", {"x"}));
  EXPECT_FALSE(retrievalQueryHasQuotedPhrase(repeat("\u201C", 5000) + "x", {"x"}));
  EXPECT_FALSE(retrievalQueryHasQuotedPhrase(repeat("\u201D", 5000) + "x\u201D", {"x"}));
  // Straight quotes pair up; the last one stays open.
  EXPECT_FALSE(retrievalQueryHasQuotedPhrase(repeat("\"", 5001) + " x", {"x"}));
  EXPECT_TRUE(retrievalQueryHasQuotedPhrase(repeat("\"", 5000) + "\"x\"", {"x"}));

  const std::string q = "What does \u201Cthe handbook say about \u201Crefunds\u201D?";
  SourceAnchorTerms got = sourceAnchoredQuestionTerms(q, {"handbook", "refunds"});
  EXPECT_TRUE(got.isExplicit);
  EXPECT_EQ(got.sourcePhrase, (Words{"the", "handbook"}));
  EXPECT_EQ(got.topicTerms, (TermSet{"refunds"}));
  EXPECT_TRUE(retrievalLeadingQuotedWhPhrase("\u201CHow to Read a Book").empty());
  EXPECT_TRUE(retrievalAttributionTitleShapedWhPrefix("\u201CHow to Read a Book says").empty());
  EXPECT_EQ(retrievalAttributionTitleShapedWhPrefix("\u201CHow To Read\u201D\u201D says"),
            (Words{"how", "to", "read"}));
}

TEST(HostileQuestions, OneMebibyteQuestions) {
  {  // Every "of" after the copula.
    const std::string q = "What is the capital " + repeat("of ", fill("of ", kMiB, 30)) + "France";
    EXPECT_EQ(copularQuestionSubjectTerms(q, {"capital", "france"}), (TermSet{"france"}));
    EXPECT_EQ(copularQuestionSubjectTerms(q, {"capital"}), (TermSet{"capital"}));
    EXPECT_EQ(auxiliaryQuestionSubjectTerms(q, {"capital"}), TermSet{});
  }
  {  // Every delimiter of a long source phrase.
    size_t n = fill(", x", kMiB, 60);
    const std::string q = "According to the handbook" + repeat(", x", n) + ", what is the deadline?";
    SourceAnchorTerms got = accordingToSourceQuestionTerms(q, {"handbook", "deadline"});
    EXPECT_TRUE(got.isExplicit);
    EXPECT_EQ(got.sourcePhrase.size(), n + 2);
    EXPECT_EQ(got.topicTerms, (TermSet{"deadline"}));
    UndelimitedSourceTerms undelimited = accordingToUndelimitedSourceQuestionTerms(q, {"handbook", "deadline"});
    EXPECT_TRUE(undelimited.ok);
    EXPECT_EQ(undelimited.sourcePhrase.size(), n + 3);  // ends with "what"
    EXPECT_EQ(retrievalAttributionClauseBoundary(repeat(",", kMiB)), ClauseBoundary{});
  }
  {  // Every earlier verb of saying before the source.
    size_t n = fill("tell ", kMiB, 40);
    const std::string q = repeat("tell ", n) + "the handbook says about refunds";
    SourceAnchorTerms got = sourceAnchoredQuestionTerms(q, {"handbook", "refunds"});
    EXPECT_TRUE(got.isExplicit);
    ASSERT_EQ(got.sourcePhrase.size(), n + 2);
    EXPECT_EQ(got.sourcePhrase.back(), "handbook");
    EXPECT_EQ(got.topicTerms, (TermSet{"refunds"}));
  }
  {  // A title as long as the question.
    size_t n = fill("Color ", kMiB, 80);
    const std::string q = "According to the library, What " + repeat("Color ", n) + "says what about interviews?";
    UndelimitedSourceTerms got = accordingToUndelimitedSourceQuestionTerms(q, {"library", "interviews"});
    EXPECT_TRUE(got.ok);
    EXPECT_TRUE(got.requiresVisible);
    EXPECT_EQ(got.sourcePhrase.size(), n + 3);
    EXPECT_EQ(got.topicTerms, (TermSet{"interviews"}));
  }
  {  // Capitalised two-letter names confirmed by a passage.
    const std::string q = "When did " + repeat("EU and UN ", fill("EU and UN ", kMiB, 20)) + "act?";
    store::Hit hit;
    hit.Payload.emplace("text", core::json::Value("the eu"));
    EXPECT_EQ(meaningfulRetrievalQueryTermsInPassages(q, {hit}), (TermSet{"eu", "act"}));
  }
  {  // A phrase search that backtracks at every position when done naively.
    Words terms(200000, "a");
    terms.push_back("b");
    Words phrase(100000, "a");
    phrase.push_back("b");
    EXPECT_TRUE(normalizedTermsContainPhrase(terms, phrase));
    phrase.back() = "c";
    EXPECT_FALSE(normalizedTermsContainPhrase(terms, phrase));
  }
  {  // One variant key shared by every term of a 1 MiB text.
    std::string text;
    Words terms;
    for (int i = 0; text.size() < kMiB; ++i) {
      std::string t = "protec";
      for (int v = i; v > 0; v /= 26) t.push_back(static_cast<char>('a' + v % 26));
      text += t + " ";
      terms.push_back(std::move(t));
    }
    retrievalTermSet set = newRetrievalTermSet(normalizedRetrievalTerms(text));
    EXPECT_EQ(set.exact().size(), terms.size());
    size_t found = 0;
    for (const std::string& t : terms) found += set.has(t + "zz") ? 1 : 0;  // each extends a member by two
    EXPECT_EQ(found, terms.size());
    EXPECT_FALSE(set.has("protexxxxxx"));
    EXPECT_FALSE(set.has("protecqqqqqqqq"));
  }
  {  // The whole pipeline on a 1 MiB question that mixes every marker.
    const std::string unit = "According to him, what does the handbook say \u201Cabout\u201D refunds? ";
    const std::string q = repeat(unit, fill(unit, kMiB, 0));
    SourceAnchorTerms got = sourceAnchoredQuestionTerms(q, {"handbook", "refunds"});
    EXPECT_TRUE(got.isExplicit);  // "according to" with a pronoun: no source
    EXPECT_TRUE(got.sourcePhrase.empty());
    EXPECT_EQ(meaningfulRetrievalQueryTerms(q), (TermSet{"him", "handbook", "say", "about", "refunds"}));
    EXPECT_TRUE(retrievalQueryHasQuotedPhrase(q, {"about"}));
  }
}

}  // namespace
}  // namespace vemo::retrieval
