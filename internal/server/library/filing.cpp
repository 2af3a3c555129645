// One document's filing (collection, perspective, tags) changed as a
// cross-store transaction: the collection and perspective live both in the
// manifest record and in the payload of every point of the document, so a
// change that touches them takes a snapshot of the points, writes a durable
// marker, writes both stores and compensates when the vector store refuses.
// Either both stores end in step, or the manifest is left unhealthy with its
// marker retained for recovery. Tags live in the manifest only. Also the two
// single-document filing routes and their shared reply writer.
#include "internal/core/strings.h"
#include "internal/indexer/manifest.h"
#include "internal/persist/persist.h"
#include "internal/server/library/library.h"
#include "internal/server/library/library_json.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::server::library {

namespace {

struct metadataRequest {
  std::optional<std::string> Collection;
  std::optional<std::string> Perspective;
  std::optional<std::vector<std::string>> Tags;
};
struct systemRequest {
  std::string System;
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
template <>
struct Record<server::library::metadataRequest> {
  using T = server::library::metadataRequest;
  static constexpr std::string_view Name = "metadataRequest";
  static auto Fields() {
    return std::tuple{Field("collection", &T::Collection), Field("perspective", &T::Perspective),
                      Field("tags", &T::Tags)};
  }
};
template <>
struct Record<server::library::systemRequest> {
  using T = server::library::systemRequest;
  static constexpr std::string_view Name = "systemRequest";
  static auto Fields() { return std::tuple{Field("system", &T::System)}; }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

namespace {

// The payload keys every point of a document carries for its filing.
store::PayloadMap filingPayload(const indexer::DocRecord& r) {
  std::string perspective = r.PerspectiveName();
  return {{"collection", core::json::Value(r.CollectionName())},
          {"perspective", core::json::Value(perspective)},
          {"system", core::json::Value(perspective)}};
}

indexer::DocRecord changedRecord(indexer::DocRecord r, const documentFilingChange& change) {
  if (change.Collection) r.Collection = std::string(core::TrimSpace(*change.Collection));
  if (change.Perspective) {
    r.Perspective = std::string(core::TrimSpace(*change.Perspective));
    r.System = r.Perspective;
  }
  if (change.Tags) r.Tags = indexer::NormalizeTags(*change.Tags);
  r.normalize();
  return r;
}

// Steps after the marker was written: the manifest write, the payload write
// and, when the payload write fails, the retry or the compensation.
core::Error writeBothStores(indexer::Manifest& manifest, const store::Client& store, const indexer::DocRecord& before,
                            const indexer::DocRecord& after, const std::vector<store::Point>& snapshot) {
  core::Error manifestErr = manifest.Record(after);
  if (manifestErr && !persist::IsCommitted(manifestErr)) return core::Errorf("save document metadata: {}", manifestErr);
  if (manifestErr && !manifest.PersistenceError()) {
    // The record may be on disk while its durability is unknown: further
    // changes must be refused and the marker kept, whether or not the
    // manifest marked itself.
    manifest.MarkPersistenceUnhealthy(
        core::Errorf("manifest write committed but durability is uncertain: {}", manifestErr));
  }

  const store::PayloadMap payload = filingPayload(after);
  core::Error payloadErr = store.SetPayloadByDoc(after.DocID, payload);
  if (!payloadErr) return manifestErr;

  if (manifestErr) {
    // The manifest already holds the new record: nothing is put back, the
    // payload is written once more instead.
    core::Error retryErr = store.SetPayloadByDoc(after.DocID, payload);
    if (retryErr) {
      manifest.MarkPersistenceUnhealthy(core::Errorf("metadata manifest committed but Qdrant update is uncertain: {}",
                                                     core::Join(payloadErr, retryErr)));
    }
    return core::Join(manifestErr, payloadErr, compensationError("retry committed metadata payload", retryErr));
  }

  core::Error pointsErr = restorePoints(store, snapshot);
  core::Error recordErr = manifest.Record(before);
  if (pointsErr || recordErr) {
    manifest.MarkPersistenceUnhealthy(
        core::Join(compensationError("restore metadata points after Qdrant failure", pointsErr),
                   compensationError("restore metadata manifest after Qdrant failure", recordErr)));
  }
  return core::Join(payloadErr, compensationError("restore document metadata points", pointsErr),
                    compensationError("restore manifest metadata", recordErr));
}

filingOutcome updateDocumentFilingLocked(Server& s, const std::string& id, const documentFilingChange& change) {
  if (core::Error perr = s.manifestPersistenceError())
    return {{}, false, core::Errorf("manifest persistence is unhealthy: {}", perr)};
  auto storePtr = libraryStoreOf(s);
  if (!storePtr) return {{}, false, core::NewError("library service is unavailable")};
  indexer::Manifest& manifest = *s.Indexer->Manifest;

  std::optional<indexer::DocRecord> before = manifest.Get(id);
  if (!before) return {{}, false, {}};
  indexer::DocRecord after = changedRecord(*before, change);

  if (!change.touchesIndexedPayload()) {
    if (core::Error err = manifest.Record(after)) return {*before, true, core::Errorf("save document tags: {}", err)};
    return {std::move(after), true, {}};
  }

  auto snapshot = storePtr->DocPoints(id);
  if (!snapshot) return {*before, true, core::Errorf("snapshot document metadata before update: {}", snapshot.error())};
  auto token = manifest.BeginCrossStoreTransaction(std::string(indexer::MetadataOperation) + id);
  if (!token) return {*before, true, core::Errorf("prepare durable metadata transaction: {}", token.error())};

  core::Error result = writeBothStores(manifest, *storePtr, *before, after, *snapshot);

  if (core::Error perr = manifest.PersistenceError()) {
    result = core::Join(result, core::Errorf("metadata transaction marker retained for recovery: {}", perr));
  } else if (core::Error ferr = manifest.FinishCrossStoreTransaction(*token)) {
    result = core::Join(result, core::Errorf("finish durable metadata transaction: {}", ferr));
  }
  return {std::move(after), true, std::move(result)};
}

void handleMetadata(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  metadataRequest req;
  if (readJSON(r, req) || (!req.Collection && !req.Perspective && !req.Tags)) {
    httpserver::Error(w, "collection, perspective or tags required", 400);
    return;
  }
  writeFiling(s, w, r.PathValue("id"), {req.Collection, req.Perspective, req.Tags});
}

void handleSystem(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  systemRequest req;
  if (readJSON(r, req)) {
    httpserver::Error(w, "system required", 400);
    return;
  }
  writeFiling(s, w, r.PathValue("id"), {std::nullopt, req.System, std::nullopt});
}

}  // namespace

std::shared_ptr<store::Client> libraryStoreOf(const Server& s) {
  if (!s.Indexer || !s.Indexer->Manifest) return nullptr;
  if (s.Indexer->Store) return s.Indexer->Store;
  return s.Store;
}

filingOutcome updateDocumentFiling(Server& s, const std::string& id, const documentFilingChange& change) {
  auto unlock = s.lockLibraryTransaction();
  filingOutcome out = updateDocumentFilingLocked(s, id, change);
  unlock();
  return out;
}

filingOutcome updateDocumentMetadata(Server& s, const std::string& id, std::string_view collection,
                                     std::string_view perspective, bool changeCollection, bool changePerspective) {
  documentFilingChange change;
  if (changeCollection) change.Collection = std::string(collection);
  if (changePerspective) change.Perspective = std::string(perspective);
  return updateDocumentFiling(s, id, change);
}

void writeFiling(Server& s, httpserver::ResponseWriter& w, const std::string& id, const documentFilingChange& change) {
  // In the attention state: refused up front in the person's words.
  if (!s.requireHealthyManifest(w)) return;
  filingOutcome out = updateDocumentFiling(s, id, change);
  if (!out.found && !out.err) {
    httpserver::Error(w, "unknown document", 404);
    return;
  }
  if (out.err) {
    const std::string msg = out.err.message();
    bool unavailable = core::Contains(msg, "persistence is unhealthy") || core::Contains(msg, "service is unavailable");
    httpserver::Error(w, msg, unavailable ? 503 : 500);
    return;
  }
  writeJSON(w, ownerVisibleDocument(std::move(out.record)));
}

void registerFilingRoutes(Server& s, const routeAdder& add) {
  add("PUT /api/docs/{id}/metadata",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleMetadata(s, w, r); });
  add("POST /api/docs/{id}/system",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleSystem(s, w, r); });
}

}  // namespace vemo::server::library
