// The record a backup or a restore keeps of the work it leaves behind while
// it runs, shared by the runs that write it (backup.cpp) and the sweep that
// removes what killed runs left (backup_sweep.cpp, SweepEndedBackupWork).
// Private to the server library.
//
// What a run makes (snapshots on Qdrant, folders and files in the temporary
// folder, the archive being written) is named, as it is made, in a record of
// its own in <state folder>/backups/.in-flight, which the run keeps locked
// and removes when it ends: one tab-separated line per thing, "path <path>",
// "snapshot <collection> <name>", or "asking <collection> <time> <names
// before>" for a snapshot asked for and not named yet. A run that was killed
// leaves its record unlocked (the lock dies with its process), and the next
// backup, restore or start removes what it names; a record whose run is still
// going stays locked and is left alone.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/crypto.h"
#include "internal/core/error.h"
#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/header.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/nofollow.h"
#include "internal/server/backup.h"
#include "internal/server/backup_files.h"
#include "internal/store/store.h"

namespace vemo::server {

inline constexpr std::string_view kInFlightFolder = ".in-flight";
inline constexpr std::string_view kRecordSuffix = ".work";

// Qdrant's form of a snapshot's creation time, to the second (UTC): the
// strings of one form compare as the times do.
inline constexpr std::string_view kSnapshotTimeForm = "2006-01-02T15:04:05";

// One snapshot of Qdrant's list of a collection's snapshots.
struct snapshotEntry {
  std::string Name;
  std::optional<std::string> CreationTime;
};

// Qdrant's list of collection's snapshots: each name and its creation time
// (none when Qdrant gives none); an empty list when the collection is not
// there. Bounded by timeout.
core::Result<std::vector<snapshotEntry>> listSnapshots(const core::Context& ctx, const std::string& qdrantURL,
                                                       const std::string& collection, const std::string& apiKey,
                                                       std::chrono::milliseconds timeout);

// Deletes a snapshot on Qdrant; true when it is gone (deleted, or not
// there any more). Bounded by timeout.
bool deleteSnapshotGone(const std::string& qdrantURL, const std::string& collection, const std::string& name,
                        const std::string& apiKey, std::chrono::milliseconds timeout);

// How long a backup's or a restore's own sweep may take in all: as long as
// the run's other snapshot requests may each.
inline constexpr std::chrono::milliseconds kRunSweepTimeout = std::chrono::minutes(2);

// Qdrant requests shared by the backup and the restore: the URL without a
// trailing slash, an answer's error ("<op>: status N: <answer>"), a client
// bounded by timeout, the API key's header.
std::string qdrantBase(const std::string& url);
core::Error httpBodyErr(std::string_view op, int status, std::string_view body);
httpclient::Options qdrantClientOptions(std::chrono::milliseconds timeout);
// A search-index request's transport failure err (op: "qdrant snapshot
// upload"): in words when the request ran out of its own bound within ("The
// search index did not answer within 600 s.") or as sayIndexFailure says it
// (doing: what the request was doing, "the archive was being sent"), else
// "<op>: <err>"; store::ErrNoAnswer and err in the chain either way.
core::Error qdrantNoAnswer(std::string_view op, const core::Error& err, std::chrono::milliseconds within,
                           std::string_view doing = "");
// A request to the search index that got no answer said in words, err (the
// client's text, a maintainer's: `Post "…": EOF`) kept in the chain and
// given by IndexFailureDetails: "The search index is not running." when it
// refused the connection, "The search index closed the connection while
// <doing>." when it closed it without a whole answer (reset, broken pipe,
// EOF); any other err comes back unchanged.
core::Error sayIndexFailure(const core::Error& err, std::string_view doing);
net::Header qdrantHeaders(const std::string& apiKey);

// A client of the search index at qdrantURL for collection: the backup's
// and the restore's requests that are not file transfers go through it,
// each bounded as every request is (store::RequestBounds), carrying apiKey
// when not empty and ended by ctx.
std::unique_ptr<store::Client> indexClient(const core::Context& ctx, const std::string& qdrantURL,
                                           const std::string& collection, const std::string& apiKey);
// A store client's failure err as qdrantNoAnswer says one: in words ("The
// search index did not answer within 120 s") when the request ran out of
// its own bound within, with err in the chain; a request without an answer
// as sayIndexFailure says it; else err itself.
core::Error storeNoAnswer(const core::Error& err, std::chrono::milliseconds within);

// DownloadQdrantSnapshot into dir (empty: the temporary folder); created,
// when given, is told the file's path as soon as it exists.
core::Result<std::string> downloadQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                                 const std::string& collection, const std::string& name,
                                                 const std::string& apiKey,
                                                 const std::function<void(const std::string&)>& created,
                                                 const std::string& dir = "",
                                                 std::chrono::milliseconds timeout = SnapshotBounds{}.download);

// Copies the governance files of the state folder baseDir and of cfg to a
// new folder dest laid out like the archive (config.json, policy.json,
// data/<name>.json, data/policy_versions/...), every copy private (0600,
// folders 0700). A missing config.json fails when config is Fail. Without
// leftOut, a data file that is not a regular file (a link, a FIFO) fails
// the copy; with it, such a file is left out and named there ("name.json",
// "policy_versions/<path>"), and a link is still never followed.
core::Error copyGovernance(const std::string& baseDir, const config::Config& cfg, const std::string& dest,
                           IfMissing config, std::vector<std::string>* leftOut = nullptr, Flush flush = Flush::No);

// The local time as YYYYMMDD-HHMMSS.
std::string localStamp();

// A word for a POSIX shell, quoted when it needs it.
std::string shellWord(std::string_view s);

class workRecord {
 public:
  // The record of a new run, locked; nullopt when none can be made (the run
  // goes on unrecorded: a record is a clean-up aid, not a condition).
  static std::optional<workRecord> open(const std::string& baseDir) {
    const std::string backups = core::filepath::Join(baseDir, "backups");
    const std::string dir = core::filepath::Join(backups, std::string(kInFlightFolder));
    const bool madeBackups = !platform::Lstat(backups).has_value();
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (platform::MkdirAll(dir, 0700)) return std::nullopt;
      auto id = core::NewID();
      if (!id) return std::nullopt;
      const std::string path = core::filepath::Join(dir, *id + std::string(kRecordSuffix));
      auto file = platform::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND, 0600);
      if (!file) continue;
      auto locked = platform::TryLockExclusive(*file, 0, 1);
      // A sweep that found the new, empty record before it was locked may
      // have removed it: the record counts only while its name still
      // leads to this file.
      auto mine = platform::Fstat(*file);
      auto named = platform::Lstat(path);
      if (locked && *locked && mine && named && mine->Inode == named->Inode && mine->Device == named->Device)
        return workRecord(std::move(*file), path, madeBackups ? backups : "");
      (void)file->Close();
    }
    return std::nullopt;
  }

  workRecord(workRecord&& o) noexcept
      : file_(std::move(o.file_)), path_(std::exchange(o.path_, {})), madeBackups_(std::exchange(o.madeBackups_, {})) {}
  workRecord& operator=(workRecord&&) = delete;
  workRecord(const workRecord&) = delete;
  // Removes the record, then its folder and the backups folder this record
  // made, each only when empty: a run that made nothing else leaves no
  // trace.
  ~workRecord() {
    if (path_.empty()) return;
    (void)platform::Remove(path_);
    (void)file_.Close();
    (void)platform::Remove(core::filepath::Dir(path_));
    if (!madeBackups_.empty()) (void)platform::Remove(madeBackups_);
  }

  // Names a file or folder the run made (or is about to make).
  void path(const std::string& p) { add("path\t" + p); }
  // Names a snapshot the run created on Qdrant.
  void snapshot(const std::string& collection, const std::string& name) {
    if (!name.empty()) add("snapshot\t" + collection + "\t" + name);
  }
  // Says, before it is asked for, that a snapshot of collection is being
  // made: Qdrant names it only in its answer, which a kill may cut off. The
  // line carries the time it was asked (Qdrant's "creation_time" form, UTC)
  // and the names the collection's snapshots had then, so that a later
  // sweep can tell the one this run made from every other.
  void asking(const std::string& collection, const std::string& at, const std::vector<std::string>& before) {
    add("asking\t" + collection + "\t" + at + "\t" + core::JoinStrings(before, " "));
  }

 private:
  workRecord(platform::File file, std::string path, std::string madeBackups)
      : file_(std::move(file)), path_(std::move(path)), madeBackups_(std::move(madeBackups)) {}
  void add(const std::string& line) {
    if (line.find('\n') != std::string::npos) return;
    (void)file_.Write(line + "\n");
  }

  platform::File file_;
  std::string path_;
  std::string madeBackups_;  // the backups folder when this record made it
};

// A private folder (0700) in the temporary folder, named prefix and ten
// random digits, whose name record holds before the folder is made: a kill
// between the two leaves a name the next sweep finds (and nothing to remove
// when the folder was not made yet), never a folder that no record names.
// Without a record, a folder of the same form (MkdirTemp). "mkdir …: …".
inline core::Result<std::string> makeRecordedTemp(std::optional<workRecord>& record, std::string_view prefix) {
  if (!record) return platform::MkdirTemp("", std::string(prefix) + "*");
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = core::RandomBytes(sizeof(uint64_t));
    if (!random) return std::unexpected(random.error());
    uint64_t r = 0;
    std::memcpy(&r, random->data(), sizeof r);
    const std::string path =
        core::filepath::Join(platform::TempDir(), std::string(prefix) + std::to_string(r % 10000000000ULL));
    record->path(path);
    core::Error err = platform::Mkdir(path, 0700);
    if (!err) return path;
    if (!err.Is(core::ErrExist)) return std::unexpected(err);
  }
  return std::unexpected(core::Errorf("mkdir {}*: every name tried is in use",
                                      core::filepath::Join(platform::TempDir(), std::string(prefix))));
}


// A size in a person's words: "about 350 MB", "about 2.5 MB", "about 1.2
// GB", "less than 1 MB" (MB of 1,048,576 bytes, as the backup's lines
// count).
std::string sizeInWords(uint64_t bytes);

// The saved folders (full paths) a restore in flight still needs to go back
// whole: the one the library's safety marker in dataDir names, then each
// one the marker saved in it names in turn (a restore run again over one
// cut short saves that one's marker with the library it saves, and going
// back puts that marker back). Empty when no restore is pending. Nothing
// below them is swept or tidied.
std::vector<std::string> savedFoldersInUse(const std::string& baseDir, const std::string& dataDir);

// A snapshot of index's collection created as CreateQdrantSnapshot creates
// one, through index, named in record before it is asked for (with the
// snapshots the collection had then, listed within ctx) and by its name
// once Qdrant gave it.
core::Result<std::string> askSnapshot(const core::Context& ctx, const store::Client& index,
                                      std::optional<workRecord>& record);

}  // namespace vemo::server
