// The library API of the web server: import jobs and their results, the
// import and upload routes with upload staging, document removal as one
// cross-store transaction with its compensation, and the Obsidian vault
// preview, refresh and saved skip rules; the Teach screen's rulebook,
// proposal, lesson and note-review routes, the working-note and connection
// drafts and the document links view. Everything here works on a Server
// (server.h) through its job system, library transaction lock and per-job
// Indexer copy; the routes are registered by Server::Routes.
//
// This is the one header that the other library routes and the guide call:
// the start operations of imports (startLocalImport, startWebsiteImport,
// startImportBatchJob), normalizeLocalIngestPath, buildImportJobResult,
// manifestHashes, validateImportReview, ownerVisibleDocument(s),
// removeDocuments(Locked), restorePoints and compensationError, and the
// storing of drafted notes (addWorkingPattern).
//
// Thread-safety: every function may be called from any thread. Import and
// refresh bodies run on their job's task; removal takes (or requires) the
// library transaction lock; the vault rule store serialises its file under
// one process-wide lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/httpserver/server.h"
#include "internal/indexer/import.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/llm/writer.h"
#include "internal/net/header.h"
#include "internal/server/jobs.h"
#include "internal/sources/crawl_scope.h"
#include "internal/sources/filing.h"
#include "internal/sources/obsidian_vault.h"
#include "internal/sources/source_identity.h"
#include "internal/store/point.h"

namespace vemo::store {
class Client;
}

namespace vemo::server {
class Server;
}

namespace vemo::server::library {

// The import options every import request carries (ingest, crawl, vault
// refresh), as JSON fields in the requests' key order; each request's
// record puts its own fields around them.
template <class T>
auto importOptionFields() {
  using core::json::Field;
  return std::tuple{Field("summarize", &T::Summarize),
                    Field("analyze", &T::Analyze),
                    Field("system", &T::System),
                    Field("collection", &T::Collection),
                    Field("perspective", &T::Perspective),
                    Field("guideline", &T::Guideline),
                    Field("connection_scope", &T::ConnectionScope),
                    Field("connection_category", &T::ConnectionCategory),
                    Field("profile", &T::Profile),
                    Field("enrichment_mode", &T::EnrichmentMode),
                    Field("evidence_basis", &T::EvidenceBasis)};
}

// A route registration: (pattern, handler).
using routeAdder = std::function<void(std::string_view, httpserver::Handler)>;

// ---------------------------------------------------------------------------
// Import options, jobs and results.

// The most sources one Connected AI review of an import may take.
inline constexpr int maxImportReviewDocs = 5;
// Files an import did not bring in that its result names; the rest are
// counted, and the job's log names every one.
inline constexpr size_t maxRefusedFilesShown = 5;

// The normalised options of one import. JSON keys: profile,
// enrichment_mode, evidence_basis, connection_scope, connection_category,
// topic (omitted when empty); Summarize and Analyze are not serialised.
struct ImportJobOptions {
  std::string Profile;             // "quick", "balanced", "thorough"
  std::string EnrichmentMode;      // "local", "connected", "mixed"
  std::string EvidenceBasis;       // "sources", "sources_general"
  std::string ConnectionScope;     // "none", "collection", "all"
  std::string ConnectionCategory;  // "connection", "agreement", "difference", "contradiction"
  std::string Topic;               // the request's guideline, trimmed
  bool Summarize = false;
  bool Analyze = false;
};

// The options from the raw request values (Topic left empty). The profile
// is derived from summarize, analyze and the raw scope when blank.
ImportJobOptions normalizeImportJobOptions(std::string_view profile, std::string_view mode, std::string_view basis,
                                           std::string_view scope, std::string_view category, bool summarize,
                                           bool analyze);

// A file or folder on this computer.
class importRecording;
struct localImportRequest {
  std::string DisplayPath;   // as the person gave it, trimmed
  std::string IdentityPath;  // normalizeLocalIngestPath
  bool Dir = false;
  bool Summarize = false;
  bool Analyze = false;
  std::string System, Collection, Perspective, Guideline, ConnectionScope, ConnectionCategory;  // as sent
  ImportJobOptions Opts;
  // The cut import this one runs the rest of, claimed by this request
  // (importRecording::claim): the folder import records its progress under
  // that entry, which this run owns until the job has ended.
  std::shared_ptr<importRecording> Resumed;
};

// A website.
struct websiteImportRequest {
  std::string Seed;
  sources::CrawlScopeMode Scope;
  int MaxDepth = 0;
  int MaxPages = 0;
  bool Summarize = false;
  bool Analyze = false;
  std::string System, Collection, Perspective, Guideline, ConnectionScope, ConnectionCategory;  // as sent
  ImportJobOptions Opts;
};

// The filing and guidance values of an import request, exactly as sent.
struct importRequestFields {
  std::string System, Collection, Perspective, Guideline, ConnectionScope, ConnectionCategory;
};
// Puts a request's import settings on a job's Indexer copy: in mode "local"
// or "mixed" SkipSummary and SkipAnalysis from summarize and analyze, then
// the six request fields unchanged (the pipeline normalises them).
void setImportSettings(indexer::Indexer& ix, std::string_view mode, bool summarize, bool analyze,
                       const importRequestFields& fields);

// The import work of one job on the job's Indexer copy: its counts and error.
using importRun = std::function<indexer::IngestOutcome(const core::Context&, const jobLog&, indexer::Indexer&)>;
// An optional clean-up run once after the import (or at a refused start).
using importCleanup = std::function<core::Error()>;

// The completion of a set of counts: "cancelled", "partial" (files imported
// and files refused), "complete" (files skipped as already in the library
// are no issue) or "failed". An import the search index cut short ends
// "stopped" (set by the job, not from the counts).
std::string importCompletion(const indexer::IngestResult& counts);
ImportCounts importCounts(const indexer::IngestResult& counts);

// Job "ingest <display path>": a folder through the folder import with the
// request's identity root, a file through the file entry point.
std::shared_ptr<Job> startLocalImport(Server& s, localImportRequest request);
// Job "crawl <seed>": the website import over the server's crawl network
// with the configured crawl delay.
std::shared_ptr<Job> startWebsiteImport(Server& s, websiteImportRequest request);
// An import job whose clean-up runs exactly once (after the library lock is
// released, or at a refused start, where the rejected counts are reported).
// recording: the import's entry in data/imports.json, written before the job
// waits for the local AI or the library (a kill meanwhile leaves the cut
// card); it is abandoned when the job is refused or ends before run, and
// kept as cut short when VE MO stopped it there. run then records under it.
std::shared_ptr<Job> startImportBatchJob(Server& s, std::string name, ImportJobOptions opts, importCleanup cleanup,
                                         indexer::IngestResult rejected, importRun run,
                                         std::shared_ptr<importRecording> recording = nullptr);
// The sentence of an import refused because the local model server did not
// answer within the server's modelServerStartWait.
inline constexpr std::string_view localAINotStarted =
    "The local AI did not start, so nothing was imported. Check that Ollama is running (restarting VE MO starts it), "
    "then import again.";
// Before an import touches anything: first, when a launcher runs the
// server, until it says its own local AI answers (Server::LocalAI); then
// returns at once when the job's model server answers its model list (or
// there is none); otherwise reports
// "waiting for the local AI to start" (log line and stage) and asks again
// every modelServerPoll until it answers, ctx ends (ctx's error) or
// modelServerStartWait passed (localAINotStarted).
core::Error waitForLocalAI(Server& s, const core::Context& ctx, const jobLog& log, const jobProgress& progress);
// The shared import body (the wait for the local AI, library lock,
// before/after hashes, duplicate and notice lists, completion and
// nothing-imported rules, clean-up last).
// cleanup must already be once-only; reject is the refused-start result.
std::shared_ptr<Job> startImportJobCore(Server& s, std::string name, ImportJobOptions opts, importCleanup cleanup,
                                        jobReject reject, bool reportCancelledBatch, importRun run,
                                        std::shared_ptr<importRecording> recording = nullptr);

// The result of an import from the manifest against the hashes before it:
// new or changed documents (manifest order), their sources, next action and
// the Connected AI plan. A null manifest gives only next_action.
JobResult buildImportJobResult(const indexer::Manifest* manifest, const std::map<std::string, std::string>& before,
                               const ImportJobOptions& opts);
// Document id to content hash of every record; empty for a null manifest.
std::map<std::string, std::string> manifestHashes(const indexer::Manifest* manifest);

// The plan of a finished connected import for the selected documents; none
// for a job id of 0 or less. Errors as the review route answers them (409).
core::Result<std::optional<ImportEnrichmentPlan>> validateImportReview(Server& s, int64_t jobID,
                                                                       const std::vector<std::string>& selected);

// The record as its owner sees it: the kind label as source_type and the
// display origin (when set) as origin.
indexer::DocRecord ownerVisibleDocument(indexer::DocRecord record);
std::vector<indexer::DocRecord> ownerVisibleDocuments(const std::vector<indexer::DocRecord>& records);

// The relative path of an upload display origin ("upload://<ns>/<path>"),
// else "".
std::string duplicateUploadSourcePath(std::string_view origin);

// ---------------------------------------------------------------------------
// Import routes and upload staging.

inline constexpr int maxUploadFiles = 100;
inline constexpr int64_t maxUploadFileBytes = int64_t{256} << 20;
inline constexpr size_t maxUploadFieldBytes = 8192;

inline const core::Error errUploadFileTooLarge = core::NewError("uploaded file exceeds the 256 MB limit");

// The identity path of a local import: cleaned, absolute, links resolved,
// cleaned again (each step kept back when it fails).
std::string normalizeLocalIngestPath(std::string_view submitted);

// "1", "on", "yes", "true" → true; "0", "no", "off", "false" → false (trimmed,
// any case); anything else → def.
bool uploadBool(std::string_view v, bool def);

// The filename parameter of a part's Content-Disposition as sent (relative
// paths kept) and whether it is present. "invalid multipart content
// disposition" when the header does not parse or is not form-data.
struct uploadPartName {
  std::string filename;
  bool present = false;
};
core::Result<uploadPartName> uploadPartFilename(const net::Header& headers);

// The safe relative path of an uploaded name, "/" between elements.
// "unsafe upload filename %q" for an empty name, NUL, invalid UTF-8, an
// absolute or drive-letter path, empty, "." or ".." elements.
core::Result<std::string> cleanUploadRel(std::string_view name);

// Creates <dataDir>/imports (0700) and a new "upload-<random>" folder in it
// (0700); its path.
core::Result<std::string> makeUploadDir(const std::string& dataDir);

// root joined with rel; "unsafe upload path" when rel is empty, absolute or
// leads outside root.
core::Result<std::string> uploadDestination(std::string_view root, std::string_view rel);

// The identities of the staged files by their path relative to uploadDir
// ("/" separators), and whether an earlier upload under a legacy origin was
// matched.
struct uploadIdentities {
  std::map<std::string, sources::SourceIdentity> sources;
  bool matchedLegacy = false;
};
uploadIdentities uploadSourceIdentities(const indexer::Manifest* manifest, const std::string& uploadDir,
                                        const std::vector<std::string>& files,
                                        const std::map<std::string, std::string>& displayPaths,
                                        std::string_view identityPrefix, bool matchExisting);
std::optional<std::string> matchingStableUploadOrigin(const indexer::Manifest* manifest, std::string_view relativePath);
std::optional<std::string> matchingLegacyUploadOrigin(const indexer::Manifest* manifest, std::string_view relativePath);
std::optional<std::string> legacyUploadRelativePath(std::string_view origin);

// Removes dir with everything in it through remove; on failure primary
// joined (one per line) with "import temporary-directory cleanup failed:
// <cause>" (Is(errImportCleanup)).
core::Error cleanupUploadErrorWith(const std::string& dir, core::Error primary,
                                   const std::function<core::Error(const std::string&)>& remove);

// Removes every "upload-*" folder left under <dataDir>/imports by a run that
// ended without cleaning up (no job outlives its server). Returns the
// removal errors joined; a missing folder is none.
core::Error removeStaleUploadFolders(const std::string& dataDir);

// ---------------------------------------------------------------------------
// Document removal.

// The most points (chunks plus summary, by the manifest's counts) one
// removal transaction snapshots; larger removals run as consecutive groups.
inline constexpr int64_t maxRemovalGroupPoints = 25000;

inline constexpr std::string_view staleReasonDocument = "A supporting source was removed.";
inline constexpr std::string_view staleReasonSite = "A supporting site or folder was removed.";
inline constexpr std::string_view staleReasonClear = "The supporting library was cleared.";
inline constexpr std::string_view staleReasonVault = "An Obsidian vault note was deleted and needs review.";
// The answer (503) to a removal the search index left unanswered: a read
// or change of its points got no answer within its bound.
inline constexpr std::string_view removalIndexNoAnswer =
    "The search index did not answer, so the removal could not finish. Try again once it answers; if it keeps not "
    "answering, restart VE MO.";

// Takes the library transaction lock and runs removeDocumentsLocked.
core::Error removeDocuments(Server& s, const std::vector<indexer::DocRecord>& records, bool clearAll,
                            std::string_view staleReason);
// The removal for a caller holding the library transaction lock.
core::Error removeDocumentsLocked(Server& s, const std::vector<indexer::DocRecord>& records, bool clearAll,
                                  std::string_view staleReason);
// Every point of each record's document, in order; "snapshot %q before
// removal: %w" with the title.
core::Result<std::vector<store::Point>> snapshotDocumentPoints(const store::Client& store,
                                                               const std::vector<indexer::DocRecord>& records);
// Upserts points in batches of 500 in order; the first failing batch's error.
core::Error restorePoints(const store::Client& store, const std::vector<store::Point>& points);
// "compensation failed (<action>): %w"; none for none.
core::Error compensationError(std::string_view action, core::Error err);
// Consecutive groups of whole records, each of at most bound points
// (Chunks + 1 per record); a record above the bound alone forms a group.
std::vector<std::vector<indexer::DocRecord>> removalGroups(const std::vector<indexer::DocRecord>& records,
                                                           int64_t bound);

// ---------------------------------------------------------------------------
// Obsidian vault preview, refresh and saved skip rules.

// The vault key of a root: trimmed, cleaned, trailing "/" removed ("/"
// stays); no case folding.
std::string obsidianVaultKey(std::string_view root);
// vault key → {exclusions, updated} as read; empty for a missing or
// unreadable file.
struct obsidianVaultRecord {
  std::vector<std::string> Exclusions;  // omitted when empty
  std::string Updated;                  // omitted when empty
};
std::map<std::string, obsidianVaultRecord> readObsidianVaultStore(const std::string& dataDir);
std::optional<std::vector<std::string>> savedObsidianExclusions(const std::string& dataDir, std::string_view root);
sources::ObsidianExclusions effectiveObsidianExclusions(const std::string& dataDir, std::string_view root,
                                                        const std::vector<std::string>& requested, bool provided);
core::Error saveObsidianExclusions(const std::string& dataDir, std::string_view root,
                                   const std::vector<std::string>& rules);

// The library of a manifest as the vault scan needs it. A note the library
// repair listed for re-import in dataDir (data/recovery.json) is given
// without its hash, so the scan finds it changed and a refresh imports it
// again whole, whatever its file holds; no dataDir: none is listed.
sources::ObsidianLibrary obsidianLibraryOf(std::shared_ptr<indexer::Manifest> manifest,
                                           const std::string& dataDir = {});
// True when a fresh scan of root still lacks every planned deletion with
// the planned hash (and read without errors).
core::Result<bool> obsidianDeletionsStillAbsent(Server& s, const core::Context& ctx, const std::string& root,
                                                const std::vector<sources::ObsidianStoredRecord>& planned,
                                                const sources::ObsidianExclusions& rules);

// ---------------------------------------------------------------------------
// Library views (pure functions over copied manifest records).

// One page of the library list. JSON keys in this order: documents, total,
// total_filed, total_chunks, page, page_size, collections, perspectives,
// source_types, tags (the lists always arrays).
struct LibraryPage {
  std::vector<indexer::DocRecord> Documents;
  int64_t Total = 0;
  int64_t TotalFiled = 0;
  int64_t TotalChunks = 0;
  int64_t Page = 1;
  int64_t PageSize = 50;
  std::vector<std::string> Collections;
  std::vector<std::string> Perspectives;
  std::vector<std::string> SourceTypes;
  std::vector<std::string> Tags;
  // The ids of the documents the library repair listed as needing re-import
  // (every page carries all of them; the Knowledge base marks them).
  std::vector<std::string> NeedsReimport;
};

// The page size used when the requested one is not between 1 and 100.
inline constexpr int64_t defaultLibraryPageSize = 50;
inline constexpr int64_t maxLibraryPageSize = 100;

// The distinct collections (trimmed), perspective names, source types and
// tags of every record, each sorted by lower-cased text, then byte order.
struct libraryOptionLists {
  std::vector<std::string> collections;
  std::vector<std::string> perspectives;
  std::vector<std::string> sourceTypes;
  std::vector<std::string> tags;
};
libraryOptionLists libraryOptions(const std::vector<indexer::DocRecord>& docs);

// The collections and perspectives of libraryOptions and the number of
// records whose trimmed collection is empty.
struct libraryFilingSummary {
  std::vector<std::string> collections;
  std::vector<std::string> perspectives;
  int64_t unfiled = 0;
};
libraryFilingSummary libraryFiling(const std::vector<indexer::DocRecord>& docs);

// True when some tag of doc, lower-cased, contains lowerQuery.
bool matchesAnyTag(std::string_view lowerQuery, const indexer::DocRecord& doc);

// Stable sort in place: "title" (lower-cased title ascending), "chunks"
// (most first), "oldest" (indexed_at ascending), anything else newest first.
void sortLibrary(std::vector<indexer::DocRecord>& docs, std::string_view order);

// The filtered, searched, sorted page of docs; the option lists cover every
// record. A page size outside 1..100 becomes 50, a page below 1 becomes 1;
// a page past the end is empty (no arithmetic overflows).
LibraryPage libraryPage(const std::vector<indexer::DocRecord>& docs, std::string_view query,
                        std::string_view collection, std::string_view perspective, std::string_view sourceType,
                        std::string_view tag, std::string_view order, int64_t page, int64_t pageSize);

// A readable title for a question: separators as spaces, one known file
// extension dropped, quotes and backslashes removed, cut to 60 characters.
std::string questionTitle(std::string_view raw);
// The cleaned title of the document with the most passages (then the latest
// indexed, then the smaller title); "" when none has passages and a title.
std::string bestReadTitle(const std::vector<indexer::DocRecord>& docs);
// bestReadTitle over records met one at a time, in any order: for walks
// that copy no record (Manifest::VisitMostRead). A title is cleaned only for
// a record that can still win.
class bestReadPicker {
 public:
  void add(const indexer::DocRecord& d);
  // True when neither d nor any record after it in Manifest::VisitMostRead's
  // order can win any more.
  bool settled(const indexer::DocRecord& d) const {
    return found_ && (d.Chunks < chunks_ || (d.Chunks == chunks_ && d.IndexedAt.Before(indexedAt_)));
  }
  const std::string& title() const { return title_; }

 private:
  bool found_ = false;
  int64_t chunks_ = 0;
  core::Time indexedAt_;
  std::string title_;
};
// "What is in [the ]<best-read title>?" ("What is in “<title>”?" for a title
// that reads as a name: a number first, or a file name), "What are my
// documents about?" when that title may not be the name of a thing, or ""
// for no such document.
std::string suggestedFirstQuestion(const std::vector<indexer::DocRecord>& docs);
// The same question over the manifest's records, walked without a copy in
// most-read order up to the first record that settles it.
std::string suggestedFirstQuestionOf(const indexer::Manifest& manifest);

// A query integer as strconv.Atoi reads it; unreadable or out of range: 0.
int64_t queryInt(std::string_view text);

// GET /api/library, GET /api/docs and GET /api/systems.
void registerLibraryViewRoutes(Server& s, const routeAdder& add);

// ---------------------------------------------------------------------------
// Folder imports in flight and cut short (import_records.cpp).

// data/imports.json: one entry per folder import that is touching the
// library, written when it starts, its counts updated as it goes (at most
// once a second, and at once when VE MO stops it) and removed when it ends.
// An entry that no import of this run owns was cut short: VE MO stopped (a
// crash, a kill, a turn-off or a restart in the middle), or the search
// index stopped answering and the import ended there.
inline constexpr std::string_view importRecordsName = "imports.json";
// ImportRecord::CutBy of an import that ended because the search index
// stopped answering.
inline constexpr std::string_view importCutBySearchIndex = "search_index";
struct ImportRecord {
  std::string ID;
  std::string Kind;  // "folder"; "upload": files sent from the page, not run again
  std::string Path;  // the identity path a folder import reads
  std::string DisplayPath;
  core::Time StartedAt;
  int64_t FilesTotal = 0;
  int64_t FilesDone = 0;   // files gone through, the one in flight not counted
  int64_t Reimported = 0;  // stored documents replaced by a newer version
  std::string CutBy;       // "" (VE MO stopped, or still running) or importCutBySearchIndex
  // An upload's files (their identity origins): what the library holds of
  // it is counted by them. A folder import's are the files below Path.
  std::vector<std::string> Origins;
  // The request's settings, as sent, so that the rest runs as the start did.
  bool Summarize = false;
  bool Analyze = false;
  std::string System, Collection, Perspective, Guideline, ConnectionScope, ConnectionCategory;
  std::string Profile, EnrichmentMode, EvidenceBasis;
};
std::string importRecordsPath(std::string_view dataDir);
// The entries; none when the file does not exist. The file is read without
// following a link. One that cannot be what VE MO wrote (not a regular
// file, not JSON of the records' shape, an entry with an unknown kind, no
// id or a negative count) is set aside: a copy beside it (persist's
// quarantine copy; for a link, the link's target named, the target never
// read), the file removed and a line on the terminal saying what it means;
// the entries are then none. An error when the file cannot be read or set
// aside, and for a folder in its place (left as it is); setAsideAs, when
// given, is set to the copy's path when the file was set aside. Callers
// hold the server's importRecordsMu (or own the folder).
core::Result<std::vector<ImportRecord>> readImportRecords(std::string_view dataDir,
                                                          std::string* setAsideAs = nullptr);
// Replaces the file (0600) through persist; an empty list removes it.
core::Error writeImportRecords(std::string_view dataDir, const std::vector<ImportRecord>& records);

// A cut-short import as the page shows it. FilesDone is what the library
// holds of it (importedOfImport), Reimported at most that.
struct InterruptedImport {
  std::string ID;
  std::string Kind;
  std::string DisplayPath;
  core::Time StartedAt;
  int64_t FilesTotal = 0;
  int64_t FilesDone = 0;
  int64_t Reimported = 0;
  bool CanResume = false;
  std::string Message;  // the card's sentence
  // The card's own facts without the way on: "<n> of its <m> files were
  // imported…", and what the rest waits for while it cannot run
  // ("search_index" or "repair"; empty when it can run or never will from
  // here). A page that states the stall elsewhere shows these instead of
  // Message.
  std::string Imported;
  std::string WaitsFor;
};
// What running the rest of a folder import needs besides its folder.
struct resumeReadiness {
  bool libraryHealthy = true;  // the manifest takes changes
  bool indexAnswers = true;    // the search index answers
};
// The readiness as it is now: the manifest's health and one request to the
// search index (2 s at most).
resumeReadiness currentResumeReadiness(const Server& s);
// The documents the library holds of an import: records indexed at or
// after its start whose origin lies below its folder (a folder import) or
// is one of its files (an upload; the record's FilesDone for an upload
// recorded without its files), at most FilesTotal when that is known.
// Files already in the library before the import started are not counted.
int64_t importedOfImport(const indexer::Manifest* manifest, const ImportRecord& record);
// "The import of <path> was cut short when VE MO stopped. <n> of its <m>
// files were imported, <k> of them imported again as a newer version. Run
// the rest …" ("… when the search index stopped answering." for an import
// the index stopped), from the record's FilesDone, FilesTotal and
// Reimported; a clause that would say nothing (no file imported again) is
// left out, and counts of one are singular. canResume false: the last
// sentence says why the rest cannot be run (the folder is gone or no
// longer a folder, the search index does not answer yet, the library waits
// for its repair).
std::string interruptedImportMessage(const ImportRecord& record);
std::string interruptedImportMessage(const ImportRecord& record, const resumeReadiness& ready, bool folderThere);
// The entries no import of this run owns, counted from the library
// (importedOfImport); an unreadable file gives none (logged). can_resume only for a folder import whose folder is still a
// folder, with ready as given (the status counts with the default).
std::vector<InterruptedImport> interruptedImports(const Server& s, const resumeReadiness& ready = {});

// The copy a damaged data/imports.json was set aside as during this run
// (readImportRecords), empty when none was or the person dismissed it.
std::string importRecordsSetAside(const Server& s);

// One import's entry while its job runs: written at construction, owned by
// this run until destroyed. finished() removes it (the import ended, well or
// not); stopped(filesDone, cutBy) writes the last counts (the files the
// import went through) and keeps it, for an import VE MO or the search
// index stopped. A write that fails leaves the file as it was and is said
// on the job's log (attach) with what it means for the person. Called from
// the job's task only (claim: from the request before the job starts).
class importRecording {
 public:
  importRecording(Server& s, ImportRecord record);
  ~importRecording();
  importRecording(const importRecording&) = delete;
  importRecording& operator=(const importRecording&) = delete;
  // Takes a cut import's entry (already on disk) for a run of its rest; null
  // when an import of this run owns it already (a second "Run the rest").
  static std::shared_ptr<importRecording> claim(Server& s, const ImportRecord& record);
  // Where write failures are said; those before are said at once.
  void attach(jobLog log);
  void progress(int64_t filesDone, int64_t filesTotal);
  void reimported();
  void stopped(int64_t filesDone, std::string_view cutBy = "");
  void finished();
  // The import never ran (refused, or it ended while waiting): the entry
  // this run wrote is removed; a claimed cut import's entry stays as it was.
  void abandon();
  // The files' identity origins as the run found them under the library
  // lock (an upload matched to an earlier one); written when they changed.
  void setOrigins(std::vector<std::string> origins);
  const ImportRecord& record() const { return record_; }

 private:
  struct claimed {};
  importRecording(Server& s, ImportRecord record, claimed);
  // Writes the entry; false (the failure said) when the write failed.
  bool write();
  void say(std::string line);
  // No import of this run owns the entry any more.
  void release();
  Server& s_;
  ImportRecord record_;
  std::chrono::steady_clock::time_point lastWrite_{};
  bool onDisk_ = false;       // a write of this entry reached the file
  bool claimed_ = false;      // the entry of a cut import, taken for its rest
  bool writeFailed_ = false;  // said once until a write succeeds again
  jobLog log_;
  std::vector<std::string> unsaid_;
};
// Counts the files and the replaced documents of the import on ix into rec
// (its progress and source-changed callbacks, the previous ones still
// called).
void watchImportRecording(indexer::Indexer& ix, const std::shared_ptr<importRecording>& rec);
// Runs a folder import (run, on ix) under its record (recording, or a new
// one of record): written first, counted as it goes, kept with its last
// counts when VE MO stopped it (ctx cancelled by errServerStopping) or the
// search index stopped answering (indexer::ErrSearchIndexStopped, whose
// error then tells the person that the rest is offered), removed otherwise.
// Failed writes of the record are said on log.
indexer::IngestOutcome runRecordedImport(Server& s, ImportRecord record, const core::Context& ctx,
                                         indexer::Indexer& ix, const jobLog& log,
                                         const std::function<indexer::IngestOutcome()>& run,
                                         std::shared_ptr<importRecording> recording = nullptr);

// ---------------------------------------------------------------------------
// The pace of finished imports on this computer (import_rates.cpp).

// data/import-rates.json: per preparation ("quick", "balanced", "thorough"),
// the files and seconds of its last few finished folder imports and uploads,
// from which the page estimates a large import before it starts.
inline constexpr std::string_view importRatesName = "import-rates.json";
// An import of fewer files imported than this says too little of the pace.
inline constexpr int64_t importRateLeastFiles = 10;
// How many finished imports of one preparation the pace is taken over.
inline constexpr size_t importRateImportsKept = 5;
struct ImportPace {
  int64_t Files = 0;   // files imported (skipped and failed ones not counted)
  double Seconds = 0;  // the import's run, waits for the local AI and the library left out
  core::Time FinishedAt;
};
std::string importRatesPath(std::string_view dataDir);
// Adds an import of files imported in seconds to preparation's record
// (keeping the last importRateImportsKept), written whole through
// persist::WriteJSON; fewer files than importRateLeastFiles, no time or an
// unknown preparation record nothing. A damaged file is started afresh.
core::Error recordImportPace(std::string_view dataDir, std::string_view preparation, int64_t files, double seconds,
                             core::Time finishedAt);
// Files per minute by preparation over its recorded imports (their files
// over their seconds); empty when nothing was recorded. A file that does not
// decode or holds what VE MO never writes is ignored: said in the log once,
// and written again as an empty record so that the next import's pace
// replaces it.
std::map<std::string, double> importRates(std::string_view dataDir);

// GET /api/imports/interrupted, POST /api/imports/interrupted/{id}/resume
// (the same folder import again: unchanged files are skipped by their hash),
// POST /api/imports/interrupted/{id}/dismiss and POST
// /api/imports/set-aside/dismiss (forgets the notice of a damaged record set
// aside, also when there was none; answered with the list as the others).
void registerInterruptedImportRoutes(Server& s, const routeAdder& add);

// ---------------------------------------------------------------------------
// Documents the library repair listed for re-import (needs_reimport.cpp).

// GET /api/library/needs-reimport (the list, with the sentences the page
// shows), POST /api/library/needs-reimport/{id}/import (the readable entries
// imported again by the re-import job) and POST
// /api/library/needs-reimport/{id}/remove (the document removed through the
// removal transaction when it is still listed in the library, and its entry
// dropped).
void registerNeedsReimportRoutes(Server& s, const routeAdder& add);

// ---------------------------------------------------------------------------
// Library maintenance jobs.

// POST /api/docs/{id}/summarize and POST /api/concepts/rebuild.
void registerMaintenanceRoutes(Server& s, const routeAdder& add);

// ---------------------------------------------------------------------------
// Document filing and metadata.

// A requested filing change; an absent member leaves that part unchanged.
struct documentFilingChange {
  std::optional<std::string> Collection;
  std::optional<std::string> Perspective;  // sets perspective and system
  std::optional<std::vector<std::string>> Tags;

  // Collection or Perspective present: the points' payload is rewritten.
  bool touchesIndexedPayload() const { return Collection.has_value() || Perspective.has_value(); }
  bool empty() const { return !Collection && !Perspective && !Tags; }
};

// The result of one filing change: the changed record (valid without an
// error), whether the document was found, and the error.
struct filingOutcome {
  indexer::DocRecord record;
  bool found = false;
  core::Error err;
};

// The vector-store client of the library (the indexing engine's, else the
// server's); null without a manifest or a client.
std::shared_ptr<store::Client> libraryStoreOf(const Server& s);

// Changes one document's filing under the library transaction lock so that
// the manifest and the points' payload end in step, or the manifest is left
// unhealthy with its cross-store marker retained. A tags-only change writes
// the manifest alone.
filingOutcome updateDocumentFiling(Server& s, const std::string& id, const documentFilingChange& change);
// updateDocumentFiling with only the chosen members of collection and
// perspective present (never tags).
filingOutcome updateDocumentMetadata(Server& s, const std::string& id, std::string_view collection,
                                     std::string_view perspective, bool changeCollection, bool changePerspective);
// Runs the change and answers: 200 with the owner-visible record, 404
// "unknown document", 503 for an unhealthy or missing service, else 500.
void writeFiling(Server& s, httpserver::ResponseWriter& w, const std::string& id, const documentFilingChange& change);

// PUT /api/docs/{id}/metadata and POST /api/docs/{id}/system.
void registerFilingRoutes(Server& s, const routeAdder& add);

// ---------------------------------------------------------------------------
// Bulk filing, undo and removal.

// The most distinct documents one bulk request may select.
inline constexpr size_t maxBulkSelection = 200;

struct BulkFilingRequest {
  std::vector<std::string> DocIDs;
  std::optional<std::string> Collection;
  std::optional<std::string> Perspective;
  std::vector<std::string> AddTags;
  std::vector<std::string> RemoveTags;
};
// One document's filing just before a bulk change (the undo record).
struct BulkFilingPrevious {
  std::string DocID;
  std::string Collection;
  std::string Perspective;
  std::optional<std::vector<std::string>> Tags;  // nullopt (JSON null) when the document had none
};
struct BulkFilingResult {
  int64_t Changed = 0;
  int64_t Unchanged = 0;
  std::vector<std::string> Failed;  // omitted when empty
  std::vector<BulkFilingPrevious> Previous;
};
struct BulkFilingRestoreRequest {
  std::vector<BulkFilingPrevious> Restore;
};
struct BulkRemoveRequest {
  std::vector<std::string> DocIDs;
};
struct BulkRemoveResult {
  int64_t Removed = 0;
  std::vector<std::string> Missing;  // omitted when empty
};

// Trimmed ids without blanks and repeats, first-seen order.
std::vector<std::string> bulkDocIDs(const std::vector<std::string>& ids);
// bulkDocIDs, then: none left, more than 200, or no manifest is an error.
core::Result<std::vector<std::string>> bulkSelection(const Server& s, const std::vector<std::string>& ids);
core::Result<BulkFilingResult> applyBulkFiling(Server& s, const BulkFilingRequest& request);
core::Result<BulkFilingResult> restoreBulkFiling(Server& s, const BulkFilingRestoreRequest& request);
core::Result<BulkRemoveResult> removeBulkDocuments(Server& s, const BulkRemoveRequest& request);

// The record's tags followed by accepted, normalised (the record's written
// forms win; 24 tags at most).
std::vector<std::string> mergedTags(const std::vector<std::string>& accepted, const indexer::DocRecord& record);
// Same length and the same texts in the same places.
bool sameTags(const std::vector<std::string>& a, const std::vector<std::string>& b);
// tags without those equal (lower-cased, white space collapsed) to a
// non-empty entry of remove, normalised.
std::vector<std::string> withoutTags(const std::vector<std::string>& tags, const std::vector<std::string>& remove);

// POST /api/docs/bulk, /api/docs/bulk/undo and /api/docs/bulk/remove.
void registerBulkRoutes(Server& s, const routeAdder& add);

// ---------------------------------------------------------------------------
// Filing suggestions for an import.

// The most documents of one import considered, and of entries one apply
// request may carry; the most section paths read per document.
inline constexpr size_t maxFilingConsidered = 50;
inline constexpr size_t maxFilingApply = 50;
inline constexpr int maxFilingSectionPaths = 200;

// JSON keys in this order: job_id, sources (always an array), imported,
// considered.
struct FilingSuggestionPage {
  int64_t JobID = 0;
  std::vector<sources::FilingSuggestion> Sources;
  int64_t Imported = 0;
  int64_t Considered = 0;
};
struct FilingApplyEntry {
  std::string DocID;
  std::optional<std::string> Collection;
  std::optional<std::vector<std::string>> Tags;
};
struct FilingApplyRequest {
  std::vector<FilingApplyEntry> Apply;
};
struct FilingApplyResult {
  int64_t Applied = 0;
  int64_t Unchanged = 0;
  std::vector<std::string> Failed;  // omitted when empty
};

// The non-blank document ids of the job's result sources, in order;
// nullopt when no such job or it has no result yet.
std::optional<std::vector<std::string>> importedDocIDs(const Server& s, int64_t jobID);
// The document's summary text and up to 200 section paths; read failures
// and a missing store give empty evidence.
struct filingEvidenceParts {
  std::string overview;
  std::vector<std::string> headings;
};
filingEvidenceParts filingEvidence(const Server& s, const std::string& docID);
core::Result<FilingSuggestionPage> filingSuggestionsForJob(const Server& s, int64_t jobID);
core::Result<FilingApplyResult> applyFiling(Server& s, const FilingApplyRequest& request);

// GET /api/jobs/{id}/filing and POST /api/docs/filing.
void registerFilingSuggestionRoutes(Server& s, const routeAdder& add);

// POST /api/ingest, /api/upload and /api/crawl.
void registerImportRoutes(Server& s, const routeAdder& add);
// DELETE /api/docs/{id}, POST /api/docs/remove_site, /clear and /sweep.
void registerRemovalRoutes(Server& s, const routeAdder& add);
// POST /api/obsidian/preview and POST /api/obsidian/refresh.
void registerObsidianRoutes(Server& s, const routeAdder& add);
// The import, removal, view, maintenance, filing, bulk and filing
// suggestion routes.
void registerLibraryRoutes(Server& s, const routeAdder& add);

// ---------------------------------------------------------------------------
// Rulebook, proposals, lessons, working notes, drafts and the links view
// (teaching_routes.cpp, drafts.cpp, links_view.cpp). The rulebook and
// learning stores are those of Server::Agent.

// The current content hash of a document in the server's manifest; nullopt
// without an indexer or manifest, or for a document not in the library.
// Reads the manifest under its own lock only.
learning::SourceVersionLookup currentSourceVersionLookup(const Server& s);

// The pending proposal with exactly this id (nullopt when none is pending).
// Errors: "learning service is unavailable" without a store; "learning
// persistence is unhealthy: %w" while the store reports a persistence
// error.
core::Result<std::optional<learning::Proposal>> healthyPendingProposal(const learning::Learning* store,
                                                                       std::string_view id);

// Stores a freshly drafted note through AddPattern of the learning store,
// holding the server's working-notes lock around that call only; returns
// what AddPattern returned. "learning service is unavailable" without a
// store.
learning::PatternResult addWorkingPattern(Server& s, const core::Context& ctx, learning::Pattern pattern);
// 500 with the error's text.
void writeWorkingPatternError(httpserver::ResponseWriter& w, const core::Error& err);

// The agreement, connection, difference and contradiction categories
// (trimmed, any case): such a note needs at least two sources.
bool comparisonCategory(std::string_view category);

// Who writes a draft and what the note and the preview record about it.
struct draftWriter {
  std::string Provider;  // "Private on this computer", or the session's provider
  std::string Model;     // gen_model, or the session's model
  std::string Origin;    // "local_model" or "connected_model"
  bool Connected = false;
  std::shared_ptr<const llm::Writer> Writer;  // null for local: the engine's own model client
};
// The writer for a mode word ("connected" or anything else for local).
// Connected refusals are answered on w (403 from requireLoopback, 503 "Connected
// AI is not available in this build", 409 missingKey) and give nullopt.
std::optional<draftWriter> chooseDraftWriter(Server& s, httpserver::ResponseWriter& w,
                                             const httpserver::Request& r, bool connected,
                                             std::string_view missingKey);

// The Rulebook routes under /api/policy.
void registerRulebookRoutes(Server& s, const routeAdder& add);
// Proposals, lessons and working-note review; currentSourceVersion is
// handed to the decision, validation and removal routes.
void registerTeachingRoutes(Server& s, const routeAdder& add,
                            const learning::SourceVersionLookup& currentSourceVersion);
// POST /api/working-notes/draft, POST /api/docs/{id}/connections/plan and
// /draft.
void registerDraftRoutes(Server& s, const routeAdder& add);

// The entries of a stored edge list (a payload value as read; null when the
// key is missing): a missing or null value gives none; a list gives its
// entries, which must all be objects ("stored edge payload contains an
// invalid entry", and no list, at the first that is not); anything else is
// "stored edge payload is not a list". The entries point into raw.
core::Result<std::vector<const core::json::Value*>> edgeMaps(const core::json::Value* raw);
// The stored edges presented against the server's current manifest, in
// stored order; edgeMaps's error unchanged. raw is never changed.
core::Result<std::vector<core::json::Value>> presentDocumentEdges(const Server& s, std::string_view sourceID,
                                                                  const core::json::Value* raw);
// GET /api/docs/{id}/links.
void registerLinksRoutes(Server& s, const routeAdder& add);

// Everything of this section, with currentSourceVersion built once.
void registerKnowledgeRoutes(Server& s, const routeAdder& add);

}  // namespace vemo::server::library
