// Filing suggestions for the documents an import job brought in: the
// evidence each document offers (its record, summary and section paths,
// and the names the library already uses) goes to the source readers'
// filing suggester; the suggestions the person accepts are applied through
// the filing transaction, one document at a time. Only accepted values are
// added: a suggestion never removes a tag.
#include "internal/core/strconv.h"
#include "internal/core/strings.h"
#include "internal/server/library/library.h"
#include "internal/server/library/library_json.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::server {

// Reads the documents a finished import job recorded, gathers evidence for each to build a page of
// filing suggestions, and applies the filing choices sent back. The GET route goes from the job's
// sources to document ids to one suggestion per record; the POST route checks each entry against
// the manifest and passes on only real differences. The job list is read under the server's mutex
// and the sources are returned as a copy, so the slower work runs without that lock. A job that is
// absent or has no result gives nullopt, while a result without sources gives an empty list.
std::optional<std::vector<JobSource>> Server::jobResultSources(int64_t id) const {
  std::lock_guard lock(mu);
  for (const auto& j : jobs) {
    if (j->ID != id) continue;
    if (!j->Result) return std::nullopt;
    return j->Result->Sources.value_or(std::vector<JobSource>{});
  }
  return std::nullopt;
}

}  // namespace vemo::server

namespace vemo::server::library {

namespace {

sources::FilingRecord filingRecordOf(const indexer::DocRecord& r) {
  return {r.DocID, r.Title, r.SourceType, r.Origin, r.DisplayOrigin, r.Collection, r.Tags};
}

void handleJobFiling(const Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = core::ParseInt(r.PathValue("id"), 10, 64);
  if (!id) {
    httpserver::Error(w, "bad job id", 400);
    return;
  }
  auto page = filingSuggestionsForJob(s, *id);
  if (!page) {
    httpserver::Error(w, page.error().message(), 404);
    return;
  }
  writeJSON(w, *page);
}

void handleApplyFiling(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The check gets the writer because nothing more is written here when it fails.
  if (!s.requireHealthyManifest(w)) return;
  FilingApplyRequest req;
  if (readJSON(r, req)) {
    httpserver::Error(w, "a list of sources to file is required", 400);
    return;
  }
  auto result = applyFiling(s, req);
  if (!result) {
    httpserver::Error(w, result.error().message(), 400);
    return;
  }
  // Taken from the request in its order, so entries that applyFiling skips for a blank id are in
  // this list too, and its length can exceed the outcome counts.
  std::vector<std::optional<std::string>> collections;
  collections.reserve(req.Apply.size());
  for (const auto& e : req.Apply) collections.push_back(e.Collection);
  s.zuNoticeFiling(r.Context(), collections, result->Applied, result->Unchanged, result->Failed);
  writeJSON(w, *result);
}

}  // namespace

std::optional<std::vector<std::string>> importedDocIDs(const Server& s, int64_t jobID) {
  auto sources = s.jobResultSources(jobID);
  if (!sources) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& src : *sources) {
    // Trimming serves only the blank test; the id is kept exactly as the job stored it.
    if (!core::TrimSpace(src.DocID).empty()) ids.push_back(src.DocID);
  }
  return ids;
}

filingEvidenceParts filingEvidence(const Server& s, const std::string& docID) {
  filingEvidenceParts out;
  auto st = libraryStoreOf(s);
  // Evidence is optional: without a store, or when a lookup yields nothing, the fields stay empty
  // and the suggestion rests on the record and the library's names.
  if (!st) return out;
  if (auto summary = st->DocSummary(docID)) out.overview = std::move(*summary);
  if (auto paths = st->DocSectionPaths(docID, maxFilingSectionPaths)) out.headings = std::move(*paths);
  return out;
}

core::Result<FilingSuggestionPage> filingSuggestionsForJob(const Server& s, int64_t jobID) {
  FilingSuggestionPage page;
  page.JobID = jobID;
  if (!s.Indexer || !s.Indexer->Manifest) return std::unexpected(core::NewError("library service is unavailable"));
  auto ids = importedDocIDs(s, jobID);
  if (!ids)
    return std::unexpected(
        core::NewError("this import is no longer available; open your library to file these sources"));
  // Imported counts every non-blank id and Considered the part within the limit. With a limit of
  // 50, 80 ids would give 80 and 50.
  page.Imported = static_cast<int64_t>(ids->size());
  const size_t considered = std::min(ids->size(), maxFilingConsidered);
  page.Considered = static_cast<int64_t>(considered);

  const indexer::Manifest& manifest = *s.Indexer->Manifest;
  // Built once before the loop, so every document is compared with the same set of names.
  libraryOptionLists options = libraryOptions(manifest.List());
  for (size_t i = 0; i < considered; ++i) {
    auto rec = manifest.Get((*ids)[i]);
    // A document no longer in the manifest is passed over but still counts in Considered, so
    // Sources can be shorter than that number.
    if (!rec) continue;
    filingEvidenceParts parts = filingEvidence(s, rec->DocID);
    sources::FilingEvidence evidence{filingRecordOf(*rec), std::move(parts.overview), std::move(parts.headings),
                                     options.collections,  options.perspectives,      options.tags};
    sources::FilingSuggestion suggestion = sources::SuggestFiling(evidence);
    if (!suggestion.Empty()) page.Sources.push_back(std::move(suggestion));
  }
  return page;
}

// The checks up front refuse the whole request; after them a failing entry is only listed in
// Failed and the loop goes on, with earlier changes left in place.
core::Result<FilingApplyResult> applyFiling(Server& s, const FilingApplyRequest& request) {
  if (request.Apply.empty()) return std::unexpected(core::NewError("nothing to file"));
  if (request.Apply.size() > maxFilingApply)
    return std::unexpected(core::Errorf("file up to {} sources at a time", maxFilingApply));
  if (!s.Indexer || !s.Indexer->Manifest) return std::unexpected(core::NewError("library service is unavailable"));
  indexer::Manifest& manifest = *s.Indexer->Manifest;
  FilingApplyResult out;
  for (const auto& e : request.Apply) {
    std::string id(core::TrimSpace(e.DocID));
    // Blank ids are dropped without being counted as applied, unchanged or failed.
    if (id.empty()) continue;
    auto rec = manifest.Get(id);
    if (!rec) {
      out.Failed.push_back(id);
      continue;
    }
    documentFilingChange change;
    // An absent collection leaves the current one alone. One sent as spaces trims to an empty
    // name, which is a change if the record has a collection.
    if (e.Collection) {
      std::string next(core::TrimSpace(*e.Collection));
      if (next != rec->CollectionName()) change.Collection = std::move(next);
    }
    if (e.Tags) {
      std::vector<std::string> merged = mergedTags(*e.Tags, *rec);
      // Compared after merging, so accepting a tag the document already has causes no write.
      if (!sameTags(merged, rec->TagNames())) change.Tags = std::move(merged);
    }
    if (change.empty()) {
      ++out.Unchanged;
      continue;
    }
    filingOutcome done = updateDocumentFiling(s, id, change);
    if (done.err || !done.found) {
      out.Failed.push_back(id);
      continue;
    }
    ++out.Applied;
  }
  return out;
}

void registerFilingSuggestionRoutes(Server& s, const routeAdder& add) {
  add("GET /api/jobs/{id}/filing",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleJobFiling(s, w, r); });
  add("POST /api/docs/filing",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleApplyFiling(s, w, r); });
}

}  // namespace vemo::server::library
