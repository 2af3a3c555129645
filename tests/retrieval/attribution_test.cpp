/*
 * Checks how a question with "according to" in it is split into the words that name a source and
 * the words that ask about it. The tests climb from the pieces, finding the phrase, judging
 * whether a clause is a question and picking the delimiter before it, to the two full readings,
 * one that honours delimiters and one that reads across them. Clause helpers take words already
 * passed through normalizedRetrievalTerms, while the phrase finder, the delimiter search and the
 * full readings take raw text. The tables hold hand-worked answers; the delimiter search is also
 * compared with a second implementation on random text. The tests share no state.
 */
#include "internal/retrieval/attribution.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/core/utf8.h"
#include "tests/retrieval/literal_readings.h"

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;

TEST(Attribution, PatternMatchesAccordingToWithASCIIBoundaries) {
  struct Case {
    std::string text;
    bool found;
    size_t start;
  };
  const Case cases[] = {
      {"According to the handbook", true, 0},
      {"what, ACCORDING\tTO him", true, 6},
      {"according \r\n\f to", true, 0},
      {"x according to, y", true, 2},
      {"\u00e9according to", true, 2},  // é is no ASCII word character
      {"accordingto", false, 0},
      {"Accordingly, to", false, 0},
      {"according toward", false, 0},
      {"according to_x", false, 0},
      {"xaccording to", false, 0},
      {"according\u00A0to", false, 0},  // \s is ASCII only
      {"according\vto", false, 0},      // and excludes the vertical tab
      {"according to according to", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AttributionMatch m = findAccordingToAttribution(c.text);
    EXPECT_EQ(m.found, c.found);
    if (m.found) {
      EXPECT_EQ(m.start, c.start);
      EXPECT_EQ(c.text.substr(m.start, 9), c.text.substr(c.start, 9));
      // The end is exclusive and stops right after "to", so the prefix up to it must finish with
      // that word's last letter, in either case. In "x according to, y" the comma that proves the
      // word boundary stays outside the match.
      EXPECT_TRUE(c.text.substr(0, m.end).ends_with("o") || c.text.substr(0, m.end).ends_with("O"));
    }
  }
}

TEST(Attribution, QuestionClauses) {
  struct Case {
    const char* clause;
    bool want;
  };
  // A leading question word is not enough. "when the museum is closed" opens with one but reads as
  // a statement, since "is" comes only after the subject, whereas "when was it founded" has its
  // auxiliary at once. "what is" fails because nothing follows the copula.
  const Case cases[] = {
      {"what year did the war end", true},
      {"when was it founded", true},
      {"is the deadline tuesday", true},
      {"who wrote the report", true},
      {"what could have been done", true},
      {"when the museum is closed", false},
      {"the deadline is tuesday", false},
      {"does it cover water damage or does it exclude it", false},
      {"what is", false},
      {"what", false},
      {"", false},
      {"how many", true},  // no auxiliary anywhere after the question word
      {"why the delay is long", false},
      {"which being", false},  // nothing follows the copula
      {"which year being late is", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause);
    EXPECT_EQ(retrievalAttributionQuestionClause(normalizedRetrievalTerms(c.clause)), c.want);
  }
  // One conflicting word anywhere in the list is enough. The forms "have", "been", "be" and
  // "being" do not count, as they can stack behind another auxiliary; "what could have been done"
  // in the table above relies on that to remain a question.
  EXPECT_TRUE(retrievalAttributionHasConflictingAuxiliary(Words{"x", "does"}));
  EXPECT_FALSE(retrievalAttributionHasConflictingAuxiliary(Words{"have", "been", "be", "being", "x"}));
  EXPECT_TRUE(retrievalAttributionHasConflictingAuxiliary(Words{"am"}));
}

TEST(Attribution, ClauseBoundaryIsTheLastDelimiterBeforeAQuestion) {
  struct Case {
    std::string text;
    ClauseBoundary want;
  };
  // Each expectation is the delimiter's byte offset and its length in bytes, with {-1, 0} for
  // none. In the first row the comma at 12 is followed by "section 4", which opens no question, so
  // the comma at 23 wins. In the second the later comma precedes "and by whom", so the one at 10
  // stands. An em dash is three bytes long. In the newline row both delimiters precede a question,
  // and the later one, at 24, is taken.
  const Case cases[] = {
      {"the handbook, section 4, when does the offer end?", {23, 1}},
      {"the museum, when was it built, and by whom?", {10, 1}},
      {"the handbook \u2014 what is the deadline?", {13, 3}},
      {"the handbook\n what is it; who wrote it", {24, 1}},
      {"the handbook: is it late", {12, 1}},
      {"no delimiter what is the deadline", {-1, 0}},
      {"the handbook (what is the deadline?)", {-1, 0}},
      {"the handbook. what is the deadline?", {-1, 0}},
      {"the handbook, what is", {-1, 0}},
      {"", {-1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(retrievalAttributionClauseBoundary(c.text), c.want);
  }
}

// Glues together 0 to 15 random pieces, so the empty text occurs too. The generator is taken by
// reference: its state must move on between calls, or each round would test the same text.
std::string randomClauseText(std::mt19937& rng) {
  // The comma is listed twice to be drawn twice as often. Pieces can also combine into something
  // new: "\xE2\x80" directly followed by "\x94" forms a valid em dash, which is a delimiter
  // neither piece holds alone.
  static const char* pieces[] = {"what", "how", "who", "when", "which", "is", "was", "be", "been", "have", "does",
                                 "did", "can", "the", "handbook", "x", "4", "3.5", "&", "and", ",", ",", ":", ";", "\n",
                                 "\u2013", "\u2014", ".", "?", "(", "\u037E",  // Greek question mark:
                                                                               // becomes ";" under NFC,
                                                                               // but is no delimiter
                                 "\u0301", "\u0338", "e\u0301",       // combining marks, also right after a delimiter
                                 "\xff", "\xE2\x80", "\xE2", "\x94",  // invalid and cut sequences, also around a dash
                                 "\u1100", "\u1161", "\u11A8",        // jamo that compose
                                 "Wh\u0301at", "IS", "\u00c5"};
  std::string text;
  size_t n = rng() % 16;
  for (size_t i = 0; i < n; ++i) {
    text += pieces[rng() % std::size(pieces)];
    // About one piece in three gets no space after it. That lets words fuse ("what" and "is"
    // become "whatis"), and puts combining marks and cut byte sequences right against their
    // neighbours.
    if (rng() % 3) text += " ";
  }
  return text;
}

TEST(Attribution, OnePassClauseBoundaryMatchesTheLiteralOne) {
  // The fixed seed gives the same texts on each run, so a mismatch can be reproduced.
  std::mt19937 rng(2024);
  for (int round = 0; round < 20000; ++round) {
    std::string text = randomClauseText(rng);
    // Stops at the first mismatch instead of reporting thousands. The text is repaired before
    // printing because it may hold invalid UTF-8.
    ASSERT_EQ(retrievalAttributionClauseBoundary(text), literal::retrievalAttributionClauseBoundary(text))
        << core::ToValidUTF8(text);
  }
}

TEST(Attribution, BoundaryWordsAndRequiredWords) {
  // Gives six words, indices 0 to 5, with "what" at 2 and "is" at 3. The probes at -1 and 6 lie
  // just outside the list and must answer false rather than read past it.
  Words words = normalizedRetrievalTerms("the handbook what is the deadline");
  EXPECT_FALSE(retrievalSourceQuestionBoundaryAt(words, -1));
  EXPECT_FALSE(retrievalSourceQuestionBoundaryAt(words, 1));
  EXPECT_TRUE(retrievalSourceQuestionBoundaryAt(words, 2));  // a marker before a copula
  EXPECT_TRUE(retrievalSourceQuestionBoundaryAt(words, 3));  // the copula
  EXPECT_FALSE(retrievalSourceQuestionBoundaryAt(words, 6));
  EXPECT_FALSE(retrievalSourceQuestionBoundaryAt(Words{"the", "what"}, 1));  // marker at the end

  struct Case {
    const char* clause;
    Words want;
  };
  // The required words are those between the question word and the next auxiliary or copula: "how
  // many pages does" yields "many" and "pages". With no such verb they run to the end, as in "who
  // approved the budget", and "the" is kept because nothing is filtered here.
  const Case cases[] = {
      {"which color is the logo", {"color"}},
      {"how many pages does the manual have", {"many", "pages"}},
      {"who approved the budget", {"approved", "the", "budget"}},
      {"what is the deadline", {}},
      {"what", {}},
      {"the budget is what", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause);
    EXPECT_EQ(retrievalAttributionWhRequiredWords(normalizedRetrievalTerms(c.clause)), c.want);
  }
}

TEST(Attribution, TermSetsFilterTopicWords) {
  // Of the five topic candidates only "deadline" survives: "x" is not in the support set,
  // "handbook" already names the source, and "about" and "says" are dropped even though the
  // support set holds them.
  AttributionTermSets sets =
      retrievalAttributionTermSets(Words{"the", "handbook", "the"}, Words{"deadline", "about", "says", "handbook", "x"},
                                   TermSet{"deadline", "about", "says", "handbook"});
  EXPECT_EQ(sets.sourceTerms, (TermSet{"the", "handbook"}));
  EXPECT_EQ(sets.topicTerms, (TermSet{"deadline"}));
}

TEST(Attribution, DelimitedReading) {
  struct Case {
    std::string question;
    TermSet support;
    Words phrase;
    TermSet topic;
    TermSet required;
    bool isExplicit;
  };
  const Case cases[] = {
      {"What is the refund deadline according to the handbook?",
       {"refund", "deadline", "handbook"},
       {"the", "handbook"},
       {"refund", "deadline"},
       {},
       true},
      {"According to the handbook, what is the deadline for refunds?",
       {"handbook", "deadline", "refunds"},
       {"the", "handbook"},
       {"deadline", "refunds"},
       {},
       true},
      {"According to the handbook, which color is the logo?",
       {"handbook", "color", "logo"},
       {"the", "handbook"},
       {"color", "logo"},
       {"color"},
       true},
      {"According to the handbook, who approved the budget?",
       {"handbook", "approved", "budget"},
       {"the", "handbook"},
       {"approved", "budget"},
       {"approved", "budget"},
       true},
      {"According to the handbook is the deadline Tuesday?",
       {"handbook", "deadline", "tuesday"},
       {"the", "handbook"},
       {"deadline", "tuesday"},
       {},
       true},
      {"According to the handbook what is the deadline?",
       {"handbook", "deadline"},
       {"the", "handbook", "what"},
       {"deadline"},
       {},
       true},
      {"According to the handbook, section 4, when does the offer end?",
       {"handbook", "section", "offer", "end"},
       {"the", "handbook", "section", "4"},
       {"offer", "end"},
       {},
       true},
      {"According to him, what is the deadline?", {"deadline"}, {}, {}, {}, true},
      {"According to the handbook", {"handbook"}, {}, {}, {}, true},
      {"1. According to the handbook, what is the deadline?",
       {"handbook", "deadline"},
       {"the", "handbook", "what", "is", "the", "deadline"},
       {},
       {},
       true},
      {"according to THE HANDBOOK, what is the deadline?",
       {"handbook", "deadline"},
       {"the", "handbook"},
       {"deadline"},
       {},
       true},
      {"According to the library, What Color Is Your Parachute says what about interviews?",
       {"library", "color", "parachute", "interviews"},
       {"the", "library"},
       {"color", "parachute", "interviews"},
       {"color"},
       true},
      // Beyond the table.
      {"What is the deadline according to?", {"deadline"}, {}, {}, {}, true},  // nothing names the source
      {"What is the deadline?", {"deadline"}, {}, {}, {}, false},
      {"Accordingly, to the handbook, what is it?", {"handbook"}, {}, {}, {}, false},
      {"", {}, {}, {}, {}, false},
      {"\u00bfAccording to the manual, what is the fee?", {"manual", "fee"}, {"the", "manual"}, {"fee"}, {}, true},
      {"According to the Cafe\u0301 guide, what is open?",
       {"caf\u00e9", "guide", "open"},
       {"the", "caf\u00e9", "guide"},
       {"open"},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    SourceAnchorTerms got = accordingToSourceQuestionTerms(c.question, c.support);
    EXPECT_EQ(got.sourcePhrase, c.phrase);
    // The set is derived from the expected phrase, so repeated words collapse: the six-word phrase
    // in the "1." row gives five terms.
    EXPECT_EQ(got.sourceTerms, TermSet(c.phrase.begin(), c.phrase.end()));
    EXPECT_EQ(got.topicTerms, c.topic);
    EXPECT_EQ(got.requiredTopicTerms, c.required);
    EXPECT_EQ(got.isExplicit, c.isExplicit);
  }
}

TEST(Attribution, UndelimitedReading) {
  struct Case {
    std::string question;
    TermSet support;
    Words phrase;
    TermSet topic;
    bool requiresVisible;
    bool ok;
  };
  // Here commas do not end the phrase, so in the first row it runs through "what" up to "is". The
  // attribution must open the question: a trailing one, or one after "1.", gives ok false and
  // empty results, as does "who approved the budget", which has no copula or auxiliary to stop at.
  // In the title rows the phrase takes in the whole title up to "says", and requiresVisible is
  // set.
  const Case cases[] = {
      {"According to the handbook, what is the deadline for refunds?",
       {"handbook", "deadline", "refunds"},
       {"the", "handbook", "what"},
       {"deadline", "refunds"},
       false,
       true},
      {"According to the handbook, section 4, when does the offer end?",
       {"handbook", "section", "offer", "end"},
       {"the", "handbook", "section", "4", "when"},
       {"offer", "end"},
       false,
       true},
      {"According to the library, What Color Is Your Parachute says what about interviews?",
       {"library", "color", "parachute", "interviews"},
       {"the", "library", "what", "color", "is", "your", "parachute"},
       {"interviews"},
       true,
       true},
      {"According to the handbook, who approved the budget?", {"handbook", "approved", "budget"}, {}, {}, false, false},
      {"According to him, what is the deadline?", {"deadline"}, {}, {}, false, false},
      {"What is the deadline according to the handbook?", {"deadline", "handbook"}, {}, {}, false, false},
      {"1. According to the handbook, what is the deadline?", {"handbook"}, {}, {}, false, false},
      {"What is the deadline?", {"deadline"}, {}, {}, false, false},
      {"Accordingly, to the handbook, what is it?", {"handbook"}, {}, {}, false, false},
      // A title needs a source phrase before the delimiter; without one the
      // whole remainder is read up to its last copula.
      {"According to, What Color Is Your Parachute says what?",
       {"color", "parachute"},
       {"what", "color"},
       {"parachute"},
       false,
       true},
      {"According to the library, \u201CHow to Read a Book\u201D says what about skimming?",
       {"library", "read", "book", "skimming"},
       {"the", "library", "how", "to", "read", "a", "book"},
       {"skimming"},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    UndelimitedSourceTerms got = accordingToUndelimitedSourceQuestionTerms(c.question, c.support);
    EXPECT_EQ(got.sourcePhrase, c.phrase);
    EXPECT_EQ(got.sourceTerms, TermSet(c.phrase.begin(), c.phrase.end()));
    EXPECT_EQ(got.topicTerms, c.topic);
    EXPECT_EQ(got.requiresVisible, c.requiresVisible);
    EXPECT_EQ(got.ok, c.ok);
  }
}

}  // namespace
}  // namespace vemo::retrieval
