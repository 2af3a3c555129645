// Document removal as one cross-store transaction (points, reverse links,
// manifest records, stale working notes) with compensation from an
// in-memory snapshot; removals larger than one snapshot bound run as
// consecutive groups of whole documents. Also the removal routes and the
// orphan sweep.
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/httpserver/server.h"
#include "internal/indexer/links.h"
#include "internal/indexer/manifest.h"
#include "internal/persist/persist.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::server::library {

namespace {

struct statusReply {
  std::string Status;
};
struct removedReply {
  int64_t Removed = 0;
};
struct removeSiteRequest {
  std::string OriginPrefix;
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
// These specialisations must be declared before the handlers below use writeJSON or readJSON on
// the types, since C++ does not allow a template to be specialised after its first implicit use.
// The string in each Field is the JSON key, so changing it changes what clients send or receive.
template <>
struct Record<server::library::statusReply> {
  static constexpr std::string_view Name = "statusReply";
  static auto Fields() { return std::tuple{Field("status", &server::library::statusReply::Status)}; }
};
template <>
struct Record<server::library::removedReply> {
  static constexpr std::string_view Name = "removedReply";
  static auto Fields() { return std::tuple{Field("removed", &server::library::removedReply::Removed)}; }
};
template <>
struct Record<server::library::removeSiteRequest> {
  static constexpr std::string_view Name = "removeSiteRequest";
  static auto Fields() { return std::tuple{Field("origin_prefix", &server::library::removeSiteRequest::OriginPrefix)}; }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

namespace {

// The vector-store client of the library: the indexing engine's, else the
// server's.
std::shared_ptr<store::Client> libraryStore(const Server& s) {
  // Snapshot, deletion and restore of one removal all use the client picked here, so they act on
  // the same store. The result may be null when neither is set, and the callers check for that.
  if (s.Indexer && s.Indexer->Store) return s.Indexer->Store;
  return s.Store;
}

// A clear uses this one list both to read its snapshot and to delete. A level added for deletion
// is therefore also captured, and can be put back.
const std::vector<std::string> removableLevels = {"leaf", "doc_summary"};

// Steps 6 to 10 of one removal transaction; snapshot grows by the summary
// points whose links were cleaned.
core::Error removeWithinTransaction(Server& s, const std::shared_ptr<store::Client>& storePtr,
                                    indexer::Manifest& manifest, const std::vector<indexer::DocRecord>& set,
                                    bool clearAll, std::string_view staleReason, std::vector<store::Point>& snapshot) {
  const store::Client& store = *storePtr;
  // Puts the whole snapshot back as it stands at the time of the call. If that fails too, index
  // and manifest may disagree, so the manifest is marked unhealthy; removeGroup then sees this and
  // keeps the transaction marker.
  auto restore = [&](std::string_view reason) -> core::Error {
    core::Error rerr = restorePoints(store, snapshot);
    if (rerr) manifest.MarkPersistenceUnhealthy(core::Errorf("{}: {}", reason, rerr));
    return rerr;
  };

  core::Error delErr;
  if (clearAll) {
    delErr = store.DeleteLevels(removableLevels);
  } else {
    // Stops at the first document that fails. Points of earlier documents are already gone by
    // then, which is why the restore below writes back the full snapshot and not only the failing
    // document.
    for (const auto& r : set) {
      if ((delErr = store.DeleteByDoc(r.DocID))) break;
    }
  }
  if (delErr) {
    core::Error rerr = restore("restore vectors after Qdrant deletion failure");
    return core::Join(delErr, compensationError("restore document points", rerr));
  }

  std::vector<std::string> ids;
  ids.reserve(set.size());
  for (const auto& r : set) ids.push_back(r.DocID);

  // A clear needs no link cleanup, because the summary points that hold the links were deleted
  // with their level.
  if (!clearAll) {
    // Works on a copy of the indexer, so that setting Store here does not change the one shared by
    // the server.
    indexer::Indexer ix = s.Indexer ? *s.Indexer : indexer::Indexer{};
    ix.Store = storePtr;
    auto changed = indexer::RemoveReverseEdgesToDocuments(ix, ids);
    if (!changed) {
      core::Error rerr = restore("restore vectors after reverse-link cleanup failure");
      return core::Join(changed.error(), compensationError("restore removed document points", rerr));
    }
    // From here on a restore must also bring back the links taken out of documents that stay, so
    // these points join the snapshot before the manifest is written.
    snapshot.insert(snapshot.end(), std::make_move_iterator(changed->begin()), std::make_move_iterator(changed->end()));
  }

  auto patterns = s.patternStore();
  auto markStale = [&]() -> core::Error {
    // Without a pattern store there are no notes to mark, and the step counts as done.
    if (!patterns) return {};
    return patterns->MarkPatternsStaleForDocs(ids, staleReason);
  };

  // The records go only after the points and links, so that a write that did not commit can be
  // undone by restoring points alone. The error kind decides the direction: committed means carry
  // on forward, anything else means put the points back.
  if (core::Error werr = manifest.RemoveMany(ids)) {
    if (persist::IsCommitted(werr)) {
      // The file already lacks the records, so nothing is put back. The
      // manifest must then refuse further changes and keep the marker for
      // recovery, whether or not it marked itself.
      if (!manifest.PersistenceError())
        manifest.MarkPersistenceUnhealthy(
            core::Errorf("manifest write committed but durability is uncertain: {}", werr));
      return core::Join(werr, markStale());
    }
    core::Error rerr = restore("restore vectors after manifest write failure");
    return core::Join(werr, compensationError("restore document points", rerr));
  }

  // The records are already gone at this step, so undoing it takes both points and records. Both
  // are tried even if the first fails, and either failure marks the manifest unhealthy. This is
  // why set carries full records and not just ids.
  if (core::Error serr = markStale()) {
    core::Error pointsErr = restorePoints(store, snapshot);
    core::Error recordsErr = manifest.RecordMany(set);
    core::Error reasons;
    if (pointsErr)
      reasons = core::Join(reasons, core::Errorf("restore vectors after learning-state failure: {}", pointsErr));
    if (recordsErr)
      reasons = core::Join(reasons, core::Errorf("restore manifest after learning-state failure: {}", recordsErr));
    if (reasons) manifest.MarkPersistenceUnhealthy(reasons);
    return core::Join(serr, compensationError("restore document points", pointsErr),
                      compensationError("restore manifest records", recordsErr));
  }
  return {};
}

// One whole transaction over set: snapshot, marker, the steps, closing.
core::Error removeGroup(Server& s, const std::shared_ptr<store::Client>& storePtr, indexer::Manifest& manifest,
                        const std::vector<indexer::DocRecord>& set, bool clearAll, std::string_view staleReason) {
  const store::Client& store = *storePtr;
  std::vector<store::Point> snapshot;
  // The snapshot is read before the marker is written, so a failed read returns with nothing
  // changed and nothing to recover.
  if (clearAll) {
    auto all = store.PointsByLevels(removableLevels);
    if (!all) return all.error();
    snapshot = std::move(*all);
  } else {
    auto points = snapshotDocumentPoints(store, set);
    if (!points) return points.error();
    snapshot = std::move(*points);
  }
  // The operation names every document of the group, so that a repair
  // after a crash can tell which removal was in flight and complete it.
  std::string operation(indexer::RemoveOperation);
  // Ids are appended with a space before each, so a group of d1 and d2 ends in " d1 d2". An empty
  // group leaves the bare operation name.
  for (const auto& r : set) operation += " " + r.DocID;
  // The marker must be on record before the first deletion; if it cannot be written, no store is
  // touched.
  auto token = manifest.BeginCrossStoreTransaction(operation);
  if (!token) return core::Errorf("prepare durable document-removal transaction: {}", token.error());

  core::Error result = removeWithinTransaction(s, storePtr, manifest, set, clearAll, staleReason, snapshot);

  // Checked even when the steps reported an error they had undone, or none at all. An unhealthy
  // manifest means the stores may differ, so the marker stays open.
  if (core::Error perr = manifest.PersistenceError()) {
    return core::Join(result, core::Errorf("document-removal transaction marker retained for recovery: {}", perr));
  }
  // Reached also after a removal that failed but was fully undone: the stores agree again, so the
  // marker can be closed while the first error is still returned.
  if (core::Error ferr = manifest.FinishCrossStoreTransaction(*token))
    result = core::Join(result, core::Errorf("finish durable document-removal transaction: {}", ferr));
  return result;
}

// The answer to a removal that failed. One that the search index left
// unanswered is said in words (503), its cause kept for the log; any other
// failure keeps its text.
void answerRemovalFailure(httpserver::ResponseWriter& w, const core::Error& err) {
  if (err.Is(store::ErrNoAnswer)) {
    core::Logf("removal: {}", err.message());
    httpserver::Error(w, std::string(removalIndexNoAnswer), 503);
    return;
  }
  httpserver::Error(w, err.message(), 500);
}

void handleDeleteDoc(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  auto rec = s.Indexer->Manifest->Get(r.PathValue("id"));
  if (!rec) {
    httpserver::Error(w, "unknown document", 404);
    return;
  }
  // This lookup only decides the 404. The record is read again under the library lock, so a
  // document that vanished in between gives an empty removal and still answers "removed".
  if (core::Error err = removeDocuments(s, {*rec}, false, staleReasonDocument)) {
    answerRemovalFailure(w, err);
    return;
  }
  writeJSON(w, statusReply{"removed"});
}

void handleRemoveSite(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  removeSiteRequest req;
  if (readJSON(r, req) || core::TrimSpace(req.OriginPrefix).empty()) {
    httpserver::Error(w, "origin_prefix required", 400);
    return;
  }
  std::vector<indexer::DocRecord> matched;
  for (auto& rec : s.Indexer->Manifest->List()) {
    // A plain, case-sensitive string prefix with no notion of path parts: "site/a" matches
    // "site/a/1" and also "site/ab".
    if (rec.Origin.starts_with(req.OriginPrefix)) matched.push_back(std::move(rec));
  }
  if (core::Error err = removeDocuments(s, matched, false, staleReasonSite)) {
    answerRemovalFailure(w, err);
    return;
  }
  writeJSON(w, removedReply{static_cast<int64_t>(matched.size())});
}

void handleClear(Server& s, httpserver::ResponseWriter& w, httpserver::Request&) {
  if (!s.requireHealthyManifest(w)) return;
  // The list passed here is not used for a clear; removeDocumentsLocked reads the manifest again
  // once the lock is held.
  if (core::Error err = removeDocuments(s, s.Indexer->Manifest->List(), true, staleReasonClear)) {
    answerRemovalFailure(w, err);
    return;
  }
  writeJSON(w, statusReply{"cleared"});
}

void handleSweep(Server& s, httpserver::ResponseWriter& w, httpserver::Request&) {
  // The lock is held for the whole sweep, so the ids read from the index and the manifest lookups
  // belong to the same state. An import that holds this lock cannot be caught between writing its
  // points and its record.
  auto unlock = s.lockLibraryTransaction();
  core::ScopeExit release(unlock);
  if (!s.requireHealthyManifest(w)) return;
  auto st = libraryStore(s);
  if (!st) {
    httpserver::Error(w, "library index is unavailable", 500);
    return;
  }
  auto ids = st->AllDocIDs();
  if (!ids) {
    httpserver::Error(w, ids.error().message(), 500);
    return;
  }
  int64_t removed = 0;
  for (const auto& id : *ids) {
    // An id with a manifest record is kept; one without it is an orphan. A failed deletion ends
    // the sweep, and orphans deleted before it stay deleted.
    if (s.Indexer->Manifest->Get(id)) continue;
    if (core::Error err = st->DeleteByDoc(id)) {
      httpserver::Error(w, fmt::format("sweep orphan {}: {}", id, err.message()), 500);
      return;
    }
    ++removed;
  }
  writeJSON(w, removedReply{removed});
}

}  // namespace

// Callers pass the outcome of a compensation straight in, including an empty error when it
// succeeded.
core::Error compensationError(std::string_view action, core::Error err) {
  return indexer::indexerCompensationError(action, std::move(err));
}

core::Error restorePoints(const store::Client& store, const std::vector<store::Point>& points) {
  return indexer::restoreStorePoints(store, points);
}

// All or nothing: if one document cannot be read, the points gathered so far are dropped and the
// caller gets an error, so no deletion starts from a partial snapshot.
core::Result<std::vector<store::Point>> snapshotDocumentPoints(const store::Client& store,
                                                               const std::vector<indexer::DocRecord>& records) {
  std::vector<store::Point> out;
  for (const auto& r : records) {
    auto points = store.DocPoints(r.DocID);
    if (!points)
      return std::unexpected(core::Errorf("snapshot {} before removal: {}", core::Quote(r.Title), points.error()));
    out.insert(out.end(), std::make_move_iterator(points->begin()), std::make_move_iterator(points->end()));
  }
  return out;
}

// Splits in order and never divides a document. Each weighs its chunks plus one, with a negative
// count taken as zero. With bound 10 and chunks 4, 4 and 6 the weights are 5, 5 and 7: the first
// two fill a group to exactly 10, the third opens a new one. A document heavier than the bound
// gets a group to itself, and no records give no groups.
std::vector<std::vector<indexer::DocRecord>> removalGroups(const std::vector<indexer::DocRecord>& records,
                                                           int64_t bound) {
  std::vector<std::vector<indexer::DocRecord>> groups;
  int64_t points = 0;
  for (const auto& r : records) {
    int64_t own = std::max<int64_t>(r.Chunks, 0) + 1;
    if (groups.empty() || (points + own > bound && !groups.back().empty())) {
      groups.emplace_back();
      points = 0;
    }
    groups.back().push_back(r);
    points += own;
  }
  return groups;
}

// The caller must hold the library lock.
core::Error removeDocumentsLocked(Server& s, const std::vector<indexer::DocRecord>& records, bool clearAll,
                                  std::string_view staleReason) {
  if (core::Error perr = s.manifestPersistenceError())
    return core::Errorf("manifest persistence is unhealthy: {}", perr);
  auto st = libraryStore(s);
  if (!st) return core::NewError("library index is unavailable");
  indexer::Manifest& manifest = *s.Indexer->Manifest;

  std::vector<indexer::DocRecord> set;
  if (clearAll) {
    // A clear ignores the records argument and runs as a single group, whatever its size, because
    // its deletion goes by level and not by document.
    set = manifest.List();
    return removeGroup(s, st, manifest, set, true, staleReason);
  }
  for (const auto& r : records) {
    // Uses the manifest's current record in place of the caller's copy, which may be older than
    // the lock, and drops documents that are no longer there.
    if (auto current = manifest.Get(r.DocID)) set.push_back(std::move(*current));
  }
  // Each group is one whole transaction, so at most one group's points are
  // held in memory; a failing group stops the removal with the earlier
  // groups removed.
  auto groups = removalGroups(set, s.removalGroupPoints > 0 ? s.removalGroupPoints : maxRemovalGroupPoints);
  // An empty set still runs one empty transaction, so it passes through the same marker and
  // manifest steps as any other removal.
  if (groups.empty()) groups.emplace_back();
  size_t removed = 0;
  for (const auto& group : groups) {
    if (core::Error err = removeGroup(s, st, manifest, group, false, staleReason)) {
      // Only whole finished groups count. With groups of 40, 40 and 20, a failure in the third
      // reports 80 of 100; a failure in the first returns the plain error, as no earlier group was
      // removed.
      if (removed == 0) return err;
      return core::Join(err, core::Errorf("{} of {} sources were removed before this failure; the others stay in the "
                                          "library",
                                          removed, set.size()));
    }
    removed += group.size();
  }
  return {};
}

core::Error removeDocuments(Server& s, const std::vector<indexer::DocRecord>& records, bool clearAll,
                            std::string_view staleReason) {
  // Takes the lock for the whole removal, all groups included, and gives it back before the caller
  // writes its answer. Code that already holds the lock calls removeDocumentsLocked instead.
  auto unlock = s.lockLibraryTransaction();
  core::Error err = removeDocumentsLocked(s, records, clearAll, staleReason);
  unlock();
  return err;
}

// The handlers keep a reference to the server, so it must outlive the routes.
void registerRemovalRoutes(Server& s, const routeAdder& add) {
  add("DELETE /api/docs/{id}",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleDeleteDoc(s, w, r); });
  add("POST /api/docs/remove_site",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleRemoveSite(s, w, r); });
  add("POST /api/docs/clear", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleClear(s, w, r); });
  add("POST /api/docs/sweep", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleSweep(s, w, r); });
}

}  // namespace vemo::server::library
