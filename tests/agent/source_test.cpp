#include "internal/agent/source.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/agent/citation_units.h"
#include "internal/agent/search_query.h"
#include "internal/agent/source_json.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "internal/demo/qdrant_standin.h"

namespace vemo::agent {
namespace {

using core::json::Value;
using store::PayloadMap;

Source withBasis(std::string basis, std::string title = "") {
  Source s;
  s.Basis = std::move(basis);
  s.Title = std::move(title);
  return s;
}

Source sourcePassage(int n, std::string text) {
  Source s;
  s.N = n;
  s.Text = std::move(text);
  return s;
}

// Hits as the store client reads them back from the Qdrant stand-in: every
// payload number arrives as a float64.
std::vector<store::Hit> searchStandIn(const std::vector<PayloadMap>& payloads) {
  auto qd = demo::QdrantStandIn::Start();
  EXPECT_OK(qd);
  // EXPECT_OK records a failure without leaving the function, so this return keeps the next line
  // from dereferencing an empty result. The caller then stops at its size check.
  if (!qd) return {};
  store::Client client((*qd)->URL(), "vemo", store::ClientOptions{std::chrono::seconds(10)});
  EXPECT_OK(client.EnsureCollection(2));
  std::vector<store::Point> points;
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Falling similarity to (1, 0) keeps the hits in the order given.
    float angle = 0.1f * static_cast<float>(i);
    // The id takes one digit, i + 1, to fill its last group of twelve, so this form serves at most
    // nine payloads. Payload 0 lies on the query vector, while payload 5 is (1, 0.5) with a cosine
    // of about 0.894.
    points.push_back({"00000000-0000-0000-0000-00000000000" + std::to_string(i + 1), {1.0f, angle}, payloads[i]});
  }
  EXPECT_OK(client.Upsert(points));
  const std::vector<float> query = {1.0f, 0.0f};
  auto hits = client.Search(query, Value(), static_cast<int>(payloads.size()));
  EXPECT_OK(hits);
  return hits ? *hits : std::vector<store::Hit>{};
}

TEST(ToSources, FromStandInHits) {
  std::vector<PayloadMap> payloads = {
      {{"text", "Rent is 900."},
       {"url", int64_t{42}},
       {"section_path", "Lease"},
       {"level", "leaf"},
       {"doc_id", "d-lease"},
       {"origin", "/home/me/flat/README"}},
      {{"title", "Code"}, {"system", "Law"}, {"section_path", "Part 2"}, {"text", "Article."}, {"origin", "https://law.test/code"}},
      {{"title", "Code"}, {"system", "Law"}, {"text", "Preamble."}},
      {{"level", "pattern"},
       {"doc_id", "pattern-7"},
       {"origin", "connected_model"},
       {"category", " Finance "},
       {"owner_confidence", int64_t{80}},
       {"text", "Note."}},
      {{"level", "pattern"}, {"owner_confidence", 79.9}, {"text", "Half-sure note."}},
      {{"level", "pattern"}, {"owner_confidence", "100"}, {"text", "Text confidence."}},
  };
  std::vector<store::Hit> hits = searchStandIn(payloads);
  ASSERT_EQ(hits.size(), payloads.size());
  std::vector<Source> got = toSources(hits);
  ASSERT_EQ(got.size(), payloads.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].N, static_cast<int>(i + 1));
    EXPECT_EQ(got[i].Score, hits[i].Score);
    EXPECT_FALSE(got[i].Cited);
  }
  EXPECT_EQ(got[0].Title, "");
  // The payload held the number 42 under url; a number is not turned into text but leaves the
  // field empty.
  EXPECT_EQ(got[0].URL, "");
  EXPECT_EQ(got[0].Section, "Lease");
  EXPECT_EQ(got[0].Text, "Rent is 900.");
  EXPECT_EQ(got[0].Basis, "Original source");
  // System and section path are joined by a middle dot. Without a section path the dot stays and
  // only its trailing space goes; without a system, as in payload 0, the path stands alone.
  EXPECT_EQ(got[1].Section, "Law \u00B7 Part 2");
  EXPECT_EQ(got[2].Section, "Law \u00B7");
  // The category loses its outer spaces, and the confidence of 80 on this note is shown as a band,
  // not as a single figure.
  EXPECT_EQ(got[3].Basis, "Human-approved Connected AI knowledge \u00B7 Finance \u00B7 owner validation 60-80%");
  // 79.9 becomes 79%: the fraction is cut off, not rounded up.
  EXPECT_EQ(got[4].Basis, "Approved working knowledge \u00B7 owner validation 79%");
  // The confidence here is the string "100". Only a number counts, so the label names no
  // validation.
  EXPECT_EQ(got[5].Basis, "Approved working knowledge");
  // Where a document's passage comes from; a note's "origin" names who
  // drafted it and its "doc_id" is no document, so neither is taken.
  EXPECT_EQ(got[0].DocID, "d-lease");
  EXPECT_EQ(got[0].Origin, "/home/me/flat/README");
  EXPECT_EQ(got[1].DocID, "");
  EXPECT_EQ(got[1].Origin, "https://law.test/code");
  EXPECT_EQ(got[3].DocID, "");
  EXPECT_EQ(got[3].Origin, "");
}

// Originals go ahead of notes, but only when a note stood in front of one. A summary in first
// place is no reason to reorder.
TEST(LeadWithOriginalSources, Cases) {
  const std::string note = "Approved working knowledge";
  const std::string noteBand = "Human-approved local-model knowledge \u00B7 owner verified";
  const std::string original = "Original source";
  const std::string summary = "AI summary of your sources (derived)";
  struct Case {
    const char* name;
    std::vector<std::string> bases;
    std::vector<std::string> want;  // bases after
    int moved;
  };
  // In the third case the original passes both a note and a summary, yet this counts as one move.
  // The entries it passed keep their order among themselves.
  const std::vector<Case> cases = {
      {"note then original", {note, original}, {original, note}, 1},
      {"original then note", {original, note}, {original, note}, 0},
      {"note, summary, original, note", {noteBand, summary, original, note}, {original, noteBand, summary, note}, 1},
      {"no originals", {note, summary}, {note, summary}, 0},
      {"no notes", {summary, original}, {summary, original}, 0},
      {"empty", {}, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<Source> in;
    for (size_t i = 0; i < c.bases.size(); ++i) {
      // Distinct titles tell entries with the same basis apart, so the full comparison below would
      // notice two of them swapped.
      Source s = withBasis(c.bases[i], "t" + std::to_string(i));
      s.N = static_cast<int>(i + 1);
      in.push_back(s);
    }
    ledSources got = leadWithOriginalSources(in);
    EXPECT_EQ(got.moved, c.moved) << c.name;
    ASSERT_EQ(got.sources.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got.sources[i].Basis, c.want[i]) << c.name;
      // Numbers follow the new positions: an original that came in as 3 and now leads is number 1.
      // Markers therefore refer to the returned list, not the one passed in.
      EXPECT_EQ(got.sources[i].N, static_cast<int>(i + 1)) << c.name;
    }
    if (c.moved == 0) {
      EXPECT_EQ(got.sources, in) << c.name;
    }
  }
}

TEST(MarkCited, NumbersCompareAsWritten) {
  std::vector<Source> sources = {sourcePassage(1, "a"), sourcePassage(2, "b"), sourcePassage(3, "c")};
  // A flag set earlier must be cleared, because the answer below does not contain [1].
  sources[0].Cited = true;
  // [9] matches no passage. [01] is not written like 1, so passage 1 stays uncited. The marker of
  // a thousand digits must neither overflow nor be taken for the 3 it starts with.
  markCited("Rent [2]. Again [2]. Elsewhere [9]. Padded [01]. Long [" + std::string(1000, '3') + "].", sources);
  EXPECT_FALSE(sources[0].Cited);
  EXPECT_TRUE(sources[1].Cited);
  EXPECT_FALSE(sources[2].Cited);
}

TEST(AddCitationBeforePunctuation, Cases) {
  EXPECT_EQ(addCitationBeforePunctuation("Done!  ", 4), "Done [4]!  ");
  EXPECT_EQ(addCitationBeforePunctuation("Done", 4), "Done [4]");
  EXPECT_EQ(addCitationBeforePunctuation("", 4), " [4]");
  EXPECT_EQ(addCitationBeforePunctuation(" Is it?\t \t", 12), " Is it [12]?\t \t");
  // Unlike spaces and tabs, a newline is not skipped as trailing white space. The text thus ends
  // in the newline, not in a full stop, and the marker comes last.
  EXPECT_EQ(addCitationBeforePunctuation("Ends here.\n", 1), "Ends here.\n [1]");
  // An abbreviation keeps its period; a single letter or "no" does not.
  EXPECT_EQ(addCitationBeforePunctuation("As on Linux, i.e.", 2), "As on Linux, i.e. [2]");
  EXPECT_EQ(addCitationBeforePunctuation("Pens, paper, etc.  ", 2), "Pens, paper, etc. [2]  ");
  EXPECT_EQ(addCitationBeforePunctuation("It is Plan B.", 2), "It is Plan B [2].");
  EXPECT_EQ(addCitationBeforePunctuation("The answer is no.", 2), "The answer is no [2].");
}

TEST(NormalizeSearchQuery, Cases) {
  EXPECT_EQ(normalizeSearchQuery("What's new, Doc?"), "what s new doc");
  EXPECT_EQ(normalizeSearchQuery("  ?!  "), "");
  EXPECT_EQ(normalizeSearchQuery(""), "");
  // The e with a combining accent is composed into one letter, so both spellings compare equal.
  // The decimal point becomes a space.
  EXPECT_EQ(normalizeSearchQuery("Cafe\u0301 \u00C9T\u00C9 3.5"), "caf\u00E9 \u00E9t\u00E9 3 5");
  // Invalid UTF-8 bytes separate words as punctuation does. The literal is split because b is a
  // hexadecimal digit and would otherwise be read as part of the escape before it. The superscript
  // two is kept, not turned into a plain 2.
  EXPECT_EQ(normalizeSearchQuery("a\xFF\xC3"
                                 "b\u00B2"),
            "a b\u00B2");
}

TEST(RepairExactSentenceCitations, Cases) {
  const std::string meets = "The committee meets on the first Monday of each month.";
  std::vector<Source> sources = {sourcePassage(1, "Other text."), sourcePassage(2, "Minutes: " + meets + " Quorum is five."),
                                 sourcePassage(3, "The channel is dredged to 7.5 metres at low water.")};
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
    int repaired;
  };
  // In the row with "7. 5" the space lets the full stop end the sentence. "The channel is dredged
  // to 7" has 27 characters and is found in passage 3, since punctuation is gone on both sides.
  // The rest, "5 metres at low water", has 21, below the minimum of 24, and gets no marker.
  const std::vector<Case> cases = {
      {"copied sentence", meets, "The committee meets on the first Monday of each month [2].", 1},
      {"case and punctuation differ", "Intro.\n  the COMMITTEE meets on the first monday of each month!!",
       "Intro.\n  the COMMITTEE meets on the first monday of each month [2]!!", 1},
      {"already cited", "The committee meets on the first Monday of each month [1].",
       "The committee meets on the first Monday of each month [1].", 0},
      {"too few words", "It is due soon.", "It is due soon.", 0},
      {"not in any passage", "The committee meets on the second Monday of each month.",
       "The committee meets on the second Monday of each month.", 0},
      {"blank", " \n\t", " \n\t", 0},
      {"only punctuation", "...!?\n", "...!?\n", 0},
      // A decimal point ends no sentence: the marker goes after the number,
      // never into it.
      {"decimal number", "The channel is dredged to 7.5 metres at low water.",
       "The channel is dredged to 7.5 metres at low water [3].", 1},
      {"full stop then a digit after a space", "The channel is dredged to 7. 5 metres at low water.",
       "The channel is dredged to 7 [3]. 5 metres at low water.", 1},
  };
  for (const Case& c : cases) {
    repairedCitations got = repairExactSentenceCitations(c.answer, sources);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.repaired, c.repaired) << c.name;
  }
  EXPECT_EQ(repairExactSentenceCitations(meets, {}).text, meets);
}

// A marker goes only where a sentence ends: never inside an abbreviation,
// a number, a file name or an address, however the sentence is built.
TEST(RepairExactSentenceCitations, MarkersOnlyAtSentenceEnds) {
  struct Case {
    const char* name;
    std::string sentence;  // copied word for word from passage 1
    std::string want;
    // When empty, the sentence itself serves as the draft. The rows that set it already carry a
    // marker from the writer.
    std::string draft = "";  // the writer's draft when it is not the bare sentence
  };
  // After a normal word the marker goes before the full stop; after an abbreviation it goes
  // behind, because the period belongs to the abbreviation. A capital letter next does not settle
  // where a sentence ends: "Dr. Novak" runs on, while "etc. Leave" and "U.S. Its" split into two
  // sentences with a marker each. In the row with two markers, [2] is kept although the list holds
  // no passage 2.
  const std::vector<Case> cases = {
      {"i.e. inside", "The long type stays 32bit wide on Linux, i.e. on every 32-bit build of the kernel.",
       "The long type stays 32bit wide on Linux, i.e. on every 32-bit build of the kernel [1]."},
      {"i.e. at the end", "On Windows the long type keeps 32 bits as it does on Linux, i.e.",
       "On Windows the long type keeps 32 bits as it does on Linux, i.e. [1]"},
      {"e.g. inside", "Bring warm clothes, e.g. a wool hat and gloves, for the night walk.",
       "Bring warm clothes, e.g. a wool hat and gloves, for the night walk [1]."},
      {"etc. at the end", "Pack a map, a torch, spare batteries, water, etc.",
       "Pack a map, a torch, spare batteries, water, etc. [1]"},
      {"Dr. inside", "The clinic of Dr. Novak opens at eight every weekday morning.",
       "The clinic of Dr. Novak opens at eight every weekday morning [1]."},
      {"decimal", "The ratio in every drawing we made came close to 3.14 at the end.",
       "The ratio in every drawing we made came close to 3.14 at the end [1]."},
      {"version number", "Release 1.2.3 of the tool fixes the import of large folders.",
       "Release 1.2.3 of the tool fixes the import of large folders [1]."},
      {"file name", "The setup steps are listed in README.md at the top of the folder.",
       "The setup steps are listed in README.md at the top of the folder [1]."},
      {"e-mail address", "Send the signed form to office.desk@example.org before the end of May.",
       "Send the signed form to office.desk@example.org before the end of May [1]."},
      {"address with a query", "The form is at https://example.org/forms?id=42&lang=en and closes in May.",
       "The form is at https://example.org/forms?id=42&lang=en and closes in May [1]."},
      {"address at the end", "The record type is described in full at https://tools.ietf.org/html/rfc4255.",
       "The record type is described in full at https://tools.ietf.org/html/rfc4255 [1]."},
      {"e.g. at the end", "Bring something warm for the long night walk, e.g.",
       "Bring something warm for the long night walk, e.g. [1]"},
      {"U.S. at the end", "The survey covered every single county of the U.S.",
       "The survey covered every single county of the U.S. [1]"},
      {"etc. at a sentence end", "Pack a map, a torch, spare batteries, water, etc. Leave the camp well before sunrise.",
       "Pack a map, a torch, spare batteries, water, etc. [1] Leave the camp well before sunrise [1]."},
      {"U.S. at a sentence end", "The survey covered every county of the U.S. Its results came out in May that year.",
       "The survey covered every county of the U.S. [1] Its results came out in May that year [1]."},
      // A writer that put its marker before the abbreviation's period:
      // the abbreviation gets its period back and the marker follows it.
      {"writer's marker inside i.e.", "On Windows the long type keeps 32 bits as it does on Linux, i.e.",
       "On Windows the long type keeps 32 bits as it does on Linux, i.e. [1]",
       "On Windows the long type keeps 32 bits as it does on Linux, i.e [1]."},
      {"writer's marker inside e.g.", "Bring something warm for the long night walk, e.g.",
       "Bring something warm for the long night walk, e.g. [1]", "Bring something warm for the long night walk, e.g[1]."},
      {"writer's markers inside U.S.", "The survey covered every single county of the U.S.",
       "The survey covered every single county of the U.S. [1] [2]",
       "The survey covered every single county of the U.S [1] [2]."},
      {"writer's marker inside etc., then a sentence",
       "Pack a map, a torch, spare batteries, water, etc. Leave the camp well before sunrise.",
       "Pack a map, a torch, spare batteries, water, etc. [1] Leave the camp well before sunrise [1].",
       "Pack a map, a torch, spare batteries, water, etc [1]. Leave the camp well before sunrise."},
      {"writer's marker after a plain word", "The survey covered every single county in the US.",
       "The survey covered every single county in the US [1].", "The survey covered every single county in the US [1]."},
      // Sentences that do end are still repaired one by one.
      {"two sentences", "The committee meets monthly in the town hall. Members vote by a show of hands there.",
       "The committee meets monthly in the town hall [1]. Members vote by a show of hands there [1]."},
  };
  for (const Case& c : cases) {
    const std::vector<Source> sources = {sourcePassage(1, "Notes. " + c.sentence + " More notes follow.")};
    repairedCitations got = repairExactSentenceCitations(c.draft.empty() ? c.sentence : c.draft, sources);
    EXPECT_EQ(got.text, c.want) << c.name;
  }
}

TEST(RepairExactSentenceCitations, FirstSourceInListOrderWins) {
  const std::string sentence = "Members vote by a show of hands at every meeting.";
  // All four passages contain the sentence, so only the choice among them is tested. Those
  // numbered 0 and -1 are left out of the search.
  std::vector<Source> sources = {sourcePassage(1, "Rules. " + sentence), sourcePassage(3, sentence + " More."),
                                 sourcePassage(0, sentence), sourcePassage(-1, sentence)};
  EXPECT_EQ(repairExactSentenceCitations(sentence, sources).text,
            "Members vote by a show of hands at every meeting [1].");
  // The list now runs 0, -1, 3, 1. The first two are skipped and 3 wins over 1: position decides,
  // not the smaller number.
  std::vector<Source> reversed = {sources[2], sources[3], sources[1], sources[0]};
  EXPECT_EQ(repairExactSentenceCitations(sentence, reversed).text,
            "Members vote by a show of hands at every meeting [3].");
  std::vector<normalizedSource> normalized = {{3, normalizeSearchQuery(sentence)}};
  // The words do occur in the passage, so length alone turns the sentence down. A result of 0
  // means no source, which is why usable passages need positive numbers.
  EXPECT_EQ(exactSentenceSource("Members vote by a show.", normalized), 0);  // under 24 bytes
  EXPECT_EQ(exactSentenceSource(sentence, normalized), 3);
}

// The repair as the rules read literally: sentences by the pattern, each
// asked of exactSentenceSource over passages normalised up front. The
// product form skips passages by a window filter before searching them.
TEST(RepairExactSentenceCitations, MatchesLiteralReading) {
  re2::RE2::Options options;
  // Latin-1 makes the pattern work byte by byte: the generated text holds broken UTF-8, and match
  // positions serve as byte offsets below.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  const re2::RE2 reAnswerSentence("[^\\n.!?]+[.!?]?", options);
  // No word contains a bracket, so drafts that already carry markers are not part of this
  // comparison.
  const std::vector<std::string> words = {"rent", "Due",  "caf\u00e9", "Cafe\u0301", "monthly", "the", "of", "900",
                                          "x",    "\xFF", "\n",        "!",          ".",       "?",   "7.5"};
  std::mt19937 rng(9);
  auto text = [&](int n) {
    std::string out;
    // About one word in four gets no space after it, which glues words together and puts dots
    // inside tokens.
    for (int i = 0; i < n; ++i) out += words[rng() % words.size()] + (rng() % 4 ? " " : "");
    return out;
  };
  int repairedTotal = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<Source> sources;
    // Numbers run from 0 to 3 and may repeat, so some passages have to be skipped and some share a
    // number.
    for (int k = 0; k < 3; ++k) sources.push_back(sourcePassage(static_cast<int>(rng() % 4), text(40)));
    std::string answer;
    for (int k = 0; k < 4; ++k) {
      const std::string& from = sources[rng() % 3].Text;
      size_t at = rng() % (from.size() + 1);
      // A slice is at most 79 bytes and may cut an accented letter in half. Its start may equal
      // the length, for which substr returns an empty string.
      answer += rng() % 2 ? from.substr(at, rng() % 80) : text(8);
    }
    std::vector<normalizedSource> normalized;
    for (const Source& s : sources) {
      if (s.N > 0) normalized.push_back({s.N, normalizeSearchQuery(s.Text)});
    }
    repairedCitations want;
    size_t copied = 0;
    re2::StringPiece match;
    for (size_t pos = 0;
         pos < answer.size() && reAnswerSentence.Match(answer, pos, answer.size(), re2::RE2::UNANCHORED, &match, 1);) {
      size_t start = static_cast<size_t>(match.data() - answer.data());
      size_t end = start + match.size();
      // A full stop, "!" or "?" that does not end a sentence (a decimal
      // point, an abbreviation, a dot inside a token): the sentence goes on
      // with the next match.
      while (end >= 1 && end < answer.size() && citationTerminatorContinues(answer, end - 1) &&
             reAnswerSentence.Match(answer, end, answer.size(), re2::RE2::ANCHOR_START, &match, 1)) {
        // The match was anchored at end, so a sentence grows only over text that touches it. If a
        // newline or another end mark comes next, that match fails and the sentence stops.
        end += match.size();
      }
      std::string_view sentence(answer.data() + start, end - start);
      want.text.append(answer, copied, start - copied);
      if (int n = exactSentenceSource(sentence, normalized)) {
        want.text += addCitationBeforePunctuation(sentence, n);
        ++want.repaired;
      } else {
        want.text += sentence;
      }
      // The search resumes behind the extended sentence, not behind its first match; otherwise the
      // joined parts would be tried again on their own.
      copied = pos = end;
    }
    want.text.append(answer, copied);
    if (core::TrimSpace(answer).empty()) want = {answer, 0};

    repairedCitations got = repairExactSentenceCitations(answer, sources);
    ASSERT_EQ(got.text, want.text) << "round " << round;
    ASSERT_EQ(got.repaired, want.repaired) << "round " << round;
    repairedTotal += got.repaired;
  }
  // Without this bound the test could pass while both sides merely copied the answers.
  EXPECT_GT(repairedTotal, 200);  // many sentences were really repaired
}

TEST(SourceJSON, KeysInOrderAndBasisOmittedWhenEmpty) {
  Source s = sourcePassage(2, "Rent <900> & more");
  s.Title = "Lease";
  s.Score = 0.5;
  auto a = core::json::Marshal(s);
  ASSERT_OK(a);
  // Empty section and url are still written, but an empty basis is left out, and so are doc_id and
  // origin. Readers must accept their absence.
  EXPECT_EQ(*a, R"({"n":2,"title":"Lease","section":"","url":"","text":"Rent \u003c900\u003e \u0026 more","score":0.5,)"
                R"("cited":false})");
  s.Basis = "Original source";
  s.Cited = true;
  auto b = core::json::Marshal(s);
  ASSERT_OK(b);
  EXPECT_EQ(*b, R"({"n":2,"title":"Lease","section":"","url":"","text":"Rent \u003c900\u003e \u0026 more",)"
                R"("basis":"Original source","score":0.5,"cited":true})");
  Source back;
  ASSERT_OK(core::json::Unmarshal(*b, back));
  EXPECT_EQ(back, s);
  s.DocID = "d1";
  s.Origin = "/home/me/README";
  auto c = core::json::Marshal(s);
  ASSERT_OK(c);
  // The two optional keys come last, after cited.
  EXPECT_TRUE(c->ends_with(R"("cited":true,"doc_id":"d1","origin":"/home/me/README"})")) << *c;
  ASSERT_OK(core::json::Unmarshal(*c, back));
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace vemo::agent
