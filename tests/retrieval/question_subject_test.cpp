/*
 * Pins which words of a question are taken as its subject, by two grammars: one for questions led
 * by an auxiliary and one for those built on a copula. Both draw their answer from the support
 * terms passed in, which many cases write by hand so that a word can be left out or let in against
 * the usual choice. After the tables of worked cases, the copular reading is compared with its
 * literal counterpart on random questions.
 */
#include "internal/retrieval/question_subject.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/retrieval/literal_readings.h"

namespace vemo::retrieval {
namespace {

struct SubjectCase {
  const char* question;
  TermSet support;
  TermSet want;
};

// With no later auxiliary the last supported word is left out of the subject: "Why did the 2019
// budget fail?" gives 2019 and budget. When a later auxiliary ends the subject, the words before
// it all stay: "Did the engine and the pump may fail?" stops at "may" and keeps engine, and, pump.
TEST(QuestionSubject, AuxiliaryGrammar) {
  const SubjectCase cases[] = {
      {"Why did the 2019 budget fail?",
       meaningfulRetrievalQueryTerms("Why did the 2019 budget fail?"),
       {"2019", "budget"}},
      {"Why would the old engine have failed in winter?",
       meaningfulRetrievalQueryTerms("Why would the old engine have failed in winter?"),
       {"old", "engine"}},
      {"Does it work?", meaningfulRetrievalQueryTerms("Does it work?"), {}},
      {"Can you?", {"can", "you"}, {}},
      // Only the first auxiliary counts, even when a later one would give a subject.
      {"Did it, or does the engine fail?", {"engine", "fail"}, {}},
      {"What did go; does the engine fail?", {"engine", "fail", "go"}, {"go"}},  // the later auxiliary ends the subject
      {"How does for the engine fail?", {"engine", "fail"}, {}},  // a boundary right after the auxiliaries
      {"Does the really old engine work?", {"really", "old", "engine", "work"}, {"old", "engine"}},
      {"Does the document cover pricing?", {"document", "cover", "pricing"}, {"cover"}},
      {"Why can't the engine start?", {"engine", "start", "t"}, {"t", "engine"}},  // "can't" gives "can"
      {"Why doesn't the engine start?", {"engine", "start"}, {}},                  // "doesn" is no auxiliary
      {"Would could the engine fail?", {"engine", "fail"}, {"engine"}},            // run of auxiliaries
      {"Did the engine and the pump may fail?", {"engine", "pump", "and"}, {"engine", "and", "pump"}},
      {"", {}, {}},
  };
  for (const SubjectCase& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(auxiliaryQuestionSubjectTerms(c.question, c.support), c.want);
  }
}

// The last "of" with a usable head after it wins, and the words after the copula are the last
// resort. In "What is the head of state of?" nothing follows the final "of", so the one before it
// gives "state"; in "What is the capital of?" no "of" has a head, and the copula gives "capital".
TEST(QuestionSubject, CopularGrammar) {
  const SubjectCase cases[] = {
      {"What is the capital of France?", meaningfulRetrievalQueryTerms("What is the capital of France?"), {"france"}},
      {"Who was the last president of the club in 1990?",
       meaningfulRetrievalQueryTerms("Who was the last president of the club in 1990?"),
       {"club"}},
      {"What is the latest release?", meaningfulRetrievalQueryTerms("What is the latest release?"), {"release"}},
      {"Which version is current?", meaningfulRetrievalQueryTerms("Which version is current?"), {"current"}},
      {"In the 2019 report what is the budget?", {"2019", "report", "budget"}, {}},  // copula is the sixth word
      {"So what is it really?", {"really"}, {"really"}},                             // fourth word is seen
      {"What is the capital of?", {"capital"}, {"capital"}},                         // trailing "of": empty head
      {"What is the head of state of?", {"head", "state"}, {"state"}},
      {"What is the head of the state of of?", {"head", "of"}, {"of"}},  // "of" itself a support term
      {"Is it?", {}, {}},
      {"What are roughly current figures?", {"roughly", "current"}, {"roughly"}},  // fallback: first support word
  };
  for (const SubjectCase& c : cases) {
    SCOPED_TRACE(c.question);
    TermSet got = copularQuestionSubjectTerms(c.question, c.support);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 1u);
  }
}

// A modifier such as "latest" gives way to a supported noun but is taken when it stands alone, as
// "current" is. An empty string means no head was found.
TEST(QuestionSubject, SubjectHead) {
  EXPECT_EQ(copularSubjectHead({"latest", "release"}, {"latest", "release"}), "release");
  EXPECT_EQ(copularSubjectHead({"current"}, {"current"}), "current");
  EXPECT_EQ(copularSubjectHead({"the", "club"}, {"club"}), "club");
  EXPECT_EQ(copularSubjectHead({"the", "club"}, {}), "");
  EXPECT_EQ(copularSubjectHead({}, {"x"}), "");
}

TEST(QuestionSubject, OnePassCopularReadingMatchesTheLiteralOne) {
  // Four of the fourteen entries are "of", so that questions with several of them, some with
  // nothing in between, come up often.
  const char* vocabulary[] = {"of",      "of",   "of",    "is",      "was", "the", "latest",
                              "current", "club", "state", "roughly", "x",   "of",  "is"};
  const TermSet supports[] = {
      {}, {"club"}, {"latest", "club"}, {"current", "roughly"}, {"of", "state"}, {"club", "state", "latest", "of"}};
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string query;
    size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) query += std::string(vocabulary[rng() % std::size(vocabulary)]) + " ";
    const TermSet& support = supports[rng() % std::size(supports)];
    ASSERT_EQ(copularQuestionSubjectTerms(query, support), literal::copularQuestionSubjectTerms(query, support))
        << query;
  }
}

}  // namespace
}  // namespace vemo::retrieval
