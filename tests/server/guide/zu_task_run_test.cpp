// Task runs through the task routes: the approval binding (a token used
// twice, expired, over a changed plan, a locked plan), declines, decisions
// written any way, Stop before, during and after, an unknown step, the
// one-hour sweep, the failed-run route, a step line that cannot be written,
// and Shutdown with runs still going.
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/persist/persist.h"
#include "tests/server/guide/task_fixture.h"
#include "tests/support/sim_fs.h"
#include "tests/support/temp_dir.h"

namespace vemo::server::testing {
namespace {

constexpr std::string_view kAsk = "ask the model about rent caps";

// A step that waits for its context to end (a Stop) and returns its error.
zuStepOp blocking(std::atomic<int>* entered) {
  return [entered](const core::Context& ctx, zuTaskRun&, const ZUTask&) -> core::Result<std::string> {
    ++*entered;
    (void)ctx.Wait();
    return std::unexpected(ctx.Err());
  };
}

zuStepOp says(std::string detail) {
  return [detail](const core::Context&, zuTaskRun& run, const ZUTask&) -> core::Result<std::string> {
    run.with([&](ZUTaskRun& v) { v.Facts.push_back(ZUFact{detail, "from a test step"}); });
    return detail;
  };
}

std::vector<ZURecord> linesOf(TaskHarness& t, std::string_view action) {
  std::vector<ZURecord> out;
  for (ZURecord& r : t.ledger()) {
    if (r.Action == action) out.push_back(std::move(r));
  }
  return out;
}

TEST(ZUTaskRun, ConfirmedPlanRunsEveryStepIntoTheLedger) {
  TaskHarness t;
  t.srv().zuStepOps["read-base"] = says("read it");
  t.srv().zuStepOps["write-paragraph"] = says("wrote it");
  ZUTask plan = t.plan(kAsk);
  ASSERT_EQ(plan.ApprovalToken.size(), 48u);
  std::string id = t.confirm(kAsk, plan.ApprovalToken);
  ASSERT_EQ(id, "zu-task-1");
  ZUTaskRun run = t.ended(id);
  EXPECT_EQ(run.State, "done");
  EXPECT_EQ(run.Outcome, "Completed: " + plan.Title + ". Every step ran and is in ZU's record above.");
  EXPECT_TRUE(run.Task.ApprovalToken.empty());
  ASSERT_EQ(run.Steps.size(), 2u);
  EXPECT_EQ(run.Steps[0].State, "done");
  EXPECT_EQ(run.Steps[0].Detail, "read it");
  EXPECT_EQ(run.Steps[1].Detail, "wrote it");
  EXPECT_EQ(run.Facts.size(), 2u);
  EXPECT_EQ(run.Route, zuRunningRoute) << "no step set a route";
  ASSERT_TRUE(run.EndedAt.has_value());

  auto confirmed = linesOf(t, "task");
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].ID, run.RecordID);
  EXPECT_EQ(confirmed[0].Decision, "confirmed");
  EXPECT_EQ(confirmed[0].Why, "you confirmed this plan: " + zuStepList(plan));
  EXPECT_EQ(confirmed[0].Outcome, run.Outcome);
  auto steps = linesOf(t, "task_step");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].What, plan.Steps[0].Name);
  EXPECT_EQ(steps[0].Why, plan.Steps[0].What);
  EXPECT_EQ(steps[0].Request, kAsk);
  EXPECT_EQ(steps[1].Outcome, "wrote it");
  EXPECT_EQ(steps[0].ID, run.Steps[0].RecordID);
  EXPECT_EQ(zuTasksAccepted(t.srv()), 1);

  // The same token again: refused.
  auto twice = t.task(kAsk, "confirmed", plan.ApprovalToken);
  ASSERT_OK(twice);
  EXPECT_EQ(twice->Status, 409);
  EXPECT_EQ(core::TrimSpace(twice->Body), zuReadPlanFirst);
}

TEST(ZUTaskRun, TheApprovalCoversOnePlanForTenMinutes) {
  TaskHarness t;
  t.srv().zuStepOps["read-base"] = says("read it");
  t.srv().zuStepOps["write-paragraph"] = says("wrote it");
  vemo::testing::TempDir d;
  const std::string folder = d.path() + "/docs";
  ASSERT_OK(platform::MkdirAll(folder, 0755));
  TaskHarness::writeFile(folder + "/a.txt");
  const std::string importWords = "import " + folder;

  struct Case {
    std::string name;
    std::string words;
    std::function<void()> between;
  } cases[] = {
      {"past ten minutes", std::string(kAsk), [&] { t.advance(10 * core::Minute + core::Second); }},
      {"a file added", importWords, [&] { TaskHarness::writeFile(folder + "/b.txt"); }},
      {"a task completed meanwhile", std::string(kAsk), [&] { t.acceptTasks(1); }},
  };
  t.acceptTasks(3);  // the folder plan (3 steps) is unlocked
  for (const Case& c : cases) {
    ZUTask plan = t.plan(c.words);
    ASSERT_FALSE(plan.Locked) << c.name;
    c.between();
    auto r = t.task(c.words, "confirmed", plan.ApprovalToken);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 409) << c.name << ": " << r->Body;
    EXPECT_EQ(core::TrimSpace(r->Body), zuReadPlanFirst) << c.name;
    // The token was used up by the refused confirmation.
    auto again = t.task(c.words, "confirmed", plan.ApprovalToken);
    ASSERT_OK(again);
    EXPECT_EQ(again->Status, 409) << c.name;
  }
  EXPECT_TRUE(linesOf(t, "task_step").empty()) << "nothing ran";

  // Decisions in capitals with blanks; an empty decision is a fresh plan.
  ZUTask plan = t.plan(std::string("  ") + std::string(kAsk) + "  ");
  EXPECT_EQ(plan.Request, kAsk);
  ZUTask fresh = t.plan(kAsk);
  EXPECT_NE(fresh.ApprovalToken, plan.ApprovalToken);
  auto r = t.task(kAsk, "  CONFIRMED ", fresh.ApprovalToken);
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(t.ended(ActHarness::decode<zuTaskResponse>(*r).Run->ID).State, "done");
  // That completed task moved the accepted count: the older plan no longer
  // matches.
  auto stale = t.task(kAsk, "confirmed", plan.ApprovalToken);
  ASSERT_OK(stale);
  EXPECT_EQ(stale->Status, 409);

  auto declined = t.task("  " + std::string(kAsk), " Declined ");
  ASSERT_OK(declined);
  ASSERT_EQ(declined->Status, 200) << declined->Body;
  auto out = ActHarness::decode<zuTaskResponse>(*declined);
  ASSERT_TRUE(out.Outcome.has_value());
  EXPECT_FALSE(out.Plan.has_value());
  EXPECT_EQ(out.Route, zuDeclinedTaskRoute);
  auto lines = linesOf(t, "task");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().What, kAsk);
  EXPECT_EQ(lines.back().Decision, "declined");
  EXPECT_EQ(lines.back().Outcome, "You declined. Nothing was imported, read or sent, and nothing changed.");
}

TEST(ZUTaskRun, ALockedPlanIsRefusedWithoutSpendingItsToken) {
  TaskHarness t;
  vemo::testing::TempDir d;
  const std::string folder = d.path() + "/docs";
  ASSERT_OK(platform::MkdirAll(folder, 0755));
  TaskHarness::writeFile(folder + "/a.txt");
  const std::string words = "import " + folder;
  t.srv().zuStepOps["prepare-docs"] = says("prepared");
  t.srv().zuStepOps["propose-filing"] = says("proposed");
  t.srv().zuStepOps["first-question"] = says("asked");
  t.acceptTasks(2);
  ZUTask plan = t.plan(words);
  ASSERT_TRUE(plan.Locked);
  EXPECT_EQ(plan.ApprovalToken.size(), 48u) << "a locked plan gets a token too";
  auto r = t.task(words, "confirmed", plan.ApprovalToken);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 409);
  EXPECT_EQ(core::TrimSpace(r->Body), plan.LockedWhy);
  EXPECT_TRUE(plan.LockedWhy.ends_with("one more is done.")) << plan.LockedWhy;
  EXPECT_EQ(t.srv().Connected->approvalCount(), 1u) << "the token was not looked at";
}

TEST(ZUTaskRun, StopBeforeDuringAndAfter) {
  TaskHarness t;
  std::atomic<int> entered{0};
  t.srv().zuStepOps["read-base"] = blocking(&entered);
  t.srv().zuStepOps["write-paragraph"] = says("never");
  std::string id = t.confirm(kAsk, t.plan(kAsk).ApprovalToken);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return entered.load() == 1; }));
  auto stop = t.k.send("POST", "/api/zu/task/" + id + "/stop");
  ASSERT_OK(stop);
  ASSERT_EQ(stop->Status, 200) << stop->Body;
  EXPECT_EQ(ActHarness::decode<zuTaskResponse>(*stop).Route, zuStoppedRoute);
  ZUTaskRun run = t.ended(id);
  EXPECT_EQ(run.State, "stopped");
  EXPECT_EQ(run.Outcome, zuStoppedOutcome);
  EXPECT_EQ(run.Route, zuStoppedRoute);
  EXPECT_EQ(run.Steps[0].State, "stopped");
  EXPECT_EQ(run.Steps[0].Detail, zuStepStopped);
  EXPECT_EQ(run.Steps[1].State, "stopped");
  auto steps = linesOf(t, "task_step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Outcome, zuStepStopped);
  EXPECT_EQ(linesOf(t, "task")[0].Outcome, zuStoppedOutcome);
  EXPECT_EQ(zuTasksAccepted(t.srv()), 0);

  // Stop after the end: 200, the run as it ended.
  auto late = t.k.send("POST", "/api/zu/task/" + id + "/stop");
  ASSERT_OK(late);
  ASSERT_EQ(late->Status, 200);
  auto lateOut = ActHarness::decode<zuTaskResponse>(*late);
  EXPECT_EQ(lateOut.Route, zuStoppedRoute);
  EXPECT_EQ(lateOut.Run->Outcome, zuStoppedOutcome);

  // Unknown ids.
  auto none = t.k.get("/api/zu/task/zu-task-99");
  ASSERT_OK(none);
  EXPECT_EQ(none->Status, 404);
  EXPECT_EQ(core::TrimSpace(none->Body), "ZU has no such task in this session");
  auto noStop = t.k.send("POST", "/api/zu/task/zu-task-99/stop");
  ASSERT_OK(noStop);
  EXPECT_EQ(noStop->Status, 404);
}

TEST(ZUTaskRun, AStopSeenBeforeTheFirstStepRunsNothing) {
  TaskHarness t;
  // Planned, then run directly with its context already ended.
  auto plan = zuPlanFor(t.srv(), kAsk);
  ASSERT_OK(plan);
  std::atomic<int> entered{0};
  t.srv().zuStepOps["read-base"] = blocking(&entered);
  // Shutdown closes the runs first: the next run starts already stopped.
  t.srv().zuCloseRuns();
  auto run = zuStartTask(t.srv(), *plan);
  ASSERT_OK(run);
  ZUTaskRun v = (*run)->snapshot();
  EXPECT_EQ(v.State, "stopped");
  EXPECT_EQ(v.Steps[0].State, "stopped");
  EXPECT_EQ(entered.load(), 0);
  EXPECT_TRUE(linesOf(t, "task_step").empty());
  EXPECT_EQ(linesOf(t, "task")[0].Outcome, zuStoppedOutcome);
}

TEST(ZUTaskRun, FailuresEndTheRunWithTheStepsText) {
  TaskHarness t;
  t.srv().zuStepOps["read-base"] = [](const core::Context&, zuTaskRun& run, const ZUTask&) -> core::Result<std::string> {
    run.with([](ZUTaskRun& v) { v.Route = "a route a step set"; });
    return std::unexpected(core::NewError("the library search is not available in this session"));
  };
  std::string id = t.confirm(kAsk, t.plan(kAsk).ApprovalToken);
  ZUTaskRun run = t.ended(id);
  EXPECT_EQ(run.State, "failed");
  EXPECT_EQ(run.Route, zuRunningRoute);
  EXPECT_EQ(run.Outcome, "The task stopped at " + run.Steps[0].Name +
                             ": the library search is not available in this session");
  EXPECT_EQ(run.Steps[0].State, "failed");
  EXPECT_EQ(run.Steps[1].State, "stopped");
  EXPECT_EQ(linesOf(t, "task_step")[0].Outcome,
            "Nothing came of this step: the library search is not available in this session");

  // A step id with no operation.
  auto made = zuStartTask(t.srv(), run.Task);
  ASSERT_OK(made);
  ZUTaskStep odd;
  odd.ID = "frob\"nicate";
  odd.Name = "x";
  odd.What = "y";
  auto unknown = zuRunStep(t.srv(), core::Context::Background(), **made, odd);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "this task has a step called \"frob\\\"nicate\" that ZU does not know how to do");
}

TEST(ZUTaskRun, AStepLineThatCannotBeWrittenFailsTheRun) {
  TaskHarness t;
  testsupport::SimFS sim;
  t.srv().zuRecordFileOps = sim.Ops();
  // The first step breaks the record's writes: the second step's line
  // cannot be opened, so that step never runs.
  std::atomic<int> second{0};
  t.srv().zuStepOps["read-base"] = [&sim](const core::Context&, zuTaskRun&, const ZUTask&) -> core::Result<std::string> {
    sim.failOp = "createTmp";
    return std::string("read");
  };
  t.srv().zuStepOps["write-paragraph"] = [&second](const core::Context&, zuTaskRun&,
                                                   const ZUTask&) -> core::Result<std::string> {
    ++second;
    return std::string("wrote");
  };
  std::string id = t.confirm(kAsk, t.plan(kAsk).ApprovalToken);
  ZUTaskRun run = t.ended(id);
  EXPECT_EQ(run.State, "failed");
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(run.Steps[1].State, "failed");
  EXPECT_TRUE(run.Steps[1].Detail.starts_with("I did not do it, because I could not write it into my own record "
                                              "first, and I will not do anything I cannot show you afterwards. "))
      << run.Steps[1].Detail;
  EXPECT_EQ(run.Outcome, "The task stopped: " + run.Steps[1].Detail);
  // The first step's detail carries the note that its outcome could not be
  // added to the record.
  EXPECT_TRUE(run.Steps[0].Detail.starts_with("read (I could not add the outcome to my record: "))
      << run.Steps[0].Detail;
}

TEST(ZUTaskRun, EndedRunsAreSweptAnHourLaterWhenATaskStarts) {
  TaskHarness t;
  t.srv().zuStepOps["read-base"] = says("read");
  t.srv().zuStepOps["write-paragraph"] = says("wrote");
  std::string first = t.confirm(kAsk, t.plan(kAsk).ApprovalToken);
  EXPECT_EQ(t.ended(first).State, "done");
  t.advance(core::Hour + core::Second);
  EXPECT_EQ(t.run(first).State, "done") << "found until another task starts";
  std::string second = t.confirm(kAsk, t.plan(kAsk).ApprovalToken);
  EXPECT_EQ(second, "zu-task-2");
  auto gone = t.k.get("/api/zu/task/" + first);
  ASSERT_OK(gone);
  EXPECT_EQ(gone->Status, 404);
  EXPECT_EQ(t.ended(second).State, "done");
}

TEST(ZUTaskRun, BadBodiesAndForeignCallers) {
  TaskHarness t;
  auto bad = t.k.send("POST", "/api/zu/task", "{not json");
  ASSERT_OK(bad);
  EXPECT_EQ(bad->Status, 400);
  EXPECT_EQ(core::TrimSpace(bad->Body), "the words that produced the plan are required");
  auto huge = t.task(std::string(1 << 20, 'w'), "");
  ASSERT_OK(huge);
  EXPECT_TRUE(huge->Status == 400 || huge->Status == 413) << huge->Status;
  EXPECT_TRUE(t.ledger().empty());
}

// Shutdown with one run in a writer call and one waiting on an import job:
// both end "stopped" within the wait, the job is cancelled as the server
// stops it (no person's cancel in its log), every line of zu.json is closed,
// and a new server on the same folder continues the ledger's ids.
TEST(ZUTaskRun, ShutdownStopsRunsAndClosesEveryLine) {
  TaskHarness t;
  t.srv().zuPollInterval = std::chrono::milliseconds(20);
  t.addRentDoc("a", "Rent law A");
  t.addRentDoc("b", "Rent law B");
  std::atomic<bool> release{false};
  std::atomic<int> writing{0};
  // The model's reply is held for two minutes, past the shutdown's deadline
  // below: a shutdown that waited for the writer call would meet it.
  t.k.h.ollama->SetGenerate([&](const demo::OllamaStandIn::GenerateCall&) {
    ++writing;
    for (int i = 0; i < 12000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return demo::OllamaStandIn::GenerateReply::WithText("late");
  });
  std::shared_ptr<Job> job;
  std::atomic<int> waiting{0};
  t.srv().zuStepOps["read-base"] = [&](const core::Context& ctx, zuTaskRun& run,
                                       const ZUTask& plan) -> core::Result<std::string> {
    if (plan.Subject != "tenancy deposits") return zuStepReadBase(t.srv(), run, plan);
    job = t.srv().startJob("ingest held", [](const core::Context& c, const jobLog&) { return c.Wait(); });
    ++waiting;
    return zuAwaitImport(t.srv(), ctx, run, job, "read-base");
  };
  std::string a = t.confirm(kAsk, t.plan(kAsk).ApprovalToken);
  const std::string other = "ask the model about tenancy deposits";
  std::string b = t.confirm(other, t.plan(other).ApprovalToken);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return writing.load() == 1 && waiting.load() == 1; }));
  std::shared_ptr<zuTaskRun> ra = t.srv().zuRun(a);
  std::shared_ptr<zuTaskRun> rb = t.srv().zuRun(b);
  const std::string dataDir = t.srv().Cfg.DataDir;
  const auto before = std::chrono::steady_clock::now();
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
    core::CancelScope scope(cancel);
    (void)t.srv().Shutdown(ctx);
  }
  // Well before the deadline, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  t.k.h.Stop();
  release = true;
  for (const auto& r : {ra, rb}) {
    ZUTaskRun v = r->snapshot();
    EXPECT_EQ(v.State, "stopped") << v.ID;
    EXPECT_EQ(v.Outcome, zuStoppedOutcome);
    EXPECT_EQ(v.Steps.back().State, "stopped");
  }
  auto copy = zuJob(t.srv(), rb->job());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Status, "cancelled");
  EXPECT_TRUE(!copy->Log || std::find(copy->Log->begin(), copy->Log->end(), "cancel requested…") == copy->Log->end());

  auto reread = zuLedger::load(dataDir, zuLedgerFileOpsOver(persist::osFileOps()), [] { return core::Now(); });
  ASSERT_OK(reread->Err());
  auto lines = reread->List();
  ASSERT_EQ(lines.size(), 5u);  // two confirmations, three step lines
  for (const ZURecord& r : lines) EXPECT_FALSE(r.Outcome.empty()) << r.Action << " " << r.What;

  // The launcher's restart: a second server in this process on the same
  // folder. It reads zu.json whole, knows none of the old runs, numbers its
  // runs from 1 again and goes on with the ledger's ids; the old server's
  // ended runs write nothing more.
  std::unique_ptr<Server> old = t.reopen();
  EXPECT_EQ(t.srv().zuRecords()->List(), lines);
  for (const std::string& gone : {a, b}) {
    auto r = t.k.get("/api/zu/task/" + gone);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 404);
    EXPECT_EQ(core::TrimSpace(r->Body), "ZU has no such task in this session");
  }
  ZUTask plan = t.plan(kAsk);
  for (const ZUTaskStep& step : plan.Steps) t.srv().zuStepOps[step.ID] = says("after the restart");
  const std::string again = t.confirm(kAsk, plan.ApprovalToken);
  EXPECT_EQ(again, "zu-task-1");
  ZUTaskRun done = t.ended(again);
  EXPECT_EQ(done.State, "done") << done.Outcome;
  EXPECT_EQ(done.RecordID, "zu-6");
  auto after = zuLedger::load(dataDir, zuLedgerFileOpsOver(persist::osFileOps()), [] { return core::Now(); });
  ASSERT_OK(after->Err());
  std::vector<ZURecord> all = after->List();
  ASSERT_EQ(all.size(), lines.size() + 1 + plan.Steps.size());
  EXPECT_TRUE(std::equal(lines.begin(), lines.end(), all.begin()));
  EXPECT_EQ(all[lines.size()].ID, "zu-6");
  EXPECT_TRUE(all[lines.size()].Outcome.starts_with("Completed: ")) << all[lines.size()].Outcome;
}

}  // namespace
}  // namespace vemo::server::testing
