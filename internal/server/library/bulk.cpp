// Bulk filing of selected documents, its undo and bulk removal. A bulk
// change is not one transaction: each document is changed by its own
// filing transaction (its own lock, marker and compensation), so a running
// library job makes each document wait and other work may run between
// documents. The server keeps no undo state: the reply carries the previous
// filing of every changed document and the caller sends it back to undo.
#include <set>

#include "internal/core/strings.h"
#include "internal/server/library/library.h"
#include "internal/server/library/library_json.h"
#include "internal/server/server.h"

namespace vemo::server::library {

namespace {

// The form two tags are compared in: white-space runs collapsed, trimmed,
// lower-cased.
std::string tagKey(std::string_view tag) {
  std::string out;
  // Fields yields only the words, so a space is added just between them: "  Tax   Law " gives "Tax
  // Law" and then the key "tax law".
  for (std::string_view f : core::Fields(tag)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return core::ToLower(out);
}

// An empty tag list is sent as null in the undo data; restoreBulkFiling reads null back as an
// empty list, so undo clears the tags a document gained.
std::optional<std::vector<std::string>> tagsOrNull(std::vector<std::string> tags) {
  if (tags.empty()) return std::nullopt;
  return tags;
}

// The manifest check comes before the body is read, so an unhealthy library is refused whatever
// was sent. An error from run fails the whole request with 400, while filing and undo report
// single documents that failed inside a normal reply.
template <class Req, class Run>
void handleBulk(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view badBody, Run run) {
  if (!s.requireHealthyManifest(w)) return;
  Req req;
  if (readJSON(r, req)) {
    httpserver::Error(w, badBody, 400);
    return;
  }
  auto result = run(req);
  if (!result) {
    httpserver::Error(w, result.error().message(), 400);
    return;
  }
  writeJSON(w, *result);
}

}  // namespace

// Keeps the order in which ids first appear: " a ", "b", "", "a" becomes "a", "b".
std::vector<std::string> bulkDocIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // The transparent comparator lets contains look up a string_view without building a string for
  // each id.
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : ids) {
    std::string_view id = core::TrimSpace(raw);
    if (id.empty() || seen.contains(id)) continue;
    seen.emplace(id);
    out.emplace_back(id);
  }
  return out;
}

// The limit counts distinct ids, so repeats and blanks do not use it up. Success also means that
// s.Indexer and its Manifest are set, which the callers rely on when they dereference both without
// a check of their own.
core::Result<std::vector<std::string>> bulkSelection(const Server& s, const std::vector<std::string>& ids) {
  std::vector<std::string> out = bulkDocIDs(ids);
  if (out.empty()) return std::unexpected(core::NewError("select at least one source first"));
  if (out.size() > maxBulkSelection)
    return std::unexpected(core::Errorf("file up to {} sources at a time", maxBulkSelection));
  if (!s.Indexer || !s.Indexer->Manifest) return std::unexpected(core::NewError("library service is unavailable"));
  return out;
}

std::vector<std::string> mergedTags(const std::vector<std::string>& accepted, const indexer::DocRecord& record) {
  std::vector<std::string> all = record.TagNames();
  all.insert(all.end(), accepted.begin(), accepted.end());
  return indexer::NormalizeTags(all);
}

// Order and spelling count here, so both lists must have passed through NormalizeTags first.
bool sameTags(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// Tags are matched by tagKey but kept in their own spelling: removing "tax law" also drops "Tax
// Law".
std::vector<std::string> withoutTags(const std::vector<std::string>& tags, const std::vector<std::string>& remove) {
  if (remove.empty()) return indexer::NormalizeTags(tags);
  std::set<std::string> drop;
  for (const auto& r : remove) {
    if (!r.empty()) drop.insert(tagKey(r));
  }
  std::vector<std::string> kept;
  for (const auto& t : tags) {
    if (!drop.contains(tagKey(t))) kept.push_back(t);
  }
  return indexer::NormalizeTags(kept);
}

// A document that fails does not stop the rest or undo the ones before it. For three ids of which
// one is unknown, one already has the wanted filing and one is updated, the result has one entry
// in Failed, Unchanged 1, Changed 1 and one entry in Previous.
core::Result<BulkFilingResult> applyBulkFiling(Server& s, const BulkFilingRequest& request) {
  auto ids = bulkSelection(s, request.DocIDs);
  if (!ids) return std::unexpected(ids.error());
  const std::vector<std::string> addTags = indexer::NormalizeTags(request.AddTags);
  const bool tagChange = !addTags.empty() || !request.RemoveTags.empty();
  if (!request.Collection && !request.Perspective && !tagChange)
    return std::unexpected(core::NewError("choose a collection, a perspective or a tag first"));

  indexer::Manifest& manifest = *s.Indexer->Manifest;
  BulkFilingResult out;
  for (const auto& id : *ids) {
    std::optional<indexer::DocRecord> rec = manifest.Get(id);
    if (!rec) {
      out.Failed.push_back(id);
      continue;
    }
    documentFilingChange change;
    // An absent field leaves that part of the filing alone. A present one is compared after
    // trimming, so " Work " sent for a document filed under "Work" sets nothing.
    if (request.Collection) {
      std::string next(core::TrimSpace(*request.Collection));
      if (next != rec->CollectionName()) change.Collection = std::move(next);
    }
    if (request.Perspective) {
      std::string next(core::TrimSpace(*request.Perspective));
      if (next != rec->PerspectiveName()) change.Perspective = std::move(next);
    }
    if (tagChange) {
      // Additions are merged before removals, so a tag named in both lists ends up removed.
      std::vector<std::string> next = withoutTags(mergedTags(addTags, *rec), request.RemoveTags);
      if (!sameTags(next, indexer::NormalizeTags(rec->TagNames()))) change.Tags = std::move(next);
    }
    // Skipping here spares the document a transaction and keeps it out of the undo data.
    if (change.empty()) {
      ++out.Unchanged;
      continue;
    }
    // Taken from the record as it was read before the update, and added to the reply only once the
    // update succeeded, so undo names just the documents that were changed.
    BulkFilingPrevious previous{id, rec->CollectionName(), rec->PerspectiveName(), tagsOrNull(rec->TagNames())};
    filingOutcome done = updateDocumentFiling(s, id, change);
    // found is false without an error when the document left the manifest after it was read above.
    if (done.err || !done.found) {
      out.Failed.push_back(id);
      continue;
    }
    ++out.Changed;
    out.Previous.push_back(std::move(previous));
  }
  return out;
}

core::Result<BulkFilingResult> restoreBulkFiling(Server& s, const BulkFilingRestoreRequest& request) {
  std::vector<std::string> sent;
  sent.reserve(request.Restore.size());
  for (const auto& e : request.Restore) sent.push_back(e.DocID);
  // Only the checks of bulkSelection matter here; its id list is dropped because the loop needs
  // the values that come with each entry.
  if (auto ids = bulkSelection(s, sent); !ids) return std::unexpected(ids.error());

  indexer::Manifest& manifest = *s.Indexer->Manifest;
  BulkFilingResult out;
  for (const auto& e : request.Restore) {
    std::string id(core::TrimSpace(e.DocID));
    if (id.empty()) continue;
    if (!manifest.Get(id)) {
      out.Failed.push_back(id);
      continue;
    }
    // Tags are always set, even to an empty list; left unset they would mean "keep the present
    // tags" and undo would not take added ones away.
    documentFilingChange change{e.Collection, e.Perspective, indexer::NormalizeTags(e.Tags.value_or(std::vector<std::string>{}))};
    filingOutcome done = updateDocumentFiling(s, id, change);
    if (done.err || !done.found) {
      out.Failed.push_back(id);
      continue;
    }
    ++out.Changed;
  }
  return out;
}

// Ids no longer in the manifest are reported in Missing and do not hold up the others. The
// documents found go to removeDocuments in one call, so an error there fails the whole request and
// no counts are returned.
core::Result<BulkRemoveResult> removeBulkDocuments(Server& s, const BulkRemoveRequest& request) {
  auto ids = bulkSelection(s, request.DocIDs);
  if (!ids) return std::unexpected(ids.error());
  indexer::Manifest& manifest = *s.Indexer->Manifest;
  std::vector<indexer::DocRecord> found;
  BulkRemoveResult out;
  for (const auto& id : *ids) {
    if (auto rec = manifest.Get(id)) {
      found.push_back(std::move(*rec));
    } else {
      out.Missing.push_back(id);
    }
  }
  if (found.empty()) return std::unexpected(core::NewError("none of the selected sources are in your library any more"));
  // A single document uses the shared reason text; three give "3 supporting sources were removed."
  const std::string reason = found.size() == 1 ? std::string(staleReasonDocument)
                                               : fmt::format("{} supporting sources were removed.", found.size());
  if (core::Error err = removeDocuments(s, found, false, reason)) return std::unexpected(err);
  out.Removed = static_cast<int64_t>(found.size());
  return out;
}

// The handlers hold the server by reference, so it must outlive the routes.
void registerBulkRoutes(Server& s, const routeAdder& add) {
  add("POST /api/docs/bulk", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    handleBulk<BulkFilingRequest>(s, w, r, "a list of selected sources is required",
                                  [&s](const BulkFilingRequest& req) { return applyBulkFiling(s, req); });
  });
  add("POST /api/docs/bulk/undo", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    handleBulk<BulkFilingRestoreRequest>(
        s, w, r, "the previous values are required",
        [&s](const BulkFilingRestoreRequest& req) { return restoreBulkFiling(s, req); });
  });
  add("POST /api/docs/bulk/remove", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    handleBulk<BulkRemoveRequest>(s, w, r, "a list of selected sources is required",
                                  [&s](const BulkRemoveRequest& req) { return removeBulkDocuments(s, req); });
  });
}

}  // namespace vemo::server::library
