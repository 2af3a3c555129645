/*
 * Drives the worker that runs queued summary, intake and study tasks as jobs while the server is
 * idle. Tests queue tasks in the state folder, call gardenOnce for a single pass, and judge it by
 * job snapshots, queue counts and log lines. A dequeued task is held in flight until it is
 * completed or put back, and RecoverDeferredWork returns leftovers to the queue; that is how a
 * finished task is told from an interrupted one. The log sink and the queue's file operations are
 * global, so the fixture saves and restores them around each test.
 */
#include "internal/server/gardener.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/log.h"
#include "internal/indexer/queue.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/server/server.h"
#include "tests/indexer/engine_fixture.h"
#include "tests/server/job_fixture.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;
using indexer::DocRecord;
using indexer::Enrich;
using testing::FakePatternStore;
using testing::Gate;
using testing::waitEnded;
using testing::waitFor;
using GardenerReply = demo::OllamaStandIn::GenerateReply;

// The indexing engine over the stand-ins, a Server over it on the same
// state folder, and the standard logger's lines.
class GardenerTest : public indexer::testing::EngineTest {
 protected:
  // The base set-up comes first because newServer needs its folder and indexer. The file
  // operations are saved before a test can replace them.
  void SetUp() override {
    EngineTest::SetUp();
    prevSink_ = core::SetLogOutput([this](std::string_view line) {
      // Job threads log too, so the list of lines is filled under a lock.
      std::lock_guard l(logMu_);
      logged_.emplace_back(line);
    });
    savedOps_ = indexer::queueFileOps();
    srv_ = newServer();
  }
  // The server goes first: its jobs may still log through the sink, which points into this
  // fixture, or write through the queue's file operations.
  void TearDown() override {
    srv_.reset();
    indexer::queueFileOps() = savedOps_;
    core::SetLogOutput(prevSink_);
  }

  // Gives the server its own copy of the indexer record, so settings changed on that copy do not
  // reach ix_. The manifest is reached through a pointer, so a document recorded through ix_ is
  // seen by the server as well.
  std::unique_ptr<Server> newServer() {
    config::Config cfg = config::Default();
    cfg.DataDir = dir_.path();
    auto s = Server::New(ix_.Store, std::make_shared<indexer::Indexer>(ix_), cfg);
    // Goes through study, which looks up studyFn at call time, so a test can set studyFn after the
    // server has been built.
    s->StudyTopic = [this](const core::Context& ctx, std::string_view topic) { return study(ctx, topic); };
    return s;
  }

  // A stored document ready for a summary.
  DocRecord stored(const std::string& origin, const std::string& title) {
    DocRecord r = record(origin, title, "Law");
    EXPECT_OK(ix_.Manifest->Record(r));
    storeLeaves(r, {"first passage about " + title, "second passage about " + title});
    storeSummary(r, "old summary");
    return r;
  }
  // Pins the task to the document's current hash; recording a new hash afterwards makes the task
  // obsolete. With skipAnalysis set, a finished summary queues no intake follow-up, which keeps
  // later queue counts at zero.
  Enrich task(const DocRecord& r, std::string_view kind, bool skipAnalysis = false) {
    Enrich t;
    t.DocID = r.DocID;
    t.ContentHash = r.Hash;
    t.Kind = std::string(kind);
    t.SkipAnalysis = skipAnalysis;
    return t;
  }

  // Returns a copy taken under the lock, so a test can look while jobs are still logging. The time
  // stamp is 19 characters and a space, hence the cut at 20; a shorter line is kept whole.
  std::vector<std::string> loggedLines() {
    std::lock_guard l(logMu_);
    std::vector<std::string> out;
    for (const auto& line : logged_) {
      // "YYYY/MM/DD HH:MM:SS " then the message.
      std::string m = line.size() > 20 ? line.substr(20) : line;
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }
  size_t jobCount() const { return srv_->jobsSnapshot().size(); }
  // A pass starts its job and returns without waiting for it, so tests call this before checking
  // what the job body did. It looks at the last job in the list only: after a pass that started
  // nothing it would return the previous job, which is why callers also check the name or the job
  // count.
  jobResponse waitLastJobEnded() {
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < giveUp;) {
      auto jobs = srv_->jobsSnapshot();
      if (!jobs.empty() && jobs.back().Status != "running") return jobs.back();
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the idle job did not end";
    return srv_->jobsSnapshot().back();
  }

  // Left unset, every study succeeds at once. It is called from the job, so set it before the pass
  // that starts the study.
  std::function<core::Error(const core::Context&, std::string_view)> studyFn;
  core::Error study(const core::Context& ctx, std::string_view topic) {
    return studyFn ? studyFn(ctx, topic) : core::Error();
  }

  std::unique_ptr<Server> srv_;
  core::LogSink prevSink_;
  persist::fileOps savedOps_;
  std::mutex logMu_;
  std::vector<std::string> logged_;
};

// Without document IDs there is no source that could have been removed, so such a study is not
// discarded for that reason.
indexer::Curiosity curiosity(std::string topic, std::vector<std::string> docIDs = {}) {
  indexer::Curiosity c;
  c.Topic = std::move(topic);
  c.Systems = {"Law", "Tax"};
  c.DocIDs = std::move(docIDs);
  return c;
}

TEST_F(GardenerTest, BothQueuesEmptyStartNothing) {
  srv_->gardenOnce();
  EXPECT_EQ(jobCount(), 0u);
  // A pass that finds nothing must also give back its claim on the server, or later work would see
  // it as busy.
  EXPECT_FALSE(srv_->busy());
  EXPECT_TRUE(loggedLines().empty());
  // Admission was returned: a quiesce completes at once.
  EXPECT_TRUE(srv_->beginShutdownQuiesce(core::Context::Background()));
}

TEST_F(GardenerTest, EnrichmentFirstThenCuriosityAndTheIntakeFollowUp) {
  DocRecord r = stored("/a.md", "Alpha");
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(r, indexer::EnrichFullSummary)));
  // Both queues hold work now, and the pass has to pick the enrichment.
  ASSERT_OK(indexer::EnqueueCuriosity(dir_.path(), curiosity("Is alpha right?", {r.DocID})));
  ollama_->SetGenerateText("a fresh summary");

  srv_->gardenOnce();
  auto first = waitLastJobEnded();
  EXPECT_EQ(first.Name, "idle full_summary: Alpha");
  EXPECT_EQ(first.Status, "done");
  ASSERT_TRUE(first.Log.has_value());
  // The summary job queues the intake itself, so the enrichment count below is 1 again although
  // the summary task is gone.
  EXPECT_EQ(first.Log->back(), "intake analysis queued after full summary");
  EXPECT_EQ(indexer::CountCuriosity(dir_.path()), 1);
  ASSERT_EQ(indexer::CountEnrich(dir_.path()), 1);

  // The follow-up intake runs next; the curiosity waits for an empty
  // enrichment queue.
  std::vector<std::string> studied;
  studyFn = [&](const core::Context&, std::string_view topic) {
    studied.emplace_back(topic);
    return core::Error();
  };
  srv_->gardenOnce();
  auto second = waitLastJobEnded();
  EXPECT_EQ(second.Name, "idle run_intake: Alpha");
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 0);
  // The study function was already in place for the second pass, so an empty list shows that the
  // curiosity was held back.
  EXPECT_TRUE(studied.empty());

  srv_->gardenOnce();
  auto third = waitLastJobEnded();
  EXPECT_EQ(third.Name, "idle study: Is alpha right?");
  EXPECT_EQ(third.Status, "done");
  EXPECT_EQ(third.Log, std::optional(std::vector<std::string>{"studying contradiction: Is alpha right?"}));
  EXPECT_EQ(studied, std::vector<std::string>{"Is alpha right?"});
  EXPECT_EQ(indexer::CountCuriosity(dir_.path()), 0);
  // Recovery would bring back a curiosity still in flight. The count staying at 0 shows that it
  // was completed, not merely dequeued.
  ASSERT_OK(indexer::RecoverDeferredWork(dir_.path()));
  EXPECT_EQ(indexer::CountCuriosity(dir_.path()), 0);
}

TEST_F(GardenerTest, ObsoleteTasksAreDiscardedWithoutAJob) {
  DocRecord live = stored("/live.md", "Live");
  DocRecord changed = stored("/changed.md", "Changed");
  std::string oldHash = changed.Hash;
  changed.Hash = indexer::HashContent("new text");
  // Records the same document under a new hash, so a task queued with the old one no longer
  // matches.
  ASSERT_OK(ix_.Manifest->Record(changed));
  Enrich noVersion = task(live, indexer::EnrichRunIntake);
  // A hash of blanks only counts as having no version.
  noVersion.ContentHash = "  ";
  Enrich gone = task(live, indexer::EnrichFullSummary);
  // An ID that no stored document has, which the pass reports as a removed source.
  gone.DocID = "0123456789abcdef0123456789abcdef";
  Enrich stale = task(changed, indexer::EnrichFullSummary);
  stale.ContentHash = oldHash;

  struct Case {
    Enrich t;
    std::string line;
  } cases[] = {
      {stale, "VE MO gardener skipped full_summary for " + changed.DocID +
                  " without execution: the source changed from queued version " + oldHash + " to " + changed.Hash},
      {gone,
       "VE MO gardener skipped full_summary for 0123456789abcdef0123456789abcdef without execution: the queued "
       "source was removed"},
      {noVersion, "VE MO gardener skipped run_intake for " + live.DocID +
                      " without execution: the task has no queued source version"},
  };
  // Each obsolete task is used up by one pass: no job, an empty queue, and one log line giving the
  // reason.
  for (const auto& c : cases) {
    ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), c.t));
    srv_->gardenOnce();
    EXPECT_EQ(jobCount(), 0u) << c.line;
    EXPECT_EQ(indexer::CountEnrich(dir_.path()), 0) << c.line;
    ASSERT_FALSE(loggedLines().empty());
    EXPECT_EQ(loggedLines().back(), c.line);
  }

  // A curiosity naming a removed document.
  ASSERT_OK(
      indexer::EnqueueCuriosity(dir_.path(), curiosity("Gone?", {live.DocID, "ffffffffffffffffffffffffffffffff"})));
  // One of the two named documents still exists; a single missing one is enough to drop the study.
  srv_->gardenOnce();
  EXPECT_EQ(jobCount(), 0u);
  EXPECT_EQ(indexer::CountCuriosity(dir_.path()), 0);
  ASSERT_OK(indexer::RecoverDeferredWork(dir_.path()));
  EXPECT_EQ(indexer::CountCuriosity(dir_.path()), 0);
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 0);
}

TEST_F(GardenerTest, NothingHappensWhileBusyOrUnhealthy) {
  DocRecord r = stored("/b.md", "Beta");
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(r, indexer::EnrichFullSummary)));

  // Raised by hand to stand for a running chat, and lowered again before the next condition is
  // tried.
  srv_->activeChats.fetch_add(1);
  srv_->gardenOnce();
  srv_->activeChats.fetch_sub(1);
  EXPECT_EQ(jobCount(), 0u);

  // The pass runs on the very thread that holds the lock, so it has to turn back; waiting here
  // would never end.
  auto unlock = srv_->lockLibraryTransaction();
  srv_->gardenOnce();
  unlock();
  EXPECT_EQ(jobCount(), 0u);

  // An unhealthy manifest: no job at all, the task stays queued.
  ix_.Manifest->MarkPersistenceUnhealthy(core::NewError("disk gone"));
  // Several passes, to show that the task is not lost or moved in flight by repeated refusals.
  for (int i = 0; i < 3; ++i) srv_->gardenOnce();
  EXPECT_EQ(jobCount(), 0u);
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 1);
  EXPECT_FALSE(srv_->busy());
}

TEST_F(GardenerTest, RefusedStartPutsTheTaskBack) {
  DocRecord r = stored("/c.md", "Gamma");
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(r, indexer::EnrichFullSummary)));
  // With the server shut down, the pass still dequeues the task and tries to start it. The refusal
  // leaves a cancelled job as its trace, and the task returns to the queue.
  ASSERT_OK(srv_->Shutdown(core::Context::Background()));
  srv_->gardenOnce();
  auto job = waitLastJobEnded();
  EXPECT_EQ(job.Status, "cancelled");
  EXPECT_EQ(job.Log, std::optional(std::vector<std::string>{"not started: VE MO is shutting down"}));
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 1);

  ASSERT_OK(indexer::EnqueueCuriosity(dir_.path(), curiosity("Later?")));
  // Curiosities wait for an empty enrichment queue, so the restored task has to go before the
  // study gets its turn.
  ASSERT_OK(indexer::RemoveEnrich(dir_.path(), r.DocID));
  srv_->gardenOnce();
  EXPECT_EQ(waitLastJobEnded().Name, "idle study: Later?");
  EXPECT_EQ(indexer::CountCuriosity(dir_.path()), 1);
  EXPECT_FALSE(srv_->busy());
}

TEST_F(GardenerTest, WaitingForTheLibrary) {
  DocRecord r = stored("/d.md", "Delta");
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(r, indexer::EnrichFullSummary, true)));
  ollama_->SetGenerateText("summary");

  // The library lock taken right after the pass's busy test: the counter is
  // lowered while the lock stays held so that the pass goes ahead.
  auto holdLibrary = [&] {
    auto unlock = srv_->lockLibraryTransaction();
    // Taking the lock raised this counter, which would make the server look busy and stop the
    // pass. Lowered, it lets the pass start a job that then blocks on the lock.
    srv_->activeLibrary.fetch_sub(1);
    return std::function<void()>([this, unlock] {
      // Put back before unlocking, so the unlock finds the counter as the lock left it.
      srv_->activeLibrary.fetch_add(1);
      unlock();
    });
  };
  // Cancelled while waiting: the body never runs; the task stays in flight
  // and the next pass runs it.
  auto unlock = holdLibrary();
  srv_->gardenOnce();
  auto jobs = srv_->jobsSnapshot();
  ASSERT_EQ(jobs.size(), 1u);
  auto running = srv_->runningJobByName("idle full_summary: Delta");
  ASSERT_NE(running, nullptr);
  // Waiting for this stage makes sure that the job is blocked on the lock and its body has not
  // begun when the cancel arrives.
  waitFor(*srv_, *running, [](const jobResponse& j) { return j.Stage == "Waiting for library"; });
  // Cancel before unlocking. The other way round, the body could get the lock and run first, and a
  // person's cancel of a running body removes the task.
  ASSERT_TRUE(srv_->cancelJobByPerson(running->ID).has_value());
  unlock();
  EXPECT_EQ(waitEnded(*srv_, *running).Status, "cancelled");
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 0);  // in flight
  // The pass first returns the in-flight task to the queue, then dequeues and runs it as usual.
  srv_->gardenOnce();
  EXPECT_EQ(waitLastJobEnded().Status, "done");
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 0);

  // The document changes while the job waits: the body skips it, the task
  // stays in flight, and the next pass discards it.
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(r, indexer::EnrichFullSummary, true)));
  unlock = holdLibrary();
  srv_->gardenOnce();
  auto waiting = srv_->runningJobByName("idle full_summary: Delta");
  ASSERT_NE(waiting, nullptr);
  waitFor(*srv_, *waiting, [](const jobResponse& j) { return j.Stage == "Waiting for library"; });
  DocRecord changed = r;
  changed.Hash = indexer::HashContent("changed");
  // The pass has already checked the version and started the job, so this change can only be
  // caught by the body's own check once it holds the lock.
  ASSERT_OK(ix_.Manifest->Record(changed));
  unlock();
  auto skipped = waitEnded(*srv_, *waiting);
  // A skipped task counts as done, not failed, so it is not re-queued with a back-off.
  EXPECT_EQ(skipped.Status, "done");
  ASSERT_TRUE(skipped.Log.has_value());
  EXPECT_EQ(skipped.Log->back(),
            "task skipped without execution: the source changed from queued version " + r.Hash + " to " + changed.Hash);
  size_t before = jobCount();
  srv_->gardenOnce();
  EXPECT_EQ(jobCount(), before);
  EXPECT_EQ(loggedLines().back(), "VE MO gardener skipped full_summary for " + r.DocID +
                                      " without execution: the source changed from queued version " + r.Hash + " to " +
                                      changed.Hash);
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 0);
}

TEST_F(GardenerTest, FailuresGoBackAndBackOff) {
  // A back-off of hours makes "still within it" certain however slowly a
  // busy machine runs the passes; a short one is used only where the test
  // waits for it to pass, which a slow machine can only make longer.
  srv_->gardenerBackoffBase = 1h;
  DocRecord r = stored("/e.md", "Epsilon");
  DocRecord other = stored("/f.md", "Zeta");
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(r, indexer::EnrichFullSummary)));
  ollama_->QueueGenerate({GardenerReply::Failure(500, "model busy")});

  srv_->gardenOnce();
  auto failed = waitLastJobEnded();
  EXPECT_EQ(failed.Status, "failed");
  ASSERT_TRUE(failed.Log.has_value());
  // The job's own error line comes last, so the note about the re-queue is the one before it.
  EXPECT_EQ((*failed.Log)[failed.Log->size() - 2], "task re-queued after failure");
  EXPECT_TRUE(failed.Log->back().starts_with("ERROR: ")) << failed.Log->back();
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 1);

  // Within its back-off the task goes to the end of the queue without a job;
  // the task behind it runs on the next pass.
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(other, indexer::EnrichFullSummary, true)));
  size_t before = jobCount();
  // The queue holds Epsilon, then Zeta. This pass moves Epsilon behind Zeta and starts nothing;
  // the next runs Zeta; the one after finds only Epsilon, still within its hour.
  srv_->gardenOnce();
  EXPECT_EQ(jobCount(), before);
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 2);
  ollama_->SetGenerateText("summary");
  srv_->gardenOnce();
  EXPECT_EQ(waitLastJobEnded().Name, "idle full_summary: Zeta");
  before = jobCount();
  srv_->gardenOnce();
  EXPECT_EQ(jobCount(), before) << "the failed task ran within its back-off";
  // Clears the queue, so that the passes below can only pick Eta.
  ASSERT_OK(indexer::RemoveEnrich(dir_.path(), r.DocID));

  // After base * 2 a failed task runs again.
  srv_->gardenerBackoffBase = 150ms;
  DocRecord eta = stored("/h.md", "Eta");
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(eta, indexer::EnrichFullSummary)));
  // One queued failure serves one call. The retry then gets the standing text and succeeds.
  ollama_->QueueGenerate({GardenerReply::Failure(500, "model busy")});
  srv_->gardenOnce();
  EXPECT_EQ(waitLastJobEnded().Status, "failed");
  // The first failure backs off for twice the base, 2 * 150 = 300 ms, so 320 ms is just past it.
  std::this_thread::sleep_for(320ms);
  srv_->gardenOnce();
  auto retried = waitLastJobEnded();
  EXPECT_EQ(retried.Name, "idle full_summary: Eta");
  EXPECT_EQ(retried.Status, "done");

  // A study that fails goes back too, and backs off (the summary's
  // follow-up tasks are taken off the queue first).
  ASSERT_OK(indexer::RemoveEnrich(dir_.path(), eta.DocID));
  // Long again, so that the repeat pass below is sure to fall within the back-off.
  srv_->gardenerBackoffBase = 1h;
  ASSERT_OK(indexer::EnqueueCuriosity(dir_.path(), curiosity("Why?")));
  studyFn = [](const core::Context&, std::string_view) {
    return core::NewError("study of \"Why?\" produced no pattern: x");
  };
  srv_->gardenOnce();
  auto study = waitLastJobEnded();
  EXPECT_EQ(study.Status, "failed");
  EXPECT_EQ((*study.Log)[study.Log->size() - 2], "study re-queued after failure");
  EXPECT_EQ(indexer::CountCuriosity(dir_.path()), 1);
  before = jobCount();
  srv_->gardenOnce();
  EXPECT_EQ(jobCount(), before);
  EXPECT_EQ(indexer::CountCuriosity(dir_.path()), 1);
}

TEST_F(GardenerTest, APersonsCancelRemovesTheTask) {
  DocRecord r = stored("/g.md", "Eta");
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(r, indexer::EnrichFullSummary)));
  // The model call never answers, which holds the job inside its body until it is cancelled.
  ollama_->SetFault("POST /api/generate", {.Stall = true});
  srv_->gardenOnce();
  auto job = srv_->runningJobByName("idle full_summary: Eta");
  ASSERT_NE(job, nullptr);
  // The call must have arrived before the cancel: a job cancelled ahead of its body keeps its
  // task, and this test is about losing it.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return ollama_->Calls("POST /api/generate") > 0; }, 60s));
  ASSERT_TRUE(srv_->cancelJobByPerson(job->ID).has_value());
  EXPECT_EQ(waitEnded(*srv_, *job).Status, "cancelled");
  // Shows that the task was completed and not just left in flight, where recovery would find it.
  ASSERT_OK(indexer::RecoverDeferredWork(dir_.path()));
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 0);

  // The same for a study.
  ASSERT_OK(indexer::EnqueueCuriosity(dir_.path(), curiosity("Stop?")));
  // Set on the job's thread and read by the test's, hence atomic. The study function refers to it,
  // so the job has to end before this test returns.
  std::atomic<bool> studying{false};
  studyFn = [&](const core::Context& ctx, std::string_view) {
    studying = true;
    (void)ctx.Wait();
    // The study ends with an ordinary error, yet the job must count as cancelled and the task must
    // not be re-queued as a failure.
    return core::NewError("study of \"Stop?\" produced no pattern: Analysis failed: context canceled");
  };
  srv_->gardenOnce();
  auto studyJob = srv_->runningJobByName("idle study: Stop?");
  ASSERT_NE(studyJob, nullptr);
  // Cancelled before the body ran, the task would stay; wait for the study.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return studying.load(); }, 60s));
  ASSERT_TRUE(srv_->cancelJobByPerson(studyJob->ID).has_value());
  EXPECT_EQ(waitEnded(*srv_, *studyJob).Status, "cancelled");
  ASSERT_OK(indexer::RecoverDeferredWork(dir_.path()));
  EXPECT_EQ(indexer::CountCuriosity(dir_.path()), 0);
}

TEST_F(GardenerTest, AShutdownKeepsTheTaskForTheNextStart) {
  DocRecord r = stored("/h.md", "Theta");
  ASSERT_OK(indexer::EnqueueEnrich(dir_.path(), task(r, indexer::EnrichFullSummary, true)));
  ollama_->SetFault("POST /api/generate", {.Stall = true});
  srv_->gardenOnce();
  auto job = srv_->runningJobByName("idle full_summary: Theta");
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return ollama_->Calls("POST /api/generate") > 0; }, 60s));
  // The stalled call never ends by itself: only the cancelled job ends it.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  // Releases the timeout context on every way out of the test.
  core::CancelScope scope(cancel);
  // Shutdown cancels the running job and waits for it, so the job's state can be read right after
  // without polling.
  EXPECT_OK(srv_->Shutdown(ctx));
  auto ended = srv_->jobSnapshot(*job);
  EXPECT_EQ(ended.Status, "cancelled");
  // Unlike a person's cancel, a shutdown leaves the task unfinished in flight, where the next
  // server's first pass can recover it.
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 0);  // still in flight
  // The old server is gone before a new one opens the same folder.
  srv_.reset();

  // A new server on the same folder runs it at its first idle pass.
  ollama_->ClearFaults("POST /api/generate");
  ollama_->SetGenerateText("the summary after restart");
  srv_ = newServer();
  srv_->gardenOnce();
  auto rerun = waitLastJobEnded();
  // Job IDs start again with each server, so the rerun is job 1.
  EXPECT_EQ(rerun.ID, 1);
  EXPECT_EQ(rerun.Name, "idle full_summary: Theta");
  EXPECT_EQ(rerun.Status, "done");
  // The stored text is no longer "old summary", which shows that the rerun did the work.
  EXPECT_EQ(summaryPayload(r.DocID)["text"], core::json::Value("the summary after restart"));
  ASSERT_OK(indexer::RecoverDeferredWork(dir_.path()));
  EXPECT_EQ(indexer::CountEnrich(dir_.path()), 0);
}

// Fails every write that replaces the named queue file, from its
// (skip+1)-th write on.
void failWrites(std::string name, int skip) {
  // Takes the real rename rather than the one now installed, so repeated calls replace each other
  // and do not stack.
  auto inner = persist::osFileOps().rename;
  // Shared, because copies of the function object must all advance the same count.
  auto count = std::make_shared<int>(0);
  indexer::queueFileOps().rename = [=](const std::string& from, const std::string& to) -> core::Error {
    // Only writes to the named file advance the count. With skip 1 the first passes and the second
    // and later ones fail. Failing at the rename leaves the previous file in place.
    if (to.ends_with("/" + name) && (*count)++ >= skip) return core::NewError("disk says no");
    return inner(from, to);
  };
}

void drainQueues(const std::string& dir) {
  // Brings back in-flight tasks too, so that the loops below empty both places. Completing each
  // dequeued task keeps it from turning up in the next case.
  ASSERT_OK(indexer::RecoverDeferredWork(dir));
  for (;;) {
    auto e = indexer::DequeueEnrich(dir);
    ASSERT_OK(e);
    if (!*e) break;
    ASSERT_OK(indexer::CompleteEnrich(dir, **e));
  }
  for (;;) {
    auto c = indexer::DequeueCuriosity(dir);
    ASSERT_OK(c);
    if (!*c) break;
    ASSERT_OK(indexer::CompleteCuriosity(dir, **c));
  }
}

TEST_F(GardenerTest, QueueFailuresAreLogged) {
  DocRecord r = stored("/q.md", "Queue");
  Enrich stale = task(r, indexer::EnrichFullSummary);
  stale.ContentHash = indexer::HashContent("older");
  const std::string& dir = dir_.path();
  // The skip value selects the step that fails. A pass writes the in-flight file when it dequeues
  // a task and again when it consumes it, so 0 hits the first and 1 the second. In the queue file
  // the first write takes the task out and the second puts it back, so 1 hits the restore.
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool stopped;  // the pass runs on a server that is shutting down
    const char* file;
    int skip;
    std::string line;
  } cases[] = {
      {"recover",
       [&] {
         ASSERT_OK(indexer::EnqueueEnrich(dir, task(r, indexer::EnrichFullSummary)));
         // Dequeued but never completed, as if a server had stopped midway. The pass then has to
         // write the queue file to recover it.
         ASSERT_OK(indexer::DequeueEnrich(dir));
       },
       false, "enrich_queue.json", 0, "VE MO gardener could not recover deferred in-flight work: "},
      {"enrichment dequeue", [&] { ASSERT_OK(indexer::EnqueueEnrich(dir, task(r, indexer::EnrichFullSummary))); },
       false, "enrich_inflight.json", 0, "VE MO gardener skipped enrichment dequeue: "},
      {"curiosity dequeue", [&] { ASSERT_OK(indexer::EnqueueCuriosity(dir, curiosity("Q?"))); }, false,
       "curiosity_inflight.json", 0, "VE MO gardener skipped curiosity dequeue: "},
      {"consume skipped enrichment", [&] { ASSERT_OK(indexer::EnqueueEnrich(dir, stale)); }, false,
       "enrich_inflight.json", 1, "VE MO gardener could not consume skipped full_summary for " + r.DocID + ": "},
      {"consume skipped curiosity",
       [&] { ASSERT_OK(indexer::EnqueueCuriosity(dir, curiosity("Gone?", {"ffffffffffffffffffffffffffffffff"}))); },
       false, "curiosity_inflight.json", 1, "VE MO gardener could not consume skipped curiosity \"Gone?\": "},
      {"restore rejected enrichment",
       [&] { ASSERT_OK(indexer::EnqueueEnrich(dir, task(r, indexer::EnrichFullSummary))); }, true, "enrich_queue.json",
       1, "VE MO gardener could not restore rejected full_summary for " + r.DocID + ": "},
      {"restore rejected curiosity", [&] { ASSERT_OK(indexer::EnqueueCuriosity(dir, curiosity("Later?"))); }, true,
       "curiosity.json", 1, "VE MO gardener could not restore rejected curiosity \"Later?\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // A new server for each case, since some are shut down and would refuse the jobs of the next
    // one.
    auto s = newServer();
    if (c.stopped) {
      ASSERT_OK(s->Shutdown(core::Context::Background()));
    }
    // Installed after the set-up, whose own writes to the same files must succeed and must not be
    // counted.
    failWrites(c.file, c.skip);
    s->gardenOnce();
    // Restored before draining, which writes the same files.
    indexer::queueFileOps() = savedOps_;
    auto lines = loggedLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.line)) << lines.back();
    EXPECT_NE(lines.back().find("disk says no"), std::string::npos) << lines.back();
    // The pass must give back its claim on the server on every failing path too.
    EXPECT_FALSE(s->busy());
    drainQueues(dir);
  }

  // The loop: its start-up recovery, then its ticks until the stop signal.
  ASSERT_OK(indexer::EnqueueCuriosity(dir, curiosity("Tick?")));
  // Leaves the curiosity in flight, so both the start-up recovery and that of each tick have to
  // write curiosity.json, and fail.
  ASSERT_OK(indexer::DequeueCuriosity(dir));
  failWrites("curiosity.json", 0);
  size_t before = loggedLines().size();
  srv_->gardenerTick = 5ms;
  std::thread loop([&] { srv_->gardener(); });
  // One line from the start-up and at least two from ticks, which shows that the loop goes on
  // after a failure.
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return loggedLines().size() >= before + 3; }, 60s));
  // This is the signal that ends the loop, so it has to come before the join.
  ASSERT_OK(srv_->Shutdown(core::Context::Background()));
  loop.join();
  // Only once the loop has ended, since it uses these operations from its own thread.
  indexer::queueFileOps() = savedOps_;
  auto lines = loggedLines();
  ASSERT_GE(lines.size(), before + 3);
  EXPECT_TRUE(lines[before].starts_with("VE MO gardener could not recover deferred in-flight work at startup: "))
      << lines[before];
  EXPECT_TRUE(lines[before + 1].starts_with("VE MO gardener could not recover deferred in-flight work: "))
      << lines[before + 1];
  // The failed recovery ended each pass before a job could start.
  EXPECT_EQ(jobCount(), 0u);
}

// --- the per-job indexer ---

TEST_F(GardenerTest, JobIndexerWiring) {
  // No progress function, or an absent first one: no OnProgress.
  EXPECT_FALSE(srv_->jobIndexer([](std::string_view) {}).OnProgress);
  // A list holding only an empty function must count as no progress function, or OnProgress would
  // look set and then call nothing.
  EXPECT_FALSE(srv_->jobIndexer([](std::string_view) {}, {nullptr}).OnProgress);
  std::vector<std::string> seen;
  auto ix = srv_->jobIndexer([](std::string_view) {},
                             {[&](std::string_view s, int64_t c, int64_t t) {
                                seen.push_back(std::string(s) + std::to_string(c) + "/" + std::to_string(t));
                              },
                              [&](std::string_view, int64_t, int64_t) { seen.push_back("second"); }});
  // Only the first function in the list is used: "x", 1 and 2 give "x1/2", and "second" never
  // appears.
  ix.OnProgress("x", 1, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"x1/2"});

  // No learning store: a changed source marks nothing.
  EXPECT_FALSE(ix.OnSourceChanged);
  auto store = std::make_shared<FakePatternStore>();
  // The hook is decided when the copy is made, so a store set now shows up in the next copy.
  srv_->Learning = store;
  auto withStore = srv_->jobIndexer([](std::string_view) {});
  ASSERT_TRUE(withStore.OnSourceChanged);
  EXPECT_OK(withStore.OnSourceChanged("doc1"));
  EXPECT_EQ(store->Marked(), std::vector<std::string>{"doc1|A supporting source changed and needs review."});
  store->markErr = core::NewError("learning unhealthy");
  // An error from the store reaches the caller, so a source that could not be marked does not pass
  // unnoticed.
  EXPECT_EQ(withStore.OnSourceChanged("doc2").message(), "learning unhealthy");

  // A copy's settings are its own.
  withStore.Profile = "thorough";
  withStore.Progress = nullptr;
  EXPECT_EQ(ix_.Profile, "");
  // New copies come from the server's shared record, which the changes to withStore must not have
  // touched.
  EXPECT_TRUE(srv_->jobIndexer([](std::string_view) {}).Progress);
  EXPECT_EQ(srv_->jobIndexer([](std::string_view) {}).Profile, "");
  // No pattern callback on the shared record: none on the copy.
  EXPECT_FALSE(withStore.OnPattern);
}

TEST(JobIndexerRaces, TwoJobsStoringCandidatesNeverOverlap) {
  testing::JobServer s;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
  // The shared record's pattern callback, set by the launcher.
  s.srv->Indexer->OnPattern = [&](const core::Context&, std::string_view, std::string_view, std::string_view,
                                  const std::vector<std::string>&, const std::vector<std::string>&) {
    // The old value is 0 only if no other call is inside, so anything else means that two calls
    // overlap.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Keeps each call inside for a while, so that an overlap would be likely to show.
    std::this_thread::sleep_for(100us);
    inside.fetch_sub(1);
    ++calls;
    return core::Error();
  };
  auto body = [&](const core::Context& ctx, const jobLog& log) {
    // Each job makes its own copy, yet both reach the one shared callback. Whatever keeps the
    // calls apart must therefore work across copies, not within one.
    auto ix = s.srv->jobIndexer(log);
    for (int i = 0; i < 100; ++i) (void)ix.OnPattern(ctx, "t", "x", "connection", {}, {});
    return JobOutcome{};
  };
  auto a = s.srv->startJobWithResult("a", body);
  auto b = s.srv->startJobWithResult("b", body);
  // Both jobs must end before the totals are read, and before the locals that the callback refers
  // to go away. Two jobs of 100 calls make 200.
  waitEnded(*s.srv, *a);
  waitEnded(*s.srv, *b);
  EXPECT_EQ(calls.load(), 200);
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace vemo::server
