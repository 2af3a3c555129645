// The durable record of folder imports in flight (data/imports.json): an
// import writes its entry when it starts touching the library, updates its
// counts as it goes and removes the entry when it ends; an entry that no job
// of this run owns was cut short when VE MO stopped. The routes let the
// person run the rest of such an import or dismiss it.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/json_time.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/indexer/folder_import.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "internal/platform/root.h"
#include "internal/store/store.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"

namespace vemo::server::library {
namespace {

struct importRecordsDisk {
  std::vector<ImportRecord> Imports;
};

struct interruptedAnswer {
  std::vector<InterruptedImport> Imports;
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
template <>
struct Record<server::library::ImportRecord> {
  static constexpr std::string_view Name = "ImportRecord";
  static auto Fields() {
    using T = server::library::ImportRecord;
    // The import's own options, in the order every import request writes
    // them, after what the record says of its progress.
    return std::tuple_cat(std::tuple{Field("id", &T::ID), Field("kind", &T::Kind), Field("path", &T::Path),
                                     Field("display_path", &T::DisplayPath), Field("started_at", &T::StartedAt),
                                     Field("files_total", &T::FilesTotal), Field("files_done", &T::FilesDone),
                                     Field("reimported", &T::Reimported),
                                     Field("cut_by", &T::CutBy, OmitEmpty),
                                     Field("origins", &T::Origins, OmitEmpty)},
                          server::library::importOptionFields<T>());
  }
};
template <>
struct Record<server::library::importRecordsDisk> {
  static constexpr std::string_view Name = "importRecordsDisk";
  static auto Fields() { return std::tuple{Field("imports", &server::library::importRecordsDisk::Imports)}; }
};
template <>
struct Record<server::library::InterruptedImport> {
  static constexpr std::string_view Name = "InterruptedImport";
  static auto Fields() {
    using T = server::library::InterruptedImport;
    return std::tuple{Field("id", &T::ID),
                      Field("kind", &T::Kind),
                      Field("path", &T::DisplayPath),
                      Field("started_at", &T::StartedAt),
                      Field("files_total", &T::FilesTotal),
                      Field("files_done", &T::FilesDone),
                      Field("reimported", &T::Reimported),
                      Field("can_resume", &T::CanResume),
                      Field("message", &T::Message),
                      Field("imported", &T::Imported),
                      Field("waits_for", &T::WaitsFor, OmitEmpty)};
  }
};
template <>
struct Record<server::library::interruptedAnswer> {
  static constexpr std::string_view Name = "interruptedAnswer";
  static auto Fields() { return std::tuple{Field("imports", &server::library::interruptedAnswer::Imports)}; }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

std::string importRecordsPath(std::string_view dataDir) {
  return core::filepath::Join(std::string(dataDir), std::string(importRecordsName));
}

namespace {

// Why an entry cannot be one VE MO wrote; empty when it can.
std::string impossibleImportRecord(const ImportRecord& r) {
  if (r.ID.empty()) return "an entry has no id";
  if (r.Kind != "folder" && r.Kind != "upload") return "an entry has the unknown kind " + core::Quote(r.Kind);
  if (r.FilesTotal < 0 || r.FilesDone < 0 || r.Reimported < 0) return "an entry has a negative count";
  if (!r.CutBy.empty() && r.CutBy != importCutBySearchIndex) return "an entry has the unknown cause " + core::Quote(r.CutBy);
  return "";
}

// Sets the damaged file at path aside (see readImportRecords): the copy
// first, then the file; the line for the terminal says both.
core::Error setAsideImportRecords(const std::string& path, std::string_view kept, std::string_view why,
                                  std::string* setAsideAs) {
  auto copy = persist::QuarantineCopy(path, kept);
  if (!copy) return core::Errorf("set aside the damaged import records {} ({}): {}", path, why, copy.error());
  if (core::Error err = persist::RemoveDurable(path)) {
    // The next read tries again; one copy at a time.
    (void)platform::Remove(*copy);
    return core::Errorf("set aside the damaged import records {} ({}): {}", path, why, err);
  }
  core::Logf(
      "The record of imports in progress {} was damaged ({}); it was set aside as {} and VE MO goes on without it. "
      "An import cut short before now may not be offered to run the rest: import its folder again (files already "
      "imported are skipped).",
      path, why, *copy);
  if (setAsideAs) *setAsideAs = *copy;
  return {};
}

}  // namespace

core::Result<std::vector<ImportRecord>> readImportRecords(std::string_view dataDir, std::string* setAsideAs) {
  const std::string path = importRecordsPath(dataDir);
  // Read without following a link: a link could bring another file's
  // contents into the data folder, and later writes would copy them.
  auto opened = platform::OpenRegularNoFollow(path);
  if (!opened) {
    if (opened.error().Is(core::ErrNotExist)) return std::vector<ImportRecord>{};
    if (!opened.error().Is(platform::ErrNotRegular)) {
      return std::unexpected(core::Errorf("read import records: {}", opened.error()));
    }
    // A folder cannot be set aside without touching what it holds: it is
    // left for the person, and the records cannot be kept meanwhile.
    if (auto info = platform::Lstat(path); info && info->IsDir()) {
      return std::unexpected(core::Errorf("read import records: {} is a folder, not a file", path));
    }
    // The copy names what was there; a link's target is never read.
    std::string kept = "not a regular file";
    if (auto root = platform::Root::Open(std::string(dataDir))) {
      if (auto target = root->Readlink(importRecordsName)) kept = "a symbolic link to " + *target;
    }
    if (core::Error err = setAsideImportRecords(path, kept, kept, setAsideAs)) return std::unexpected(err);
    return std::vector<ImportRecord>{};
  }
  auto raw = opened->file.ReadAll();
  if (!raw) return std::unexpected(core::Errorf("read import records: {}", raw.error()));
  importRecordsDisk disk;
  std::string why;
  if (core::Error err = core::json::Unmarshal(*raw, disk)) {
    why = err.message();
  } else {
    for (const ImportRecord& r : disk.Imports) {
      why = impossibleImportRecord(r);
      if (!why.empty()) break;
    }
  }
  if (why.empty()) return std::move(disk.Imports);
  if (core::Error err = setAsideImportRecords(path, *raw, why, setAsideAs)) return std::unexpected(err);
  return std::vector<ImportRecord>{};
}

core::Error writeImportRecords(std::string_view dataDir, const std::vector<ImportRecord>& records) {
  const std::string path = importRecordsPath(dataDir);
  if (records.empty()) {
    core::Error err = persist::RemoveDurable(path);
    if (err && !err.Is(core::ErrNotExist)) return core::Errorf("remove import records: {}", err);
    return {};
  }
  if (core::Error err = persist::WriteJSON(path, importRecordsDisk{records}, 0600)) {
    return core::Errorf("write import records: {}", err);
  }
  return {};
}

int64_t importedOfImport(const indexer::Manifest* manifest, const ImportRecord& r) {
  if (manifest == nullptr || (r.Kind != "folder" && r.Origins.empty())) return r.FilesDone;
  // The files below the folder, not a sibling that shares its name's start.
  const std::string below = r.Path.ends_with('/') ? r.Path : r.Path + "/";
  const std::set<std::string_view> files(r.Origins.begin(), r.Origins.end());
  int64_t n = 0;
  (void)manifest->Visit([&](const indexer::DocRecord& d) {
    if (d.IndexedAt.Before(r.StartedAt)) return;
    if (r.Kind == "folder" ? d.Origin.starts_with(below) : files.contains(d.Origin)) ++n;
  });
  return r.FilesTotal > 0 ? std::min(n, r.FilesTotal) : n;
}

namespace {

// A count as a person reads it: 2,000 and 12,345, never 2000.
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  return n < 0 ? "-" + digits : digits;
}

}  // namespace

namespace {

// "<n> of its <m> files were imported", singular where a count is one and
// "none" where nothing was; "… of its files …" while the total is unknown.
std::string importedClause(int64_t done, int64_t total) {
  if (total == 1) return done > 0 ? "Its one file was imported" : "Its one file was not imported";
  const std::string of = total > 0 ? fmt::format("of its {} files", grouped(total)) : "of its files";
  if (done == 0) return "None " + of + " were imported";
  return fmt::format("{} {} {} imported", grouped(done), of, done == 1 ? "was" : "were");
}

// ", <k> of them imported again as a newer version"; nothing when none was.
std::string reimportedClause(int64_t done, int64_t reimported) {
  reimported = std::min(reimported, done);
  if (reimported <= 0) return "";
  if (done == 1) return ", as a newer version of a document already in the library";
  if (reimported == done) return ", all of them as newer versions of documents already in the library";
  return fmt::format(", {} of them imported again as a newer version", grouped(reimported));
}

}  // namespace

std::string interruptedImportMessage(const ImportRecord& r) { return interruptedImportMessage(r, {}, true); }

std::string interruptedImportMessage(const ImportRecord& r, const resumeReadiness& ready, bool folderThere) {
  std::string text = "The import of " + (r.Kind == "upload" ? r.DisplayPath + " chosen in the browser" : r.DisplayPath) +
                     (r.CutBy == importCutBySearchIndex ? " was cut short when the search index stopped answering." :
                                                          " was cut short when VE MO stopped.");
  text += " " + importedClause(r.FilesDone, r.FilesTotal) + reimportedClause(r.FilesDone, r.Reimported) + ".";
  if (r.Kind != "folder") {
    text += " Add the files again to import the rest: files already imported are skipped.";
  } else if (!folderThere) {
    text += " The folder is no longer there (or is no longer a folder), so the rest cannot be run from here: "
            "dismiss this, and import the folder again from where it is now (files already imported are skipped).";
  } else if (!ready.libraryHealthy) {
    text += " The rest can be run once the library is repaired: files already imported are skipped.";
  } else if (!ready.indexAnswers) {
    text += " The search index does not answer yet; the rest can be run once it answers: files already imported "
            "are skipped.";
  } else {
    text += " Run the rest to import what is missing: files already imported are skipped.";
  }
  return text;
}

resumeReadiness currentResumeReadiness(const Server& s) {
  resumeReadiness ready;
  ready.libraryHealthy = !s.manifestPersistenceError();
  // A job's write the index holds unanswered: the rest would be held alike,
  // even while the index still answers a count.
  if (!s.Indexer || !s.Indexer->Store || s.heldJobCount() > 0) {
    ready.indexAnswers = false;
    return ready;
  }
  // Asked as the import asks it, with a bound a page can wait for.
  store::ClientOptions o;
  o.Timeout = std::chrono::seconds(2);
  o.APIKey = s.QdrantAPIKey;
  // While the index does not answer, only its one probe is sent.
  o.Watch = s.IndexWatch;
  store::Client probe(s.Indexer->Store->BaseURL, s.Indexer->Store->Collection, o);
  ready.indexAnswers = probe.Count().has_value();
  return ready;
}

namespace {

// Changes the file under the server's lock of the records: f edits the list
// in place.
core::Error editImportRecords(Server& s, const std::function<void(std::vector<ImportRecord>&)>& f) {
  std::lock_guard lock(s.importRecordsMu);
  auto records = readImportRecords(s.Cfg.DataDir, &s.importRecordsSetAsideAs);
  if (!records) return records.error();
  f(*records);
  return writeImportRecords(s.Cfg.DataDir, *records);
}

// How often an import's counts are written while it runs; its stop writes
// them at once.
constexpr std::chrono::seconds importRecordInterval{1};

}  // namespace

namespace {

// Whether the folder a folder import reads is still a folder.
bool importFolderThere(const ImportRecord& r) {
  auto info = platform::Stat(r.Path);
  return info && info->IsDir();
}

}  // namespace

std::vector<InterruptedImport> interruptedImports(const Server& s, const resumeReadiness& ready) {
  std::vector<InterruptedImport> out;
  std::lock_guard lock(s.importRecordsMu);
  auto records = readImportRecords(s.Cfg.DataDir, &s.importRecordsSetAsideAs);
  if (!records) {
    core::Logf("{}", records.error().message());
    return out;
  }
  const indexer::Manifest* manifest = s.Indexer ? s.Indexer->Manifest.get() : nullptr;
  for (ImportRecord r : *records) {
    if (s.liveImportRecords.contains(r.ID)) continue;
    // The counts the record kept are written at most once a second: the
    // library says what is in.
    r.FilesDone = importedOfImport(manifest, r);
    // An upload whose files were all added again since: nothing is left to
    // add, so there is no card.
    if (r.Kind == "upload" && r.FilesTotal > 0 && r.FilesDone >= r.FilesTotal) continue;
    r.Reimported = std::min(r.Reimported, r.FilesDone);
    const bool folderThere = r.Kind == "folder" && importFolderThere(r);
    const bool canResume = folderThere && ready.libraryHealthy && ready.indexAnswers;
    std::string waitsFor;
    if (folderThere && !ready.libraryHealthy) {
      waitsFor = "repair";
    } else if (folderThere && !ready.indexAnswers) {
      waitsFor = "search_index";
    }
    out.push_back(InterruptedImport{r.ID, r.Kind, r.DisplayPath, r.StartedAt, r.FilesTotal, r.FilesDone,
                                    r.Reimported, canResume, interruptedImportMessage(r, ready, folderThere),
                                    importedClause(r.FilesDone, r.FilesTotal) +
                                        reimportedClause(r.FilesDone, r.Reimported) + ".",
                                    std::move(waitsFor)});
  }
  return out;
}

std::string importRecordsSetAside(const Server& s) {
  std::lock_guard lock(s.importRecordsMu);
  return s.importRecordsSetAsideAs;
}

importRecording::importRecording(Server& s, ImportRecord record) : s_(s), record_(std::move(record)) {
  if (record_.ID.empty()) {
    // Unique within the file; randomness missing only makes it less pretty.
    auto id = core::NewID();
    record_.ID = id ? *id : fmt::format("import-{}", std::chrono::steady_clock::now().time_since_epoch().count());
  }
  if (record_.StartedAt.IsZero()) record_.StartedAt = core::Now().UTC();
  {
    std::lock_guard lock(s_.importRecordsMu);
    s_.liveImportRecords.insert(record_.ID);
  }
  if (!write()) {
    say("VE MO could not write its record of this import, so if VE MO stops before the import ends, the page "
        "cannot offer to run the rest: import the folder again then (files already imported are skipped).");
  }
}

importRecording::importRecording(Server& s, ImportRecord record, claimed)
    : s_(s), record_(std::move(record)), onDisk_(true), claimed_(true) {
  // The entry is on disk as it was cut; the run of its rest starts from it.
  record_.CutBy.clear();
}

std::shared_ptr<importRecording> importRecording::claim(Server& s, const ImportRecord& record) {
  {
    std::lock_guard lock(s.importRecordsMu);
    if (!s.liveImportRecords.insert(record.ID).second) return nullptr;
  }
  return std::shared_ptr<importRecording>(new importRecording(s, record, claimed{}));
}

importRecording::~importRecording() { release(); }

void importRecording::release() {
  std::lock_guard lock(s_.importRecordsMu);
  s_.liveImportRecords.erase(record_.ID);
}

void importRecording::say(std::string line) {
  if (log_) {
    log_(line);
  } else {
    unsaid_.push_back(std::move(line));
  }
}

void importRecording::attach(jobLog log) {
  log_ = std::move(log);
  if (!log_) return;
  for (std::string& line : std::exchange(unsaid_, {})) log_(line);
}

bool importRecording::write() {
  const ImportRecord now = record_;
  core::Error err = editImportRecords(s_, [&now](std::vector<ImportRecord>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&now](const ImportRecord& r) { return r.ID == now.ID; });
    if (it == list.end()) {
      list.push_back(now);
    } else {
      *it = now;
    }
  });
  lastWrite_ = std::chrono::steady_clock::now();
  if (!err) {
    onDisk_ = true;
    writeFailed_ = false;
    return true;
  }
  core::Logf("import {}: {}", record_.DisplayPath, err.message());
  // A progress write that fails is said once; the file keeps what the last
  // write left.
  if (!writeFailed_ && onDisk_) {
    say(fmt::format("VE MO could not update its record of this import ({}); the counts it keeps may be behind.",
                    err.message()));
  }
  writeFailed_ = true;
  return false;
}

void importRecording::progress(int64_t filesDone, int64_t filesTotal) {
  if (filesDone == record_.FilesDone && filesTotal == record_.FilesTotal) return;
  // The total is written as soon as the walk knows it: a stop in the first
  // second still says how many files the import had.
  const bool totalNew = filesTotal != record_.FilesTotal;
  record_.FilesDone = filesDone;
  record_.FilesTotal = filesTotal;
  if (totalNew || std::chrono::steady_clock::now() - lastWrite_ >= importRecordInterval) (void)write();
}

void importRecording::reimported() { ++record_.Reimported; }

void importRecording::stopped(int64_t filesDone, std::string_view cutBy) {
  record_.FilesDone = std::max(record_.FilesDone, filesDone);
  record_.CutBy = std::string(cutBy);
  const bool wasOnDisk = onDisk_;
  writeFailed_ = true;  // said here, in the words of a cut import
  // The import is over: its entry is a cut import's from here on, whoever
  // still holds this recording.
  core::ScopeExit over([this] { release(); });
  if (write()) return;
  if (wasOnDisk) {
    say("VE MO could not write the last counts of this cut import; the card that offers to run the rest shows "
        "the counts it wrote before.");
  } else {
    say("VE MO could not record that this import was cut short, so the page cannot offer to run the rest: import "
        "the folder again (files already imported are skipped).");
  }
}

void importRecording::finished() {
  core::ScopeExit over([this] { release(); });
  const std::string id = record_.ID;
  core::Error err = editImportRecords(s_, [&id](std::vector<ImportRecord>& list) {
    std::erase_if(list, [&id](const ImportRecord& r) { return r.ID == id; });
  });
  if (!err) return;
  core::Logf("import {}: {}", record_.DisplayPath, err.message());
  if (onDisk_) {
    say(fmt::format("VE MO could not remove its record of this import ({}), so the page may offer to run the rest "
                    "of it: doing so only skips the files already imported, and Dismiss forgets it.",
                    err.message()));
  }
}

void importRecording::abandon() {
  if (!claimed_) {
    finished();
    return;
  }
  release();
}

void importRecording::setOrigins(std::vector<std::string> origins) {
  if (origins == record_.Origins) return;
  record_.Origins = std::move(origins);
  (void)write();
}

void watchImportRecording(indexer::Indexer& ix, const std::shared_ptr<importRecording>& rec) {
  auto previousProgress = ix.OnImportProgress;
  ix.OnImportProgress = [rec, previousProgress](const core::Context& ctx, const indexer::ImportProgress& p) {
    // The file being imported is not done yet.
    if (p.TotalFiles > 0 && p.CurrentFile > 0) rec->progress(p.CurrentFile - 1, p.TotalFiles);
    if (previousProgress) previousProgress(ctx, p);
  };
  auto previousChanged = ix.OnSourceChanged;
  ix.OnSourceChanged = [rec, previousChanged](std::string_view docID) -> core::Error {
    rec->reimported();
    return previousChanged ? previousChanged(docID) : core::Error{};
  };
}

indexer::IngestOutcome runRecordedImport(Server& s, ImportRecord record, const core::Context& ctx,
                                         indexer::Indexer& ix, const jobLog& log,
                                         const std::function<indexer::IngestOutcome()>& run,
                                         std::shared_ptr<importRecording> recording) {
  if (!recording) recording = std::make_shared<importRecording>(s, std::move(record));
  recording->attach(log);
  watchImportRecording(ix, recording);
  indexer::IngestOutcome out = run();
  const indexer::IngestResult& c = out.Result;
  const int64_t gone = c.Succeeded + c.Failed + c.Skipped + c.Unsupported;
  if (ctx.Done() && ctx.Cause().Is(errServerStopping)) {
    recording->stopped(gone);
  } else if (out.Err.Is(indexer::ErrSearchIndexStopped)) {
    recording->stopped(gone, importCutBySearchIndex);
    const ImportRecord& r = recording->record();
    // What the library holds of the import, as its card will say.
    const int64_t in = importedOfImport(ix.Manifest.get(), r);
    const std::string upTo = r.FilesTotal > 0 ? fmt::format("{} of its {} files {} imported", grouped(in),
                                                            grouped(r.FilesTotal), in == 1 ? "was" : "were") :
                                                fmt::format("{} of its files {} imported", grouped(in),
                                                            in == 1 ? "was" : "were");
    const std::string rest = r.Kind == "folder" ? "Run the rest once it answers (files already imported are skipped)." :
                                                  "Add the files again once it answers (files already imported are "
                                                  "skipped).";
    // The job ends stopped, not failed. The cause in full is the engine's
    // own line of the file it stopped at, which the page shows in words and
    // logs/jobs.log keeps as it was written.
    out.Err = core::Wrap(fmt::format("The search index stopped answering, so the import stopped: {}; the others "
                                     "were not tried and none of them was counted as unreadable. {}",
                                     upTo, rest),
                         {out.Err});
  } else {
    recording->finished();
  }
  return out;
}

namespace {

void handleInterrupted(Server& s, httpserver::ResponseWriter& w, httpserver::Request&) {
  writeJSON(w, interruptedAnswer{interruptedImports(s, currentResumeReadiness(s))});
}

std::optional<ImportRecord> takeInterrupted(Server& s, std::string_view id, core::Error& err) {
  std::optional<ImportRecord> found;
  err = editImportRecords(s, [&](std::vector<ImportRecord>& list) {
    if (s.liveImportRecords.contains(std::string(id))) return;
    auto it = std::find_if(list.begin(), list.end(), [id](const ImportRecord& r) { return r.ID == id; });
    if (it == list.end()) return;
    found = *it;
    list.erase(it);
  });
  return found;
}

constexpr std::string_view alreadyRunningRest =
    "The rest of this import is already being imported; nothing more was started.";

void handleResume(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  const std::string id = r.PathValue("id");
  std::optional<ImportRecord> rec;
  bool live = false;
  {
    std::lock_guard lock(s.importRecordsMu);
    auto list = readImportRecords(s.Cfg.DataDir, &s.importRecordsSetAsideAs);
    if (!list) {
      core::Logf("{}", list.error().message());
      httpserver::Error(w, "VE MO could not read its record of cut imports, so nothing was started; try again.", 500);
      return;
    }
    live = s.liveImportRecords.contains(id);
    for (const auto& e : *list) {
      if (e.ID == id) rec = e;
    }
  }
  if (!rec) {
    httpserver::Error(w, "This import is no longer waiting; nothing was started.", 404);
    return;
  }
  if (live) {
    httpserver::Error(w, std::string(alreadyRunningRest), 409);
    return;
  }
  if (rec->Kind != "folder") {
    httpserver::Error(w, "The files of this import were sent from the page; add them again to import the rest.", 409);
    return;
  }
  if (!importFolderThere(*rec)) {
    httpserver::Error(w, "The folder " + rec->DisplayPath + " can no longer be read, so the rest cannot be imported.",
                      409);
    return;
  }
  if (!currentResumeReadiness(s).indexAnswers) {
    httpserver::Error(w, "The search index does not answer yet, so the rest was not started; try again once it answers.",
                      503);
    return;
  }
  // The entry stays on disk, owned by the run of the rest from here on: a
  // second press finds it owned, and a stop before the job writes keeps it.
  std::shared_ptr<importRecording> claimed = importRecording::claim(s, *rec);
  if (!claimed) {
    httpserver::Error(w, std::string(alreadyRunningRest), 409);
    return;
  }
  localImportRequest req;
  req.DisplayPath = rec->DisplayPath;
  req.IdentityPath = rec->Path;
  req.Dir = true;
  req.Summarize = rec->Summarize;
  req.Analyze = rec->Analyze;
  req.System = rec->System;
  req.Collection = rec->Collection;
  req.Perspective = rec->Perspective;
  req.Guideline = rec->Guideline;
  req.ConnectionScope = rec->ConnectionScope;
  req.ConnectionCategory = rec->ConnectionCategory;
  req.Opts = normalizeImportJobOptions(rec->Profile, rec->EnrichmentMode, rec->EvidenceBasis, rec->ConnectionScope,
                                       rec->ConnectionCategory, rec->Summarize, rec->Analyze);
  req.Opts.Topic = std::string(core::TrimSpace(rec->Guideline));
  req.Resumed = std::move(claimed);
  auto job = startLocalImport(s, std::move(req));
  s.writeJobJSON(w, *job);
}

void handleDismiss(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  core::Error err;
  std::optional<ImportRecord> rec = takeInterrupted(s, r.PathValue("id"), err);
  if (err) {
    core::Logf("dismiss an interrupted import: {}", err.message());
    httpserver::Error(w, "VE MO could not forget this import; try again.", 500);
    return;
  }
  if (!rec) {
    httpserver::Error(w, "This import is no longer waiting.", 404);
    return;
  }
  writeJSON(w, interruptedAnswer{interruptedImports(s, currentResumeReadiness(s))});
}

void handleDismissSetAside(Server& s, httpserver::ResponseWriter& w, httpserver::Request&) {
  {
    std::lock_guard lock(s.importRecordsMu);
    s.importRecordsSetAsideAs.clear();
  }
  writeJSON(w, interruptedAnswer{interruptedImports(s, currentResumeReadiness(s))});
}

}  // namespace

void registerInterruptedImportRoutes(Server& s, const routeAdder& add) {
  add("GET /api/imports/interrupted",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleInterrupted(s, w, r); });
  add("POST /api/imports/interrupted/{id}/resume",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleResume(s, w, r); });
  add("POST /api/imports/interrupted/{id}/dismiss",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleDismiss(s, w, r); });
  add("POST /api/imports/set-aside/dismiss",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleDismissSetAside(s, w, r); });
}

}  // namespace vemo::server::library
