// Writing, checking and finishing a whole answer over the stand-ins: the
// writer packet, the one second attempt of a local writer, the honest stops
// of the citation checks, and the correction proposal.
#include <gtest/gtest.h>

#include "internal/agent/pipeline.h"
#include "tests/agent/pipeline_fixture.h"

namespace vemo::agent::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPipelineWritingQuestion = "What time does the harbour tide turn?";
// The expected texts here are compared whole with the reply, so a change of wording in the agent
// must be matched here to the character.
const std::string kPipelineWritingNoSubstance = "The writer returned no substantive answer. Review the passages below or try again.";
const std::string kUnlinked =
    "\u26A0\uFE0F Unverified \u2014 I found potentially relevant passages, but the draft did not link its claims "
    "consistently: one or more claims had no available passage citation. I stopped rather than present them as "
    "source-backed. Review the passages below or try again.";
const std::string kFactSlot =
    "\u26A0\uFE0F Unverified \u2014 The draft put its citation where the requested detail belongs, so it stated no "
    "fact. A second attempt did the same, and I stopped rather than show a cited answer that says nothing. Read the "
    "passage below \u2014 it is the one the answer would have cited \u2014 or ask again in different words.";

// Gives each test one passage that answers the shared question; a test adds further passages or
// replies of its own on top.
class PipelineWriting : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    passage("harbour", 1, "At the harbour the tide turns at noon.", 0.55, kPipelineWritingQuestion);
  }
};

// A local writer gets only part of the admitted passages, and a marker outside that part must
// neither count as a citation nor stay in the answer. The same question then goes to Connected AI
// for contrast.
TEST_F(PipelineWriting, ALocalWriterReadsThreeOfFivePassages) {
  for (int i = 2; i <= 5; ++i) {
    // The values fall from 0.53 for doc2 to 0.50 for doc5, all under the 0.55 of the harbour
    // passage, so no two passages tie.
    passage("doc" + std::to_string(i), 1, "Passage number " + std::to_string(i) + " about boats.", 0.55 - 0.01 * i,
            kPipelineWritingQuestion);
  }
  // Marker [1] is within the three passages the writer reads; [4] is an admitted passage that its
  // prompt leaves out.
  reply(modelRole::writer, "The tide turns at noon [1]. Boats leave at dusk [4].");
  Reply r = ask(kPipelineWritingQuestion);
  EXPECT_TRUE(traceHas(r.Trace, "writer packet: reading 3 of 5 admitted passages"));
  ASSERT_EQ(calls(modelRole::writer).size(), 1u);
  const std::string prompt = calls(modelRole::writer)[0].Prompt;
  // The opening bracket after the number matches a passage heading in the prompt, not a bare
  // marker. Finding 3 but not 4 puts the cut right after the third passage.
  EXPECT_NE(prompt.find("[3] ("), std::string::npos);
  EXPECT_EQ(prompt.find("[4] ("), std::string::npos);
  ASSERT_TRUE(r.Sources.has_value());
  // Sources lists all five passages, read or not. It counts from zero, so index 3 belongs to
  // marker [4].
  ASSERT_EQ(r.Sources->size(), 5u);
  EXPECT_TRUE((*r.Sources)[0].Cited);
  EXPECT_FALSE((*r.Sources)[3].Cited) << "a marker of a passage the writer never read cites nothing";
  EXPECT_EQ(r.Answer.find("[4]"), std::string::npos) << r.Answer;
  EXPECT_EQ(r.ResourceSummary, "Searched your library and wrote this answer on this computer.");

  // Connected AI reads every (bounded) passage: no packet line.
  AnswerOptions o = connected(true);
  Reply c = ask(kPipelineWritingQuestion, o);
  EXPECT_FALSE(traceHas(c.Trace, "writer packet: reading 3 of 5 admitted passages"));
  ASSERT_EQ(openai_->ResponsesCalls().size(), 1u);
  // The heading of the fifth and last passage shows that nothing was cut from the packet.
  EXPECT_NE(openai_->ResponsesCalls()[0].Input.find("[5] ("), std::string::npos);
  EXPECT_EQ(c.ResourceSummary,
            "Searched your library on this computer. Connected AI wrote the answer from your question and 5 selected "
            "passage(s).");
}

// Runs a table of drafts through the citation checks. A row passes only if the number of writer
// calls, the order of the trace lines and the final text all agree, so a right answer reached by a
// wrong path still fails.
TEST_F(PipelineWriting, SecondAttemptsAndHonestStops) {
  const std::string again =
      "citation check: the draft put its citation where the requested detail belongs \u2014 asking the writer once "
      "more";
  const std::string emptyAgain =
      "citation check: the draft contained no substantive answer \u2014 asking the writer once more";
  const std::string noTime = "second attempt unavailable: no time left in this answer's budget for a second attempt";
  struct Case {
    const char* name;
    const char* mode;
    // What the writer returns, call by call. It must not be empty, because the reply below indexes
    // up to size minus one.
    std::vector<std::string> drafts;
    bool slowFirst;  // the first draft takes more than half the budget
    // Writer calls this row may add: 2 when a second attempt runs, 1 when the draft is final or no
    // time is left.
    size_t writes;
    std::vector<std::string> lines;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"fact slot twice",
       "guided",
       {"The deadline is [1].", "The deadline is [1]."},
       false,
       2,
       {again, "second attempt repeated the empty citation slot",
        "citation stood in place of the fact in both drafts \u2014 honest Unverified stop shown"},
       kFactSlot},
      {"fact slot mended",
       "guided",
       {"The deadline is [1].", "The deadline is noon [1]."},
       false,
       2,
       {again, "second attempt wrote the requested detail"},
       "The deadline is noon [1]."},
      {"fact slot without time for a second attempt",
       "guided",
       {"The deadline is [1]."},
       true,
       1,
       {again, noTime, "citation stood in place of the fact in both drafts \u2014 honest Unverified stop shown"},
       kFactSlot},
      {"no substantive sentence, mended",
       "guided",
       {"## Tides", "The tide turns at noon [1]."},
       false,
       2,
       {emptyAgain, "second attempt wrote a substantive answer"},
       "The tide turns at noon [1]."},
      {"no substantive sentence twice",
       "guided",
       {"## Tides", "## Tides"},
       false,
       2,
       {emptyAgain, "second attempt returned no substantive answer either",
        "citation check: the draft contained no substantive answer"},
       kPipelineWritingNoSubstance},
      {"no substantive sentence without time",
       "guided",
       {"## Tides"},
       true,
       1,
       {emptyAgain, noTime, "citation check: the draft contained no substantive answer"},
       kPipelineWritingNoSubstance},
      {"blocked by the checks",
       "strict",
       {"The harbour is old."},
       false,
       1,
       {"citation check: blocked draft with 1 unsupported substantive unit(s)"},
       kUnlinked},
      {"blocked after the fact slot: the first stop stays",
       "strict",
       {"The deadline is [9].", "The deadline is [9]."},
       false,
       2,
       {again, "second attempt repeated the empty citation slot",
        "citation check: blocked draft with 1 unsupported substantive unit(s) and 1 unavailable marker(s)"},
       kUnlinked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent is shared by all rows and keeps its mode, so each row sets its own before asking.
    ASSERT_OK(agent_.Policies->SetEvidenceMode(c.mode).err);
    // The count lives behind a shared pointer because the lambda is not mutable and may be copied;
    // every copy then advances the same count.
    auto n = std::make_shared<size_t>(0);
    reply(modelRole::writer, [drafts = c.drafts, slow = c.slowFirst, n](const GenerateCall&) {
      const size_t i = (*n)++;
      // Calls beyond the list repeat the last draft: with two drafts, a third call has i = 2 and
      // gets index 1. An unwanted extra call thus shows up as a wrong count below, not as a read
      // past the end.
      GenerateReply r = GenerateReply::WithText(drafts[std::min(i, drafts.size() - 1)]);
      if (slow && i == 0) {
        r.Pieces = {r.Text};
        // Of the 6 s budget set below, 3.2 s go to the first draft. It still finishes in time, but
        // at most 2.8 s remain, less than half, and the second attempt is refused.
        r.PieceDelay = 3200ms;
      }
      return r;
    });
    // Recorded calls add up over the rows, so the row's own number is a difference.
    const size_t before = calls(modelRole::writer).size();
    AnswerOptions o;
    // Rows that don't test the clock get 120 s, so that a slow machine does not turn them into
    // time-outs.
    o.LocalAnswerBudget = c.slowFirst ? 6s : 120s;
    // Without this, the token check below would also see the answers of earlier rows.
    events_.events.clear();
    Reply r = ask(kPipelineWritingQuestion, o);
    EXPECT_EQ(calls(modelRole::writer).size() - before, c.writes);
    EXPECT_TRUE(traceHasInOrder(r.Trace, c.lines));
    EXPECT_EQ(r.Answer, c.answer);
    // An honest stop counts as a complete answer too, unlike a time-out.
    EXPECT_TRUE(r.answerComplete);
    // The answer reaches the caller once, after the checks.
    EXPECT_EQ(events_.texts("token"), std::vector<std::string>{c.answer});
    // Checks both directions: the line must appear with the fact-slot text and be absent from
    // every other row, including the strict one whose drafts repeat the slot but end in the
    // unlinked text.
    EXPECT_EQ(
        traceHas(r.Trace, "citation stood in place of the fact in both drafts \u2014 honest Unverified stop shown"),
        c.answer == kFactSlot);
  }
}

// A question worded as a correction yields an answer plus a proposed lesson. The steps share one
// agent and build on each other: a working store, then a broken one, then runs that must not ask
// for a lesson.
TEST_F(PipelineWriting, CorrectionProposal) {
  const std::string correction = "No, that's wrong: what time does the harbour tide turn?";
  // The set-up passage was placed for the plain question; this one is placed for the correction's
  // own wording.
  passage("harbour", 2, "At the harbour the tide turns at noon.", 0.55, correction);
  reply(modelRole::lesson, "Check the harbour tide table before answering.");

  Reply r = ask(correction);
  ASSERT_TRUE(r.Proposal.has_value());
  EXPECT_EQ(r.Proposal->Kind, "lesson");
  ASSERT_TRUE(r.Proposal->Lesson.has_value());
  EXPECT_EQ(r.Proposal->Lesson->Text, "Check the harbour tide table before answering.");
  // The proposal is also held by the learning store, not just returned with the reply.
  EXPECT_EQ(agent_.Learning->PendingProposals().size(), 1u);

  // A learning store that cannot save: the answer stands, without a
  // proposal, and the trace ends with the failure.
  dir_.Write("broken/learning.json", "null");
  agent_.Learning = learning::LoadLearning(dir_ / "broken", agent_.LLM, agent_.Store);
  // Confirms that loading the file really left an error; otherwise the checks below would not be
  // testing a failed save.
  ASSERT_ERR(agent_.Learning->PersistenceError());
  Reply broken = ask(correction);
  EXPECT_FALSE(broken.Proposal.has_value());
  EXPECT_TRUE(broken.answerComplete);
  EXPECT_EQ(broken.Answer, "The tide turns at noon [1].");
  ASSERT_TRUE(broken.Trace.has_value());
  EXPECT_TRUE(broken.Trace->back().starts_with("could not save correction proposal: ")) << broken.Trace->back();

  // Not a correction, or the rulebook asks for no proposals: no lesson call.
  const size_t lessons = calls(modelRole::lesson).size();
  // The plain question is asked while proposals are still switched on, and the correction only
  // after they are off. Each condition is thus shown to prevent the lesson call by itself; in the
  // other order the first would prove nothing.
  ask(kPipelineWritingQuestion);
  setPolicy([](learning::Policy& p) { p.ProposeOnCorrection = false; });
  ask(correction);
  EXPECT_EQ(calls(modelRole::lesson).size(), lessons);
}

}  // namespace
}  // namespace vemo::agent::testing
