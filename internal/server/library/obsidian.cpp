// The Obsidian vault preview (read only) and the reviewed refresh job, which
// imports new and changed notes and removes from the library the notes a
// second fresh scan proves still absent; and the per-vault skip rules kept
// in obsidian_vaults.json.
#include <algorithm>
#include <mutex>
#include <set>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/httpserver/server.h"
#include "internal/indexer/ids.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "internal/server/library/library.h"
#include "internal/server/recovery.h"
#include "internal/server/server.h"
#include "internal/sources/obsidian_vault_json.h"

namespace vemo::server::library {

namespace {

// The whole content of the rule file: one record per vault, keyed by obsidianVaultKey.
struct obsidianVaultStore {
  std::map<std::string, obsidianVaultRecord> Vaults;
};

// For Exclusions, absent and empty differ: without the field the saved rules of the vault apply,
// while an empty list means scanning with no rules.
struct previewRequest {
  std::string Path;
  std::optional<std::vector<std::string>> Exclusions;
};

// Summarize and Analyze count as true when absent. PreviewToken is the token of the preview the
// person reviewed, and the refresh is refused unless a new scan gives the same one.
struct refreshRequest {
  std::string Path;
  std::string PreviewToken;
  std::optional<bool> Summarize;
  std::optional<bool> Analyze;
  std::string System, Collection, Perspective, Guideline, ConnectionScope, ConnectionCategory, Profile, EnrichmentMode,
      EvidenceBasis;
  std::optional<std::vector<std::string>> Exclusions;
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
template <>
struct Record<server::library::obsidianVaultRecord> {
  using T = server::library::obsidianVaultRecord;
  static constexpr std::string_view Name = "obsidianVaultRecord";
  static auto Fields() {
    return std::tuple{Field("exclusions", &T::Exclusions, OmitEmpty), Field("updated", &T::Updated, OmitEmpty)};
  }
};
template <>
struct Record<server::library::obsidianVaultStore> {
  static constexpr std::string_view Name = "obsidianVaultStore";
  static auto Fields() { return std::tuple{Field("vaults", &server::library::obsidianVaultStore::Vaults)}; }
};
template <>
struct Record<server::library::previewRequest> {
  using T = server::library::previewRequest;
  static constexpr std::string_view Name = "obsidianPreviewRequest";
  static auto Fields() { return std::tuple{Field("path", &T::Path), Field("exclusions", &T::Exclusions)}; }
};
template <>
struct Record<server::library::refreshRequest> {
  using T = server::library::refreshRequest;
  static constexpr std::string_view Name = "obsidianRefreshRequest";
  static auto Fields() {
    // The option fields come from importOptionFields, so the member names of refreshRequest must
    // fit what that shared template expects.
    return std::tuple_cat(std::tuple{Field("path", &T::Path), Field("preview_token", &T::PreviewToken)},
                          server::library::importOptionFields<T>(), std::tuple{Field("exclusions", &T::Exclusions)});
  }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

namespace {

// Held for the whole of every read and read-modify-write of the rule file.
std::mutex obsidianVaultsMu;

std::string vaultStorePath(const std::string& dataDir) { return core::filepath::Join(dataDir, "obsidian_vaults.json"); }

// The caller must hold obsidianVaultsMu, which is not recursive. A file that cannot be read or
// parsed gives an empty map and no error, so callers cannot tell it from a store without vaults.
std::map<std::string, obsidianVaultRecord> readStoreLocked(const std::string& dataDir) {
  auto data = platform::ReadFile(vaultStorePath(dataDir));
  if (!data) return {};
  obsidianVaultStore store;
  if (core::json::Unmarshal(*data, store)) return {};
  return std::move(store.Vaults);
}

// The preview, the refresh request, the job and the check before removal all scan through here,
// with the same view of the library and the same hooks, so that their results can be compared.
core::Result<sources::ObsidianVaultPreview> scanVault(Server& s, const core::Context& ctx, std::string_view path,
                                                      const sources::ObsidianExclusions& rules) {
  return sources::ScanObsidianVaultExcludingWithHooks(
      ctx, path, obsidianLibraryOf(s.Indexer ? s.Indexer->Manifest : nullptr, s.Cfg.DataDir), rules, s.obsidianScanHooks);
}

// Rules sent with the request win, even an empty list. Otherwise the saved ones are looked up
// under the canonical root, because they are saved under the root the scan reports; a path as
// typed could miss them. If no canonical root can be found, the trimmed path is used.
sources::ObsidianExclusions obsidianExclusionsFor(Server& s, std::string_view submitted,
                                                  const std::optional<std::vector<std::string>>& requested) {
  if (requested) return sources::NewObsidianExclusions(*requested);
  std::string trimmed(core::TrimSpace(submitted));
  auto root = sources::canonicalObsidianRoot(trimmed);
  return effectiveObsidianExclusions(s.Cfg.DataDir, root ? *root : trimmed, {}, false);
}

// Fills only what a scan can tell. Added, Updated and Removed are left to the caller, since they
// are known only after the work is done.
ObsidianJobResult obsidianSummary(const std::string& vaultName, const sources::ObsidianVaultPreview& scan) {
  ObsidianJobResult o;
  o.VaultName = vaultName;
  o.Unchanged = scan.Unchanged;
  o.ExcludedDirs = scan.ExcludedDirs;
  o.ExcludedFiles = scan.ExcludedFiles;
  o.Unsupported = scan.Unsupported;
  return o;
}

// The job result: the import result against before, the counts, completion
// "complete" and the vault summary.
JobResult obsidianRefreshJobResult(const indexer::IngestResult& counts, int64_t added, int64_t updated, int64_t removed,
                                   const std::map<std::string, std::string>& before,
                                   const sources::ObsidianVaultPreview& scan, const indexer::Manifest* manifest,
                                   const ImportJobOptions& opts) {
  JobResult r = buildImportJobResult(manifest, before, opts);
  r.Counts = importCounts(counts);
  r.Completion = "complete";
  ObsidianJobResult o = obsidianSummary(scan.VaultName, scan);
  o.Added = added;
  o.Updated = updated;
  o.Removed = removed;
  o.SkippedByRule = scan.SkippedByRule;
  o.RemovedByRule = scan.RemovedByRule;
  o.SkippedUnreadable = scan.SkippedUnreadable;
  r.Obsidian = o;
  return r;
}

// Everything the job needs, fixed when the request is accepted. The root, rules and token in
// reviewed are what the job repeats its scan with and compares against.
struct refreshPlan {
  refreshRequest request;
  ImportJobOptions opts;
  bool summarize = true;
  bool analyze = true;
  sources::ObsidianVaultPreview reviewed;
};

// Runs in a fixed order: wait for the model server, take the library lock, check the manifest,
// scan again, import the planned notes, and only then remove deleted ones. Each early return
// before the first import leaves the library records as they were.
JobOutcome refreshBody(Server& s, const refreshPlan& plan, const jobReject& reject, const core::Context& ctx,
                       const jobLog& log, const jobProgress& progress) {
  // The notes are embedded: wait for the model server rather than fail
  // every note while it starts.
  if (core::Error err = waitForLocalAI(s, ctx, log, progress)) {
    JobOutcome out = reject();
    // reject() describes a cancelled job. When the wait failed without a cancellation, the result
    // is relabelled as failed and its cancelled count is reset, since nobody stopped those notes.
    if (out.result && !ctx.Done()) {
      out.result->Completion = "failed";
      out.result->Counts = importCounts({});
    }
    out.err = core::Join(out.err, err);
    return out;
  }
  progress("Waiting for library", 0, 0);
  // Taken after the wait for the model server, so a slow start does not keep other library changes
  // waiting. ScopeExit holds it until every return below, removal included.
  auto unlock = s.lockLibraryTransaction();
  core::ScopeExit release(unlock);
  // The job may have been cancelled while it waited for the lock, so this is checked before any
  // scanning.
  if (ctx.Done()) {
    JobOutcome out = reject();
    out.err = core::Join(out.err, ctx.Err());
    return out;
  }
  // Checked under the lock, because the change that held the library before may have left its
  // persistence unhealthy.
  if (core::Error perr = s.manifestPersistenceError())
    return {std::nullopt, core::Errorf("manifest persistence is unhealthy: {}", perr)};
  const sources::ObsidianVaultPreview& reviewed = plan.reviewed;
  const auto rules = sources::NewObsidianExclusions(reviewed.Exclusions);
  auto fresh = scanVault(s, ctx, reviewed.Root, rules);
  if (!fresh) return {std::nullopt, fresh.error()};
  // The person approved one particular scan. If this one has read errors or another token, the job
  // stops before the first import and asks for a new review, with the fresh counts in the result.
  if (!fresh->SafeToApply || fresh->Token != reviewed.Token) {
    JobResult r;
    r.Completion = "failed";
    ObsidianJobResult o = obsidianSummary(reviewed.VaultName, *fresh);
    o.ReviewRequired = true;
    r.Obsidian = o;
    return {std::move(r),
            core::NewError("the vault or library changed after review; preview it again before applying")};
  }

  const indexer::Manifest* manifest = s.Indexer ? s.Indexer->Manifest.get() : nullptr;
  // Must be taken before the first import: the job result is built by comparing the manifest with
  // these hashes.
  const auto before = manifestHashes(manifest);
  indexer::Indexer ix = s.jobIndexer(log, {progress});
  const refreshRequest& req = plan.request;
  ix.Profile = plan.opts.Profile;
  setImportSettings(
      ix, plan.opts.EnrichmentMode, plan.summarize, plan.analyze,
      {req.System, req.Collection, req.Perspective, req.Guideline, req.ConnectionScope, req.ConnectionCategory});
  // Comes after setImportSettings, so these two values stand whatever plan.summarize and
  // plan.analyze asked for.
  if (plan.opts.EnrichmentMode == "connected") {
    ix.SkipSummary = true;
    ix.SkipAnalysis = true;
    log("Connected-only preparation selected — vault indexing stays local; no request is sent during refresh");
  } else if (plan.opts.EnrichmentMode == "mixed") {
    log("Local + Connected preparation selected — local work runs now; no Connected request is sent during refresh");
  }

  // The pointers lead into fresh->Entries, so fresh must stay unchanged while the loop runs.
  std::vector<const sources::ObsidianVaultFile*> planned;
  for (const auto& e : fresh->Entries) {
    if (e.Status == "new" || e.Status == "changed") planned.push_back(&e);
  }
  indexer::IngestResult counts;
  int64_t added = 0;
  int64_t updated = 0;
  core::Error noteFailure;
  // Captures by reference, so each call reports the counts reached at that moment; early returns
  // use it to describe work already done.
  auto result = [&](int64_t removed) {
    return obsidianRefreshJobResult(counts, added, updated, removed, before, *fresh, manifest, plan.opts);
  };
  const int n = static_cast<int>(planned.size());
  for (int i = 1; i <= n; ++i) {
    const sources::ObsidianVaultFile& note = *planned[static_cast<size_t>(i - 1)];
    if (ctx.Done()) {
      // The current note has not started, so it counts as cancelled too: with n = 5 and a stop at
      // i = 3, notes 3, 4 and 5 give 5 - 3 + 1 = 3.
      counts.Cancelled += n - i + 1;
      return {result(0), ctx.Err()};
    }
    progress("Reading vault note", i, n);
    log(fmt::format("vault note {}/{}: {}", i, n, note.RelativePath));
    // ix is shared by all notes, so this is set for one note and cleared right after its import;
    // otherwise the next note would inherit it.
    ix.KeepDuplicateOf = note.DuplicateOf;
    indexer::IngestOutcome one = indexer::IngestFileResultAtSource(ix, ctx, note.Path, note.Identity);
    ix.KeepDuplicateOf.clear();
    counts += one.Result;
    // Counts notes, not the value of Succeeded, so one note adds at most 1 to either total.
    if (one.Result.Succeeded > 0) (note.Status == "changed" ? updated : added) += 1;
    if (one.Err) {
      log("vault note issue: " + one.Err.message());
      // Only an error that comes with a failed count blocks the removal step later; other note
      // errors are logged and the loop goes on. A later failure replaces an earlier one, as only
      // its presence matters below.
      if (one.Result.Failed > 0) noteFailure = one.Err;
      // After a failed rollback or with unhealthy persistence, further imports would build on a
      // doubtful library, so the job ends here and not at the next note.
      if (one.Err.Is(indexer::ErrReplacementRollback) || s.manifestPersistenceError()) return {result(0), one.Err};
    }
  }
  // The loop looks for cancellation only before each note, so one that arrives during the last
  // note is caught here, before anything is removed.
  if (ctx.Done()) {
    JobResult r = result(0);
    r.Obsidian->ReviewRequired = true;
    log("deleted-note cleanup was withheld because the refresh was cancelled");
    return {std::move(r), ctx.Err()};
  }

  bool withheld = false;
  int64_t removed = 0;
  // A single failed or cancelled note withholds all removals, not just its own.
  if (!noteFailure && counts.Cancelled == 0 && !fresh->DeletedRecords.empty()) {
    // Indexing can take long, so the vault is scanned once more, with the same root and rules,
    // immediately before the removal.
    auto proof = obsidianDeletionsStillAbsent(s, ctx, fresh->Root, fresh->DeletedRecords,
                                              sources::NewObsidianExclusions(fresh->Exclusions));
    // A scan that failed and a scan that disagrees are treated alike: nothing is removed and the
    // job ends as partial.
    if (!proof || !*proof) {
      log("deleted-note cleanup was withheld because the vault changed or could not be read after indexing");
      withheld = true;
    } else {
      const int64_t count = static_cast<int64_t>(fresh->DeletedRecords.size());
      progress("Removing deleted vault notes", 0, count);
      std::vector<indexer::DocRecord> records;
      for (const auto& d : fresh->DeletedRecords) {
        indexer::DocRecord rec;
        rec.DocID = d.DocID;
        rec.Title = d.Title;
        records.push_back(std::move(rec));
      }
      // The Locked variant is needed because this job already holds the library lock. On an error
      // the result reports 0 removed but keeps the import counts.
      if (core::Error err = removeDocumentsLocked(s, records, false, staleReasonVault)) return {result(0), err};
      log(fmt::format("removed {} deleted vault note(s) from VE MO; the vault was never written", count));
      removed = count;
    }
  }
  JobResult r = result(removed);
  // The result starts out as complete; either condition turns it into partial and asks for another
  // review, while the imported notes stay.
  if (noteFailure || withheld) {
    r.Completion = "partial";
    r.Obsidian->ReviewRequired = true;
    if (noteFailure) log("deleted-note cleanup was withheld because one or more vault notes could not be refreshed");
  } else {
    log(fmt::format("Obsidian refresh complete: {} added, {} updated, {} removed, {} unchanged", added, updated,
                    removed, fresh->Unchanged));
  }
  return {std::move(r), {}};
}

// Everything read through reviewed has to be read before plan is moved into the shared copy below,
// because reviewed refers into plan.
std::shared_ptr<Job> startObsidianRefresh(Server& s, refreshPlan plan) {
  const auto& reviewed = plan.reviewed;
  std::string name = "refresh Obsidian " + reviewed.VaultName;
  ObsidianJobResult summary = obsidianSummary(reviewed.VaultName, reviewed);
  const int notes = static_cast<int>(reviewed.New + reviewed.Changed);
  // Describes a job that never ran: every new or changed note counts as cancelled, so 3 new and 2
  // changed give 5. It goes both to the job starter and to refreshBody, which uses it for its own
  // early stops.
  jobReject reject = [summary, notes] {
    JobResult r;
    r.Completion = "cancelled";
    r.Counts = importCounts(indexer::IngestResult{.Cancelled = notes});
    r.Obsidian = summary;
    return JobOutcome{std::move(r), {}};
  };
  // Copies of the body share this one plan, which also keeps it alive after the request has ended.
  auto shared = std::make_shared<refreshPlan>(std::move(plan));
  jobBodyWithProgress body = [&s, shared, reject](const core::Context& ctx, const jobLog& log,
                                                  const jobProgress& progress) {
    return refreshBody(s, *shared, reject, ctx, log, progress);
  };
  return s.startJobWithResultModeOnRejectProgressAdmission(std::move(name), true, reject, false, std::move(body));
}

// Saves no rules and starts no job. The scan goes back to the page with its token, which a refresh
// must send again.
void handlePreview(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  previewRequest req;
  // readJSON returns an error, so true here means the body could not be read.
  if (readJSON(r, req) || core::TrimSpace(req.Path).empty()) {
    httpserver::Error(w, "Obsidian vault path required", 400);
    return;
  }
  auto rules = obsidianExclusionsFor(s, req.Path, req.Exclusions);
  auto scan = scanVault(s, r.Context(), req.Path, rules);
  if (!scan) {
    httpserver::Error(w, scan.error().message(), 400);
    return;
  }
  writeJSON(w, *scan);
}

// Refusals that need no scan come first. The vault is then scanned within the request, so a stale
// preview is refused at once and not later in the job; the job still repeats the check under the
// library lock.
void handleRefresh(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  if (s.contractPending()) {
    httpserver::Error(w, "Settings changed the embedding contract — restart VE MO before importing.", 409);
    return;
  }
  refreshRequest req;
  if (readJSON(r, req) || core::TrimSpace(req.Path).empty()) {
    httpserver::Error(w, "Obsidian vault path required", 400);
    return;
  }
  const std::string token(core::TrimSpace(req.PreviewToken));
  // Only the length is tested, to turn away a missing or cut token before the costly scan; the
  // comparison with the scan's own token follows below.
  if (token.size() != 64) {
    httpserver::Error(w, "Preview this vault before applying a refresh.", 409);
    return;
  }
  auto rules = obsidianExclusionsFor(s, req.Path, req.Exclusions);
  auto scan = scanVault(s, r.Context(), req.Path, rules);
  if (!scan) {
    httpserver::Error(w, scan.error().message(), 400);
    return;
  }
  if (!scan->SafeToApply) {
    httpserver::Error(w, "The vault preview has read errors; nothing was changed.", 409);
    return;
  }
  if (scan->Token != token) {
    httpserver::Error(w, "The vault changed after the preview. Preview it again before applying.", 409);
    return;
  }
  // Deleted notes count as work too, so a vault whose only change is a removed note still starts a
  // job.
  if (scan->New + scan->Changed + scan->Deleted == 0) {
    httpserver::Error(w, "This vault is already up to date.", 409);
    return;
  }
  refreshPlan plan;
  plan.summarize = req.Summarize.value_or(true);
  plan.analyze = req.Analyze.value_or(true);
  plan.opts = normalizeImportJobOptions(req.Profile, req.EnrichmentMode, req.EvidenceBasis, req.ConnectionScope,
                                        req.ConnectionCategory, plan.summarize, plan.analyze);
  // Set after normalizeImportJobOptions, which is not given the guideline and whose result
  // replaces plan.opts.
  plan.opts.Topic = std::string(core::TrimSpace(req.Guideline));
  // The rules are remembered only once a refresh is accepted. A failed save is just logged,
  // because the job takes its rules from the reviewed scan and not from the file. This must stay
  // ahead of the move of *scan below.
  if (core::Error err = saveObsidianExclusions(s.Cfg.DataDir, scan->Root, scan->Exclusions))
    core::Logf("VE MO could not save the Obsidian vault skip rules: {}", err.message());
  plan.request = std::move(req);
  plan.reviewed = std::move(*scan);
  auto job = startObsidianRefresh(s, std::move(plan));
  s.writeJobJSON(w, *job);
}

}  // namespace

// Saving and lookup both build their key here; a key made any other way could miss the stored
// entry.
std::string obsidianVaultKey(std::string_view root) { return core::filepath::Clean(core::TrimSpace(root)); }

std::map<std::string, obsidianVaultRecord> readObsidianVaultStore(const std::string& dataDir) {
  std::lock_guard lock(obsidianVaultsMu);
  return readStoreLocked(dataDir);
}

// Returns nullopt only when the vault has no entry. The rules are copied out, so the caller can
// use them after the lock is released.
std::optional<std::vector<std::string>> savedObsidianExclusions(const std::string& dataDir, std::string_view root) {
  std::lock_guard lock(obsidianVaultsMu);
  auto vaults = readStoreLocked(dataDir);
  auto it = vaults.find(obsidianVaultKey(root));
  if (it == vaults.end()) return std::nullopt;
  return it->second.Exclusions;
}

// The flag tells an empty list that was really given from no list at all; with provided false,
// requested is ignored.
sources::ObsidianExclusions effectiveObsidianExclusions(const std::string& dataDir, std::string_view root,
                                                        const std::vector<std::string>& requested, bool provided) {
  if (provided) return sources::NewObsidianExclusions(requested);
  return sources::NewObsidianExclusions(savedObsidianExclusions(dataDir, root).value_or(std::vector<std::string>{}));
}

// A blank data directory counts as success with nothing written. An empty rule list removes the
// vault's entry instead of storing an empty one.
core::Error saveObsidianExclusions(const std::string& dataDir, std::string_view root,
                                   const std::vector<std::string>& rules) {
  if (core::TrimSpace(dataDir).empty()) return {};
  // Held from the read to the write, so that two saves for different vaults cannot overwrite each
  // other's entry.
  std::lock_guard lock(obsidianVaultsMu);
  obsidianVaultStore store{readStoreLocked(dataDir)};
  const std::string key = obsidianVaultKey(root);
  if (!rules.empty()) {
    obsidianVaultRecord rec;
    rec.Exclusions = rules;
    // Sorted so that the stored list does not depend on the order in which the rules were given.
    std::sort(rec.Exclusions.begin(), rec.Exclusions.end());
    rec.Updated = core::Now().Local().FormatRFC3339();
    store.Vaults[key] = std::move(rec);
  } else {
    store.Vaults.erase(key);
  }
  return persist::WriteJSON(vaultStorePath(dataDir), store, 0600);
}

// Without a manifest the callbacks stay unset. Otherwise List reads the manifest and the re-import
// list anew at each call, and its captured shared_ptr keeps the manifest alive as long as the
// callback.
sources::ObsidianLibrary obsidianLibraryOf(std::shared_ptr<indexer::Manifest> manifest, const std::string& dataDir) {
  sources::ObsidianLibrary lib;
  if (!manifest) return lib;
  lib.List = [manifest, dataDir] {
    std::set<std::string> listed;
    if (!dataDir.empty()) {
      for (const auto& e : NeedsReimport(dataDir)) listed.insert(e.DocID);
    }
    std::vector<sources::ObsidianStoredRecord> out;
    for (const auto& r : manifest->List()) {
      // A document listed for re-import is given an empty hash, so its stored hash cannot pass as
      // proof that the note is up to date.
      out.push_back({r.DocID, r.Title, r.Origin, r.DisplayOrigin, listed.contains(r.DocID) ? std::string() : r.Hash,
                     r.IndexedAt});
    }
    return out;
  };
  lib.DocIDFor = [](std::string_view origin) { return indexer::DocIDFor(origin); };
  lib.HashContent = [](std::string_view text) { return indexer::HashContent(text); };
  return lib;
}

// An error means the scan itself failed, false that it could not confirm the plan; refreshBody
// withholds the removal for both.
core::Result<bool> obsidianDeletionsStillAbsent(Server& s, const core::Context& ctx, const std::string& root,
                                                const std::vector<sources::ObsidianStoredRecord>& planned,
                                                const sources::ObsidianExclusions& rules) {
  auto scan = scanVault(s, ctx, root, rules);
  if (!scan) return std::unexpected(scan.error());
  // A note that could not be read might look absent, so one read error is enough to refuse.
  if (scan->ReadErrors > 0) return false;
  std::map<std::string, std::string> deleted;
  for (const auto& d : scan->DeletedRecords) deleted[d.DocID] = d.Hash;
  for (const auto& p : planned) {
    auto it = deleted.find(p.DocID);
    if ((it == deleted.end() ? std::string() : it->second) != p.Hash) return false;
  }
  return true;
}

// Both handlers keep s by reference, so the Server must outlive these routes; add is used only
// during this call.
void registerObsidianRoutes(Server& s, const routeAdder& add) {
  add("POST /api/obsidian/preview",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handlePreview(s, w, r); });
  add("POST /api/obsidian/refresh",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleRefresh(s, w, r); });
}

// Does not call registerLinksRoutes or registerObsidianRoutes itself, so check where those are
// registered before adding them here.
void registerLibraryRoutes(Server& s, const routeAdder& add) {
  registerImportRoutes(s, add);
  registerRemovalRoutes(s, add);
  registerLibraryViewRoutes(s, add);
  registerMaintenanceRoutes(s, add);
  registerFilingRoutes(s, add);
  registerBulkRoutes(s, add);
  registerFilingSuggestionRoutes(s, add);
  registerInterruptedImportRoutes(s, add);
  registerNeedsReimportRoutes(s, add);
}

}  // namespace vemo::server::library
