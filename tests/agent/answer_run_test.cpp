#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/answer_json.h"
#include "internal/core/json.h"
#include "tests/support/assertions.h"

namespace vemo::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

Source source(int n, std::string title, std::string text = "") {
  Source s;
  s.N = n;
  s.Title = std::move(title);
  s.Text = std::move(text);
  return s;
}

TEST(AnswerRules, Budgets) {
  struct Case {
    const char* name;
    AnswerOptions opts;
    nanoseconds attempt;
    std::string mode;
  };
  auto opts = [](auto fill) {
    AnswerOptions o;
    fill(o);
    return o;
  };
  auto approval = [](const ConnectedPreview&) { return true; };
  const Case cases[] = {
      {"local default", {}, 120s, "local"},
      {"local keep waiting", opts([](auto& o) { o.KeepWaiting = true; }), 300s, "local"},
      {"local explicit wins over keep waiting", opts([](auto& o) {
         o.KeepWaiting = true;
         o.LocalAnswerBudget = 30s;
       }),
       30s, "local"},
      {"negative explicit budget", opts([](auto& o) { o.LocalAnswerBudget = -5s; }), 120s, "local"},
      {"connected approved", opts([](auto& o) { o.ConnectedRequested = o.ConnectedApproved = true; }), 90s,
       "connected"},
      {"connected approved, keep waiting",
       opts([](auto& o) { o.ConnectedRequested = o.ConnectedApproved = o.KeepWaiting = true; }), 180s, "connected"},
      {"connected with a callback, not yet approved", opts([&](auto& o) {
         o.ConnectedRequested = true;
         o.ConnectedApproval = approval;
       }),
       90s, "local"},
      {"preview only", opts([](auto& o) { o.ConnectedRequested = true; }), 120s, "local"},
      {"approved without request", opts([](auto& o) { o.ConnectedApproved = true; }), 120s, "local"},
      {"connected explicit", opts([](auto& o) {
         o.ConnectedRequested = o.ConnectedApproved = o.KeepWaiting = true;
         o.ConnectedAnswerBudget = 7s;
         o.LocalAnswerBudget = 3s;
       }),
       7s, "connected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answerAttemptBudget(c.opts), c.attempt) << c.name;
    EXPECT_EQ(answerMode(c.opts), c.mode) << c.name;
  }
  AnswerOptions o;
  EXPECT_EQ(answerHeartbeatInterval(o), 5s);
  o.HeartbeatInterval = -1s;
  EXPECT_EQ(answerHeartbeatInterval(o), 5s);
  o.HeartbeatInterval = 250ms;
  EXPECT_EQ(answerHeartbeatInterval(o), 250ms);
}

TEST(AnswerRules, TimeoutReply) {
  struct Case {
    std::string mode;
    nanoseconds budget;
    std::string wantMode;
    int64_t wantSeconds;
  };
  const Case cases[] = {
      {"local", 1200ms, "local", 2}, {"local", 300ms, "local", 1}, {"connected", 90s, "connected", 90},
      {"weird", 0s, "local", 1},     {"", -3s, "local", 1},        {"local", 120s + 1ns, "local", 121},
  };
  for (const Case& c : cases) {
    Reply r = answerTimeoutReply(c.mode, c.budget, std::nullopt, std::nullopt, "");
    EXPECT_EQ(r.AnswerMode, c.wantMode) << c.mode;
    ASSERT_TRUE(r.AnswerTimeout.has_value());
    EXPECT_EQ(r.AnswerTimeout->BudgetSeconds, c.wantSeconds) << c.mode << " " << c.budget.count();
    EXPECT_FALSE(r.answerComplete);
  }
  Reply local = answerTimeoutReply("local", 1200ms, std::vector<Source>{source(1, "T")},
                                   std::vector<std::string>{"searching"}, "strict");
  EXPECT_EQ(core::json::Marshal(local).value(),
            R"({"answer":"The local model did not finish within the time limit, so VE MO stopped this attempt )"
            R"(cleanly. You can keep waiting, narrow the question, or use Connected AI.",)"
            R"("sources":[{"n":1,"title":"T","section":"","url":"","text":"","score":0,"cited":false}],)"
            R"("trace":["searching"],"command":false,"evidence_mode":"strict","answer_mode":"local",)"
            R"("resource_summary":"The local model did not complete this answer before the time limit. No )"
            R"(incomplete answer was accepted.",)"
            R"("answer_timeout":{"mode":"local","budget_seconds":2,)"
            R"("options":["keep_waiting","narrow_question","use_connected_ai"]}})");
  Reply connected = answerTimeoutReply("connected", 90s, std::nullopt, std::nullopt, "");
  EXPECT_TRUE(connected.Answer.starts_with("Connected AI did not finish"));
  EXPECT_TRUE(connected.ResourceSummary.starts_with("Connected AI did not complete"));
}

TEST(AnswerRules, ReplyJSON) {
  EXPECT_EQ(core::json::Marshal(Reply{}).value(), R"({"answer":"","sources":null,"trace":null,"command":false})");
  Reply r;
  r.Sources.emplace();
  r.Trace.emplace();
  r.Command = true;
  r.NeedsGeneralPermission = r.NeedsConnectedPermission = true;
  r.ConnectedPreview.emplace();
  r.ConnectedPreview->Provider = "Connected AI";
  r.ConnectedPreview->Model = "m";
  r.ConnectedPreview->EvidenceMode = "guided";
  r.ConnectedPreview->Question = "q<";
  r.ConnectedPreview->PayloadBytes = 2;
  r.ConnectedPreview->Passages.push_back({1, "t", "s", "x", "b"});
  r.Proposal.emplace();
  r.Proposal->ID = "p1";
  r.Proposal->Kind = "lesson";
  r.Proposal->Summary = "s";
  EXPECT_EQ(core::json::Marshal(r).value(),
            R"({"answer":"","sources":[],"trace":[],)"
            R"("proposal":{"id":"p1","kind":"lesson","summary":"s","created":"0001-01-01T00:00:00Z"},"command":true,)"
            R"("needs_general_permission":true,"needs_connected_permission":true,)"
            R"("connected_preview":{"provider":"Connected AI","model":"m","evidence_mode":"guided",)"
            R"("question":"q\u003c","passages":[{"n":1,"title":"t","section":"s","text":"x","basis":"b"}],)"
            R"("request_count":1,"payload_bytes":2}})");
}

TEST(AnswerRunState, StopOrdersApprovalsAndWriters) {
  answerRunState run;
  core::Context bg;
  int calls = 0;
  auto yes = [&](const ConnectedPreview&) {
    ++calls;
    return true;
  };
  EXPECT_TRUE(run.approve(bg, yes, {}));
  EXPECT_TRUE(run.beginWriter(bg, false));
  EXPECT_FALSE(run.connectedWriterStarted());
  EXPECT_TRUE(run.beginWriter(bg, true));
  EXPECT_TRUE(run.connectedWriterStarted());
  run.stop();
  EXPECT_FALSE(run.approve(bg, yes, {}));
  EXPECT_FALSE(run.beginWriter(bg, false));
  EXPECT_EQ(calls, 1) << "no callback after the stop";

  auto [ended, cancel] = core::WithCancel(bg);
  cancel();
  answerRunState fresh;
  EXPECT_FALSE(fresh.approve(ended, yes, {}));
  EXPECT_FALSE(fresh.beginWriter(ended, true));
  EXPECT_FALSE(fresh.connectedWriterStarted());
  AnswerOptions none;
  EXPECT_TRUE(beginAnswerWriter(bg, none, true));
  EXPECT_FALSE(beginAnswerWriter(ended, none, false));
}

// A stop that arrives while an approval callback runs waits for it.
TEST(AnswerRunState, StopWaitsForARunningApproval) {
  for (int round = 0; round < 20; ++round) {
    answerRunState run;
    std::atomic<bool> inside{false}, finished{false};
    std::jthread approver([&] {
      run.approve({},
                  [&](const ConnectedPreview&) {
                    inside = true;
                    std::this_thread::sleep_for(5ms);
                    finished = true;
                    return true;
                  },
                  {});
    });
    while (!inside) std::this_thread::yield();
    run.stop();
    EXPECT_TRUE(finished.load());
  }
}

// A recorder of the callback: every event with the thread it ran on, and
// whether any came after the call returned.
struct recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::thread::id> threads;
  std::atomic<bool> returned{false};
  std::atomic<int> afterReturn{0};

  Emit emit() {
    return [this](std::string_view kind, std::string_view text) {
      if (returned) ++afterReturn;
      std::lock_guard lock(mu);
      events.emplace_back(kind, text);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::string> kinds(std::string_view skip = "") {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [k, t] : events) {
      if (k != skip) out.push_back(k + ":" + t);
    }
    return out;
  }
};

// Lets a held pipeline go on: when the case says so, at the latest when
// the case ends (before its agent waits for the pipeline).
struct releaseAtEnd {
  std::promise<void>& p;
  bool done = false;
  void now() {
    if (!std::exchange(done, true)) p.set_value();
  }
  ~releaseAtEnd() { now(); }
};

Agent agentWith(answerPipeline p) {
  Agent a;
  a.Pipeline = std::move(p);
  return a;
}

AnswerOptions budget(nanoseconds local, nanoseconds heartbeat = 1h) {
  AnswerOptions o;
  o.LocalAnswerBudget = local;
  o.HeartbeatInterval = heartbeat;
  return o;
}

TEST(AnswerWithOptions, EventsInOrderOnTheCallersThreadThenTheReply) {
  for (int round = 0; round < 30; ++round) {
    auto a = agentWith([](const Agent&, const core::Context&, const std::string& message, const std::vector<Turn>&,
                          AnswerOptions& o, const Emit& emit) {
      EXPECT_TRUE(o.runState != nullptr);
      for (int i = 0; i < 20; ++i) emit("status", message + std::to_string(i));
      Reply r;
      r.Answer = "done";
      r.answerComplete = true;
      return r;
    });
    recorder rec;
    Reply r = a.AnswerWithOptions({}, "e", {}, budget(10s), rec.emit());
    rec.returned = true;
    EXPECT_EQ(r.Answer, "done");
    auto got = rec.kinds("heartbeat");
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "status:e" + std::to_string(i));
    for (auto id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id());
    a.WaitAnswerTasks();
    EXPECT_EQ(rec.afterReturn, 0);
  }
}

TEST(AnswerWithOptions, HeartbeatsWhileWaitingAndNoCallbackIsFine) {
  recorder rec;
  // The pipeline answers once the caller has seen three heartbeats (or, for
  // the calls without a recorder, after a short wait): however late a busy
  // machine runs the heartbeat timer, the answer is still being waited for.
  std::atomic<bool> recording{true};
  auto a = agentWith([&](const Agent&, const core::Context& ctx, const std::string&, const std::vector<Turn>&,
                         AnswerOptions&, const Emit&) {
    if (!recording) {
      ctx.WaitFor(120ms);
      return Reply{.Answer = "slow"};
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (rec.kinds().size() < 3 && std::chrono::steady_clock::now() < until) ctx.WaitFor(10ms);
    return Reply{.Answer = "slow"};
  });
  Reply r = a.AnswerWithOptions({}, "q", {}, budget(70s, 10ms), rec.emit());
  recording = false;
  EXPECT_EQ(r.Answer, "slow");
  auto beats = rec.kinds();
  EXPECT_GE(beats.size(), 3u);
  for (auto& b : beats) EXPECT_EQ(b, "heartbeat:still working on your answer");
  EXPECT_EQ(a.AnswerWithOptions({}, "q", {}, budget(10s, 10ms), nullptr).Answer, "slow");
  // No replacement pipeline and no clients: the real pipeline still answers,
  // with the reply for a question it could not prepare for search.
  EXPECT_TRUE(Agent{}.AnswerWithOptions({}, "q", {}, {}, nullptr).Answer.starts_with(
      "VE MO could not prepare this question for local search."))
      << "no clients";
  AnswerOptions endless;
  endless.LocalAnswerBudget = nanoseconds::max();
  EXPECT_EQ(a.AnswerWithOptions({}, "q", {}, endless, nullptr).Answer, "slow") << "no overflow";
}

// The budget ends while the pipeline ignores its context.
TEST(AnswerWithOptions, BudgetEndsBeforeTheReply) {
  struct Case {
    const char* name;
    bool connectedWriter;
    AnswerOptions opts;
    std::string mode;
    int64_t seconds;
  };
  AnswerOptions approved;
  approved.ConnectedRequested = approved.ConnectedApproved = true;
  approved.ConnectedAnswerBudget = 150ms;
  approved.LocalAnswerBudget = 10s;
  const Case cases[] = {
      {"local writer", false, budget(150ms), "local", 1},
      {"connected writer started", true, approved, "connected", 1},
      {"approved but no writer yet", false, approved, "local", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A loaded machine can start the pipeline after the budget has ended:
    // then nothing was said before the reply, and the case is tried again.
    bool exercised = false;
    for (int attempt = 0; attempt < 5 && !exercised; ++attempt) {
      std::atomic<bool> ended{false};
      // The pipeline ignores its context and goes on until the case lets it
      // (after the reply was checked), so an answer that waited for it shows
      // as a wait of a minute, whatever the machine's speed.
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      auto a = agentWith([&, released](const Agent&, const core::Context& ctx, const std::string&,
                                       const std::vector<Turn>&, AnswerOptions& o, const Emit& emit) {
        // A writer refused because the budget had ended already: this
        // attempt started too late.
        if (c.connectedWriter && !beginAnswerWriter(ctx, o, true)) {
          ended = true;
          return Reply{};
        }
        emit("status", "writing answer");
        released.wait_for(60s);
        emit("status", "too late");
        ended = true;
        return Reply{.Answer = "late", .Sources = std::vector<Source>{}};
      });
      releaseAtEnd letGo{release};
      recorder rec;
      const auto start = std::chrono::steady_clock::now();
      Reply r = a.AnswerWithOptions({}, "q", {}, c.opts, rec.emit());
      rec.returned = true;
      // The budget is 150 ms; a reply bound to the local budget of 10 s or to
      // the pipeline's end would take 10 s or more.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      EXPECT_FALSE(ended.load());
      const std::vector<std::string> before = rec.kinds();
      letGo.now();
      a.WaitAnswerTasks();
      EXPECT_TRUE(ended.load());
      EXPECT_EQ(rec.afterReturn, 0);
      if (before.empty()) continue;
      exercised = true;
      EXPECT_EQ(before, std::vector<std::string>{"status:writing answer"});
      EXPECT_EQ(r.AnswerMode, c.mode);
      ASSERT_TRUE(r.AnswerTimeout.has_value());
      EXPECT_EQ(r.AnswerTimeout->BudgetSeconds, c.seconds);
      EXPECT_FALSE(r.Sources.has_value());
      EXPECT_FALSE(r.Trace.has_value());
      EXPECT_EQ(r.Answer.starts_with("Connected AI"), c.mode == "connected");
      EXPECT_EQ(rec.kinds(), std::vector<std::string>{"status:writing answer"});
    }
    EXPECT_TRUE(exercised) << "the pipeline never spoke before the budget ended";
  }
}

// The pipeline's reply lies in the queue when the budget ends: the caller
// is still inside the callback of the last event.
TEST(AnswerWithOptions, ReplyArrivingAsTheBudgetEnds) {
  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "complete" : "unfinished");
    // A loaded machine can start the pipeline after the budget has ended:
    // then its event is dropped, the case did not happen, and it is tried
    // again with twice the budget.
    bool exercised = false;
    for (std::chrono::milliseconds limit = 100ms; limit <= 3200ms && !exercised; limit *= 2) {
      SCOPED_TRACE(::testing::Message() << "budget " << limit.count() << " ms");
      // The answer's context, handed to the caller's callback so that it
      // can wait for the budget's end.
      std::promise<core::Context> answerContext;
      std::shared_future<core::Context> answerContextSeen = answerContext.get_future().share();
      auto a = agentWith([&](const Agent&, const core::Context& ctx, const std::string&, const std::vector<Turn>&,
                             AnswerOptions&, const Emit& emit) {
        answerContext.set_value(ctx);
        emit("status", "last");
        Reply r;
        r.Answer = "partial answer";
        r.Sources = std::vector<Source>{source(1, "doc")};
        r.Trace = std::vector<std::string>{"a", "b"};
        r.EvidenceMode = "guided";
        r.AnswerMode = "local";
        r.answerComplete = complete;
        return r;
      });
      // The callback returns only once the budget's timer has ended the
      // answer's context and the pipeline has handed its reply over, however
      // late a busy machine runs either, so the reply waits in the queue as
      // the budget ends.
      bool called = false, budgetEnded = false;
      Emit slow = [&](std::string_view, std::string_view) {
        called = true;
        if (answerContextSeen.wait_for(60s) != std::future_status::ready) return;
        budgetEnded = answerContextSeen.get().WaitFor(60s);
        a.WaitAnswerTasks();
      };
      Reply r = a.AnswerWithOptions({}, "q", {}, budget(limit), slow);
      a.WaitAnswerTasks();
      if (!called) continue;
      exercised = true;
      ASSERT_TRUE(budgetEnded) << "the budget never ended the answer";
      if (complete) {
        EXPECT_EQ(r.Answer, "partial answer");
        EXPECT_FALSE(r.AnswerTimeout.has_value());
      } else {
        EXPECT_TRUE(r.Answer.starts_with("The local model did not finish"));
        ASSERT_TRUE(r.AnswerTimeout.has_value());
        // Whole seconds, rounded up.
        EXPECT_EQ(r.AnswerTimeout->BudgetSeconds, (limit.count() + 999) / 1000);
      }
      ASSERT_TRUE(r.Sources.has_value());
      EXPECT_EQ(r.Sources->at(0).Title, "doc");
      EXPECT_EQ(r.Trace, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(r.EvidenceMode, "guided");
    }
    EXPECT_TRUE(exercised) << "the pipeline never spoke before the budget ended";
  }
}

// The person leaves during the search: an empty reply at once, later
// events dropped, and no writer or approval admitted afterwards.
TEST(AnswerWithOptions, CallerLeavesMidRun) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> searching{false}, left{false}, writerAdmitted{true}, approved{true}, callbackRan{false},
        ended{false};
    // The pipeline ignores its context: it goes on once the caller has left
    // and, past its next event, only once the caller's reply was checked,
    // so a reply that waited for it shows as a wait of a minute whatever
    // the machine's speed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto a = agentWith([&, released](const Agent&, const core::Context& ctx, const std::string&,
                                     const std::vector<Turn>&, AnswerOptions& o, const Emit& emit) {
      emit("status", "searching (attempt 1)");
      searching = true;
      while (!left) std::this_thread::yield();
      emit("status", "after the caller left");
      released.wait_for(60s);
      writerAdmitted = beginAnswerWriter(ctx, o, false);
      approved = o.runState->approve(ctx,
                                     [&](const ConnectedPreview&) {
                                       callbackRan = true;
                                       return true;
                                     },
                                     {});
      ended = true;
      return Reply{.Answer = "never seen"};
    });
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::jthread leaver([&, cancel = cancel] {
      while (!searching) std::this_thread::yield();
      cancel();
      left = true;
    });
    releaseAtEnd letGo{release};
    recorder rec;
    AnswerOptions opts = budget(10s);
    opts.ConnectedApproval = [](const ConnectedPreview&) { return true; };
    Reply r = a.AnswerWithOptions(ctx, "q", {}, opts, rec.emit());
    rec.returned = true;
    EXPECT_FALSE(ended.load()) << "returned at once";
    EXPECT_EQ(core::json::Marshal(r).value(), core::json::Marshal(Reply{}).value());
    letGo.now();
    a.WaitAnswerTasks();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(writerAdmitted.load());
    EXPECT_FALSE(approved.load());
    EXPECT_FALSE(callbackRan.load());
    EXPECT_EQ(rec.kinds(), std::vector<std::string>{"status:searching (attempt 1)"});
    EXPECT_EQ(rec.afterReturn, 0);
    EXPECT_FALSE(opts.runState) << "the caller's options stay untouched";
  }
}

// A stop by budget while an approval callback runs waits until it returned.
// A loaded machine can start the pipeline after the budget has ended (then
// the approval is refused without a callback, and the case is tried again).
TEST(AnswerWithOptions, BudgetStopWaitsForTheApprovalCallback) {
  bool exercised = false;
  for (int attempt = 0; attempt < 5 && !exercised; ++attempt) {
    std::atomic<bool> callbackStarted{false}, callbackDone{false};
    auto a = agentWith([&](const Agent&, const core::Context& ctx, const std::string&, const std::vector<Turn>&,
                           AnswerOptions& o, const Emit&) {
      o.runState->approve(ctx,
                          [&](const ConnectedPreview&) {
                            callbackStarted = true;
                            std::this_thread::sleep_for(400ms);
                            callbackDone = true;
                            return true;
                          },
                          {});
      return Reply{};
    });
    AnswerOptions opts;
    opts.ConnectedRequested = true;
    opts.ConnectedApproval = [](const ConnectedPreview&) { return true; };
    opts.ConnectedAnswerBudget = 100ms;
    Reply r = a.AnswerWithOptions({}, "q", {}, opts, nullptr);
    const bool doneAtReturn = callbackDone.load();
    ASSERT_TRUE(r.AnswerTimeout.has_value());
    a.WaitAnswerTasks();
    if (!callbackStarted.load()) continue;
    exercised = true;
    EXPECT_TRUE(doneAtReturn) << "the reply came while the approval callback still ran";
  }
  EXPECT_TRUE(exercised) << "the pipeline never reached the approval before the budget ended";
}

TEST(AnswerWithOptions, BadInputGivesValidJSON) {
  auto echo = agentWith([](const Agent&, const core::Context&, const std::string& message,
                           const std::vector<Turn>& history, AnswerOptions&, const Emit& emit) {
    emit("status", message);
    Reply r;
    r.Answer = message;
    r.Trace = std::vector<std::string>{history.empty() ? "" : history.back().Text};
    r.Sources = std::vector<Source>{source(1, "", message)};
    return r;
  });
  std::vector<Turn> many(5000, Turn{"user", std::string("\xff\0\xc3", 3)});
  const std::string inputs[] = {std::string("\xff\xfe\0bad", 6), std::string(1 << 20, 'q'), std::string(1 << 20, '\0'),
                                "\xed\xa0\x80 surrogate"};
  for (const std::string& message : inputs) {
    size_t got = 0;
    Reply r = echo.AnswerWithOptions({}, message, many, budget(10s),
                                     [&](std::string_view, std::string_view text) { got = text.size(); });
    EXPECT_EQ(got, message.size());
    auto bytes = core::json::Marshal(r);
    ASSERT_OK(bytes);
    EXPECT_TRUE(core::json::Valid(*bytes));
  }
}

}  // namespace
}  // namespace vemo::agent
