// The per-job copy of the indexing engine's settings.
#include "internal/server/server.h"

namespace vemo::server {

// Builds the indexer that one job runs with: a copy of the server's own, or a default one when
// none is set, with its callbacks bound to this job. Log and progress go to the functions passed
// in, import progress goes to whatever receiver the running context carries, and a changed source
// marks its patterns stale. Pattern callbacks stay as configured but run under a lock.
indexer::Indexer Server::jobIndexer(jobLog log, std::vector<jobProgress> progress) const {
  indexer::Indexer ix = Indexer ? *Indexer : indexer::Indexer{};
  ix.ResetImportProgress();
  ix.Progress = std::move(log);
  ix.OnProgress = nullptr;
  if (!progress.empty() && progress.front()) {
    ix.OnProgress = [p = progress.front()](std::string_view stage, int64_t current, int64_t total) {
      p(stage, current, total);
    };
  }
  ix.OnImportProgress = [](const core::Context& ctx, const indexer::ImportProgress& p) {
    if (const auto* receiver = ctx.ValueAs<jobImportProgress>(jobImportProgressKey); receiver && *receiver)
      (*receiver)(p);
  };
  ix.OnSourceChanged = nullptr;
  if (auto learning = patternStore()) {
    ix.OnSourceChanged = [learning](std::string_view docID) {
      return learning->MarkPatternsStaleForDocs({std::string(docID)}, "A supporting source changed and needs review.");
    };
  }
  if (ix.OnPattern) {
    // The lock is captured by reference, so this copy must not outlive the server. Jobs that store
    // patterns at once take turns.
    ix.OnPattern = [inner = ix.OnPattern, &mu = workingMu](const core::Context& ctx, std::string_view topic,
                                                           std::string_view text, std::string_view category,
                                                           const std::vector<std::string>& systems,
                                                           const std::vector<std::string>& docIDs) {
      std::lock_guard lock(mu);
      return inner(ctx, topic, text, category, systems, docIDs);
    };
  }
  if (ix.OnPatterns) {
    ix.OnPatterns = [inner = ix.OnPatterns, &mu = workingMu](
                        const core::Context& ctx, const std::vector<indexer::CandidatePattern>& candidates) {
      std::lock_guard lock(mu);
      return inner(ctx, candidates);
    };
  }
  return ix;
}

}  // namespace vemo::server
