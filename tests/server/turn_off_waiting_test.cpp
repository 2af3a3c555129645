// Turn off while a job only waits for a service (the local AI): the job has
// changed nothing, so it never holds the turn-off; the stop cancels it as a
// restart's stop does. A job back at work still holds it, and a turn-off
// refused for other work leaves the waiting job to go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/server/jobs.h"
#include "internal/server/server.h"
#include "tests/server/harness.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view turnOffBusyText = "Wait for the current answer or import to finish, then turn VE MO off.\n";

// A job that waits for "the local AI" (marked waiting) until the test says
// it answers, then works (marked working) until the test lets it finish.
struct ServiceWaitingJob {
  std::atomic<bool> waiting{false}, aiAnswers{false}, reachedWork{false}, working{false}, finish{false};
  std::atomic<bool> stoppedWhileWaiting{false};
  core::Error cause;
  std::shared_ptr<Job> job;

  void start(Server& s) {
    job = s.startJob("re-import after a crash", [this](const core::Context& ctx, const jobLog&) -> core::Error {
      setJobWaiting(ctx, true);
      waiting = true;
      while (!aiAnswers.load()) {
        if (core::Sleep(ctx, 5ms)) {
          stoppedWhileWaiting = true;
          cause = ctx.Cause();
          return ctx.Err();
        }
      }
      reachedWork = true;
      setJobWaiting(ctx, false);
      if (ctx.Done()) {
        cause = ctx.Cause();
        return ctx.Err();
      }
      working = true;
      while (!finish.load()) {
        if (core::Sleep(ctx, 5ms)) {
          cause = ctx.Cause();
          return ctx.Err();
        }
      }
      return {};
    });
  }
  // The job's final status, once it ended.
  std::string endStatus() {
    EXPECT_TRUE(job->done.WaitFor(30s)) << "the job never ended";
    return job->Status;
  }
};

// Shutdown hooks that count their calls.
struct TurnOffHookCounts {
  std::atomic<int> shutdowns{0}, qdrantStops{0};
  void install(Server& s) {
    s.RequestShutdown = [this] { ++shutdowns; };
    s.Restart = [] {};
    s.ShutdownQdrant = [this](const core::Context&) {
      ++qdrantStops;
      return std::pair<std::string, core::Error>{"stopped", {}};
    };
  }
};

TEST(TurnOffWithAWaitingJob, IsAcceptedAndTheJobIsStoppedAsByARestart) {
  vemo::server::testing::Harness h;
  TurnOffHookCounts hooks;
  hooks.install(*h.srv);
  ServiceWaitingJob j;
  j.start(*h.srv);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return j.waiting.load(); }));

  auto off = h.send("POST", "/api/shutdown");
  ASSERT_OK(off);
  EXPECT_EQ(off->Status, 200) << off->Body;
  EXPECT_EQ(off->Body, "{\"qdrant\":\"stopped\",\"shutting_down\":true}\n");
  EXPECT_EQ(hooks.qdrantStops.load(), 1);
  // Cancelled by the stop while it waited: it never began its work.
  EXPECT_EQ(j.endStatus(), "cancelled");
  EXPECT_TRUE(j.stoppedWhileWaiting.load());
  EXPECT_TRUE(j.cause.Is(errServerStopping)) << j.cause.message();
  EXPECT_FALSE(j.working.load());
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return hooks.shutdowns.load() == 1; }));
}

TEST(TurnOffWithAWaitingJob, AJobBackAtWorkHoldsTheTurnOffUntilItEnds) {
  vemo::server::testing::Harness h;
  TurnOffHookCounts hooks;
  hooks.install(*h.srv);
  ServiceWaitingJob j;
  j.start(*h.srv);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return j.waiting.load(); }));
  j.aiAnswers = true;
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return j.working.load(); }));

  auto off = h.send("POST", "/api/shutdown");
  ASSERT_OK(off);
  EXPECT_EQ(off->Status, 409);
  EXPECT_EQ(off->Body, turnOffBusyText);
  EXPECT_EQ(hooks.qdrantStops.load(), 0);

  j.finish = true;
  EXPECT_EQ(j.endStatus(), "done");
  off = h.send("POST", "/api/shutdown");
  ASSERT_OK(off);
  EXPECT_EQ(off->Status, 200) << off->Body;
}

// The quiesce's drain gives up on other tracked work: nothing was stopped,
// so the waiting job is left as it was and works once the service answers.
TEST(TurnOffWithAWaitingJob, ATurnOffRefusedForOtherWorkLeavesTheJobToGoOn) {
  vemo::server::testing::Harness h;
  TurnOffHookCounts hooks;
  hooks.install(*h.srv);
  h.srv->quiesceWait = 100ms;
  ServiceWaitingJob j;
  j.start(*h.srv);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return j.waiting.load(); }));
  ASSERT_TRUE(h.srv->beginTrackedWork());  // other work, not a job: busy() does not see it

  auto off = h.send("POST", "/api/shutdown");
  ASSERT_OK(off);
  EXPECT_EQ(off->Status, 409);
  EXPECT_EQ(off->Body, turnOffBusyText);
  EXPECT_EQ(hooks.qdrantStops.load(), 0);

  j.aiAnswers = true;
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return j.working.load(); }));
  j.finish = true;
  EXPECT_EQ(j.endStatus(), "done");
  EXPECT_FALSE(j.stoppedWhileWaiting.load());
  EXPECT_OK(h.srv->endTrackedWork());
}

// The quiesce with a waiting job: drained at once. The job's service
// answering meanwhile does not set it to work while the quiesce holds: given
// up, the job goes on; carried through, the stop finds the job not started.
TEST(TurnOffWithAWaitingJob, TheQuiesceHoldsAJobWhoseServiceAnswersMeanwhile) {
  for (const bool carriedThrough : {false, true}) {
    SCOPED_TRACE(carriedThrough ? "the stop follows" : "the quiesce is given up");
    vemo::server::testing::Harness h;
    ServiceWaitingJob j;
    j.start(*h.srv);
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return j.waiting.load(); }));
    auto [qctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
    core::CancelScope scope(cancel);
    ASSERT_TRUE(h.srv->beginShutdownQuiesce(qctx)) << "the quiesce waited for a job that only waits";
    EXPECT_FALSE(h.srv->beginTrackedWork());

    j.aiAnswers = true;
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return j.reachedWork.load(); }));
    if (carriedThrough) {
      EXPECT_OK(h.srv->Shutdown(core::Context::Background()));
      EXPECT_EQ(j.endStatus(), "cancelled");
      EXPECT_FALSE(j.working.load()) << "the job began its work while the turn-off held";
      EXPECT_TRUE(j.cause.Is(errServerStopping)) << j.cause.message();
    } else {
      h.srv->cancelShutdownQuiesce();
      ASSERT_TRUE(vemo::testing::WaitUntil([&] { return j.working.load(); }));
      j.finish = true;
      EXPECT_EQ(j.endStatus(), "done");
    }
  }
}

}  // namespace
}  // namespace vemo::server
