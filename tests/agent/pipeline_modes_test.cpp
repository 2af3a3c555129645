// The mode matrix of a whole answer: each evidence mode, against an empty
// library, passages that nothing admits and admitted evidence, answered
// locally or with Connected AI (no approval callback, refused, approved).
#include <gtest/gtest.h>

#include "tests/agent/pipeline_fixture.h"

namespace vemo::agent::testing {
namespace {

// Used both as the question asked and as the text the stored points are scored against. The scores
// given in SetUp hold for this wording.
constexpr std::string_view kPipelineModesQuestion = "What time does the harbour tide turn?";

// The order shows in failure messages, where the value is printed as a number: 0 empty, 1
// unadmitted, 2 admitted.
enum class lib { empty, unadmitted, admitted };
enum class conn { local, noCallback, refused, approved };
// The outcome of a run, from which the reply's flags are derived: permission sets
// NeedsGeneralPermission, preview sets NeedsConnectedPermission and fills the preview, and general
// and answer are the two that count as complete.
enum class kind { evidenceOnly, permission, general, preview, answer };
// What a run adds to the counters: nothing, one question with a fallback, or one question with its
// retrieved, cited and judged numbers.
enum class tel { none, fallback, answer };

const char* name(conn c) {
  switch (c) {
    case conn::local:
      return "local";
    case conn::noCallback:
      return "connected without callback";
    case conn::refused:
      return "connected refused";
    case conn::approved:
      return "connected approved";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // warn about unhandled enumerators can point out a new one.
  return "";
}

class PipelineModes : public PipelineTest {
 protected:
  // Builds one collection for each library state once per test. A matrix row then just swaps the
  // agent's store, with no seeding between rows.
  void SetUp() override {
    PipelineTest::SetUp();
    for (const char* c : {"empty", "weak", "strong"}) ASSERT_OK(qdrant_->CreateCollection(c, kDim));
    empty_ = std::make_shared<store::Client>(qdrant_->URL(), "empty");
    weak_ = std::make_shared<store::Client>(qdrant_->URL(), "weak");
    strong_ = std::make_shared<store::Client>(qdrant_->URL(), "strong");
    // Both scores lie between the minimum and the judge-skip score, so the
    // judge decides: it affirms only the passages about the tide.
    put({pointAt("gulls", 1, "leaf", "Gulls gather on the pier every morning.", 0.55, kPipelineModesQuestion),
         pointAt("gulls", 2, "leaf", "Boats are painted blue in spring.", 0.5, kPipelineModesQuestion)},
        weak_.get());
    // The 0.55 passage ranks first and becomes source [1], the one the answers cite; the 0.5
    // passage becomes the uncited second source.
    put({pointAt("harbour", 1, "leaf", "At the harbour the tide turns at noon.", 0.55, kPipelineModesQuestion),
         pointAt("harbour", 2, "leaf", "The harbour master logs each tide.", 0.5, kPipelineModesQuestion)},
        strong_.get());
    // The verdict hangs on the word "noon", which the question lacks and which stands in the first
    // strong passage alone. Putting it into the question or a weak passage would turn the
    // unadmitted rows into admitted ones. The refusal carries no better query, so those rows stay
    // at one search attempt.
    reply(modelRole::judge, [](const GenerateCall& c) {
      return GenerateReply::WithText(c.Prompt.find("noon") != std::string::npos ? R"({"sufficient": true})"
                                                                                : R"({"sufficient": false})");
    });
  }

  std::shared_ptr<store::Client> empty_, weak_, strong_;
};

// Three modes, three library states and four connections give 36 runs, each combination once. A
// row names the connections that share an outcome, and the loop at the end derives most of its
// expectations from the row's kind.
TEST_F(PipelineModes, Matrix) {
  const std::string evidenceOnly =
      "VE MO did not find enough usable document evidence to answer. Try rephrasing the question or add the relevant "
      "material.";
  // Opens with the same words as the strict text, but goes on with a comma where that one has a
  // full stop. A substring search for either therefore cannot match the other.
  const std::string permission = "VE MO did not find enough usable document evidence to answer, so it stopped here.";
  const std::string preview = "Before Connected AI writes an answer, review what would leave this computer";
  const std::string waitLocal = "local check complete \u2014 waiting for your connected-AI approval";
  // Used when passages were admitted. A library that was searched without admitting anything still
  // gets the "local check" wording above.
  const std::string waitSearched = "local search complete \u2014 waiting for your connected-AI approval";
  const std::string notAffirmed =
      "retrieval was not affirmed by a judge or the source-support valve \u2014 weak matches were not used as evidence";
  const std::string affirmed = "retrieval judge affirmed attempt 1 as sufficient";
  const std::string emptyGeneral = "knowledge base is empty \u2014 answering from general model knowledge";
  const std::string cutoffGeneral = "nothing above cutoff \u2014 falling back to general model knowledge";
  const std::vector<conn> any = {conn::local, conn::noCallback, conn::refused, conn::approved};
  // A missing callback and a refusal end alike, with the preview returned in place of an answer.
  // They differ only in how often approval was asked.
  const std::vector<conn> asking = {conn::noCallback, conn::refused};

  struct Row {
    const char* mode;
    lib library;
    std::vector<conn> conns;
    kind want;
    std::string answer;  // contained in the reply's answer
    // Empty when the run stopped without writing anything or preparing a preview.
    const char* answerMode;
    // Checked twice: against the reply's sources and, for a preview, against the passages it
    // lists.
    size_t sources;
    tel event;
    // Lines expected in this order in the trace, with others allowed between them, and exactly
    // once each among the status events.
    std::vector<std::string> lines;
  };
  // Two differences are easy to miss. On an empty library only guided mode records a fallback,
  // while unadmitted passages record one in each mode, even for a preview. And with approval
  // given, the waiting line comes before the general-knowledge line on an empty library but after
  // it when passages fell below the cutoff.
  const std::vector<Row> rows = {
      {"strict",
       lib::empty,
       any,
       kind::evidenceOnly,
       evidenceOnly,
       "",
       0,
       tel::none,
       {"knowledge base is empty \u2014 strict evidence mode stops here"}},
      {"guided",
       lib::empty,
       any,
       kind::permission,
       permission,
       "",
       0,
       tel::fallback,
       {"knowledge base is empty \u2014 waiting for permission to use general knowledge"}},
      {"open",
       lib::empty,
       {conn::local},
       kind::general,
       "General knowledge says noon.",
       "local",
       0,
       tel::none,
       {emptyGeneral}},
      {"open", lib::empty, asking, kind::preview, preview, "connected_ready", 0, tel::none, {waitLocal}},
      {"open",
       lib::empty,
       {conn::approved},
       kind::general,
       "Connected general knowledge.",
       "connected",
       0,
       tel::none,
       {waitLocal, emptyGeneral}},

      {"strict",
       lib::unadmitted,
       any,
       kind::evidenceOnly,
       evidenceOnly,
       "",
       0,
       tel::fallback,
       {"reflect: insufficient, but no materially new search query was produced", notAffirmed,
        "nothing above cutoff \u2014 strict evidence mode stops here"}},
      {"guided",
       lib::unadmitted,
       any,
       kind::permission,
       permission,
       "",
       0,
       tel::fallback,
       {notAffirmed, "nothing above cutoff \u2014 waiting for permission to use general knowledge"}},
      {"open",
       lib::unadmitted,
       {conn::local},
       kind::general,
       "General knowledge says noon.",
       "local",
       0,
       tel::fallback,
       {notAffirmed, cutoffGeneral}},
      {"open",
       lib::unadmitted,
       asking,
       kind::preview,
       preview,
       "connected_ready",
       0,
       tel::fallback,
       {cutoffGeneral, waitLocal}},
      {"open",
       lib::unadmitted,
       {conn::approved},
       kind::general,
       "Connected general knowledge.",
       "connected",
       0,
       tel::fallback,
       {cutoffGeneral, waitLocal}},
  };
  std::vector<Row> all = rows;
  // With admitted evidence the three modes behave the same, so their rows are generated. A preview
  // records no telemetry here, as no answer was written yet.
  for (const char* mode : {"strict", "guided", "open"}) {
    all.push_back({mode,
                   lib::admitted,
                   {conn::local},
                   kind::answer,
                   "The tide turns at noon [1].",
                   "local",
                   2,
                   tel::answer,
                   {affirmed}});
    all.push_back({mode,
                   lib::admitted,
                   asking,
                   kind::preview,
                   preview,
                   "connected_ready",
                   2,
                   tel::none,
                   {affirmed, waitSearched}});
    all.push_back({mode,
                   lib::admitted,
                   {conn::approved},
                   kind::answer,
                   "Connected: the tide turns at noon [1].",
                   "connected",
                   2,
                   tel::answer,
                   {affirmed, waitSearched}});
  }

  for (const Row& row : all) {
    for (conn c : row.conns) {
      SCOPED_TRACE(std::string(row.mode) + " / library " + std::to_string(static_cast<int>(row.library)) + " / " +
                   name(c));
      // The mode and the store stay set on the shared agent, so both are assigned anew for each
      // run.
      ASSERT_OK(agent_.Policies->SetEvidenceMode(row.mode).err);
      agent_.Store = row.library == lib::empty ? empty_ : row.library == lib::unadmitted ? weak_ : strong_;
      // Local runs get plain options. For the others nullopt means no callback, and a bool is what
      // the callback will answer: false for refused, true for approved.
      AnswerOptions o = c == conn::local        ? AnswerOptions{}
                        : c == conn::noCallback ? connected(std::nullopt)
                                                : connected(c == conn::approved);
      // Approvals and events are reset and can be checked as absolute numbers. The recorded calls
      // and the telemetry keep growing across runs, so those are compared as differences.
      approvals_ = 0;
      events_.events.clear();
      const int writerCalls = static_cast<int>(calls(modelRole::writer).size());
      const int connectedCalls = static_cast<int>(openai_->ResponsesCalls().size());
      const TelemetryCounters before = agent_.Telemetry->Counters();

      Reply r = ask(kPipelineModesQuestion, o);

      EXPECT_NE(r.Answer.find(row.answer), std::string::npos) << r.Answer;
      EXPECT_EQ(r.AnswerMode, row.answerMode);
      EXPECT_EQ(r.EvidenceMode, row.mode);
      EXPECT_EQ(r.NeedsGeneralPermission, row.want == kind::permission);
      EXPECT_EQ(r.NeedsConnectedPermission, row.want == kind::preview);
      EXPECT_EQ(r.ConnectedPreview.has_value(), row.want == kind::preview);
      if (r.ConnectedPreview) {
        EXPECT_EQ(r.ConnectedPreview->Passages.size(), row.sources);
        EXPECT_EQ(r.ConnectedPreview->Question, kPipelineModesQuestion);
      }
      EXPECT_EQ(r.answerComplete, row.want == kind::answer || row.want == kind::general);
      EXPECT_FALSE(r.Command);
      EXPECT_FALSE(r.AnswerTimeout.has_value());
      // An absent source list counts as an empty one, so rows that expect 0 accept either form.
      EXPECT_EQ(r.Sources.value_or(std::vector<Source>{}).size(), row.sources);
      // The answers carry the marker [1] and no [2], so the first source is cited and the second
      // is not.
      if (row.want == kind::answer) {
        ASSERT_TRUE(r.Sources.has_value());
        EXPECT_TRUE((*r.Sources)[0].Cited);
        EXPECT_FALSE((*r.Sources)[1].Cited);
        EXPECT_EQ((*r.Sources)[0].Text, "At the harbour the tide turns at noon.");
      }

      // The trace opens with the rulebook's version, which is kept but not
      // sent; the deciding lines follow in order and were sent as they came.
      ASSERT_TRUE(r.Trace.has_value());
      EXPECT_EQ(r.Trace->front(), "policy v1 loaded");
      EXPECT_TRUE(traceHasInOrder(r.Trace, row.lines));
      const std::vector<std::string> status = events_.texts("status");
      EXPECT_EQ(std::count(status.begin(), status.end(), "policy v1 loaded"), 0);
      for (const std::string& line : row.lines) {
        EXPECT_EQ(std::count(status.begin(), status.end(), line), 1) << line;
      }
      // An empty library stops before any of these stages. Otherwise each stage is sent once as a
      // status and kept out of the trace.
      if (row.library != lib::empty) {
        for (const char* stage : {"embedding query", "routing", "searching (attempt 1)", "judging retrieval"}) {
          EXPECT_EQ(std::count(status.begin(), status.end(), stage), 1) << stage;
          EXPECT_FALSE(traceHas(r.Trace, stage)) << stage;
        }
      }

      // The approval is asked only where a run reaches it with a callback,
      // and only an approved request reaches Connected AI.
      const bool reachesApproval = (row.want == kind::preview || row.answerMode == std::string("connected"));
      // A guided run over unadmitted passages, for example, stops at its own permission question
      // and asks for no approval, even where the callback would have agreed.
      EXPECT_EQ(approvals_, reachesApproval && c != conn::noCallback ? 1 : 0);
      EXPECT_EQ(static_cast<int>(openai_->ResponsesCalls().size()) - connectedCalls,
                row.answerMode == std::string("connected") ? 1 : 0);
      // Local general knowledge does not go through the writer role, so those rows expect 0 here
      // although an answer was written.
      EXPECT_EQ(static_cast<int>(calls(modelRole::writer).size()) - writerCalls,
                row.want == kind::answer && row.answerMode == std::string("local") ? 1 : 0);

      const TelemetryCounters after = agent_.Telemetry->Counters();
      EXPECT_EQ(after.Questions - before.Questions, row.event == tel::none ? 0 : 1);
      EXPECT_EQ(after.Fallbacks - before.Fallbacks, row.event == tel::fallback ? 1 : 0);
      // Two passages retrieved, one of them cited, and one verdict of sufficient from the judge.
      if (row.event == tel::answer) {
        EXPECT_EQ(after.Retrieved - before.Retrieved, 2);
        EXPECT_EQ(after.Cited - before.Cited, 1);
        EXPECT_EQ(after.JudgeSufficient - before.JudgeSufficient, 1);
      }
    }
  }
}

// Guided mode with permission for general knowledge answers like open mode.
TEST_F(PipelineModes, GuidedWithPermissionAnswersFromGeneralKnowledge) {
  // No mode is set in this test; it relies on the agent starting out in guided mode.
  agent_.Store = empty_;
  AnswerOptions o;
  o.AllowGeneral = true;
  const TelemetryCounters before = agent_.Telemetry->Counters();
  Reply r = ask(kPipelineModesQuestion, o);
  // Only the end is compared, which leaves room for text in front of the model's words.
  EXPECT_TRUE(r.Answer.ends_with("General knowledge says noon.")) << r.Answer;
  EXPECT_FALSE(r.NeedsGeneralPermission);
  EXPECT_TRUE(r.answerComplete);
  EXPECT_TRUE(traceHas(r.Trace, "knowledge base is empty \u2014 answering from general model knowledge"));
  // Compares the whole set of counters: a general answer over an empty library records nothing, as
  // in the matrix's open row.
  EXPECT_EQ(agent_.Telemetry->Counters(), before);
}

}  // namespace
}  // namespace vemo::agent::testing
