// The durable record of folder imports in flight (data/imports.json): an
// import writes its entry when it starts touching the library, updates its
// counts as it goes and removes the entry when it ends; an entry that no job
// of this run owns was cut short when VE MO stopped. The routes let the
// person run the rest of such an import or dismiss it.
#include <algorithm>
#include <chrono>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/json_time.h"
#include "internal/core/log.h"
#include "internal/core/strings.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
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
                                     Field("reimported", &T::Reimported)},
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
                      Field("message", &T::Message)};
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

core::Result<std::vector<ImportRecord>> readImportRecords(std::string_view dataDir) {
  const std::string path = importRecordsPath(dataDir);
  auto raw = platform::ReadFile(path);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return std::vector<ImportRecord>{};
    return std::unexpected(core::Errorf("read import records: {}", raw.error()));
  }
  importRecordsDisk disk;
  if (core::Error err = core::json::Unmarshal(*raw, disk)) {
    return std::unexpected(core::Errorf("read import records {}: {}", path, err));
  }
  return std::move(disk.Imports);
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

std::string interruptedImportMessage(const ImportRecord& r) {
  std::string text = "The import of " + (r.Kind == "upload" ? r.DisplayPath + " chosen in the browser" : r.DisplayPath) +
                     " was cut short when VE MO stopped.";
  if (r.FilesTotal > 0) {
    text += fmt::format(" {} of its {} files were imported", r.FilesDone, r.FilesTotal);
  } else {
    text += fmt::format(" {} of its files were imported", r.FilesDone);
  }
  text += r.Reimported == 1 ? ", 1 of them imported again as a newer version." :
                              fmt::format(", {} of them imported again as a newer version.", r.Reimported);
  if (r.Kind == "folder") {
    text += " Run the rest to import what is missing: files already imported are skipped.";
  } else {
    text += " Add the files again to import the rest: files already imported are skipped.";
  }
  return text;
}

namespace {

// Changes the file under the server's lock of the records: f edits the list
// in place.
core::Error editImportRecords(Server& s, const std::function<void(std::vector<ImportRecord>&)>& f) {
  std::lock_guard lock(s.importRecordsMu);
  auto records = readImportRecords(s.Cfg.DataDir);
  if (!records) return records.error();
  f(*records);
  return writeImportRecords(s.Cfg.DataDir, *records);
}

// How often an import's counts are written while it runs; its stop writes
// them at once.
constexpr std::chrono::seconds importRecordInterval{1};

}  // namespace

std::vector<InterruptedImport> interruptedImports(const Server& s) {
  std::vector<InterruptedImport> out;
  std::lock_guard lock(s.importRecordsMu);
  auto records = readImportRecords(s.Cfg.DataDir);
  if (!records) {
    core::Logf("{}", records.error().message());
    return out;
  }
  for (const ImportRecord& r : *records) {
    if (s.liveImportRecords.contains(r.ID)) continue;
    out.push_back(InterruptedImport{r.ID, r.Kind, r.DisplayPath, r.StartedAt, r.FilesTotal, r.FilesDone,
                                    r.Reimported, r.Kind == "folder", interruptedImportMessage(r)});
  }
  return out;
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
  write();
}

importRecording::~importRecording() {
  std::lock_guard lock(s_.importRecordsMu);
  s_.liveImportRecords.erase(record_.ID);
}

void importRecording::write() {
  const ImportRecord now = record_;
  core::Error err = editImportRecords(s_, [&now](std::vector<ImportRecord>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&now](const ImportRecord& r) { return r.ID == now.ID; });
    if (it == list.end()) {
      list.push_back(now);
    } else {
      *it = now;
    }
  });
  if (err) core::Logf("import {}: {}", record_.DisplayPath, err.message());
  lastWrite_ = std::chrono::steady_clock::now();
}

void importRecording::progress(int64_t filesDone, int64_t filesTotal) {
  if (filesDone == record_.FilesDone && filesTotal == record_.FilesTotal) return;
  record_.FilesDone = filesDone;
  record_.FilesTotal = filesTotal;
  if (std::chrono::steady_clock::now() - lastWrite_ >= importRecordInterval) write();
}

void importRecording::reimported() { ++record_.Reimported; }

void importRecording::stopped(int64_t filesDone) {
  record_.FilesDone = std::max(record_.FilesDone, filesDone);
  write();
}

void importRecording::finished() {
  const std::string id = record_.ID;
  core::Error err = editImportRecords(s_, [&id](std::vector<ImportRecord>& list) {
    std::erase_if(list, [&id](const ImportRecord& r) { return r.ID == id; });
  });
  if (err) core::Logf("import {}: {}", record_.DisplayPath, err.message());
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
                                         indexer::Indexer& ix, const std::function<indexer::IngestOutcome()>& run) {
  auto recording = std::make_shared<importRecording>(s, std::move(record));
  watchImportRecording(ix, recording);
  indexer::IngestOutcome out = run();
  if (ctx.Done() && ctx.Cause().Is(errServerStopping)) {
    const indexer::IngestResult& c = out.Result;
    recording->stopped(c.Succeeded + c.Failed + c.Skipped + c.Unsupported);
  } else {
    recording->finished();
  }
  return out;
}

namespace {

void handleInterrupted(Server& s, httpserver::ResponseWriter& w, httpserver::Request&) {
  writeJSON(w, interruptedAnswer{interruptedImports(s)});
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

void handleResume(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  const std::string id = r.PathValue("id");
  std::optional<ImportRecord> rec;
  {
    std::lock_guard lock(s.importRecordsMu);
    auto list = readImportRecords(s.Cfg.DataDir);
    if (list && !s.liveImportRecords.contains(id)) {
      for (const auto& e : *list) {
        if (e.ID == id) rec = e;
      }
    }
  }
  if (!rec) {
    httpserver::Error(w, "This import is no longer waiting; nothing was started.", 404);
    return;
  }
  if (rec->Kind != "folder") {
    httpserver::Error(w, "The files of this import were sent from the page; add them again to import the rest.", 409);
    return;
  }
  if (auto info = platform::Stat(rec->Path); !info || !info->IsDir()) {
    httpserver::Error(w, "The folder " + rec->DisplayPath + " can no longer be read, so the rest cannot be imported.",
                      409);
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
  // The new job writes its own record; the cut one is done with.
  core::Error err;
  (void)takeInterrupted(s, id, err);
  if (err) core::Logf("import {}: {}", rec->DisplayPath, err.message());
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
  writeJSON(w, interruptedAnswer{interruptedImports(s)});
}

}  // namespace

void registerInterruptedImportRoutes(Server& s, const routeAdder& add) {
  add("GET /api/imports/interrupted",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleInterrupted(s, w, r); });
  add("POST /api/imports/interrupted/{id}/resume",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleResume(s, w, r); });
  add("POST /api/imports/interrupted/{id}/dismiss",
      [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleDismiss(s, w, r); });
}

}  // namespace vemo::server::library
