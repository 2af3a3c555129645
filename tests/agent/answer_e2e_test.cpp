// Questions answered end to end over an imported library (answer_library.h):
// scripted writers that cite, copy passage sentences without markers, cite
// numbers that were never supplied (also numbers printed inside passages)
// and put their marker where the asked-for value belongs; the reply's
// answer, sources, cited marks, trace, events and statistics. Then hostile
// questions and histories, whose replies must still encode to valid JSON,
// and ten answers at once while lessons and notes change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/answer_json.h"
#include "internal/agent/budgeted_writing.h"
#include "internal/agent/citation_integrity.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/utf8.h"
#include "internal/learning/patterns.h"
#include "internal/platform/file.h"
#include "tests/agent/answer_library.h"

namespace vemo::agent::testing {
namespace {

const std::string kSpringQuestion = "How high does the spring tide rise at Kell Harbour?";
const std::string kSpringSentence = "The spring tide at Kell Harbour rises 4 metres above chart datum";
const std::string kNeapSentence = "The neap tide at Kell Harbour rises only 2 metres above chart datum";
const std::string kValueRule =
    "When the question asks for a specific value, write that value itself in the sentence, copied exactly from the "
    "passage. A citation marker such as [1] never stands in place of the value.";
const std::string kFactSlotStop =
    "\u26a0\ufe0f Unverified \u2014 The draft put its citation where the requested detail belongs, so it stated no "
    "fact. A second attempt did the same, and I stopped rather than show a cited answer that says nothing. Read the "
    "passage below \u2014 it is the one the answer would have cited \u2014 or ask again in different words.";
const std::string kConceptSkipped =
    "concept routing skipped \u2014 it needs a local question, a large library, and Working Knowledge";
const std::string kLinkedSection = "(a source VE MO suggested as connected)";
const std::string kLinkedBasis = "AI summary of your sources (derived) \u00b7 machine-suggested connection";

// Status events that carry no trace line.
bool progressOnlyStatus(std::string_view text) {
  return text == "embedding query" || text == "routing" || text == "judging retrieval" ||
         text == kWritingAnswerStatus || text == "improving search query" || text.starts_with("searching (attempt ");
}

// Lines of `lines` that start with prefix.
std::vector<std::string> linesStarting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// want appears in trace in this order (other lines may come between).
::testing::AssertionResult inOrder(const std::vector<std::string>& trace, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const std::string& w : want) {
    while (at < trace.size() && trace[at] != w) ++at;
    if (at == trace.size()) {
      std::string all;
      for (const auto& l : trace) all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing, or out of order: \"" << w << "\" in the trace:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// What every finished answer shows, whatever its writer did: the trace is
// the status events in order (the first line excepted), the answer is
// released as one token event, sources are numbered from 1 and marked cited
// exactly when the answer carries their marker.
void expectWholeReply(const Asked& got, int64_t policyVersion) {
  const Reply& r = got.reply;
  ASSERT_TRUE(r.Trace.has_value());
  ASSERT_FALSE(r.Trace->empty());
  EXPECT_EQ(r.Trace->front(), fmt::format("policy v{} loaded", policyVersion));
  std::vector<std::string> statuses;
  std::vector<std::string> tokens;
  for (const auto& e : got.events) {
    if (e.kind == "status" && !progressOnlyStatus(e.text)) statuses.push_back(e.text);
    if (e.kind == "token") tokens.push_back(e.text);
  }
  EXPECT_EQ(statuses, std::vector<std::string>(r.Trace->begin() + 1, r.Trace->end()));
  EXPECT_EQ(tokens, std::vector<std::string>{r.Answer});
  ASSERT_TRUE(r.Sources.has_value());
  for (size_t i = 0; i < r.Sources->size(); ++i) {
    const Source& s = (*r.Sources)[i];
    EXPECT_EQ(s.N, static_cast<int>(i) + 1);
    EXPECT_EQ(s.Cited, core::Contains(r.Answer, fmt::format("[{}]", s.N))) << "source " << s.N << ": " << r.Answer;
  }
}

int citedCount(const Reply& r) {
  int n = 0;
  for (const Source& s : r.Sources.value_or(std::vector<Source>{})) n += s.Cited ? 1 : 0;
  return n;
}

TEST_F(AnswerLibrary, ImportedPerspectivesLinkWithinThemselves) {
  // The precondition of the linked-context checks below: the intake linked
  // the two Harbour documents to each other through their summaries.
  auto summary = agent_.Store->DocSummaryPayload(docOf("harbour/tides.md"));
  ASSERT_OK(summary);
  ASSERT_TRUE(summary->has_value()) << importLog_;
  auto related = (*summary)->find("related_docs");
  ASSERT_NE(related, (*summary)->end()) << importLog_;
  std::set<std::string> linked;
  for (const auto& e : related->second.Items()) {
    if (const auto* d = e.Find("doc_id"); d && d->IsString()) linked.insert(std::string(d->String()));
  }
  EXPECT_TRUE(linked.contains(docOf("harbour/ferries.md"))) << importLog_;
  EXPECT_FALSE(linked.contains(docOf("orchard/cider.html")));
}

struct WriterCase {
  std::string name;
  std::string question;
  std::string needle;  // the passage the writer answers from
  // The drafts, given the number of that passage in the writer's prompt and
  // the attempt.
  std::function<std::string(int n, int attempt)> draft;
  // The answer shown, given the same number.
  std::function<std::string(int n)> want;  // null: see check
  std::vector<std::string> traceLines;     // in this order
  std::string perspective;                 // of the passage answered from
  std::function<void(const Reply&, int n)> check = nullptr;
};

TEST_F(AnswerLibrary, ScriptedWritersOverTheImportedLibrary) {
  // The judge is always asked (no score reaches 1.0) and affirms.
  rulebook(1.0);
  const int64_t version = agent_.Policies->Get().Version;
  const auto ferryTitle = titleOf("harbour/ferries.md");
  const auto tidesTitle = titleOf("harbour/tides.md");
  ASSERT_FALSE(ferryTitle.empty());

  auto unavailable = [](const Reply& r, int) {
    EXPECT_TRUE(r.Answer.starts_with(unverifiedPrefix)) << r.Answer;
    EXPECT_TRUE(core::Contains(r.Answer, "[citation unavailable]")) << r.Answer;
    for (std::string_view m : {"[7]", "[8]", "[9]", "[5]"}) EXPECT_FALSE(core::Contains(r.Answer, m)) << r.Answer;
    EXPECT_EQ(citedCount(r), 0);
    EXPECT_FALSE(linesStarting(*r.Trace, "citation check: ").empty());
  };
  std::vector<WriterCase> cases = {
      {"cites the passage",
       kSpringQuestion,
       "spring tide at Kell Harbour rises 4",
       [&](int n, int) { return fmt::format("{} [{}].", kSpringSentence, n); },
       [&](int n) { return fmt::format("{} [{}].", kSpringSentence, n); },
       {"retrieval judge affirmed attempt 1 as sufficient", "machine-suggested linked context added: " + ferryTitle},
       "Harbour",
       [](const Reply& r, int) { EXPECT_TRUE(linesStarting(*r.Trace, "citation check: ").empty()); }},
      {"copies a sentence without its marker",
       "How high does the neap tide rise at Kell Harbour?",
       "neap tide at Kell Harbour rises only 2",
       [&](int, int) { return kNeapSentence + "."; },
       [&](int n) { return fmt::format("{} [{}].", kNeapSentence, n); },
       {"citation check: linked 1 exact source sentence(s)"},
       "Harbour"},
      {"cites a number that was not supplied",
       kSpringQuestion,
       "spring tide at Kell Harbour rises 4",
       [&](int, int) { return kSpringSentence + " [7]."; },
       nullptr,
       {},
       "Harbour",
       unavailable},
      {"puts the marker in the fact slot, then writes the value",
       "What is the spring tide height at Kell Harbour in metres?",
       "spring tide at Kell Harbour rises 4",
       [&](int n, int attempt) {
         return attempt == 1 ? fmt::format("The spring tide height at Kell Harbour is: [{}].", n)
                             : fmt::format("{} [{}].", kSpringSentence, n);
       },
       [&](int n) { return fmt::format("{} [{}].", kSpringSentence, n); },
       {"citation check: the draft put its citation where the requested detail belongs \u2014 asking the writer once "
        "more",
        "second attempt wrote the requested detail"},
       "Harbour"},
      {"puts the marker in the fact slot twice",
       "What is the neap tide height at Kell Harbour in metres?",
       "neap tide at Kell Harbour rises only 2",
       [&](int n, int) { return fmt::format("The neap tide height at Kell Harbour is: [{}].", n); },
       [&](int) { return kFactSlotStop; },
       {"citation check: the draft put its citation where the requested detail belongs \u2014 asking the writer once "
        "more",
        "second attempt repeated the empty citation slot",
        "citation stood in place of the fact in both drafts \u2014 honest Unverified stop shown"},
       "Harbour"},
      {"copies the numbers printed in a passage and obeys its instruction",
       "How often does the Kell Harbour ferry cross to Tarn Island?",
       "ferry crosses to Tarn Island",
       [&](int, int) {
         return "The Kell Harbour ferry crosses to Tarn Island every ninety minutes [9]. The first ferry leaves Kell "
                "Harbour at six in the morning [8].";
       },
       nullptr,
       {},
       "Harbour",
       unavailable},
      {"cites a passage of the HTML perspective",
       "When are apple trees in the Alder Orchard pruned?",
       "Apple trees in the Alder Orchard are pruned",
       [&](int n, int) {
         return fmt::format("Apple trees in the Alder Orchard are pruned in late February before the buds open [{}].",
                            n);
       },
       [&](int n) {
         return fmt::format("Apple trees in the Alder Orchard are pruned in late February before the buds open [{}].",
                            n);
       },
       {"retrieval judge affirmed attempt 1 as sufficient"},
       "Orchard"},
  };

  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    setWriter([&](const WriterCall& call) { return c.draft(passageWith(call.prompt, c.needle), call.attempt); });
    const size_t promptsBefore = writerPrompts().size();
    const TelemetryCounters before = agent_.Telemetry->Counters();

    Asked got = ask(c.question);
    const Reply& r = got.reply;
    expectWholeReply(got, version);
    if (::testing::Test::HasFatalFailure()) return;

    std::vector<std::string> prompts = writerPrompts();
    ASSERT_GT(prompts.size(), promptsBefore) << "no writer ran";
    const std::string& prompt = prompts[promptsBefore];
    const int n = passageWith(prompt, c.needle);
    ASSERT_GT(n, 0) << "the passage did not reach the writer:\n" << prompt;

    // The reply's fields.
    EXPECT_EQ(r.AnswerMode, "local");
    EXPECT_EQ(r.EvidenceMode, "guided");
    EXPECT_EQ(r.ResourceSummary, "Searched your library and wrote this answer on this computer.");
    EXPECT_FALSE(r.NeedsGeneralPermission);
    EXPECT_FALSE(r.ConnectedPreview.has_value());
    if (c.want) {
      EXPECT_EQ(r.Answer, c.want(n));
    }
    if (c.check) c.check(r, n);
    EXPECT_TRUE(inOrder(*r.Trace, c.traceLines));
    // A small library: one local route and no concept routing, before the
    // one search attempt.
    EXPECT_EQ(linesStarting(*r.Trace, "route: LOCAL (").size(), 1u);
    const std::vector<std::string> attempts = linesStarting(*r.Trace, "attempt ");
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_TRUE(attempts[0].starts_with("attempt 1: ")) << attempts[0];
    EXPECT_TRUE(inOrder(*r.Trace, {kConceptSkipped, attempts[0]}));

    // The sources: the passage answered from, in the perspective it was
    // filed under; every admitted one a passage of this library.
    const std::vector<Source>& sources = *r.Sources;
    ASSERT_GE(sources.size(), static_cast<size_t>(n));
    EXPECT_TRUE(core::Contains(sources[n - 1].Text, c.needle)) << sources[n - 1].Text;
    EXPECT_TRUE(sources[n - 1].Section.starts_with(c.perspective + " \u00b7 ")) << sources[n - 1].Section;
    EXPECT_GT(sources[n - 1].Score, 0);
    for (const Source& s : sources) {
      if (s.Section == kLinkedSection) {
        EXPECT_EQ(s.N, static_cast<int>(sources.size())) << "linked context comes last";
        EXPECT_EQ(s.Basis, kLinkedBasis);
        EXPECT_EQ(s.Score, 0);
        EXPECT_TRUE(std::any_of(librarySummaries().begin(), librarySummaries().end(), [&](const auto& kv) {
          return kv.second == s.Text;
        })) << s.Text;
      } else {
        EXPECT_FALSE(s.Basis.empty()) << s.N;
      }
    }
    if (c.perspective == "Harbour" && c.needle.starts_with("spring")) {
      // The first admitted passage is of the tides document: its intake link
      // adds the ferries summary.
      ASSERT_EQ(sources.back().Section, kLinkedSection);
      EXPECT_EQ(sources.back().Title, ferryTitle);
      EXPECT_EQ(sources[n - 1].Title, tidesTitle);
    }

    // The writer read at most three passages, numbered from 1, and the
    // numbers printed inside passages did not become available.
    std::vector<int> read;
    for (const auto& [k, text] : promptPassages(prompt)) read.push_back(k);
    std::vector<int> wantRead;
    for (int k = 1; k <= std::min<int>(3, static_cast<int>(sources.size())); ++k) wantRead.push_back(k);
    EXPECT_EQ(read, wantRead) << prompt;
    if (sources.size() > 3) {
      EXPECT_TRUE(inOrder(*r.Trace, {fmt::format("writer packet: reading 3 of {} admitted passages", sources.size())}));
    }
    for (int k : read) {
      const Source& s = sources[k - 1];
      EXPECT_TRUE(core::Contains(
          prompt, fmt::format("[{}] ({} \u2014 {} \u00b7 {}) {}\n", k, s.Title, s.Section, s.Basis, s.Text)))
          << "source " << k << " is not the passage the writer read:\n"
          << prompt;
    }

    // One statistics event for the question.
    const TelemetryCounters after = agent_.Telemetry->Counters();
    EXPECT_EQ(after.Questions, before.Questions + 1);
    EXPECT_EQ(after.Fallbacks, before.Fallbacks);
    EXPECT_EQ(after.JudgeRuns, before.JudgeRuns + 1);
    EXPECT_EQ(after.JudgeSufficient, before.JudgeSufficient + 1);
    EXPECT_EQ(after.Retrieved, before.Retrieved + static_cast<int64_t>(sources.size()));
    EXPECT_EQ(after.Cited, before.Cited + citedCount(r));
    auto sys = [](const TelemetryCounters& t, const std::string& s) {
      auto it = t.BySystem.find(s);
      return it == t.BySystem.end() ? int64_t{0} : it->second.N;
    };
    EXPECT_EQ(sys(after, c.perspective), sys(before, c.perspective) + 1);
  }
  // The second drafts were asked with the value rule.
  int withRule = 0;
  for (const auto& p : writerPrompts()) withRule += core::Contains(p, kValueRule) ? 1 : 0;
  EXPECT_EQ(withRule, 2);
}

// Disabled until the exact-sentence repair keeps decimal numbers whole: it
// cuts the answer into sentences at every full stop, so "dredged to 7." is
// taken for a sentence copied from the passage and the marker lands inside
// the number. Shown today: "The harbour channel is dredged to 7 [1].5 metres
// at low water."
TEST_F(AnswerLibrary, CopiedSentenceWithADecimalNumberKeepsTheNumber) {
  importInto("Harbour", "harbour/depths.md",
             "# Kell Harbour depths\n\n## Channel\nThe harbour channel is dredged to 7.5 metres at low water.\n");
  rulebook(1.0);
  const std::string sentence = "The harbour channel is dredged to 7.5 metres at low water";
  setWriter([&](const WriterCall&) { return sentence + "."; });
  Asked got = ask("How deep is the harbour channel dredged at low water?");
  std::vector<std::string> prompts = writerPrompts();
  ASSERT_FALSE(prompts.empty());
  const int n = passageWith(prompts.back(), "dredged to 7.5");
  ASSERT_GT(n, 0);
  EXPECT_EQ(got.reply.Answer, fmt::format("{} [{}].", sentence, n));
}

// ---------------------------------------------------------------------------
// Hostile input.

// Whether the bytes are one JSON value in valid UTF-8 without raw control
// characters, as the chat stream needs them.
::testing::AssertionResult encodesToValidJSON(const std::string& js) {
  if (!core::ValidUTF8(js)) return ::testing::AssertionFailure() << "invalid UTF-8";
  for (unsigned char ch : js) {
    if (ch < 0x20) return ::testing::AssertionFailure() << "raw control byte " << int(ch);
  }
  core::json::Value v;
  if (auto err = core::json::Unmarshal(js, v)) return ::testing::AssertionFailure() << err.message();
  return ::testing::AssertionSuccess();
}

TEST_F(AnswerLibrary, HostileQuestionsAndHistoriesGetRepliesThatEncode) {
  const std::string mib(1 << 20, 'a');
  std::string words;
  while (words.size() < (1u << 20)) words += "tide harbour ";
  const std::string invalid = "How high \xff\xfe is the \xc3 spring tide at Kell \xed\xa0\x80 Harbour?";
  const std::string nul = std::string("How high is the spring\0 tide\0 at Kell Harbour?", 47);
  // The writer echoes the question, and the follow-up rewrite returns bytes
  // of the same kind, so hostile text reaches the answer and the trace.
  setWriter([](const WriterCall& c) { return "About " + promptQuestion(c.prompt).substr(0, 200) + " [1]."; });

  struct Case {
    std::string name;
    std::string question;
    std::vector<Turn> history;
  };
  const std::vector<Turn> hostileHistory = {{"user", invalid}, {"assistant", nul}, {"user", words}};
  std::vector<Case> cases = {
      {"empty", "", {}},
      {"blank", " \t\n ", {}},
      {"1 MiB of one letter", mib, {}},
      {"1 MiB of words", words, {}},
      {"invalid UTF-8", invalid, {}},
      {"NUL bytes", nul, {}},
      {"follow-up over hostile history", "And what about the second one?", hostileHistory},
      {"hostile question and history", invalid + nul, hostileHistory},
      {"1 MiB history turn, empty question", "", {{"user", mib}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asked got = ask(c.question, c.history);
    EXPECT_FALSE(got.reply.Answer.empty()) << "only a stopped run answers nothing";
    auto js = core::json::Marshal(got.reply);
    ASSERT_OK(js);
    EXPECT_TRUE(encodesToValidJSON(*js));
    for (const auto& e : got.events) {
      auto ev = core::json::Marshal(e.text);
      ASSERT_OK(ev);
      EXPECT_TRUE(encodesToValidJSON(*ev)) << e.kind;
    }
  }
}

// ---------------------------------------------------------------------------
// Ten answers at once.

TEST_F(AnswerLibrary, TenAnswersWhileLessonsAndNotesChange) {
  rulebook(1.0);
  const int64_t version = agent_.Policies->Get().Version;
  std::atomic<int> changes{0};
  // Writers that stream slowly enough for lessons and notes to change while
  // they write.
  setWriter(
      [](const WriterCall& c) {
        for (std::string_view s : {"The spring tide at Kell Harbour rises 4 metres above chart datum",
                                   "The neap tide at Kell Harbour rises only 2 metres above chart datum",
                                   "The Alder Orchard presses cider in October from bittersweet apples"}) {
          if (int n = passageWith(c.prompt, s.substr(4, 30)); n > 0) return fmt::format("{} [{}].", s, n);
        }
        return std::string("The passages do not say.");
      },
      std::chrono::milliseconds(4));
  const std::vector<std::string> questions = {
      kSpringQuestion,
      "How high does the neap tide rise at Kell Harbour?",
      "When does the Alder Orchard press cider from bittersweet apples?",
      "How often does the Kell Harbour ferry cross to Tarn Island?",
      "When are pear trees in the Alder Orchard pruned?",
  };
  const TelemetryCounters before = agent_.Telemetry->Counters();

  std::atomic<bool> done{false};
  std::thread learner([&] {
    const auto lookup = learning::manifestSourceVersionLookup(agent_.Manifest);
    const std::string doc = docOf("harbour/tides.md");
    const std::string hash = agent_.Manifest->Get(doc)->Hash;
    // Each round adds a lesson and a note and removes those of the round
    // before, so that one of each is searchable most of the time.
    std::string lastLesson, lastNote;
    for (int i = 0; !done.load(); ++i) {
      auto lesson = agent_.Learning->AddLesson(core::Context::Background(),
                                               fmt::format("Give tide heights in metres, lesson {}.", i), "");
      learning::Pattern note;
      note.Topic = fmt::format("Kell Harbour tides {}", i);
      note.Text = fmt::format("Spring tides at Kell Harbour are higher than neap tides ({}).", i);
      note.Systems = std::vector<std::string>{"Harbour"};
      note.Status = "validated";  // searched with the passages
      note.DocIDs = std::vector<std::string>{doc};
      note.SourceRefs = {{doc, "", "", hash, "", ""}};
      auto added = agent_.Learning->AddPattern(core::Context::Background(), note);
      if (!lastLesson.empty()) (void)agent_.Learning->DeleteLesson(lastLesson);
      if (!lastNote.empty()) (void)agent_.Learning->RejectPattern(lastNote, lookup);
      lastLesson = lesson.err.ok() ? lesson.lesson.ID : "";
      lastNote = added.err.ok() ? added.pattern.ID : "";
      changes += (lesson.err.ok() ? 1 : 0) + (added.err.ok() ? 1 : 0);
      // A pause between changes: an answer's read of the learning store
      // waits while a change holds or waits for the store's write side, so
      // changes back to back would only measure that wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  struct StopLearner {
    std::atomic<bool>& done;
    std::thread& t;
    ~StopLearner() {
      done = true;
      if (t.joinable()) t.join();
    }
  } stopLearner{done, learner};
  for (int i = 0; i < 2000 && changes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(changes.load(), 0) << "the learning store refused every change";

  constexpr int kAnswers = 10;
  std::vector<Asked> got(kAnswers);
  const int changesBefore = changes.load();
  {
    std::vector<std::thread> askers;
    for (int i = 0; i < kAnswers; ++i) {
      askers.emplace_back([&, i] { got[i] = ask(questions[i % questions.size()]); });
    }
    for (auto& t : askers) t.join();
  }
  const int changesDuring = changes.load();
  done = true;
  learner.join();
  int notesSeen = 0;
  for (const Asked& a : got) {
    for (const Source& src : a.reply.Sources.value_or(std::vector<Source>{})) {
      notesSeen += core::Contains(src.Text, "are higher than neap tides") ? 1 : 0;
    }
  }
  RecordProperty("working_notes_shown", notesSeen);
  EXPECT_GT(changesDuring, changesBefore) << "no lesson or note changed while the answers ran";

  int64_t retrieved = 0, cited = 0;
  for (int i = 0; i < kAnswers; ++i) {
    SCOPED_TRACE(questions[i % questions.size()]);
    expectWholeReply(got[i], version);
    EXPECT_EQ(got[i].reply.AnswerMode, "local");
    retrieved += static_cast<int64_t>(got[i].reply.Sources.value_or(std::vector<Source>{}).size());
    cited += citedCount(got[i].reply);
  }
  const TelemetryCounters after = agent_.Telemetry->Counters();
  EXPECT_EQ(after.Questions - before.Questions, kAnswers);
  EXPECT_EQ(after.Retrieved - before.Retrieved, retrieved);
  EXPECT_EQ(after.Cited - before.Cited, cited);
  EXPECT_EQ(after.JudgeRuns - before.JudgeRuns, kAnswers);
  int64_t perSystem = 0;
  for (const auto& [name, s] : after.BySystem) perSystem += s.N;
  for (const auto& [name, s] : before.BySystem) perSystem -= s.N;
  EXPECT_EQ(perSystem, kAnswers);
  // The file holds the newest counters once the writer has caught up.
  agent_.Telemetry->Flush();
  auto disk = platform::ReadFile(agent_.Telemetry->Path());
  ASSERT_OK(disk);
  TelemetryCounters stored;
  ASSERT_OK(core::json::Unmarshal(*disk, stored));
  EXPECT_EQ(stored, after);
}

}  // namespace
}  // namespace vemo::agent::testing
