// The job "re-import recovered documents": imports again, once the local AI
// answers, the documents the library repair listed as having lost passages.
#include <algorithm>

#include "internal/core/scope_exit.h"
#include "internal/indexer/library_repair.h"
#include "internal/server/jobs.h"
#include "internal/server/library/library.h"
#include "internal/server/local_ai.h"
#include "internal/server/recovery.h"
#include "internal/server/server.h"

namespace vemo::server {

std::vector<indexer::RecoveryEntry> NeedsReimport(const std::string& dataDir) {
  return indexer::ReadRecoveryList(dataDir).value_or(std::vector<indexer::RecoveryEntry>{});
}

std::shared_ptr<Job> startRecoveryReimport(Server& s, std::chrono::milliseconds modelWait) {
  if (!s.Indexer || !s.Indexer->Manifest || !s.Indexer->LLM) return nullptr;
  const auto list = NeedsReimport(s.Indexer->DataDir);
  if (std::none_of(list.begin(), list.end(), [](const indexer::RecoveryEntry& e) { return e.Readable; }))
    return nullptr;
  jobReject reject = [] { return JobOutcome{}; };
  jobBodyWithProgress body = [&s, modelWait](const core::Context& ctx, const jobLog& log,
                                             const jobProgress& progress) -> JobOutcome {
    JobOutcome out;
    bool first = true;
    // Until the local AI of this run embeds, outside the library lock: the
    // launcher's word first (an earlier run's service may still answer and
    // be replaced by the launcher's own), then an embedding, not only the
    // model list: after a start the model may still be loading while the
    // server answers.
    auto waitForModel = [&]() -> core::Error {
      progress("waiting for the local AI to start", 0, 0);
      // Nothing is touched while waiting: a restart or turn-off need not wait.
      setJobWaiting(ctx, true);
      const auto until = std::chrono::steady_clock::now() + modelWait;
      auto announce = [&] {
        if (first) log("waiting for the local AI to start");
        first = false;
      };
      if (s.LocalAI && !s.LocalAI->Settled()) {
        announce();
        if (!s.LocalAI->Wait(ctx, until - std::chrono::steady_clock::now())) {
          if (core::Error err = ctx.Err()) return err;
          return core::NewError(
              "the local AI did not start, so the documents that lost passages were not imported again yet; they "
              "stay listed and are tried at the next start");
        }
      }
      for (;;) {
        auto probe = s.Indexer->LLM->Embed(ctx, "ready");
        if (probe) break;
        if (ctx.Done()) return ctx.Err();
        announce();
        if (std::chrono::steady_clock::now() >= until) {
          return core::Errorf(
              "the local AI did not answer, so the documents that lost passages were not imported again yet; they "
              "stay listed and are tried at the next start: {}",
              probe.error().message());
        }
        if (core::Error err = core::Sleep(ctx, std::chrono::milliseconds(500))) return err;
      }
      setJobWaiting(ctx, false);
      return {};
    };
    // A document whose import failed is tried again, twice at most, once the
    // local AI embeds again: a refused connection while the service is being
    // replaced is waited out, never a document left without passages.
    constexpr int retries = 2;
    int tried = 0, reimported = 0;
    std::string lastFailure = "re-import failed";
    auto record = [&] {
      indexer::IngestResult counts{.Succeeded = reimported, .Failed = tried - reimported};
      JobResult result;
      result.Counts = library::importCounts(counts);
      result.Completion = library::importCompletion(counts);
      out.result = std::move(result);
    };
    for (int round = 0;; ++round) {
      if (core::Error err = waitForModel()) {
        if (round > 0) record();
        out.err = err;
        return out;
      }
      progress("Waiting for library", 0, 0);
      auto unlock = s.lockLibraryTransaction();
      core::ScopeExit release(unlock);
      if (core::Error perr = s.manifestPersistenceError()) {
        if (round > 0) record();
        out.err = core::Errorf("manifest persistence is unhealthy: {}", perr);
        return out;
      }
      indexer::Indexer ix = s.jobIndexer(log, {progress});
      // As an import's: its requests end with the job, and one the index
      // holds lets a restart or turn-off end the job.
      if (ix.Store) ix.Store = ix.Store->Derive(ctx, [ctx](bool held) { setJobHeldByIndex(ctx, held); });
      indexer::ReimportOutcome r = indexer::ReimportRecoveryList(ix, ctx);
      for (const auto& f : r.Failures) log("could not import again: " + f);
      if (!r.Failures.empty()) lastFailure = r.Failures.front();
      if (round == 0) tried = r.Tried;
      reimported += r.Reimported;
      log(fmt::format("imported again: {} of {}", reimported, tried));
      if (r.Reimported == r.Tried) break;
      // A stop or a cancel stays one: the shutdown and the launcher tell it
      // by its kind.
      if (ctx.Done()) {
        record();
        out.err = ctx.Err();
        return out;
      }
      if (round == retries) break;
      log("the documents that could not be imported again are tried once more when the local AI answers");
    }
    record();
    // Those left (a source that can no longer be read is marked so in the
    // list and not tried again) stay listed for the person.
    if (reimported < tried) out.err = core::NewError(lastFailure);
    return out;
  };
  return s.startJobWithResultModeOnRejectProgress(std::string(recoveryReimportJobName), true, std::move(reject),
                                                  std::move(body));
}
}  // namespace vemo::server
