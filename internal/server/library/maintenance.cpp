// The library maintenance jobs: rebuilding one document's summary from its
// stored passages and rebuilding the concept layer. Both run as library
// jobs (library transaction lock, manifest health checked once it is held)
// on the job's own Indexer copy, so they never overlap an import, a removal
// or a filing change; the routes answer at once with the job's snapshot.
#include "internal/core/log.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/summary.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"

namespace vemo::server::library {

namespace {

// In the attention state the job could only fail once started: refused up
// front instead, in the person's words.
bool refuseWhileLibraryNeedsRepair(Server& s, httpserver::ResponseWriter& w) {
  core::Error err = s.manifestPersistenceError();
  if (!err) return false;
  core::Logf("library job refused: library persistence is unhealthy: {}", err.message());
  httpserver::Error(w, attentionLibraryRefusalFor(s.currentAttention()), 409);
  return true;
}

void handleSummarize(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (refuseWhileLibraryNeedsRepair(s, w)) return;
  std::string id = r.PathValue("id");
  std::optional<indexer::DocRecord> rec;
  if (s.Indexer && s.Indexer->Manifest) rec = s.Indexer->Manifest->Get(id);
  if (!rec) {
    httpserver::Error(w, "unknown document", 404);
    return;
  }
  auto job = s.startLibraryJob("summarize " + rec->Title, [&s, id](const core::Context& ctx, const jobLog& log) {
    indexer::Indexer ix = s.jobIndexer(log);
    return indexer::SummarizeDoc(ix, ctx, id);
  });
  s.writeJobJSON(w, *job);
}

void handleRebuildConcepts(Server& s, httpserver::ResponseWriter& w, httpserver::Request&) {
  if (refuseWhileLibraryNeedsRepair(s, w)) return;
  auto job = s.startLibraryJob("rebuild concepts", [&s](const core::Context& ctx, const jobLog& log) {
    indexer::Indexer ix = s.jobIndexer(log);
    return ix.RebuildConcepts(ctx);
  });
  s.writeJobJSON(w, *job);
}

}  // namespace

void registerMaintenanceRoutes(Server& s, const routeAdder& add) {
  add("POST /api/docs/{id}/summarize",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleSummarize(s, w, r); });
  add("POST /api/concepts/rebuild",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleRebuildConcepts(s, w, r); });
}

}  // namespace vemo::server::library
