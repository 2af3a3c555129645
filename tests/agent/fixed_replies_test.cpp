/*
 * Pins the exact wording and flags of the replies that stand in for a sourced answer: outages, a
 * stopped answer, a failed connected request and the general answer without sources. The first
 * three kinds are built straight from their inputs, so the tests compare Reply fields directly.
 * The general answer runs a ScriptedWriter, which plays back timed pieces, a whole text or an
 * error, while a recorder collects the emitted events. Those tests then compare the reply and,
 * where text is expected, the tokens and the writer's recorded calls. Each case makes its own
 * writer, so call counts cannot carry over between rows.
 */
#include "internal/agent/fixed_replies.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"
#include "tests/support/scripted_writer.h"

namespace vemo::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedWriter;

// Second half of the embedding outage reply, joined to its first sentence in the test below. It
// names the local AI, so the search outage reply must not contain it.
constexpr std::string_view kAdvice =
    "Ollama, the local AI on this computer, must be installed and running — start it, then ask again. Restart VE MO "
    "only if Ollama is already running.";

TEST(OutageReplies, SearchAndEmbeddingUnavailable) {
  // A failed search is the search index's: the reply names it and what
  // brings it back, never the local AI, which answered the embedding.
  Reply s = searchUnavailableReply({"step one"}, core::Error());
  // Without a third argument the reply explains that Qdrant is not answering and how to start it.
  // The whole string is compared, so any rewording must be made here too.
  EXPECT_EQ(s.Answer,
            "Local search is unavailable, so I could not look through your sources. The search index (Qdrant) is not "
            "answering. Start Qdrant, or use Settings → Restart VE MO when VE MO started it, then ask again.");
  // The equality above already implies this, but the rule keeps holding when the expected wording
  // is changed.
  EXPECT_EQ(s.Answer.find("Ollama"), std::string::npos);
  // The detail goes after the caller's own trace steps, and a default-constructed Error reads
  // "unknown error". The error text belongs in the trace, not in the answer.
  EXPECT_EQ(s.Trace, (std::vector<std::string>{"step one", "local search detail: unknown error"}));
  // A given third argument replaces both the "not answering" sentence and the start advice; only
  // the opening sentence remains. The reply must not ask the user to start something that is
  // already being started.
  const Reply watched = searchUnavailableReply({}, core::NewError("qdrant search: connection refused"),
                                               "VE MO is starting its search index again.");
  EXPECT_EQ(watched.Answer,
            "Local search is unavailable, so I could not look through your sources. VE MO is starting its search index "
            "again.");
  EXPECT_EQ(s.ResourceSummary, "Could not search your local library. No answer-writing AI call was used.");
  // Sources stays unset, which is different from a list that is present but empty. Both modes are
  // blank as well, because no answer was written.
  EXPECT_FALSE(s.Sources.has_value());
  EXPECT_EQ(s.EvidenceMode, "");
  EXPECT_EQ(s.AnswerMode, "");
  EXPECT_FALSE(s.answerComplete);

  // The command flag is only carried into the reply: answer, trace and summary are the same for
  // both values.
  for (bool command : {false, true}) {
    Reply e = embeddingUnavailableReply({}, core::NewError("ollama embed: connection refused"), command);
    EXPECT_EQ(e.Answer, "VE MO could not prepare this question for local search. " + std::string(kAdvice));
    EXPECT_EQ(e.Trace, (std::vector<std::string>{"local embedding detail: ollama embed: connection refused"}));
    EXPECT_EQ(e.ResourceSummary, "Could not prepare a local library search. No answer-writing AI call was used.");
    EXPECT_EQ(e.Command, command);
  }
}

// stoppedAnswerReply returns a reply and whether the answer was stopped; the reply means something
// only when that flag is true. Three contexts are tried: one still running, one ended by the time
// budget and one cancelled without a cause.
TEST(StopCheckpoint, RunningBudgetAndCancel) {
  Source one;
  one.N = 1;
  one.Title = "T";
  const std::vector<Source> sources = {one};
  {
    // A background context never ends, so the result is "not stopped" with a blank reply. Even the
    // trace passed in is left out of it.
    auto [r, stopped] = stoppedAnswerReply(core::Context::Background(), {}, sources, {"a"}, "guided");
    EXPECT_FALSE(stopped);
    EXPECT_EQ(r.Answer, "");
    EXPECT_FALSE(r.Trace.has_value());
  }
  struct tc {
    const char* name;
    AnswerOptions opts;
    int64_t seconds;
  };
  // The second set of options is a copy of the first, so both keep waiting and differ only in the
  // two Connected flags. Those flags alone move the reported budget from 300 to 180 seconds.
  AnswerOptions local;
  local.KeepWaiting = true;
  AnswerOptions connected = local;
  connected.ConnectedRequested = true;
  connected.ConnectedApproved = true;
  for (const tc& c : {tc{"local, keep waiting", local, 300}, tc{"connected, keep waiting", connected, 180}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // The cause given to cancel is what marks a budget stop. The plain cancel further down ends
    // the context just the same but must not be reported as a timeout.
    cancel(errAnswerBudgetExceeded);
    auto [r, stopped] = stoppedAnswerReply(ctx, c.opts, sources, {"a"}, "guided");
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(r.AnswerTimeout.has_value());
    EXPECT_EQ(r.AnswerTimeout->BudgetSeconds, c.seconds);
    // The mode is "local" in both rows; of the timeout fields checked here, only BudgetSeconds
    // follows the Connected flags.
    EXPECT_EQ(r.AnswerTimeout->Mode, "local");
    EXPECT_EQ(r.AnswerMode, "local");
    EXPECT_TRUE(r.Answer.starts_with("The local model did not finish"));
    EXPECT_EQ(r.Sources, sources);
    EXPECT_EQ(r.Trace, std::vector<std::string>{"a"});
    EXPECT_EQ(r.EvidenceMode, "guided");
  }
  {
    // A cancel without a cause is a stop by request: no answer text and no timeout notice, but the
    // sources, trace and evidence mode gathered so far are kept.
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    auto [r, stopped] = stoppedAnswerReply(ctx, local, sources, {"a", "b"}, "strict");
    EXPECT_TRUE(stopped);
    EXPECT_EQ(r.Answer, "");
    EXPECT_FALSE(r.AnswerTimeout.has_value());
    EXPECT_EQ(r.Trace, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.Sources, sources);
    EXPECT_EQ(r.EvidenceMode, "strict");
  }
}

// A cancelled request gets a short "stopped" reply, any other error one that quotes the error.
// Apart from the answer, the fields checked are the same in both cases.
TEST(ConnectedFailure, CancellationThroughWrappingAndOtherErrors) {
  struct tc {
    const char* name;
    core::Error err;
    std::string want;
  };
  // The second row wraps ErrCanceled inside another message, so the check has to look through the
  // wrapping; comparing only the outer error would give the "did not complete" text. In the last
  // row the error's message stands in the middle of the fixed sentence.
  const std::vector<tc> cases = {
      {"cancelled", core::ErrCanceled, "OpenAI request stopped. Nothing was saved."},
      {"wrapped cancel", core::Errorf("openai request: {}", core::ErrCanceled),
       "OpenAI request stopped. Nothing was saved."},
      {"network", core::NewError("OpenAI could not be reached"),
       "OpenAI request did not complete: OpenAI could not be reached. Nothing was saved; review a new request when "
       "you are ready to retry."},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = connectedFailureReply(c.err, std::vector<Source>{}, {"t"}, "open");
    EXPECT_EQ(r.Answer, c.want);
    EXPECT_EQ(r.AnswerMode, "connected_error");
    EXPECT_EQ(r.ResourceSummary, "Your local search remains available. OpenAI did not return a completed answer.");
    EXPECT_EQ(r.EvidenceMode, "open");
    EXPECT_EQ(r.Trace, std::vector<std::string>{"t"});
  }
}

// Collects the events a reply sends while it is being written. The callback holds a pointer to
// this object, so the recorder must stay in place and outlive the call that uses it.
struct fixedRepliesRecorder {
  std::vector<std::pair<std::string, std::string>> events;
  Emit emit() {
    // The arguments are views that may end with the call, so they are stored as strings of their
    // own.
    return [this](std::string_view k, std::string_view t) { events.emplace_back(k, t); };
  }
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    // Keeps the order of arrival and skips other kinds of event, so tests on the streamed text do
    // not depend on progress messages.
    for (auto& [k, t] : events) {
      if (k == "token") out.push_back(t);
    }
    return out;
  }
};

const std::vector<Turn> kHistory = {{"user", "earlier question"}, {"assistant", "earlier answer"}};

// Goes through evidence mode, failed wording, standalone search version and connected or local
// writer, and checks the marker, system prompt and summary each row selects. The standalone flag
// counts only together with the wording flag: the row with standalone alone gets the plain prompt
// and the plain summary.
TEST(GeneralFallback, MarkersPromptsAndSummaries) {
  struct tc {
    std::string mode;  // evidence mode as given
    bool wording;
    bool standalone;
    bool connected;
    std::string marker;
    std::string system;
    std::string summary;
  };
  const std::string localOrigin = "the local model's general knowledge";
  // The three system prompts depend only on the wording and standalone flags, neither on the
  // evidence mode nor on who writes the answer.
  const std::string sysPlain =
      "You are VE MO, a helpful assistant. The user's knowledge base had nothing relevant, so answer briefly from "
      "general knowledge. If you are not confident, say so.";
  const std::string sysWording =
      "You are VE MO, a helpful assistant. The user's wording could not be verified against the knowledge base, so "
      "answer briefly from general knowledge. If you are not confident, say so.";
  const std::string sysStandalone =
      "You are VE MO, a helpful assistant. The standalone search version made from the user's follow-up could not be "
      "verified against the knowledge base, so answer briefly from general knowledge. If you are not confident, say "
      "so.";
  // Outside open mode the marker tells whose general knowledge was used, so it follows the
  // connected flag and ignores a wording failure. In open mode it is the reverse: the marker gives
  // the reason and is the same for both writers.
  const std::string generalLocal =
      "⚠️ General answer — no current source passages are attached to this answer. Answered from the local "
      "model's "
      "general knowledge.\n\n";
  const std::string generalConnected =
      "⚠️ General answer — no current source passages are attached to this answer. Answered from OpenAI's "
      "general "
      "knowledge.\n\n";
  // "Guided" and "OPEN" select the same texts as their lower-case forms, so the evidence mode is
  // matched without regard to letter case.
  const std::vector<tc> cases = {
      {"guided", false, false, false, generalLocal, sysPlain,
       "No current source passages are attached to this answer. The local model on this computer wrote a general "
       "answer."},
      {"Guided", true, true, false, generalLocal, sysStandalone,
       "VE MO's standalone search version could not be verified against your documents. The local model on this "
       "computer wrote a general answer."},
      {"strict", true, false, true, generalConnected, sysWording,
       "That wording could not be verified against your documents. Connected AI wrote a general answer after your "
       "approval."},
      {"guided", false, true, true, generalConnected, sysPlain,
       "No current source passages are attached to this answer. Connected AI wrote a general answer after your "
       "approval."},
      {"open", false, false, false,
       "⚠️ General context — no current source passages are attached to this answer.\n\n", sysPlain,
       "No current source passages are attached to this answer. Open mode allowed clearly marked general context."},
      {"open", false, false, true,
       "⚠️ General context — no current source passages are attached to this answer.\n\n", sysPlain,
       "No current source passages are attached to this answer. Open mode allowed Connected AI to write clearly marked "
       "general context after your approval."},
      {"open", true, false, false,
       "⚠️ General context — that wording could not be verified against your documents.\n\n", sysWording,
       "That wording could not be verified against your documents. Open mode allowed clearly marked general "
       "context."},
      {"OPEN", true, true, true,
       "⚠️ General context — VE MO's standalone search version of this follow-up could not be verified against "
       "your "
       "documents.\n\n",
       sysStandalone,
       "VE MO's standalone search version could not be verified against your documents. Open mode allowed Connected AI "
       "to write clearly marked general context after your approval."},
      {"open", true, true, false,
       "⚠️ General context — VE MO's standalone search version of this follow-up could not be verified against "
       "your "
       "documents.\n\n",
       sysStandalone,
       "VE MO's standalone search version could not be verified against your documents. Open mode allowed clearly "
       "marked general context."},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.mode + (c.wording ? " wording" : "") + (c.standalone ? " standalone" : "") +
                 (c.connected ? " connected" : " local"));
    // Two pieces without delay, plus token counts. The counts lead to the "LLM read 4 tokens" line
    // that is expected last in the trace.
    auto w = std::make_shared<ScriptedWriter>(ScriptedWriter::Script{.Steps = {{0ms, "Bern"}, {0ms, " it is."}},
                                                                     .Stats = {.PromptTokens = 4, .OutputTokens = 2}});
    fixedRepliesRecorder rec;
    // Ten seconds is far more than the undelayed script needs, so neither limit should come into
    // play here.
    Reply r = fallbackAnswerWithReasonTiming({}, "Capital?", kHistory, rec.emit(), {"t"}, c.mode, w,
                                             c.connected ? "connected" : "local", 10s, 10s, c.wording, c.standalone);
    EXPECT_EQ(r.Answer, c.marker + "Bern it is.");
    EXPECT_EQ(r.ResourceSummary, c.summary);
    EXPECT_TRUE(r.answerComplete);
    EXPECT_EQ(r.AnswerMode, c.connected ? "connected" : "local");
    EXPECT_FALSE(r.Sources.has_value());
    // These two assertions stop the test before the trace is read further; reading an unset
    // optional, or the last element of an empty list, would be undefined.
    ASSERT_TRUE(r.Trace.has_value());
    ASSERT_EQ(r.Trace->size(), 2u);
    EXPECT_TRUE(r.Trace->back().starts_with("LLM read 4 tokens"));
    // The marker is sent as a token of its own before the first piece, so the tokens put together
    // equal the final answer.
    EXPECT_EQ(rec.tokens(), (std::vector<std::string>{c.marker, "Bern", " it is."}));
    ASSERT_EQ(w->Calls().size(), 1u);
    EXPECT_EQ(w->Calls()[0].System, c.system);
    // Earlier turns go into the prompt only for a local writer outside strict mode; a connected
    // request carries the question alone. The strict row in this table is connected too, so strict
    // with a local writer has its own test below.
    const bool withHistory = !c.connected && r.EvidenceMode != "strict";
    EXPECT_EQ(w->Calls()[0].Prompt, withHistory ? "Conversation so far:\nUser: earlier question\nVE MO: earlier "
                                                  "answer\n\nCapital?\n\nAnswer:"
                                                : "Capital?\n\nAnswer:");
  }
}

// With a whole text and no steps, nothing is streamed. The marker is then not sent as a token
// either, yet it still stands at the head of the finished answer.
TEST(GeneralFallback, StrictLocalDropsHistoryAndNothingStreamedSendsNoMarker) {
  auto w = std::make_shared<ScriptedWriter>(ScriptedWriter::Script{.Text = "Whole text."});
  fixedRepliesRecorder rec;
  Reply r =
      fallbackAnswerWithReasonTiming({}, "Q", kHistory, rec.emit(), {}, "strict", w, "local", 10s, 10s, false, false);
  EXPECT_EQ(r.EvidenceMode, "strict");
  EXPECT_TRUE(rec.tokens().empty());
  EXPECT_TRUE(r.Answer.ends_with("general knowledge.\n\nWhole text."));
  EXPECT_EQ(w->Calls()[0].Prompt, "Q\n\nAnswer:");
}

// Three outcomes are told apart: a local failure gives advice and a blank answer mode, a connected
// failure gives "connected_error", and running over the budget gives a timeout reply that keeps
// the writer's mode.
TEST(GeneralFallback, Failures) {
  const core::Error boom = core::NewError("model crashed");
  struct tc {
    const char* name;
    ScriptedWriter::Script script;
    std::string mode;
    bool wording;
    bool standalone;
    std::chrono::nanoseconds budget;
    std::string wantAnswerPrefix;
    std::string wantMode;
  };
  // Text of only spaces or line breaks counts as no answer. For a local error the advice follows
  // the wording and standalone flags and does not quote the error, whereas the connected reply
  // does quote it. The last two rows set a 50 ms budget against a first piece due after 2000 ms,
  // so the budget must run out first.
  const std::vector<tc> cases = {
      {"local blank text",
       {.Text = "  \n"},
       "local",
       false,
       false,
       10s,
       "VE MO could not complete the general answer. No current source passages were attached. Try again, rephrase, "
       "or add relevant documents on the Add Sources screen.",
       ""},
      {"local error, wording",
       {.Err = boom},
       "local",
       true,
       false,
       10s,
       "VE MO could not find support for the question as worded, so it could not verify that wording against your "
       "documents. Try naming the exact topic or source.",
       ""},
      {"local error, standalone",
       {.Err = boom},
       "local",
       true,
       true,
       10s,
       "VE MO could not find support for the standalone search version it made from this follow-up, so it could not "
       "verify that search wording against your documents. Try restating the follow-up as a complete question or "
       "naming the exact topic or source.",
       ""},
      {"connected blank text",
       {.Text = " "},
       "connected",
       false,
       false,
       10s,
       "OpenAI request did not complete: OpenAI returned no answer text. Nothing was saved; review a new request when "
       "you are ready to retry.",
       "connected_error"},
      {"connected error",
       {.Err = boom},
       "connected",
       false,
       false,
       10s,
       "OpenAI request did not complete: model crashed. Nothing was saved; review a new request when you are ready to "
       "retry.",
       "connected_error"},
      {"local over budget",
       {.Steps = {{2000ms, "late"}}},
       "local",
       false,
       false,
       50ms,
       "The local model did not finish within the time limit",
       "local"},
      {"connected over budget",
       {.Steps = {{2000ms, "late"}}},
       "connected",
       false,
       false,
       50ms,
       "Connected AI did not finish within the time limit",
       "connected"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<ScriptedWriter>(c.script);
    // Called with no history and an empty Emit, so these cases look only at the returned reply.
    Reply r = fallbackAnswerWithReasonTiming({}, "Q", {}, {}, {"t"}, "guided", w, c.mode, c.budget, 10s, c.wording,
                                             c.standalone);
    // Only the beginning is compared, since the timeout rows list just the first words of their
    // message. The full answer is printed on a mismatch.
    EXPECT_TRUE(r.Answer.starts_with(c.wantAnswerPrefix)) << r.Answer;
    EXPECT_EQ(r.AnswerMode, c.wantMode);
    EXPECT_FALSE(r.answerComplete);
    EXPECT_EQ(r.EvidenceMode, "guided");
    // The trace comes back as it was given; no failure adds a line to it.
    EXPECT_EQ(r.Trace, std::vector<std::string>{"t"});
    EXPECT_FALSE(r.Sources.has_value());
    // The table has budgets of 50 ms and 10 s only, so this expects a timeout record in exactly
    // the two over-budget rows.
    EXPECT_EQ(r.AnswerTimeout.has_value(), c.budget < 1s);
  }
}

}  // namespace
}  // namespace vemo::agent
