// Chat commands and correction lessons against the Qdrant and Ollama
// stand-ins, the real rulebook store, learning store and telemetry in a
// temporary folder.
#include "internal/agent/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/telemetry.h"
#include "internal/core/json.h"
#include "internal/learning/learning.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"

namespace vemo::agent {
namespace {

using demo::OllamaStandIn;
using demo::QdrantStandIn;

constexpr size_t kCommandsDim = 64;
constexpr const char* kCommandsCollection = "vemo";
// Compared as a whole with the system prompt of a rule draft, so a change of wording there has to
// be repeated here.
constexpr std::string_view kRuleSystem =
    "You edit a JSON policy for a retrieval agent. Reply with the FULL updated JSON only, no commentary.";
constexpr std::string_view kLessonSystemStart = "You extract one reusable lesson";

core::Context commandsBg() { return core::Context::Background(); }

// Fills in the two fields a confirmation is compared by and leaves the rest at their defaults.
learning::Lesson lessonOf(std::string text, std::string scope) {
  learning::Lesson l;
  l.Text = std::move(text);
  l.Scope = std::move(scope);
  return l;
}

// GoogleTest builds a new fixture for each test, so lessons, proposals, telemetry and recorded
// calls start afresh. Within one test they add up, which is why table loops compare counts before
// and after a command.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = testsupport::StartServiceStandIns(kCommandsDim, kCommandsCollection);
    ASSERT_OK(services);
    ollama_ = std::move(services->ollama);
    qdrant_ = std::move(services->qdrant);
    llm::ClientOptions lo;
    lo.Warmup = false;
    agent_.LLM = std::make_shared<llm::Client>(ollama_->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
    agent_.Store = std::make_shared<store::Client>(qdrant_->URL(), kCommandsCollection);
    agent_.Policies = learning::LoadPolicyStore(dir_.path() + "/policy.json", dir_.path());
    // Loading returns a store even when its files cannot be used, as breakLearning relies on, so
    // the error has to be asked for separately.
    ASSERT_OK(agent_.Policies->PersistenceError());
    // Takes the model and vector clients as arguments, so both must be set on the agent before
    // this line.
    agent_.Learning = learning::LoadLearning(dir_.path(), agent_.LLM, agent_.Store);
    ASSERT_OK(agent_.Learning->PersistenceError());
    agent_.Telemetry = LoadTelemetry(dir_.path());
  }

  // Sends one message through the dispatcher and checks what holds for the replies in these tests,
  // refusals and failures included: the reply is marked as a command and not as a complete answer.
  Reply run(std::string_view msg) {
    Reply r = handleCommand(agent_, commandsBg(), msg, {});
    EXPECT_TRUE(r.Command) << msg;
    EXPECT_FALSE(r.answerComplete) << msg;
    return r;
  }

  void setStrict() { ASSERT_OK(agent_.Policies->SetEvidenceMode("strict").err); }

  // A learning store whose persistence is broken: it refuses every change.
  void breakLearning() {
    dir_.Write("broken/learning.json", "null");
    // The broken store lives in its own subfolder and replaces the working one. Nothing puts the
    // old store back, so tests call this after the steps that need a working store.
    agent_.Learning = learning::LoadLearning(dir_ / "broken", agent_.LLM, agent_.Store);
    ASSERT_ERR(agent_.Learning->PersistenceError());
  }

  // One log entry counts as one question. The values themselves do not matter to the tests, which
  // look at the number of entries and at the snapshot as a whole.
  void logQuestions(int n) {
    for (int i = 0; i < n; ++i) agent_.Telemetry->Log({.TopScore = 0.5, .System = "Art"});
  }

  vemo::testing::TempDir dir_;
  std::unique_ptr<OllamaStandIn> ollama_;
  std::unique_ptr<QdrantStandIn> qdrant_;
  Agent agent_;
};

TEST_F(Commands, DispatchTable) {
  const std::string help(commandHelpText);
  const std::string hint(forgetHintText);
  struct Case {
    std::string msg;
    std::string want;
  };
  // Names are case-sensitive and most must match exactly: "!Lessons" and "!lessons please" both
  // get the help text. "!forget" matches as a prefix, so even "!forgetful" gets the hint. Commands
  // that need an argument, such as "!rule", fall back to help without one.
  const std::vector<Case> cases = {
      {"!Lessons", help},
      {"!LEARN x", help},
      {"!lessons please", help},
      {"!rules now", help},
      {"!analyze", help},
      {"!learn", help},
      {"!rule", help},
      {"!", help},
      {"!help", help},
      {"!forget everything", hint},
      {"!forgetful", hint},
      {"!forget", hint},
      {"!lessons", "The notepad is empty. Teach me with `!learn <remark>`."},
      {"!consolidate", "Nothing to consolidate yet."},
      {"!tune",
       "Only 0 question(s) logged \u2014 self-calibration needs at least 10 to say anything honest. Keep "
       "using the chat."},
  };
  for (const Case& c : cases) {
    Reply r = run(c.msg);
    EXPECT_EQ(r.Answer, c.want) << c.msg;
    EXPECT_FALSE(r.Proposal.has_value()) << c.msg;
    EXPECT_TRUE(r.EvidenceMode.empty()) << c.msg;
  }
  // Checked once after the loop, for all rows together: none of them may leave a lesson or
  // proposal behind or reach the model, including "!consolidate" with an empty notepad and "!tune"
  // without telemetry.
  EXPECT_TRUE(agent_.Learning->List().empty());
  EXPECT_TRUE(agent_.Learning->PendingProposals().empty());
  EXPECT_TRUE(ollama_->GenerateCalls().empty());
}

TEST_F(Commands, RulesShowsTheCurrentRulebook) {
  learning::Policy p = agent_.Policies->Get();
  auto json = core::json::MarshalIndent(p, "", "  ");
  ASSERT_OK(json);
  // The expected text is built from the live rulebook, so changed defaults do not break it. The
  // next check pins the first two keys and their values literally.
  EXPECT_EQ(run("!rules").Answer, "Current rulebook (v" + std::to_string(p.Version) + "):\n" + *json);
  EXPECT_TRUE(json->starts_with("{\n  \"schema_version\": 1,\n  \"version\": 1,")) << *json;

  agent_.Policies = nullptr;  // the built-in rulebook
  EXPECT_EQ(currentEvidenceMode(agent_), "guided");
  // The 22 characters are exactly the length of "Current rulebook (v1):", so the JSON after it is
  // not compared.
  EXPECT_EQ(run("!rules").Answer.substr(0, 22), "Current rulebook (v1):");
}

TEST_F(Commands, LearnScopesAndUsage) {
  struct Case {
    std::string msg;
    std::string scope;  // empty: the usage reply
    std::string text;
  };
  // A scope is taken when a remark follows it, and it ends at the first space, so "@book:My
  // Handbook x" gives "book:My" with the text "Handbook x". With no remark, or with a hyphen in
  // the kind, the whole text becomes a global lesson. Repeated "!learn" words at the front are
  // dropped, and if nothing is left the usage text is returned.
  const std::vector<Case> cases = {
      {"!learn @book:Handbook Always cite the chapter", "book:Handbook", "Always cite the chapter"},
      {"!learn @book:My Handbook x", "book:My", "Handbook x"},
      {"!learn @book:x", "global", "@book:x"},
      {"!learn @topic:water_2 \t Prefer metric units  ", "topic:water_2", "Prefer metric units"},
      {"!learn @bo-ok:x text", "global", "@bo-ok:x text"},
      {"!learn !learn Keep it short", "global", "Keep it short"},
      {"!learn !learn", "", ""},
      {"!learn @book:x   ", "global", "@book:x"},
      {"!learn  \t ", "", ""},
      {"!learn !learn\t!learn", "", ""},
  };
  // Counts the rows that teach something: seven of the ten, as three return the usage text.
  size_t stored = 0;
  for (const Case& c : cases) {
    Reply r = run(c.msg);
    if (c.scope.empty()) {
      EXPECT_EQ(r.Answer, learnUsageText) << c.msg;
      continue;
    }
    ++stored;
    EXPECT_EQ(r.Answer, learnedConfirmation(lessonOf(c.text, c.scope), "guided")) << c.msg;
    auto lessons = agent_.Learning->List();
    // Two rows both teach "@book:x" with global scope, and the list still has to grow by one for
    // each, so equal remarks are kept as separate lessons.
    ASSERT_EQ(lessons.size(), stored) << c.msg;
    // New lessons are appended, so the last entry is the one just taught.
    EXPECT_EQ(lessons.back().Scope, c.scope) << c.msg;
    EXPECT_EQ(lessons.back().Text, c.text) << c.msg;
  }
  Reply list = run("!lessons");
  auto lessons = agent_.Learning->List();
  std::string want = "Learned remarks:\n";
  for (size_t i = 0; i < lessons.size(); ++i) {
    // Numbers shown to the person start at 1, while the index starts at 0.
    want += std::to_string(i + 1) + ". [" + lessons[i].Scope + "] " + lessons[i].Text + "\n";
  }
  EXPECT_EQ(list.Answer, want);
  EXPECT_TRUE(list.Answer.starts_with("Learned remarks:\n1. [book:Handbook] Always cite the chapter\n"));
}

TEST_F(Commands, LearnedConfirmationByMode) {
  learning::Lesson l = lessonOf("Cite pages", "global");
  EXPECT_EQ(learnedConfirmation(l, "strict"),
            "Learned (global): Cite pages\nIt is saved, but nothing changes yet: your answer style is Sources only, "
            "which answers from your documents alone and uses no saved instruction. Choose Guided or Open on the "
            "Teach VE MO screen for this instruction to reach an answer.");
  const std::string other =
      "Learned (global): Cite pages\nIt is given to the writer with every Guided or Open answer written on this "
      "computer. Sources only answers from your documents alone, and a Connected AI answer is written from the "
      "approved passages alone, so neither one uses it.";
  // Guided and open share one wording, because a saved lesson reaches the writer in both; strict
  // mode has its own text.
  EXPECT_EQ(learnedConfirmation(l, "guided"), other);
  EXPECT_EQ(learnedConfirmation(l, "open"), other);
}

TEST_F(Commands, StrictModeRefusesAnalyzeBeforeAnySearchButStillLearns) {
  setStrict();
  // Drops whatever the set-up sent, so the count of zero below speaks for the refused command
  // alone.
  qdrant_->ClearRecord();
  Reply r = run("!analyze water");
  EXPECT_EQ(r.Answer, strictAnalyzeRefusalText);
  // The refusal names its evidence mode and answer mode, whereas the reply to "!learn" further
  // down leaves the evidence mode empty even though strict mode is on.
  EXPECT_EQ(r.EvidenceMode, "strict");
  EXPECT_EQ(r.AnswerMode, "local");
  EXPECT_EQ(qdrant_->Requests().size(), 0u);
  EXPECT_TRUE(ollama_->GenerateCalls().empty());

  Reply learned = run("!learn Use SI units");
  // The lesson is stored as usual, but the confirmation is the strict one, saying that it has no
  // effect yet.
  EXPECT_EQ(learned.Answer, learnedConfirmation(lessonOf("Use SI units", "global"), "strict"));
  EXPECT_TRUE(learned.EvidenceMode.empty());
  ASSERT_EQ(agent_.Learning->List().size(), 1u);
}

TEST_F(Commands, LearnFailuresAndHostileRemarks) {
  qdrant_->FailWith(QdrantStandIn::kUpsert, 0, 500, "disk full");
  Reply r = run("!learn Keep answers short");
  EXPECT_TRUE(r.Answer.starts_with("Couldn't store the lesson: ")) << r.Answer;
  // When the vector store rejects the write, the lesson must not remain in the local list either,
  // or the notepad would show something the person was told was not saved.
  EXPECT_TRUE(agent_.Learning->List().empty());
  qdrant_->ClearFaults(QdrantStandIn::kUpsert);

  // The NUL row gives its length explicitly, because a string built from a plain literal would
  // stop at the first zero byte.
  const std::vector<std::string> remarks = {
      std::string(1 << 20, 'a'),
      "bad \xff\xfe utf8",
      std::string("nul\0\0\0 bytes", 13),
      "@book:\xff\xfe remark",
  };
  for (const std::string& remark : remarks) {
    size_t before = agent_.Learning->List().size();
    Reply got = run("!learn " + remark);
    // Either outcome is accepted for these inputs. What matters is that the reply agrees with the
    // list: one more lesson after a confirmation, the same number after a failure.
    if (got.Answer.starts_with("Learned (")) {
      EXPECT_EQ(agent_.Learning->List().size(), before + 1);
    } else {
      // The reply may repeat a remark of a megabyte, so a failure message shows just its first 80
      // bytes.
      EXPECT_TRUE(got.Answer.starts_with("Couldn't store the lesson: ")) << got.Answer.substr(0, 80);
      EXPECT_EQ(agent_.Learning->List().size(), before);
    }
  }

  // A store that needs repair: the person's sentence, never the store's
  // own error.
  breakLearning();
  EXPECT_EQ(run("!learn Keep answers short").Answer, learning::RepairFirstRefusal);

  // A missing store is answered like a failure for commands that change something, while
  // "!lessons" treats it as an empty notepad.
  agent_.Learning = nullptr;
  EXPECT_TRUE(run("!learn x").Answer.starts_with("Couldn't store the lesson: "));
  EXPECT_TRUE(run("!consolidate").Answer.starts_with("Consolidation failed: "));
  EXPECT_EQ(run("!lessons").Answer, "The notepad is empty. Teach me with `!learn <remark>`.");
}

// One model reply to "!rule" or "!tune" and whether it is accepted.
struct DraftCase {
  // The two commands get separate flags because they treat the same reply differently: a rule
  // draft may stand in a code fence, a tuning draft may not.
  std::string name;
  std::string reply;
  bool ruleAccepts;
  bool tuneAccepts;
};

// Accepted rows must set top_k to 9, since both tests check that value. Blanks around the JSON are
// allowed, but prose before or after it is not. In the last row the object has 12 bytes and two
// zero bytes make 14; the extra bytes are enough to reject it.
std::vector<DraftCase> draftCases() {
  return {
      {"plain", R"({"top_k": 9, "evidence_mode": "open"})", true, true},
      {"fenced", "```json\n{\"top_k\": 9, \"evidence_mode\": \"open\"}\n```", true, false},
      {"spaces", "  \n{\"top_k\": 9, \"evidence_mode\": \"open\"}\n ", true, true},
      {"prose", "Here is the policy: {\"top_k\": 9}", false, false},
      {"trailing prose", "{\"top_k\": 9} hope this helps", false, false},
      {"wrong type", R"({"top_k": "nine"})", false, false},
      {"null list", R"({"top_k": 9, "global_keywords": null})", true, true},
      {"array", "[1, 2]", false, false},
      {"empty", "", false, false},
      {"huge", std::string(1 << 20, '{'), false, false},
      {"invalid utf8", "{\"top_k\": 9, \"evidence_mode\": \"\xff\xfe\"}", true, true},
      {"nul", std::string("{\"top_k\": 9}\0\0", 14), false, false},
  };
}

TEST_F(Commands, RuleDraftsAreDecodedIntoAnEmptyRulebook) {
  for (const DraftCase& c : draftCases()) {
    SCOPED_TRACE(c.name);
    ollama_->SetGenerateText(c.reply);
    // Proposals from earlier rows stay pending, so the test looks for one more than before and not
    // for a fixed number.
    size_t before = agent_.Learning->PendingProposals().size();
    Reply r = run("!rule raise top_k to 9");
    auto pending = agent_.Learning->PendingProposals();
    if (!c.ruleAccepts) {
      EXPECT_EQ(r.Answer, "The drafted policy wasn't valid JSON \u2014 try rephrasing the instruction.");
      EXPECT_EQ(pending.size(), before);
      continue;
    }
    EXPECT_EQ(r.Answer,
              "Drafted a rulebook change: \"raise top_k to 9\". Review and approve it on the Learning screen.");
    ASSERT_TRUE(r.Proposal.has_value());
    ASSERT_EQ(pending.size(), before + 1);
    EXPECT_EQ(r.Proposal->Kind, "policy");
    EXPECT_EQ(r.Proposal->Summary, "Rule change: raise top_k to 9");
    ASSERT_TRUE(r.Proposal->Policy.has_value());
    const learning::Policy& p = *r.Proposal->Policy;
    EXPECT_EQ(p.TopK, 9);
    // Keys the model left out stay empty: nothing comes from the current rulebook.
    EXPECT_EQ(p.Version, 0);
    // Zero and unset values show that the draft did not start from the current rulebook, which has
    // schema version 1. The "null list" row also ends with the keywords unset.
    EXPECT_EQ(p.SchemaVersion, 0);
    EXPECT_FALSE(p.GlobalKeywords.has_value());
    EXPECT_FALSE(p.PhraseFilters.has_value());
    EXPECT_FALSE(p.ProposeOnCorrection);
    EXPECT_EQ(p.MinScore, 0);
    // The stored proposal is the one in the reply.
    auto stored = std::find_if(pending.begin(), pending.end(), [&](auto& x) { return x.ID == r.Proposal->ID; });
    // Stops before the iterator is used if the reply carried an ID that is not among the pending
    // proposals.
    ASSERT_NE(stored, pending.end());
    ASSERT_TRUE(stored->Policy.has_value());
    EXPECT_TRUE(learning::samePolicyValues(*stored->Policy, p));
  }
  // Nothing takes effect before approval.
  EXPECT_EQ(agent_.Policies->Get().TopK, learning::DefaultPolicy().TopK);

  // The last call belongs to a rejected row. That does not matter, because the instruction and the
  // current rulebook, and so the prompt, are the same for all rows.
  auto call = ollama_->GenerateCalls().back();
  EXPECT_EQ(call.System, kRuleSystem);
  EXPECT_EQ(call.Format, "json");
  auto json = core::json::MarshalIndent(agent_.Policies->Get(), "", "  ");
  ASSERT_OK(json);
  EXPECT_EQ(call.Prompt, "Current policy:\n" + *json + "\n\nApply this instruction to the policy: raise top_k to 9");
}

TEST_F(Commands, RuleFailures) {
  ollama_->FailWith(OllamaStandIn::kGenerate, 0, 500, "model crashed");
  Reply r = run("!rule  be brief ");
  EXPECT_TRUE(r.Answer.starts_with("Couldn't draft the rule change: ")) << r.Answer;
  // The message from the model service is passed on to the person, unlike the error of a learning
  // store that needs repair, which is replaced by a fixed sentence.
  EXPECT_NE(r.Answer.find("model crashed"), std::string::npos) << r.Answer;
  // The fault would otherwise persist and the following instructions would fail before a draft was
  // made.
  ollama_->ClearFaults(OllamaStandIn::kGenerate);

  // Hostile instructions still get a reply.
  for (std::string instruction : {std::string(1 << 20, 'x'), std::string("\xff\xfe"), std::string("a\0b", 3)}) {
    ollama_->SetGenerateText(R"({"top_k": 7})");
    Reply got = run("!rule " + instruction);
    // Drafting must succeed for these inputs, but saving may fail, so both replies count. An
    // answer about invalid JSON would not.
    EXPECT_TRUE(got.Answer.starts_with("Drafted a rulebook change: ") ||
                got.Answer.starts_with("Couldn't save the drafted rulebook change: "))
        << got.Answer.substr(0, 80);
  }

  breakLearning();
  ollama_->SetGenerateText(R"({"top_k": 7})");
  Reply refused = run("!rule be brief");
  // The draft itself is valid, so the refusal comes from saving it, and the reply must not offer a
  // proposal that was not stored.
  EXPECT_EQ(refused.Answer, learning::RepairFirstRefusal);
  EXPECT_FALSE(refused.Proposal.has_value());
}

TEST_F(Commands, TuneNeedsTenQuestionsAndDecodesTheReplyAsIs) {
  // One below the limit of ten, so a comparison that is off by one shows up.
  logQuestions(9);
  Reply nine = run("!tune");
  EXPECT_EQ(nine.Answer,
            "Only 9 question(s) logged \u2014 self-calibration needs at least 10 to say anything honest. Keep using "
            "the chat.");
  EXPECT_TRUE(ollama_->GenerateCalls().empty());

  // Brings the total to exactly ten, which must be enough. The commands below log no questions
  // themselves, so the summary says 10 for each accepted row.
  logQuestions(1);
  for (const DraftCase& c : draftCases()) {
    SCOPED_TRACE(c.name);
    ollama_->SetGenerateText(c.reply);
    size_t before = agent_.Learning->PendingProposals().size();
    Reply r = run("!tune");
    if (!c.tuneAccepts) {
      EXPECT_EQ(r.Answer, "The drafted policy wasn't valid JSON \u2014 try again.");
      EXPECT_EQ(agent_.Learning->PendingProposals().size(), before);
      continue;
    }
    EXPECT_EQ(r.Answer,
              "Drafted a self-calibrated rulebook from your usage telemetry. Review and approve it on the Learning "
              "screen (rollback is always one click).");
    ASSERT_TRUE(r.Proposal.has_value());
    EXPECT_EQ(r.Proposal->Kind, "policy");
    EXPECT_EQ(r.Proposal->Summary, "Self-calibration from 10 questions of telemetry");
    ASSERT_TRUE(r.Proposal->Policy.has_value());
    EXPECT_EQ(r.Proposal->Policy->TopK, 9);
    EXPECT_EQ(r.Proposal->Policy->Version, 0);
    EXPECT_EQ(agent_.Learning->PendingProposals().size(), before + 1);
  }
  auto call = ollama_->GenerateCalls().back();
  // Taken after the runs, yet it has to equal the text in the prompt, which again requires that
  // tuning leaves the telemetry unchanged.
  auto snap = agent_.Telemetry->Snapshot();
  auto json = core::json::MarshalIndent(agent_.Policies->Get(), "", "  ");
  ASSERT_OK(json);
  EXPECT_EQ(call.Prompt,
            "Usage telemetry:\n" + snap.json + "\n\nCurrent policy:\n" + *json + "\n\nPropose the improved policy:");
  EXPECT_TRUE(call.System.starts_with("You tune a retrieval policy from usage telemetry.")) << call.System;

  ollama_->FailWith(OllamaStandIn::kGenerate, 0, 500, "busy");
  EXPECT_TRUE(run("!tune").Answer.starts_with("Couldn't draft the tuning: "));
  ollama_->ClearFaults(OllamaStandIn::kGenerate);

  breakLearning();
  ollama_->SetGenerateText(R"({"top_k": 7})");
  EXPECT_EQ(run("!tune").Answer, learning::RepairFirstRefusal);

  agent_.Telemetry = nullptr;
  // The learning store is still the broken one at this point, so the reply also shows that missing
  // telemetry is noticed before anything is saved.
  EXPECT_EQ(run("!tune").Answer, "Telemetry is not wired.");
}

TEST(CorrectionCues, LooksLikeCorrection) {
  struct Case {
    std::string msg;
    bool want;
  };
  // Case is ignored and punctuation matters: "Actually, it was 1990" is a correction and the same
  // words without the comma are not. "No thanks" lacks the comma or period that makes "no" a cue.
  const std::vector<Case> cases = {
      {"No, the capital is Bern", true},
      {"no. wrong year", true},
      {"That's WRONG", true},
      {"thats wrong", true},
      {"This is Incorrect", true},
      {"not right at all", true},
      {"Actually, it was 1990", true},
      {"You're wrong", true},
      {"Not what I asked", true},
      {"casino, tonight", true},  // a plain substring test
      {"no", false},
      {"No thanks", false},
      {"What is right?", false},
      {"actually it was 1990", false},
      {"", false},
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeCorrection(c.msg), c.want) << c.msg;
}

TEST_F(Commands, DraftLessonReplies) {
  struct Case {
    std::string reply;
    std::optional<std::string> want;
  };
  // Blanks are trimmed before the length is checked: two spaces, 300 letters and a newline make
  // 303 bytes and still pass, while 301 letters fail. "None" in any case means no lesson when it
  // is the whole reply, but "None of the above" is kept as one.
  const std::vector<Case> cases = {
      {"none", std::nullopt},
      {"  NONE\n", std::nullopt},
      {"NoNe", std::nullopt},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::nullopt},
      {"  " + std::string(300, 'b') + "\n", std::string(300, 'b')},
      {" Check the year before answering. ", "Check the year before answering."},
      {"None of the above", "None of the above"},
  };
  for (const Case& c : cases) {
    ollama_->SetGenerateText(c.reply);
    auto got = draftLesson(agent_, commandsBg(), "No, that was 1990");
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.reply;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.reply;
    EXPECT_EQ(got->Text, *c.want);
    EXPECT_EQ(got->Scope, "global");
    // An empty ID shows that the lesson is merely drafted and has not been stored.
    EXPECT_TRUE(got->ID.empty());
  }
  auto call = ollama_->GenerateCalls().back();
  EXPECT_TRUE(call.System.starts_with(kLessonSystemStart));
  // A lesson is asked for as plain text, so no output format is set, in contrast to the "json" of
  // a rule draft.
  EXPECT_EQ(call.Format, "");
  EXPECT_EQ(call.Prompt,
            "The user corrected the assistant with: \"No, that was 1990\"\nWrite ONE short general lesson the "
            "assistant should remember for the future (or NONE if there is no reusable lesson):");

  ollama_->FailWith(OllamaStandIn::kGenerate, 0, 500, "down");
  // A failed model call gives no lesson and no error, since the person did not ask for one.
  EXPECT_FALSE(draftLesson(agent_, commandsBg(), "No, wrong").has_value());
}

TEST_F(Commands, CorrectionLessonStep) {
  learning::Policy policy = learning::DefaultPolicy();
  // The default must have the flag on, or the silent cases below would pass for the wrong reason.
  ASSERT_TRUE(policy.ProposeOnCorrection);
  // Any prompt other than the lesson one gets "unexpected", which would then appear in the
  // proposal and fail the text checks.
  ollama_->SetGenerate([](const OllamaStandIn::GenerateCall& call) {
    if (call.System.starts_with(kLessonSystemStart)) return OllamaStandIn::GenerateReply::WithText("Check dates.");
    return OllamaStandIn::GenerateReply::WithText("unexpected");
  });
  std::vector<std::string> events;
  Emit emit = [&](std::string_view kind, std::string_view text) {
    events.push_back(std::string(kind) + ":" + std::string(text));
  };

  // Not a correction, the flag off, an ended context: no model call.
  Reply r;
  proposeCorrectionLesson(agent_, commandsBg(), policy, "What year was it?", r, emit);
  learning::Policy off = policy;
  off.ProposeOnCorrection = false;
  proposeCorrectionLesson(agent_, commandsBg(), off, "No, that's wrong", r, emit);
  auto [cctx, cancel] = core::WithCancel(commandsBg());
  // The context is cancelled before the call, so the step must notice it without asking the model.
  cancel();
  proposeCorrectionLesson(agent_, cctx, policy, "No, that's wrong", r, emit);
  EXPECT_TRUE(ollama_->GenerateCalls().empty());
  EXPECT_FALSE(r.Proposal.has_value());

  // The message is the same as in the two silent calls before it, which shows that the flag and
  // the cancelled context stopped those, and not the wording.
  proposeCorrectionLesson(agent_, commandsBg(), policy, "No, that's wrong", r, emit);
  ASSERT_TRUE(r.Proposal.has_value());
  EXPECT_EQ(r.Proposal->Kind, "lesson");
  EXPECT_EQ(r.Proposal->Summary, "Learn from correction: Check dates.");
  ASSERT_TRUE(r.Proposal->Lesson.has_value());
  EXPECT_EQ(r.Proposal->Lesson->Text, "Check dates.");
  EXPECT_EQ(r.Proposal->Lesson->Scope, "global");
  ASSERT_EQ(agent_.Learning->PendingProposals().size(), 1u);
  EXPECT_EQ(agent_.Learning->PendingProposals()[0].ID, r.Proposal->ID);
  EXPECT_TRUE(agent_.Learning->List().empty()) << "a lesson waits for approval";
  // Success is silent: the proposal in the reply is the sole sign of it, with no event and no
  // trace.
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(r.Trace.has_value());

  // A refused proposal: a trace line and a status event, no proposal.
  breakLearning();
  Reply refused;
  // The existing line shows that the failure is appended to the trace and does not replace what is
  // there.
  refused.Trace = std::vector<std::string>{"earlier"};
  proposeCorrectionLesson(agent_, commandsBg(), policy, "Incorrect.", refused, emit);
  EXPECT_FALSE(refused.Proposal.has_value());
  ASSERT_EQ(refused.Trace->size(), 2u);
  EXPECT_TRUE((*refused.Trace)[1].starts_with("could not save correction proposal: ")) << (*refused.Trace)[1];
  ASSERT_EQ(events.size(), 1u);
  // The status event carries the same text as the trace line, so the two must be changed together.
  EXPECT_EQ(events[0], "status:" + (*refused.Trace)[1]);
}

}  // namespace
}  // namespace vemo::agent
