#include "internal/agent/budgeted_writing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/answer.h"
#include "internal/agent/writer_prompts.h"
#include "internal/core/context.h"
#include "internal/llm/llm.h"
#include "internal/llm/openai.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/openai_standin.h"
#include "tests/support/scripted_writer.h"

namespace vemo::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedWriter;

struct event {
  std::string kind;
  std::string text;
  friend bool operator==(const event&, const event&) = default;
};

// Records events; called only from the writing's calling thread.
struct budgetedWritingRecorder {
  std::vector<event> events;
  Emit emit() {
    return [this](std::string_view k, std::string_view t) { events.push_back({std::string(k), std::string(t)}); };
  }
  std::vector<std::string> of(std::string_view kind) const {
    std::vector<std::string> out;
    for (const event& e : events) {
      if (e.kind == kind) out.push_back(e.text);
    }
    return out;
  }
};

std::shared_ptr<ScriptedWriter> scripted(ScriptedWriter::Script s) {
  return std::make_shared<ScriptedWriter>(std::move(s));
}

TEST(BudgetedWriting, RelaysPiecesInOrderAndReturnsTextAndStats) {
  auto w = scripted({.Steps = {{0ms, "The"}, {0ms, " sky"}, {0ms, " is blue."}},
                     .Stats = {.PromptTokens = 10, .OutputTokens = 3, .PromptSeconds = 1, .OutputSeconds = 2}});
  budgetedWritingRecorder rec;
  writtenAnswer got = generateAnswerWithBudget({}, w, "sys", "prompt", false, 10s, 10s, rec.emit());
  EXPECT_OK(got.err);
  EXPECT_EQ(got.text, "The sky is blue.");
  EXPECT_EQ(got.stats.OutputTokens, 3);
  EXPECT_EQ(
      rec.events,
      (std::vector<event>{{"status", "writing answer"}, {"token", "The"}, {"token", " sky"}, {"token", " is blue."}}));
  ASSERT_EQ(w->Calls().size(), 1u);
  EXPECT_EQ(w->Calls()[0].System, "sys");
  EXPECT_EQ(w->Calls()[0].Prompt, "prompt");
}

// Whatever the pace of the writer and of the caller's emit, every piece is
// relayed once, in the order written, before the writing returns; pieces
// that cross together in one hand-over are still separate events.
TEST(BudgetedWriting, RelayKeepsEveryPieceInOrderUnderRandomDelays) {
  std::mt19937 rng(41);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    ScriptedWriter::Script script;
    std::vector<std::string> sent;
    const int n = 50 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      sent.push_back(" p" + std::to_string(i));
      // The writer pauses now and then; most pieces come back to back.
      script.Steps.push_back({rng() % 16 == 0 ? 1ms : 0ms, sent.back()});
    }
    auto w = scripted(std::move(script));
    std::vector<std::string> got;
    std::vector<std::chrono::microseconds> emitDelay;
    for (int i = 0; i < n + 2; ++i) emitDelay.emplace_back(rng() % 4 == 0 ? rng() % 400 : 0);
    size_t calls = 0;
    Emit emit = [&](std::string_view kind, std::string_view text) {
      std::this_thread::sleep_for(emitDelay[calls++ % emitDelay.size()]);
      if (kind == "token") got.emplace_back(text);
    };
    writtenAnswer answer = generateAnswerWithBudget({}, w, "sys", "prompt", false, 60s, 60s, emit);
    ASSERT_OK(answer.err);
    EXPECT_EQ(got, sent);
    std::string joined;
    for (const std::string& p : sent) joined += p;
    EXPECT_EQ(answer.text, joined);
  }
}

TEST(BudgetedWriting, NoWriterFailsAtOnceWithoutAnEvent) {
  budgetedWritingRecorder rec;
  writtenAnswer got = generateAnswerWithBudget({}, nullptr, "s", "p", false, 1s, 1s, rec.emit());
  EXPECT_ERR_IS(got.err, errAnswerWriterUnavailable);
  EXPECT_EQ(got.err.message(), "answer writer is unavailable");
  EXPECT_TRUE(rec.events.empty());
}

TEST(BudgetedWriting, WriterErrorDropsWhatItGathered) {
  const core::Error boom = core::NewError("ollama generate: boom");
  auto w = scripted({.Steps = {{0ms, "half an"}, {0ms, " answer"}}, .Stats = {.PromptTokens = 5}, .Err = boom});
  writtenAnswer got = generateAnswerWithBudget({}, w, "s", "p", false, 10s, 10s, {});
  EXPECT_ERR_IS(got.err, boom);
  EXPECT_EQ(got.text, "");
  EXPECT_EQ(got.stats.PromptTokens, 0);
}

// A writer that ignores cancellation and finishes after the budget: the
// call returns at the budget with the budget error, the writer's late text
// is dropped, and its thread ends later on its own.
TEST(BudgetedWriting, WriterFinishingAfterTheBudgetGivesTheBudgetError) {
  auto w = scripted({.Steps = {{0ms, "early"}, {2000ms, " late piece"}},
                     .FinalPause = 200ms,
                     .IgnoreCancel = true,
                     .Text = "the whole late text",
                     .Stats = {.PromptTokens = 9, .OutputTokens = 9}});
  budgetedWritingRecorder rec;
  writtenAnswer got = generateAnswerWithBudget({}, w, "s", "p", false, 300ms, 10s, rec.emit());
  EXPECT_ERR_IS(got.err, errAnswerBudgetExceeded);
  EXPECT_EQ(got.text, "");
  EXPECT_EQ(got.stats.OutputTokens, 0);
  // Still writing when the call returned.
  EXPECT_EQ(w->Running(), 1);
  // "early" comes at once and reaches the caller when the writer's thread
  // ran before the budget ended (a busy machine can keep it from running
  // that long); the late piece never does.
  const std::vector<std::string> before = rec.of("token");
  EXPECT_TRUE(before.empty() || before == std::vector<std::string>{"early"}) << ::testing::PrintToString(before);
  ASSERT_TRUE(w->WaitFinished(1, 10s));
  // The late piece was handed over (dropped) without blocking the writer,
  // and nothing reached the caller after the call returned.
  EXPECT_EQ(w->PiecesHandedOver(), 2);
  EXPECT_EQ(rec.of("token"), before);
}

// A cancellation-honouring writer is ended by the budget too.
TEST(BudgetedWriting, BudgetEndsAnHonouringWriter) {
  auto w = scripted({.Steps = {{0ms, "a"}, {5000ms, "b"}}});
  writtenAnswer got = generateAnswerWithBudget({}, w, "s", "p", true, 50ms, 10s, {});
  EXPECT_ERR_IS(got.err, errAnswerBudgetExceeded);
  ASSERT_TRUE(w->WaitFinished(1, 10s));
}

TEST(BudgetedWriting, CallerCancellationAgainstBudgetExpiry) {
  struct tc {
    const char* name;
    // Builds the caller's context.
    std::function<core::WithCancelResult()> caller;
    // Cancel the caller's context 50 ms after the start (else its own
    // deadline ends it).
    bool cancelLater;
    core::Error want;
  };
  const std::vector<tc> cases = {
      {"caller cancels before the budget", [] { return core::WithCancel(core::Context::Background()); }, true,
       core::ErrCanceled},
      {"caller's own deadline before the budget", [] { return core::WithTimeout(core::Context::Background(), 50ms); },
       false, core::ErrDeadlineExceeded},
      {"the answer's deadline carries the budget cause",
       [] { return core::WithTimeoutCause(core::Context::Background(), 50ms, errAnswerBudgetExceeded); }, false,
       errAnswerBudgetExceeded},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = scripted({.Steps = {{5000ms, "never"}}});
    auto [ctx, cancel] = c.caller();
    core::CancelScope release(cancel);
    std::jthread canceller;
    if (c.cancelLater) {
      canceller = std::jthread([cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    writtenAnswer got = generateAnswerWithBudget(ctx, w, "s", "p", false, 10s, 10s, {});
    EXPECT_ERR_IS(got.err, c.want);
    EXPECT_EQ(got.text, "");
    ASSERT_TRUE(w->WaitFinished(1, 10s));
  }
}

// The writer holds its only piece until the caller has had two heartbeats,
// so the beats are awaited while no piece comes, however late a busy
// machine runs the heartbeat timer (the hold's own bound only ends a hang).
TEST(BudgetedWriting, HeartbeatsWhileNoPieceComes) {
  constexpr auto interval = 30ms;
  auto w = scripted({.Steps = {{.Piece = "done", .Held = true}}});
  budgetedWritingRecorder rec;
  const Emit record = rec.emit();
  std::vector<core::Clock::time_point> beatAt;
  const core::Clock::time_point start = core::Clock::now();
  writtenAnswer got = generateAnswerWithBudget({}, w, "s", "p", false, 120s, interval,
                                               [&](std::string_view kind, std::string_view text) {
                                                 record(kind, text);
                                                 if (kind != "heartbeat") return;
                                                 beatAt.push_back(core::Clock::now());
                                                 if (beatAt.size() == 2) w->Release();
                                               });
  EXPECT_OK(got.err);
  EXPECT_EQ(got.text, "done");
  std::vector<std::string> beats = rec.of("heartbeat");
  ASSERT_GE(beats.size(), 2u);
  for (const std::string& b : beats) EXPECT_EQ(b, "still working on your answer");
  // Heartbeats filled the wait before the piece, which came once. (One may
  // follow it: the writer's result can come a tick after its last piece on
  // a busy machine.)
  const auto piece = std::find(rec.events.begin(), rec.events.end(), event{"token", "done"});
  ASSERT_NE(piece, rec.events.end());
  EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), event{"token", "done"}), 1);
  EXPECT_GE(std::count_if(rec.events.begin(), piece, [](const event& e) { return e.kind == "heartbeat"; }), 2);
  // At its interval: a late caller loses beats, it never gets one early, so
  // the k-th beat comes no sooner than k intervals after the start.
  for (size_t k = 0; k < beatAt.size(); ++k) {
    EXPECT_GE(beatAt[k] - start, static_cast<int>(k + 1) * interval) << "beat " << k + 1;
  }
}

TEST(BudgetedWriting, ZeroBudgetReadsAsTheDefaultOfTheWriterKind) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "local");
    auto w = scripted({.Steps = {{0ms, "x"}}});
    writtenAnswer got = generateAnswerWithBudget({}, w, "s", "p", connected, 0s, 0s, {});
    EXPECT_OK(got.err);
    const std::vector<ScriptedWriter::Call> calls = w->Calls();
    ASSERT_EQ(calls.size(), 1u);
    const ScriptedWriter::Call& call = calls[0];
    ASSERT_TRUE(call.Deadline.has_value());
    const auto left = *call.Deadline - call.Started;
    const auto want = connected ? 90s : 120s;
    EXPECT_LE(left, want);
    EXPECT_GT(left, want - 5s);
  }
}

TEST(BudgetedWriting, SecondAttemptWithoutBudgetWritesNothing) {
  for (auto budget : {0ns, -1ns, std::chrono::nanoseconds(-5s)}) {
    auto w = scripted({.Steps = {{0ms, "x"}}});
    AnswerOptions opts;
    opts.Writer = w;
    budgetedWritingRecorder rec;
    Agent agent;
    writtenAnswer got =
        secondWriterAttempt(agent, {}, "q", {}, {}, learning::DefaultPolicy(), {}, "guided", opts, rec.emit(), budget);
    EXPECT_ERR_IS(got.err, errNoRetryBudget);
    EXPECT_TRUE(w->Calls().empty());
    EXPECT_TRUE(rec.events.empty());
  }
}

TEST(BudgetedWriting, SecondAttemptWritesLocallyWithTheRequestWriter) {
  auto w = scripted({.Steps = {{0ms, "again"}}});
  AnswerOptions opts;
  opts.Writer = w;
  opts.ConnectedRequested = true;
  opts.ConnectedApproved = true;
  Agent agent;
  learning::Policy pol = learning::DefaultPolicy();
  pol.SynthesisRules = std::vector<std::string>{"Be brief."};
  writtenAnswer got = secondWriterAttempt(agent, {}, "q", {}, {}, pol, {}, "guided", opts, {}, 2s);
  EXPECT_OK(got.err);
  EXPECT_EQ(got.text, "again");
  ASSERT_EQ(w->Calls().size(), 1u);
  // Local: the rulebook's rule, not the plain-refusal rule.
  EXPECT_NE(w->Calls()[0].Prompt.find("- Be brief.\n"), std::string::npos);
  EXPECT_EQ(w->Calls()[0].Prompt.find("say so plainly"), std::string::npos);
  const auto left = *w->Calls()[0].Deadline - w->Calls()[0].Started;
  EXPECT_LE(left, 2s);
}

TEST(BudgetedWriting, HumanGenStats) {
  struct tc {
    llm::GenStats st;
    std::string want;
  };
  const std::vector<tc> cases = {
      {{0, 0, 3, 4}, "token stats unavailable"},
      {{1200, 200, 3.4, 10},
       "LLM read 1200 tokens (≈3.0 pages) in 3s · wrote 200 tokens (≈150 words) at 20.0 tok/s (≈15.0 words/s)"},
      {{399, 0, 0.4, 0},
       "LLM read 399 tokens (≈299 words) in 0s · wrote 0 tokens (≈0 words) at 0.0 tok/s (≈0.0 words/s)"},
      {{400, 7, 2.6, 0},
       "LLM read 400 tokens (≈1.0 pages) in 3s · wrote 7 tokens (≈5 words) at 0.0 tok/s (≈0.0 words/s)"},
      {{0, 3, 0, 2}, "LLM read 0 tokens (≈0 words) in 0s · wrote 3 tokens (≈2 words) at 1.5 tok/s (≈1.1 words/s)"},
  };
  for (const tc& c : cases) EXPECT_EQ(humanGenStats(c.st), c.want);
}

}  // namespace
}  // namespace vemo::agent
