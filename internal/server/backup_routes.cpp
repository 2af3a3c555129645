// The backup routes: POST /api/backup starts a "backup" job, GET
// /api/backup/status describes the backups folder (each archive with its
// full path and the command that restores it) and the library.
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/learning/learning.h"
#include "internal/server/backup.h"
#include "internal/server/jobs.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::server {
namespace {

struct backupFileJSON {
  std::string File;
  double SizeMB = 0;
  std::string Date;
  std::string Path;            // the archive's full path
  std::string RestoreCommand;  // the command that restores it
};

struct backupStatusJSON {
  std::string LastBackup;
  std::vector<backupFileJSON> Backups;
  int64_t DocsCount = 0;
  int64_t SourcePassages = 0;
  std::string LibraryFirstIndexed;
  std::string LibraryLastIndexed;
  std::string BackupsFolder;  // where archives are written, full path
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::backupFileJSON> {
  static constexpr std::string_view Name = "backupFileJSON";
  static auto Fields() {
    using T = server::backupFileJSON;
    return std::tuple{Field("file", &T::File), Field("size_mb", &T::SizeMB), Field("date", &T::Date),
                      Field("path", &T::Path), Field("restore_command", &T::RestoreCommand)};
  }
};
template <>
struct Record<server::backupStatusJSON> {
  static constexpr std::string_view Name = "backupStatusJSON";
  static auto Fields() {
    using T = server::backupStatusJSON;
    return std::tuple{Field("last_backup", &T::LastBackup),
                      Field("backups", &T::Backups),
                      Field("docs_count", &T::DocsCount),
                      Field("source_passages", &T::SourcePassages),
                      Field("library_first_indexed", &T::LibraryFirstIndexed),
                      Field("library_last_indexed", &T::LibraryLastIndexed),
                      Field("backups_folder", &T::BackupsFolder)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server {

std::function<void()> Server::holdLibraryForBackup() {
  std::function<void()> unlockLibrary = lockLibraryTransaction();
  std::shared_ptr<learning::Learning> store = Agent ? Agent->Learning : nullptr;
  if (!store) return unlockLibrary;
  store->LockChanges();
  return [unlockLibrary, store] {
    store->UnlockChanges();
    unlockLibrary();
  };
}

void Server::handleBackup(httpserver::ResponseWriter& w, httpserver::Request&) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(backupStartMu);
    if (runningJobByName("backup")) {
      httpserver::Error(w, "A backup is already running; wait for it to finish.", 409);
      return;
    }
    job = startJob("backup", [this](const core::Context& ctx, const jobLog& log) -> core::Error {
      // The count and the snapshot go through the served client, made for
      // this job: its key, its bounds, and the job's end for a request the
      // index holds, as every job's requests.
      std::shared_ptr<const store::Client> index =
          Store ? Store->Derive(ctx, [ctx](bool held) { setJobHeldByIndex(ctx, held); }) : nullptr;
      auto written = RunBackup(
          ctx, BaseDir, Cfg, log, [this] { return holdLibraryForBackup(); },
          [this] { return Indexer && Indexer->Manifest ? Indexer->Manifest->Fold() : core::Error(); }, QdrantAPIKey,
          SnapshotBounds{}, std::move(index));
      return written ? core::Error() : written.error();
    });
  }
  writeJobJSON(w, *job);
}

void Server::handleBackupStatus(httpserver::ResponseWriter& w, httpserver::Request&) {
  auto report = ReadBackupStatus(BaseDir, Cfg);
  if (!report) {
    httpserver::Error(w, report.error().message(), 500);
    return;
  }
  backupStatusJSON out;
  out.LastBackup = report->LastBackup;
  for (const auto& b : report->Backups) {
    const std::string path = core::filepath::Join(BaseDir, b.File);
    out.Backups.push_back({b.File, b.SizeMB, b.Date, path, RestoreCommand(ProgramPath, path)});
  }
  out.BackupsFolder = core::filepath::Join(BaseDir, "backups");
  std::vector<indexer::DocRecord> records;
  if (Indexer && Indexer->Manifest) records = Indexer->Manifest->List();
  LibraryActivity activity = libraryActivity(records);
  out.DocsCount = activity.Sources;
  out.SourcePassages = activity.Passages;
  out.LibraryFirstIndexed = indexedAtText(activity.First);
  out.LibraryLastIndexed = indexedAtText(activity.Last);
  writeJSON(w, out);
}

}  // namespace vemo::server
