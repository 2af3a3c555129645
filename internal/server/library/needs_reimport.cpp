// The documents the library repair listed as needing re-import
// (data/recovery.json), for the Knowledge base: the list with the sentence
// the page shows for each, importing the readable ones again, and removing
// one, until each is done.
#include <algorithm>

#include "internal/core/log.h"
#include "internal/core/scope_exit.h"
#include "internal/indexer/library_repair.h"
#include "internal/server/jobs_json.h"
#include "internal/server/library/library.h"
#include "internal/server/recovery.h"
#include "internal/server/server.h"
#include "internal/sources/source_identity.h"

namespace vemo::server::library {
namespace {

struct needsReimportDocument {
  std::string DocID;
  std::string Title;
  std::string Origin;
  std::string Reason;
  bool Readable = false;
  bool InLibrary = false;
  // The start's re-import job (or one the person started) is importing it
  // now; Job is that job's id, which the page follows.
  bool Importing = false;
  int64_t Job = 0;
};
struct needsReimportAnswer {
  std::vector<needsReimportDocument> Documents;
};
// The answer of a removal: done (removed), or waiting for the library
// (queued, with the sentence the page shows and the job that removes it).
struct needsReimportRemoved {
  bool Removed = true;
  // Imported again after it was listed: only its entry went.
  bool Kept = false;
  bool Queued = false;
  std::string Message;
  std::optional<jobResponse> Job;
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
template <>
struct Record<server::library::needsReimportDocument> {
  static constexpr std::string_view Name = "needsReimportDocument";
  static auto Fields() {
    using T = server::library::needsReimportDocument;
    return std::tuple{Field("doc_id", &T::DocID),       Field("title", &T::Title),
                      Field("origin", &T::Origin),      Field("reason", &T::Reason),
                      Field("readable", &T::Readable),  Field("in_library", &T::InLibrary),
                      Field("importing", &T::Importing, OmitEmpty), Field("job", &T::Job, OmitEmpty)};
  }
};
template <>
struct Record<server::library::needsReimportAnswer> {
  static constexpr std::string_view Name = "needsReimportAnswer";
  static auto Fields() { return std::tuple{Field("documents", &server::library::needsReimportAnswer::Documents)}; }
};
template <>
struct Record<server::library::needsReimportRemoved> {
  static constexpr std::string_view Name = "needsReimportRemoved";
  static auto Fields() {
    using T = server::library::needsReimportRemoved;
    return std::tuple{Field("job", &T::Job, OmitEmpty), Field("kept", &T::Kept, OmitEmpty),
                      Field("message", &T::Message, OmitEmpty), Field("queued", &T::Queued, OmitEmpty),
                      Field("removed", &T::Removed)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server::library {
namespace {

constexpr std::string_view noLongerListed = "This document is no longer waiting to be imported again.";
constexpr std::string_view removeListedJobName = "remove a document listed for re-import";

std::optional<indexer::RecoveryEntry> listedEntry(const Server& s, std::string_view id) {
  for (auto& e : NeedsReimport(s.Cfg.DataDir)) {
    if (e.DocID == id) return e;
  }
  return std::nullopt;
}

// The job that imports the list's readable entries again, while it runs.
std::shared_ptr<Job> runningReimport(const Server& s) { return s.runningJobByName(recoveryReimportJobName); }

void handleList(const Server& s, httpserver::ResponseWriter& w) {
  needsReimportAnswer a;
  const indexer::Manifest* manifest = s.Indexer ? s.Indexer->Manifest.get() : nullptr;
  // A running re-import holds every readable entry: it imports each, or
  // marks it unreadable when its source does not read.
  const std::shared_ptr<Job> job = runningReimport(s);
  for (auto& e : NeedsReimport(s.Cfg.DataDir)) {
    // An upload or a vault note is named by its own origin, which the page
    // reads as such ("Uploaded file:", "Obsidian note:"); only a file on
    // this computer is shown by the path the person knows.
    const bool ownOrigin = sources::isUploadOrigin(e.Origin) ||
                           e.Origin.starts_with(sources::ObsidianVaultOriginPrefix) || e.DisplayOrigin.empty();
    needsReimportDocument d{e.DocID, e.Title, ownOrigin ? e.Origin : e.DisplayOrigin, e.Reason,
                            e.Readable, manifest && manifest->Get(e.DocID).has_value()};
    if (job && e.Readable) {
      d.Importing = true;
      d.Job = job->ID;
    }
    a.Documents.push_back(std::move(d));
  }
  writeJSON(w, a);
}

// Looks again at the local file of an entry that could not be read; its
// entry is marked readable when it reads. The look is returned, so that a
// refusal names what is wrong with the file now (gone or empty), in the
// same sentence the list shows for that kind.
indexer::SourceCheck lookAgain(const Server& s, const indexer::RecoveryEntry& e) {
  indexer::DocRecord source;
  if (auto rec = s.Indexer->Manifest->Get(e.DocID)) {
    source = *rec;
  } else {
    source.DocID = e.DocID;
    source.Origin = e.Origin;
    source.DisplayOrigin = e.DisplayOrigin;
  }
  indexer::SourceCheck check = indexer::CheckLocalSource(core::Context::Background(), source);
  if (!check.Readable) return check;
  auto list = indexer::ReadRecoveryList(s.Cfg.DataDir);
  if (!list) {
    check.Readable = false;
    return check;
  }
  for (auto& x : *list) {
    if (x.DocID == e.DocID) x.Readable = true;
  }
  if (core::Error err = indexer::WriteRecoveryList(s.Cfg.DataDir, *list)) {
    core::Logf("import again a listed document: {}", err.message());
    check.Readable = false;
  }
  return check;
}

void handleImportAgain(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  std::optional<indexer::RecoveryEntry> e = listedEntry(s, r.PathValue("id"));
  if (!e) {
    httpserver::Error(w, "This document is no longer waiting to be imported again.", 404);
    return;
  }
  // A file the person brought back reads again: the entry says so, and
  // the re-import takes it.
  if (!e->Readable) {
    const indexer::SourceCheck check = lookAgain(s, *e);
    if (!check.Readable) {
      httpserver::Error(w, indexer::UnreadableAdvice(e->Origin, e->DisplayOrigin, check.Empty), 409);
      return;
    }
    e->Readable = true;
  }
  // The re-import job takes every readable entry of the list and drops each
  // once its passages are stored; one already running is followed, never
  // joined by a second.
  std::shared_ptr<Job> job = runningReimport(s);
  if (!job) job = startRecoveryReimport(s, s.modelServerStartWait);
  if (!job) {
    httpserver::Error(w, "This document is no longer waiting to be imported again.", 404);
    return;
  }
  s.writeJobJSON(w, *job);
}

// What removing one listed document did: ok, or the status and sentence
// of the refusal.
struct listedRemoval {
  int status = 200;
  std::string message;
  // Imported again after it was listed: kept, only its entry went.
  bool kept = false;
  bool ok() const { return status == 200; }
};

std::string keptMessage(const std::string& title) {
  return title + " was imported again after it was listed, so it was kept; it no longer waits to be imported again.";
}

// Removes the listed document id (its record and passages, when it still
// has a record) and then its entry. Called with the library lock held.
listedRemoval removeListedLocked(Server& s, const std::string& id) {
  if (core::Error err = s.manifestPersistenceError()) {
    core::Logf("remove a document listed for re-import: {}", err.message());
    return {503, attentionLibraryRefusalFor(s.currentAttention())};
  }
  auto list = indexer::ReadRecoveryList(s.Cfg.DataDir);
  if (!list) {
    core::Logf("remove a document listed for re-import: {}", list.error().message());
    return {500, "VE MO could not read its list of documents to import again; nothing was removed."};
  }
  auto it = std::find_if(list->begin(), list->end(), [&id](const indexer::RecoveryEntry& e) { return e.DocID == id; });
  if (it == list->end()) return {404, std::string(noLongerListed)};
  // A version imported after the entry was made is whole: only the entry
  // goes.
  auto rec = s.Indexer->Manifest->Get(id);
  const bool kept = rec && indexer::ImportedSinceListed(*it, *rec);
  if (rec && !kept) {
    if (core::Error err = removeDocumentsLocked(s, {*rec}, false, staleReasonDocument)) {
      core::Logf("remove a document listed for re-import: {}", err.message());
      return {500, "VE MO could not remove " + rec->Title + ": " + err.message()};
    }
  }
  list->erase(it);
  if (core::Error err = indexer::WriteRecoveryList(s.Cfg.DataDir, *list)) {
    core::Logf("remove a document listed for re-import: {}", err.message());
    return {500, kept ? "VE MO could not update its list of documents to import again; try again."
                      : "The document was removed, but VE MO could not update its list; try again."};
  }
  if (kept) return {200, keptMessage(rec->Title.empty() ? it->Title : rec->Title), true};
  return {};
}

// Removed at once when the library is free. While an import (or another
// change) holds the library, the answer comes at once (202) and a job
// removes the document once the library is free: the answer says so and
// carries the job, which the page follows.
void handleRemove(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  const std::string id = r.PathValue("id");
  std::optional<indexer::RecoveryEntry> e = listedEntry(s, id);
  if (!e) {
    httpserver::Error(w, std::string(noLongerListed), 404);
    return;
  }
  if (auto unlock = s.tryLockLibraryTransaction()) {
    core::ScopeExit release(unlock);
    listedRemoval done = removeListedLocked(s, id);
    if (!done.ok()) {
      httpserver::Error(w, done.message, done.status);
      return;
    }
    needsReimportRemoved now;
    if (done.kept) {
      now.Removed = false;
      now.Kept = true;
      now.Message = done.message;
    }
    writeJSON(w, now);
    return;
  }
  const std::string title = e->Title.empty() ? std::string("The document") : e->Title;
  std::shared_ptr<Job> job = s.startLibraryJob(
      std::string(removeListedJobName), [&s, id, title](const core::Context&, const jobLog& log) -> core::Error {
        listedRemoval done = removeListedLocked(s, id);
        if (done.status == 404) {
          log(title + " was no longer waiting to be imported again; nothing was removed.");
          return {};
        }
        if (!done.ok()) return core::NewError(done.message);
        log(done.kept ? done.message : title + " was removed.");
        return {};
      });
  if (!job) {
    httpserver::Error(w, "VE MO is turning off; nothing was removed.", 503);
    return;
  }
  needsReimportRemoved later;
  later.Removed = false;
  later.Queued = true;
  later.Message = title + " will be removed once the import (or other change) running now ends.";
  later.Job = s.jobSnapshot(*job);
  w.WriteHeader(202);
  writeJSON(w, later);
}

}  // namespace

void registerNeedsReimportRoutes(Server& s, const routeAdder& add) {
  add("GET /api/library/needs-reimport",
      [&s](httpserver::ResponseWriter& w, httpserver::Request&) { handleList(s, w); });
  add("POST /api/library/needs-reimport/{id}/import",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleImportAgain(s, w, r); });
  add("POST /api/library/needs-reimport/{id}/remove",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleRemove(s, w, r); });
}

}  // namespace vemo::server::library
