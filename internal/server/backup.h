// Backup and restore of the state folder: RunBackup writes one private
// tar + gzip archive of the configuration, the rulebook, the data folder's
// JSON state and a snapshot of the vector-store collection taken through
// Qdrant's snapshot API; RestoreBackup (restore.cpp) puts such an archive
// back while the server is stopped, saving the current files and collection
// first so that a failed or cut restore goes back whole. Archives stream through libarchive, so
// one of any size passes through a fixed buffer; unpacking never uses
// libarchive's disk writer: it creates only regular files and folders
// itself, each below the destination without following a link.
// Every function here is safe to call from several threads at once on
// different paths; none keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/persist/persist.h"

namespace vemo::store {
class Client;
}

namespace vemo::server {

// A snapshot taken on Qdrant and downloaded: the local file (mode 0600, in
// the system's temporary folder; the caller removes it) and the name the
// snapshot has on Qdrant (the caller deletes it there).
struct QdrantSnapshot {
  std::string path;
  std::string name;
};

// How long the transfers of a backup or a restore wait for the search
// index: a snapshot's download and an archive's collection uploaded (the
// collection put back on a restore's way back too). Past it the run stops
// and says in words that the index did not answer within that time.
struct SnapshotBounds {
  std::chrono::milliseconds download{600'000};
  std::chrono::milliseconds upload{1'800'000};
};

// Creates a snapshot of collection on the Qdrant at qdrantURL, waiting for
// it, and returns the name Qdrant gave it. Errors: "The search index is not
// running." or "The search index closed the connection." (no answer, the
// client's text in the chain), "qdrant snapshot: status N: <answer>", the
// answer's decoding error, "qdrant snapshot response did not include a
// name".
core::Result<std::string> CreateQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                               const std::string& collection, const std::string& apiKey = "");

// Downloads the snapshot name of collection, streamed, into a new temporary
// file "vemo-qdrant-snapshot-*" (mode 0600) and returns its path. Errors:
// "qdrant snapshot download: …" (no answer), said in words when the index
// refused or closed the connection ("The search index closed the connection
// while a copy of the collection was being received."), "qdrant snapshot
// download: status N: <answer>", or the failure while copying; the file is removed on
// every failure and the snapshot stays on Qdrant. No answer within timeout
// reads "The search index did not answer within <timeout>." (the client's
// error and store::ErrNoAnswer in the chain).
core::Result<std::string> DownloadQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                                 const std::string& collection, const std::string& name,
                                                 const std::string& apiKey = "",
                                                 std::chrono::milliseconds timeout = SnapshotBounds{}.download);

// CreateQdrantSnapshot then DownloadQdrantSnapshot: a failed download
// leaves the snapshot on Qdrant.
core::Result<QdrantSnapshot> TakeQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                                const std::string& collection, const std::string& apiKey = "");

// Uploads the snapshot file at path into collection (created or replaced),
// as a multipart file part streamed from the file. Errors: "qdrant snapshot
// upload: …" (no answer) and "qdrant snapshot upload: status N: <answer>";
// no answer within timeout reads "The search index did not answer within
// <timeout>.", a refused connection "The search index is not running.", one
// closed before the answer "The search index closed the connection while
// <sending> was being sent." (the client's error and store::ErrNoAnswer in
// the chain; IndexFailureDetails gives the client's text for the log).
core::Error UploadQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL, const std::string& collection,
                                 const std::string& path, const std::string& apiKey = "",
                                 std::chrono::milliseconds timeout = SnapshotBounds{}.upload,
                                 std::string_view sending = "the collection");

// The client's own texts (`Post "http://…/snapshots/upload?…": EOF`) of
// the requests to the search index that err says in words ("The search
// index is not running."), in the chain's order: a maintainer's detail for
// the log, never the person's words.
std::vector<std::string> IndexFailureDetails(const core::Error& err);

// Deletes a snapshot on Qdrant, whatever the caller's cancellation (it has
// its own two-minute limit); an empty name does nothing and every outcome
// is ignored: a snapshot left behind costs space, not correctness.
void DeleteQdrantSnapshot(const std::string& qdrantURL, const std::string& collection, const std::string& name,
                          const std::string& apiKey = "");

// One file to archive: the entry name ("/" between elements) and the file
// whose content, size, mode and modification time it carries.
struct ArchiveItem {
  std::string name;
  std::string path;
};

// Writes items, in that order, as a gzip-compressed tar stream to tmpPath,
// which is created exclusively with mode 0600 (an existing name fails at
// once and is left alone). Finishing the stream and closing the file are
// part of the write: on any failure tmpPath is removed and the error
// returned. A source that is not a regular file (or is a link) fails.
core::Error WriteBackupArchive(const std::string& tmpPath, const std::vector<ArchiveItem>& items);

// The data folder's record of what the start did with a restore cut short,
// kept until the person dismisses it (ReadRestoreNotice).
inline constexpr std::string_view kRestoreNoticeFile = "restore-notice.json";

// The *.json files directly in dataDir (full paths, sorted ascending by
// name) except connected.json in any case, which holds connection secrets
// and never leaves the machine in a backup, and the restore notice, which
// tells of this machine's own restore. Folders are left out; a folder
// that cannot be listed gives an empty list.
std::vector<std::string> DataJSONFiles(const std::string& dataDir);

// The entries of a backup archive, in the archive's order, for a folder
// laid out like the archive (config.json, policy.json, data/<name>.json,
// data/policy_versions/...) and the downloaded snapshot: config.json always
// (writing fails when it is missing), policy.json when present, the data
// folder's JSON files as DataJSONFiles lists them, every file below
// data/policy_versions in lexical walk order except names ending in ".log"
// (any case), and qdrant/<snapshot name>. A walk failure is returned.
core::Result<std::vector<ArchiveItem>> BackupArchiveItems(const std::string& staging, const QdrantSnapshot& snapshot);

// How much unpacking may write: the free space of the destination's file
// system (replaceable in tests) less a margin kept free.
struct UnpackLimits {
  std::function<core::Result<uint64_t>(const std::string&)> freeSpace;  // empty: platform::FreeSpace
  uint64_t margin = 256ull << 20;
};

// Unpacks the tar + gzip archive at path below dest, an existing folder.
// A file that is not gzip-compressed, or whose tar stream cannot be read,
// fails with an error that Is ErrNotBackupArchive.
// Entry names are cleaned; an absolute name or one leaving dest fails with
// "unsafe archive path %q"; a link (symbolic or hard), device, FIFO or any
// other non-regular, non-folder entry fails with "unsafe archive entry %q".
// Folders are created 0700; files with the entry's permission bits only
// (set-id and sticky bits dropped); a later entry of the same name
// replaces the earlier one. The sizes written are counted against the free
// space measured at the start less the margin: past it the unpack stops
// with "not enough free space to unpack the backup" before writing more.
// On failure what was written below dest stays; the caller removes dest.
core::Error UntarGz(const std::string& path, const std::string& dest, const UnpackLimits& limits = {});

// The cause UntarGz carries when path holds no readable tar + gzip stream
// (another kind of file, damaged bytes): the file is not a backup at all.
inline const core::Error ErrNotBackupArchive = core::NewError("not a backup archive");

// A restore's refusal of the file at path: "<path> is not a VE MO backup,
// so nothing was changed." (ErrNotBackupArchive in the chain).
core::Error NotABackup(const std::string& path);

// Whether the file at path begins as a backup archive does (a tar + gzip
// stream whose first entry reads), looked at before a restore starts
// anything: NotABackup(path) when it does not (a folder or a link too),
// the open's error when the file cannot be read. Only the first entry's
// header is read; RestoreBackup checks the rest.
core::Error CheckBackupArchive(const std::string& path);

// The line a restore logs after "restore complete …": what to do next.
inline constexpr std::string_view restoreNextStepLine =
    "Next: open VE MO as you usually do, ask a question you know the answer to, and check that your documents are "
    "listed in the library.";

// The command that restores the archive at archivePath with the desktop
// program at program ("vemo" when empty), each quoted for a POSIX shell
// when it needs it.
std::string RestoreCommand(const std::string& program, const std::string& archivePath);

// Progress lines of a backup or restore; may be empty.
using BackupLog = std::function<void(std::string_view line)>;
// How RunBackup's last line begins ("backup written: backups/<name> (N MB)"):
// a caller that says the archive's place itself leaves that line out.
inline constexpr std::string_view BackupWrittenLine = "backup written: ";

// Takes the locks that keep the library and the learning store still while
// a backup snapshots the collection and copies the state files, and returns
// the operation that releases them (called exactly once).
using BackupHold = std::function<std::function<void()>()>;

// Makes the state files whole on disk before they are copied (the manifest
// writes its journal into manifest.json); runs under hold's locks, and a
// failure ends the backup before anything is snapshotted.
using BackupFold = std::function<core::Error()>;

// Writes one backup of the state folder baseDir (which holds config.json)
// with configuration cfg (qdrant_url, collection, data_dir and policy_path,
// the paths resolved) to <baseDir>/backups/vemo-backup-YYYYMMDD-HHMMSS.tar.gz
// (local time) and returns its path. Under hold, when given, the snapshot is
// created on Qdrant and the files are copied into a private staging folder;
// the download and the archiving run after the release. The archive is
// written to "<name>.tmp", created exclusively, then moved to its name,
// which must not exist yet: a second backup of the same second takes the
// next free name "vemo-backup-YYYYMMDD-HHMMSS-N.tar.gz" (N from 2) and never
// replaces the first; every failure before that leaves no archive. Afterwards <data folder>/backup.json records the time. The
// snapshot on Qdrant is deleted on every way out except a failed download,
// after which it stays. A data file that is not a regular file (a link, a
// FIFO), or a policy file that is not one, is left out of the archive,
// never followed, and named in a line "left out, not a regular file:
// <name>". No line is logged while hold's
// locks are held. fold, when given, runs first under hold. The snapshot
// calls carry qdrantAPIKey when it is not empty. A search index that does
// not answer (no connection, or a request held past its bound) fails the
// run with backupIndexNoAnswer, its cause in the chain (store::ErrNoAnswer);
// the index is asked one count before anything is swept or made, so one
// that answers nothing is told within store::RequestBounds::Count. A request
// that ran out of its time says that time instead ("The search index did not
// answer within 10 s, so no backup was made. …"); bounds gives the
// snapshot's download its time. The count and the snapshot's creation go
// through index when given (a client of cfg's collection, such as the
// served one's for a job: its key, bounds and context), else through a
// client made from cfg and qdrantAPIKey whose requests end with ctx.
// What a backup or a restore makes while it runs (snapshots on Qdrant, its
// folders and files in the temporary folder, the archive being written) is
// named in a record in <baseDir>/backups/.in-flight that the run keeps
// locked and removes when it ends; each backup and restore first removes
// what the records of runs that were killed name (never a record still
// locked by a run that is going).
inline constexpr std::string_view backupIndexNoAnswer =
    "The search index did not answer, so no backup was made. Try again once it answers; if it keeps not answering, "
    "restart VE MO.";
core::Result<std::string> RunBackup(const core::Context& ctx, const std::string& baseDir, const config::Config& cfg,
                                    const BackupLog& log, const BackupHold& hold = {}, const BackupFold& fold = {},
                                    const std::string& qdrantAPIKey = "", const SnapshotBounds& bounds = {},
                                    std::shared_ptr<const store::Client> index = nullptr);

// One archive in the backups folder: "backups/<file name>", its size in
// MiB and its modification time (RFC 3339, local offset).
struct BackupFile {
  std::string File;
  double SizeMB = 0;
  std::string Date;
};
struct BackupReport {
  std::string LastBackup;           // backup.json's last_backup, "" when unreadable
  std::vector<BackupFile> Backups;  // newest first
};

// The backup stamp and the archives of <baseDir>/backups, newest first
// (archives of the same second by their number, highest first). A
// missing backups folder gives none; a listing failure is returned.
core::Result<BackupReport> ReadBackupStatus(const std::string& baseDir, const config::Config& cfg);

// What a restore may be given besides its inputs; the defaults are the
// product's.
struct RestoreOptions {
  UnpackLimits unpack;
  // The file steps of copying governance files into place and back (empty
  // slots: the operating system's); tests fail chosen steps.
  persist::fileOps files;
  // How long the snapshot's download and the uploads wait for the index.
  SnapshotBounds snapshots;
  // How long the rollback's upload of the previous collection may take.
  std::chrono::milliseconds rollbackTimeout{300000};
  // How long the probe of listen_addr waits for a connection.
  std::chrono::milliseconds listenProbe{350};
  // The key the snapshot calls carry when not empty.
  std::string qdrantAPIKey;
};

// Restores the archive at archivePath (relative: below baseDir; the
// desktop program resolves a person's relative path against the current
// folder first) into baseDir, cfg's data folder and policy file, and cfg's
// Qdrant (restore.cpp). Refused before anything is unpacked while something
// accepts connections on cfg.listen_addr. A file that is no backup (not a
// tar + gzip stream, or one without config.json or a qdrant folder) fails
// with NotABackup ("<path> is not a VE MO backup, so nothing was changed.")
// before anything is saved or changed.
//
// The library being replaced is saved to <baseDir>/backups/pre-restore-
// YYYYMMDD-HHMMSS (its governance files, journal and marker, and a
// snapshot of its collection in qdrant/, empty when it had none), every file
// flushed; a failure before the marker removes that folder (nothing was
// changed). The library's safety marker (<data folder>/
// manifest.json.unhealthy, a pending transaction indexer::RestoreOperation
// naming the archive's path, size and digest and the saved folder) is then
// written, so that a restore cut short is finished, or undone, by the next
// start (FinishCutRestore) and never read as a change to documents. The
// archive's collection is uploaded and its files put in place, each
// flushed: config.json, the rulebook (or none), the data folder's JSON files
// and rulebook versions exactly as the archive holds them (what it does not
// hold goes, but backup.json, connected.json and rulebook logs), no journal.
// The marker goes only when the collection then holds exactly as many
// passages (level "leaf" points) as the archive's manifest names; otherwise
// it becomes a health record (indexer::WriteHealthMarker) naming the archive
// and why, so that the start's repair checks every record against the
// search index. The saved folder then keeps the replaced library's files,
// named in the last line logged, and no copy of its collection; that line
// says how much space what it keeps takes (sizeInWords: its files and, when
// the archive went into another collection, the copy of the replaced
// collection that stands for the one left in the index) and what to delete
// to free it once the person is sure.
//
// A failure after the marker goes back the same way: the saved collection
// uploaded (or the collection removed where there was none; untouched when
// the upload into another collection failed), the saved files put in place
// and what the restore added removed, then the marker the library had (or
// none) and the saved folder removed. The errors of the failure and of any
// failed step back are returned joined; a way back that fails leaves the
// marker for the next start, and says so. options.files carries the file
// steps of putting files in place and back, and of the marker's removal or
// its rewriting as a health record; the saved folder is tidied only once
// the marker no longer names it.
// Success logs "restore complete — start VE MO again", restoreNextStepLine
// and where the replaced library's files are kept.
//
// Run again over a restore cut short (the marker names that restore's saved
// folder), the library is saved as the cut one left it, that marker with it.
// Once this restore completed and its marker went, the cut one's saved
// folder goes when it holds the same library files as this one's (the cut
// restore had changed nothing yet); otherwise it is the only copy of the
// library from before that restore: its files are kept and its full path is
// named in the last line logged and in the restore notice
// (kRestoreNoticeFile), written before the marker goes. The start's
// finishing does the same for a restore run again and cut short.
core::Error RestoreBackup(const core::Context& ctx, const std::string& baseDir, const config::Config& cfg,
                          const std::string& archivePath, const BackupLog& log, const RestoreOptions& options = {});

// What the start did with a restore cut short (its marker on disk).
struct CutRestore {
  bool found = false;      // the library's safety marker names a restore
  bool completed = false;  // finished from the archive: the library is the archive's
  bool wentBack = false;   // the archive is gone or changed: the replaced library is back
  std::string archive;     // the archive's path as the marker names it
  // What happened, in a person's words: which library it is now ("The
  // restore of <archive> was completed: …" or "… was undone: …") and, when
  // the restore was not finished, how to run it again. Empty when !found.
  std::string line;
  // The settings config.json holds once the finishing ended, whatever
  // became of the restore (the archive's when completed, the replaced
  // library's when undone, what the cut restore left when nothing could be
  // done), read as config::Load reads them: what the start serves, checks
  // and repairs with, never the settings it read before. nullopt when
  // !found.
  std::optional<config::Config> settings;
};

// At start, before the library repair: when the library's safety marker
// names a restore cut short, finishes it from the archive when the archive
// is still there with the size and digest the marker names (unpacked in
// the temporary folder, its collection uploaded, its files put in place as
// RestoreBackup puts them), or else puts back the library it replaced from
// the saved folder the marker names (collection, files, journal; what the
// restore added removed), refusing to change anything when that folder is
// not whole. Before the marker goes (or becomes the marker the replaced
// library had, or a health record), the outcome is written into the saved
// folder and out.line into <data folder>/restore-notice.json; only then is
// the saved folder tidied. Every step may be cut and run again: a start
// finishes what an earlier one left, and tidies saved folders no marker
// names (their outcome's, or what a restore killed before its marker left).
// A step that fails leaves the marker for the next start and says so. Each
// outcome is logged as out.line, and out.settings read from config.json.
// files carries the file steps of putting files in place and of the marker
// (empty slots: the operating system's).
CutRestore FinishCutRestore(const core::Context& ctx, const std::string& baseDir, const config::Config& cfg,
                            const BackupLog& log, const std::string& qdrantAPIKey = "",
                            const persist::fileOps& files = {});

// How long the start may take to finish a restore cut short of an archive
// of archiveBytes: a minute for the requests and the archive read and
// uploaded at a slow disk's pace.
std::chrono::milliseconds CutRestoreBound(int64_t archiveBytes);

// The size of the archive a restore cut short names (0 when its marker
// names none), nullopt when no restore is pending in dataDir.
std::optional<int64_t> PendingRestoreSize(const std::string& dataDir);

// The notice the start left of a restore it completed or undid (the data
// folder's kRestoreNoticeFile), "" when there is none; kept until
// DismissRestoreNotice removes it.
std::string ReadRestoreNotice(const std::string& dataDir);
core::Error DismissRestoreNotice(const std::string& dataDir);

// Removes what killed backups and restores left (their records in
// <baseDir>/backups/.in-flight: temporary folders, downloads, archives
// being written, snapshots on Qdrant, named or still being asked for),
// as every backup and restore does first; called at start. The whole sweep
// is bounded by bound (each request to Qdrant gets what is left of it; none
// is sent once it passed): a search index that accepts connections and
// never answers holds it that long at most. What cannot be removed now
// stays recorded for the next sweep. A snapshot is deleted only when its
// run has ended: the records of other runs are read again after each list
// of snapshots, so a run that starts beside the sweep keeps its snapshot.
// Nothing in a saved folder a restore cut short still needs is removed: the
// one the library's safety marker names, and each one the marker saved in
// it names in turn (a restore run again over one cut short saves that one's
// marker, and its way back puts it back).
inline constexpr std::chrono::milliseconds kStartSweepBound = std::chrono::seconds(3);
void SweepEndedBackupWork(const std::string& baseDir, const config::Config& cfg, const std::string& qdrantAPIKey,
                          std::chrono::milliseconds bound = kStartSweepBound);

}  // namespace vemo::server
