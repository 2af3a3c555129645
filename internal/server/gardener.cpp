// The idle gardener: every tick, while nothing else runs, one deferred
// enrichment or curiosity task runs as an idle library job.
#include "internal/server/gardener.h"

#include <algorithm>

#include "internal/agent/topic_study.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/indexer/intake.h"
#include "internal/indexer/summary.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

// The leading word keeps enrichment and curiosity entries apart in the one back-off map. The
// content hash is part of the key, so a new version of a document starts without the failures of
// the old one, and the canonical kind lets kind names with the same canonical form share one
// entry.
std::string enrichKey(const indexer::Enrich& t) {
  return "enrich\n" + t.DocID + "\n" + indexer::canonicalEnrichKind(t.Kind) + "\n" + t.ContentHash;
}
std::string curiosityKey(const indexer::Curiosity& c) { return "curiosity\n" + c.Topic; }

}  // namespace

// The gardener asks this before starting a job, and runEnrichJob and queueIntakeAfterSummary ask
// again, since the source can change in between. Only the queued hash is trimmed; the manifest's
// hash is compared as stored.
QueuedEnrichCheck currentQueuedEnrichRecord(const indexer::Manifest* manifest, const indexer::Enrich& task) {
  if (!manifest) return {false, "the source manifest is unavailable", std::nullopt};
  auto record = manifest->Get(task.DocID);
  if (!record) return {false, "the queued source was removed", std::nullopt};
  std::string queued(core::TrimSpace(task.ContentHash));
  if (queued.empty()) return {false, "the task has no queued source version", std::nullopt};
  if (record->Hash != queued)
    return {false, fmt::format("the source changed from queued version {} to {}", queued, record->Hash), std::nullopt};
  return {true, "", std::move(record)};
}

bool curiositySourcesAvailable(const indexer::Manifest* manifest, const indexer::Curiosity& c) {
  if (!manifest) return true;
  return std::all_of(c.DocIDs.begin(), c.DocIDs.end(),
                     [&](const std::string& id) { return manifest->Get(id).has_value(); });
}

void Server::gardener() {
  // A failure here is only logged, because gardenOnce repeats the recovery before it takes any
  // task.
  if (core::Error err = indexer::RecoverDeferredWork(Cfg.DataDir))
    core::Logf("VE MO gardener could not recover deferred in-flight work at startup: {}", err.message());
  for (;;) {
    if (core::Sleep(stopCtx, gardenerTick)) return;
    if (!busy() && !indexTroubled()) gardenOnce();
  }
}

// An entry whose wait has passed stays in the map, so its failure count survives and the next
// failure waits longer. Only an outcome recorded as not failed erases it.
bool Server::backedOff(const std::string& key) {
  std::lock_guard lock(backoffMu);
  auto it = backoff.find(key);
  return it != backoff.end() && std::chrono::steady_clock::now() < it->second.notBefore;
}

void Server::recordTaskOutcome(const std::string& key, bool failed) {
  std::lock_guard lock(backoffMu);
  if (!failed) {
    backoff.erase(key);
    return;
  }
  auto& b = backoff[key];
  ++b.failures;
  auto delay = gardenerBackoffCap;
  // The wait doubles with each failure up to the cap: the count is raised first, so failure 1
  // waits 2 times the base and failure 3 waits 8 times. From 30 failures on the cap applies
  // directly, which keeps the shift and the product from growing without bound.
  if (b.failures < 30) delay = std::min(gardenerBackoffCap, gardenerBackoffBase * (int64_t{1} << b.failures));
  b.notBefore = std::chrono::steady_clock::now() + delay;
}

// Starts at most one job per call. Enrichment goes first; curiosity gets its turn only when no
// enrichment task is queued or the one taken is backed off. beginTrackedWork stands last in the
// condition, so it is not called when an earlier check already stops the round.
void Server::gardenOnce() {
  // busy() leaves out work a troubled search index holds; the gardener's
  // work would only wait on it too.
  if (busy() || indexTroubled() || !beginTrackedWork()) return;
  // The tracked work ends here unless a job took it over.
  core::ScopeExit endWork([this] { (void)endTrackedWork(); });

  // An unhealthy manifest refuses every library job; starting one per tick
  // would only add a failed job each time.
  if (manifestPersistenceError()) return;
  const std::string& dir = Cfg.DataDir;
  const indexer::Manifest* manifest = Indexer ? Indexer->Manifest.get() : nullptr;

  // Must come before the dequeues, so that work left in flight is recovered before anything new is
  // taken. If it fails, the round ends with both queues untouched.
  if (core::Error err = indexer::RecoverDeferredWork(dir)) {
    core::Logf("VE MO gardener could not recover deferred in-flight work: {}", err.message());
    return;
  }
  // The result has three cases: an error, an empty optional when nothing is queued, or a task. A
  // task taken here must then be completed, re-queued or handed to a job.
  auto enrich = indexer::DequeueEnrich(dir);
  if (!enrich) {
    core::Logf("VE MO gardener skipped enrichment dequeue: {}", enrich.error().message());
    return;
  }
  if (*enrich) {
    indexer::Enrich task = **enrich;
    auto check = currentQueuedEnrichRecord(manifest, task);
    if (!check.ok) {
      core::Logf("VE MO gardener skipped {} for {} without execution: {}", task.Kind, task.DocID, check.reason);
      // A task that no longer matches its source is consumed, not re-queued, since it would be
      // refused again on later ticks. Clearing its back-off entry keeps the map from holding keys
      // of finished tasks.
      if (core::Error err = indexer::CompleteEnrich(dir, task))
        core::Logf("VE MO gardener could not consume skipped {} for {}: {}", task.Kind, task.DocID, err.message());
      recordTaskOutcome(enrichKey(task), false);
      return;
    }
    if (!backedOff(enrichKey(task))) {
      auto job = startAdmittedLibraryJobWithProgress(
          "idle " + task.Kind + ": " + check.record->Title,
          [this, task](const core::Context& ctx, const jobLog& log, const jobProgress& progress) {
            return runEnrichJob(ctx, log, progress, task);
          });
      // A rejected start is not a failure of the task: it returns to its queue without a back-off
      // entry, and endWork still ends the tracked work.
      if (job->startRejected) {
        if (core::Error err = indexer::RequeueEnrichInFlight(dir, task))
          core::Logf("VE MO gardener could not restore rejected {} for {}: {}", task.Kind, task.DocID, err.message());
        return;
      }
      // From here the job owns the tracked work; ending it here as well would end it twice.
      endWork.release();
      return;
    }
    // Failed recently: back to the end of its queue without a job, and the
    // curiosity queue gets its turn.
    if (core::Error err = indexer::RequeueEnrichInFlight(dir, task)) {
      core::Logf("VE MO gardener could not restore deferred {} for {}: {}", task.Kind, task.DocID, err.message());
      return;
    }
  }

  auto curiosity = indexer::DequeueCuriosity(dir);
  if (!curiosity) {
    core::Logf("VE MO gardener skipped curiosity dequeue: {}", curiosity.error().message());
    return;
  }
  if (!*curiosity) return;
  indexer::Curiosity c = **curiosity;
  // The sources are checked before the back-off, so a study whose documents are gone is dropped at
  // once and does not wait out its delay.
  if (!curiositySourcesAvailable(manifest, c)) {
    if (core::Error err = indexer::CompleteCuriosity(dir, c))
      core::Logf("VE MO gardener could not consume skipped curiosity {}: {}", core::Quote(c.Topic), err.message());
    recordTaskOutcome(curiosityKey(c), false);
    return;
  }
  if (backedOff(curiosityKey(c))) {
    if (core::Error err = indexer::RequeueCuriosityInFlight(dir, c))
      core::Logf("VE MO gardener could not restore deferred curiosity {}: {}", core::Quote(c.Topic), err.message());
    return;
  }
  auto job = startAdmittedLibraryJob("idle study: " + c.Topic, [this, c](const core::Context& ctx, const jobLog& log) {
    return runStudyJob(ctx, log, c);
  });
  if (job->startRejected) {
    if (core::Error err = indexer::RequeueCuriosityInFlight(dir, c))
      core::Logf("VE MO gardener could not restore rejected curiosity {}: {}", core::Quote(c.Topic), err.message());
    return;
  }
  endWork.release();
}

// A run ends in one of three ways: a failure re-queues the task and lengthens its back-off, a
// server stop leaves it in flight, and success or another cancellation consumes it.
core::Error Server::runEnrichJob(const core::Context& ctx, const jobLog& log, const jobProgress& progress,
                                 const indexer::Enrich& task) {
  const std::string& dir = Cfg.DataDir;
  auto check = currentQueuedEnrichRecord(Indexer ? Indexer->Manifest.get() : nullptr, task);
  if (!check.ok) {
    log("task skipped without execution: " + check.reason);
    return {};
  }
  indexer::Indexer ix = jobIndexer(log, {progress});
  task.Apply(&ix);
  core::Error runErr;
  if (task.Kind == indexer::EnrichRunIntake) {
    runErr = indexer::IntakeDoc(ix, ctx, task.DocID);
  } else if (task.Kind == indexer::EnrichFullSummary) {
    runErr = indexer::SummarizeDoc(ix, ctx, task.DocID);
    queueIntakeAfterSummary(ctx, runErr, log, task);
  } else {
    // An unknown kind takes the ordinary failure path below, so the task is re-queued with a
    // growing delay.
    runErr = core::Errorf("unknown enrichment task kind {}", core::Quote(task.Kind));
  }

  // A done context counts as cancelled whatever the run returned, so an error raised during a stop
  // adds no back-off. Even a run that ended without error keeps its task in flight when the server
  // is stopping.
  const bool cancelled = runErr.Is(core::ErrCanceled) || ctx.Done();
  if (runErr && !cancelled) {
    recordTaskOutcome(enrichKey(task), true);
    if (core::Error err = indexer::RequeueEnrichInFlight(dir, task)) {
      log("task could not be re-queued after failure: " + err.message());
      return core::Join(runErr, err);
    }
    log("task re-queued after failure");
    return runErr;
  }
  // Stopped because the server stops: the task stays in flight and the next
  // start puts it back into its queue.
  if (cancelled && ctx.Cause().Is(errServerStopping)) {
    log("task kept for the next start");
    return runErr;
  }
  recordTaskOutcome(enrichKey(task), false);
  // Also reached when the job was cancelled for a reason other than the server stopping; such a
  // task is not tried again.
  if (core::Error err = indexer::CompleteEnrich(dir, task)) {
    log("task completion could not consume its in-flight record: " + err.message());
    return core::Join(runErr, err);
  }
  return runErr;
}

void Server::queueIntakeAfterSummary(const core::Context& ctx, const core::Error& summaryErr, const jobLog& log,
                                     const indexer::Enrich& task) {
  if (summaryErr || ctx.Done()) return;
  if (task.Kind != indexer::EnrichFullSummary || task.SkipAnalysis) return;
  // The copy keeps the document and content hash, so the follow-up is tied to the version just
  // summarized. The check below drops it if the source changed during the summary.
  indexer::Enrich followUp = task;
  followUp.Kind = std::string(indexer::EnrichRunIntake);
  if (!Indexer) {
    log("intake analysis follow-up skipped: the source manifest is unavailable");
    return;
  }
  auto check = currentQueuedEnrichRecord(Indexer->Manifest.get(), followUp);
  if (!check.ok) {
    log("intake analysis follow-up skipped: " + check.reason);
    return;
  }
  // Failing to queue the follow-up is only logged; the summary still counts as done and its task
  // is consumed.
  if (core::Error err = indexer::EnqueueEnrichFollowUp(Cfg.DataDir, followUp)) {
    log("intake analysis could not be queued after full summary: " + err.message());
    return;
  }
  log("intake analysis queued after full summary");
}

core::Error Server::runStudyJob(const core::Context& ctx, const jobLog& log, const indexer::Curiosity& c) {
  const std::string& dir = Cfg.DataDir;
  log("studying contradiction: " + c.Topic);
  core::Error studyErr;
  // A StudyTopic function set on the server takes precedence over the agent. With neither, the
  // error counts as a failure, so the topic is re-queued with back-off and not lost.
  if (StudyTopic) {
    studyErr = StudyTopic(ctx, c.Topic);
  } else if (Agent) {
    studyErr = agent::StudyTopic(*Agent, ctx, c.Topic);
  } else {
    studyErr = core::NewError("topic study is unavailable");
  }
  // The same three endings as in runEnrichJob, applied to the curiosity queue.
  const bool cancelled = studyErr.Is(core::ErrCanceled) || ctx.Done();
  if (studyErr && !cancelled) {
    recordTaskOutcome(curiosityKey(c), true);
    if (core::Error err = indexer::RequeueCuriosityInFlight(dir, c)) {
      log("study could not be re-queued after failure: " + err.message());
      return core::Join(studyErr, err);
    }
    log("study re-queued after failure");
    return studyErr;
  }
  if (cancelled && ctx.Cause().Is(errServerStopping)) {
    log("study kept for the next start");
    return studyErr;
  }
  recordTaskOutcome(curiosityKey(c), false);
  if (core::Error err = indexer::CompleteCuriosity(dir, c)) {
    log("study completion could not consume its in-flight record: " + err.message());
    return core::Join(studyErr, err);
  }
  return studyErr;
}

}  // namespace vemo::server
