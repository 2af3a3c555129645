// The restore of a backup archive: the in-process restore (RestoreBackup),
// and the start's finishing or undoing of one cut short (FinishCutRestore).
// Both drive one sequence, whose state is the library's safety marker:
//
//   1. the replaced library is saved under backups/pre-restore-…, every file
//      and the collection's snapshot flushed; until the marker names it the
//      folder is listed in a work record of its own, so that a kill before
//      anything changed leaves nothing the next sweep does not remove;
//   2. the marker names the archive and the saved folder;
//   3. forward: the archive's collection is uploaded and its files put in
//      place (each flushed, the files of the replaced library it does not
//      hold removed); back: the saved collection and files are put back the
//      same way. Each step may run again from any point;
//   4. the outcome is written into the saved folder and the notice into the
//      data folder, both flushed; then the marker goes (or becomes the
//      marker the replaced library had, or a health record);
//   5. only then is the saved folder tidied by its outcome: the copy of the
//      collection removed (completed) or the whole folder (undone). A start
//      that finds an outcome no marker names finishes that tidying.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/net/url.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/dial.h"
#include "internal/platform/file.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/filepath.h"
#include "internal/platform/walk.h"
#include "internal/server/backup.h"
#include "internal/server/backup_work.h"

namespace vemo::server {
namespace {

struct restoreNoticeRecord {
  std::string Notice;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::restoreNoticeRecord> {
  static constexpr std::string_view Name = "restoreNoticeRecord";
  static auto Fields() { return std::tuple{Field("notice", &server::restoreNoticeRecord::Notice)}; }
};
}  // namespace vemo::core::json

namespace vemo::server {
namespace {

using core::filepath::Join;

constexpr const char* kManifestJournal = "manifest.json.journal";
constexpr const char* kMarkerName = "manifest.json.unhealthy";
// In the saved folder: how the restore ended ("completed" or "undone"),
// written before the marker goes, read only once no marker names the folder.
constexpr const char* kOutcomeFile = "restore-outcome";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kUndone = "undone";
// In the saved folder while it is being made, locked by the restore making
// it until the marker names the folder: one found unlocked, with no marker
// naming its folder, is what a restore killed before it changed anything
// left.
constexpr const char* kSavingFile = ".saving";

core::Error refuseIfAppListening(const std::string& addr, std::chrono::milliseconds limit) {
  if (!platform::AcceptsTCP(addr, limit)) return {};
  return core::Errorf("VE MO appears to be running on {} — stop it before restore", addr);
}

// The first file, in lexical walk order, below <root>/qdrant.
core::Result<std::string> findSnapshot(const std::string& root) {
  const std::string dir = Join(root, "qdrant");
  if (auto info = platform::Lstat(dir); !info) return std::unexpected(info.error());
  std::string found;
  core::Error err = platform::WalkDir(
      dir, [&](const std::string& path, const platform::DirEntry* d, const core::Error& walkErr) -> core::Error {
        if (walkErr) return walkErr;
        if (d == nullptr || d->IsDir()) return {};
        found = path;
        return platform::SkipAll;
      });
  if (err) return std::unexpected(err);
  if (found.empty()) return std::unexpected(core::NewError("backup does not contain a Qdrant snapshot"));
  return found;
}

// Whether collection exists on the Qdrant at qdrantURL.
core::Result<bool> collectionExists(const core::Context& ctx, const std::string& qdrantURL,
                                    const std::string& collection, const std::string& apiKey) {
  auto index = indexClient(ctx, qdrantURL, collection, apiKey);
  auto exists = index->CollectionExists();
  if (!exists) return std::unexpected(storeNoAnswer(exists.error(), index->Options().Bounds.Collection));
  return exists;
}

// The passages (level "leaf" points) collection holds, counted exactly.
core::Result<int64_t> countPassages(const core::Context& ctx, const std::string& qdrantURL,
                                    const std::string& collection, const std::string& apiKey) {
  auto index = indexClient(ctx, qdrantURL, collection, apiKey);
  auto count = index->CountWhere(
      store::EqualsFilter({{std::string(indexer::payload::Level), core::json::Value(std::string(indexer::LevelLeaf))}}));
  if (!count) return std::unexpected(storeNoAnswer(count.error(), index->Options().Bounds.Count));
  return count;
}

// Whether collection holds exactly the passages the unpacked archive's
// library names; the line to log when it does not (or cannot be told).
std::optional<std::string> passagesMissing(const core::Context& ctx, const std::string& unpacked,
                                           const std::string& qdrantURL, const std::string& collection,
                                           const std::string& apiKey) {
  auto archived = indexer::LoadManifest(Join(unpacked, "data"));
  if (core::Error err = archived->PersistenceError())
    return "the backup's library record could not be read (" + err.message() + ")";
  const int64_t want = archived->Summary().Passages;
  auto have = countPassages(ctx, qdrantURL, collection, apiKey);
  if (!have) return "the restored passages could not be counted (" + have.error().message() + ")";
  if (*have != want)
    return fmt::format("the search index holds {} passages where the backup's library names {}", *have, want);
  return std::nullopt;
}

// Deletes collection (one already gone is fine); its error.
core::Error deleteCollection(const core::Context& ctx, const std::string& qdrantURL, const std::string& collection,
                             const std::string& apiKey) {
  auto index = indexClient(ctx, qdrantURL, collection, apiKey);
  return storeNoAnswer(index->DeleteCollection(), index->Options().Bounds.DeleteCollection);
}

// The reason the health marker of a restore gives when the search index
// did not take every passage the archive's records name (missing: why).
std::string restoreShortReason(const std::string& archive, const std::string& missing) {
  return fmt::format("the restore of {} ended with its passages not proved whole: {}", archive, missing);
}

// The size and SHA-256 (hex) of the file at path.
core::Result<std::pair<int64_t, std::string>> fileDigest(const std::string& path) {
  auto in = platform::OpenRegularNoFollow(path);
  if (!in) return std::unexpected(in.error());
  core::Sha256Hasher h;
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = in->file.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    h.Write(std::string_view(buf.data(), *n));
  }
  return std::pair<int64_t, std::string>{static_cast<int64_t>(h.Size()), h.SumHex()};
}

// The collection the folder laid out like an archive at src names (its
// config.json), or fallback when it names none.
std::string collectionOf(const std::string& src, const std::string& fallback) {
  const config::Config c = config::load(Join(src, "config.json"), nullptr);
  return c.Collection.empty() ? fallback : c.Collection;
}

// The saved copy of the replaced collection; "" when there is none (the
// collection did not exist).
std::string savedSnapshot(const std::string& saved) {
  auto found = findSnapshot(saved);
  return found ? *found : std::string();
}

// The regular files below dir, relative to it ("" prefix), sorted.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> out;
  auto info = platform::Lstat(dir);
  if (!info || !info->IsDir()) return out;
  (void)platform::WalkDir(
      dir, [&](const std::string& path, const platform::DirEntry* d, const core::Error& walkErr) -> core::Error {
        if (walkErr || d == nullptr || d->IsDir()) return {};
        if (auto rel = core::filepath::Rel(dir, path)) out.insert(*rel);
        return {};
      });
  return out;
}

// Removes the folders below dest (deepest first) that src does not have
// and that are empty: those a restore made for files it put there.
core::Error removeFoldersNotIn(const std::string& src, const std::string& dest, const persist::fileOps& ops) {
  std::vector<std::string> folders;
  auto info = platform::Lstat(dest);
  if (!info || !info->IsDir()) return {};
  (void)platform::WalkDir(
      dest, [&](const std::string& path, const platform::DirEntry* d, const core::Error& walkErr) -> core::Error {
        if (walkErr || d == nullptr || !d->IsDir() || path == dest) return {};
        folders.push_back(path);
        return {};
      });
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    auto rel = core::filepath::Rel(dest, *it);
    if (!rel || platform::Lstat(Join(src, *rel))) continue;
    auto names = platform::ReadDir(*it);
    if (names.err || !names.entries.empty()) continue;
    if (core::Error err = removeFlushed(*it, ops)) return err;
  }
  return {};
}

// The library of the folder laid out like an archive at src put in place
// whole, every file flushed before the call returns: config.json, the
// rulebook (or none), the data folder's JSON files and policy versions
// exactly as src holds them (what src does not hold is removed: the
// replaced library's lists and lessons, or the files a restore added), and
// src's manifest journal (or none).
core::Error putLibraryInPlace(const std::string& src, const std::string& baseDir, const config::Config& cfg,
                              const persist::fileOps& ops) {
  if (core::Error err =
          copyIfExists(Join(src, "config.json"), Join(baseDir, "config.json"), 0600, ops, nullptr, IfMissing::Fail, Flush::Yes))
    return err;
  const std::string policy = Join(src, "policy.json");
  core::Error err = platform::Lstat(policy) ? copyIfExists(policy, cfg.PolicyPath, 0600, ops, nullptr, IfMissing::Fail, Flush::Yes)
                                            : removeFlushed(cfg.PolicyPath, ops);
  if (err) return err;
  if (core::Error e = makeFolders(cfg.DataDir, ops, nullptr)) return e;
  std::set<std::string> kept;
  for (const auto& path : DataJSONFiles(Join(src, "data"))) {
    const std::string name = core::filepath::Base(path);
    kept.insert(name);
    if (core::Error e = copyIfExists(path, Join(cfg.DataDir, name), 0600, ops, nullptr, IfMissing::Fail, Flush::Yes)) return e;
  }
  for (const auto& path : DataJSONFiles(cfg.DataDir)) {
    // The time of this folder's last backup tells of its backups folder,
    // which a restore keeps, not of a library.
    if (kept.contains(core::filepath::Base(path)) || core::filepath::Base(path) == "backup.json") continue;
    if (core::Error e = removeFlushed(path, ops))
      return core::Errorf("remove the replaced {}: {}", core::filepath::Base(path), e);
  }
  const std::string srcVersions = Join(src, "data", "policy_versions");
  const std::string versions = Join(cfg.DataDir, "policy_versions");
  const std::set<std::string> wanted = filesBelow(srcVersions);
  for (const std::string& rel : filesBelow(versions)) {
    // Logs are never archived: they stay, as a backup leaves them out.
    if (wanted.contains(rel) || core::ToLower(rel).ends_with(".log")) continue;
    if (core::Error e = removeFlushed(Join(versions, rel), ops)) return core::Errorf("remove a policy version: {}", e);
  }
  if (core::Error e = removeFoldersNotIn(srcVersions, versions, ops)) return e;
  if (core::Error e = copyDir(srcVersions, versions, 0600, ops, nullptr, nullptr, Flush::Yes)) return e;
  const std::string journal = Join(src, "data", kManifestJournal);
  err = platform::Lstat(journal)
            ? copyIfExists(journal, Join(cfg.DataDir, kManifestJournal), 0600, ops, nullptr, IfMissing::Fail, Flush::Yes)
            : removeFlushed(Join(cfg.DataDir, kManifestJournal), ops);
  if (err) return core::Errorf("put the manifest journal in place: {}", err);
  if (core::Error e = syncFolder(cfg.DataDir, ops)) return e;
  return syncFolder(baseDir, ops);
}

// The saved library's files put back in place (putLibraryInPlace).
core::Error filesBack(const std::string& saved, const std::string& baseDir, const config::Config& cfg,
                      const persist::fileOps& ops) {
  if (core::Error err = putLibraryInPlace(saved, baseDir, cfg, ops))
    return core::Errorf("restore previous governance files: {}", err);
  return {};
}

// The archive's collection (or, sending "the saved library", the saved
// one) uploaded (created or replaced) within bound; the uploaded file, kept
// by Qdrant as a snapshot of its own, is deleted there.
core::Error uploadArchiveCollection(const core::Context& ctx, const std::string& snapshot, const std::string& target,
                                    const config::Config& cfg, const std::string& apiKey,
                                    std::optional<workRecord>& record, std::chrono::milliseconds bound,
                                    std::string_view sending = "the archive") {
  const std::string uploadedName = core::filepath::Base(snapshot);
  if (record) record->snapshot(target, uploadedName);
  core::Error uploaded = UploadQdrantSnapshot(ctx, cfg.QdrantURL, target, snapshot, apiKey, bound, sending);
  DeleteQdrantSnapshot(cfg.QdrantURL, target, uploadedName, apiKey);
  return uploaded;
}

// The replaced library put back from its saved folder: its collection
// (uploaded, or removed when it had none), its files, its journal. With
// onlyFiles the collection was never touched. The upload waits up to
// uploadBound for the index.
core::Error putReplacedBack(const core::Context& ctx, const std::string& saved, const std::string& baseDir,
                            const config::Config& cfg, const persist::fileOps& ops, const std::string& apiKey,
                            std::optional<workRecord>& record, bool onlyFiles,
                            std::chrono::milliseconds uploadBound = SnapshotBounds{}.upload) {
  if (!onlyFiles) {
    const std::string previous = collectionOf(saved, cfg.Collection);
    const std::string snap = savedSnapshot(saved);
    core::Error err = snap.empty() ? deleteCollection(ctx, cfg.QdrantURL, previous, apiKey)
                                   : uploadArchiveCollection(ctx, snap, previous, cfg, apiKey, record, uploadBound,
                                                             "the saved library");
    if (err) return core::Errorf("restore previous Qdrant snapshot: {}", err);
  }
  return filesBack(saved, baseDir, cfg, ops);
}

// Writes the outcome into the saved folder, flushed (the saved folder's
// own steps are the operating system's, as its saving's).
core::Error writeOutcome(const std::string& saved, std::string_view outcome) {
  return persist::WriteBytes(Join(saved, kOutcomeFile), outcome, 0600);
}

// A saved folder of a restore cut short before the one that saved another,
// and the archive that restore was of.
struct earlierRestore {
  std::string saved;  // full path
  std::string archive;
};

// The saved folders of restores cut short before the one that saved saved,
// newest first: a restore run again over one cut short saves that one's
// marker with the library, and the marker names the folder of the library
// from before it; that folder may hold the marker of one earlier still.
std::vector<earlierRestore> earlierSaved(const std::string& saved) {
  std::vector<earlierRestore> out;
  const std::string backups = core::filepath::Dir(saved);
  std::string at = saved;
  for (int depth = 0; depth < 16; ++depth) {
    auto raw = platform::ReadFile(Join(at, "data", kMarkerName));
    if (!raw) break;
    const indexer::ManifestMarker m = indexer::ParseManifestMarker(*raw);
    if (m.kind != indexer::ManifestMarker::Kind::Transaction) break;
    auto target = indexer::ParseRestoreOperation(m.Operation);
    if (!target || !target->saved.starts_with("pre-restore-") || core::filepath::Base(target->saved) != target->saved)
      break;
    const std::string next = Join(backups, target->saved);
    const bool seen = next == saved || std::any_of(out.begin(), out.end(),
                                                   [&](const earlierRestore& e) { return e.saved == next; });
    auto info = platform::Lstat(next);
    if (seen || !info || !info->IsDir()) break;
    out.push_back({next, target->archive});
    at = next;
  }
  return out;
}

// Whether the saved folders a and b hold the same library files, byte for
// byte: every file but the collection's copy, the marker the library had
// (a restore run again over one cut short saved that one's marker), the
// restore's own files, and backup.json (which tells of the backups folder,
// not of a library).
bool sameLibraryFiles(const std::string& a, const std::string& b) {
  auto library = [](const std::string& dir) {
    std::set<std::string> out;
    for (const std::string& rel : filesBelow(dir)) {
      if (rel.starts_with("qdrant/") || rel == std::string("data/") + kMarkerName || rel == kOutcomeFile ||
          rel == kSavingFile || rel == "data/backup.json")
        continue;
      out.insert(rel);
    }
    return out;
  };
  const std::set<std::string> names = library(a);
  if (names != library(b)) return false;
  for (const std::string& rel : names) {
    auto x = platform::ReadFile(Join(a, rel));
    auto y = platform::ReadFile(Join(b, rel));
    if (!x || !y || *x != *y) return false;
  }
  return true;
}

// The bytes of the library files a saved folder keeps once it is tidied:
// every file but the collection's copy and the restore's own files.
uint64_t savedFilesSize(const std::string& saved) {
  uint64_t total = 0;
  for (const std::string& rel : filesBelow(saved)) {
    if (rel.starts_with("qdrant/") || rel == kOutcomeFile || rel == kSavingFile) continue;
    if (auto info = platform::Lstat(Join(saved, rel))) total += static_cast<uint64_t>(std::max<int64_t>(info->Size, 0));
  }
  return total;
}

}  // namespace

std::string sizeInWords(uint64_t bytes) {
  constexpr double mb = 1048576.0;
  const double m = static_cast<double>(bytes) / mb;
  if (m < 1) return "less than 1 MB";
  if (m < 10) return fmt::format("about {:.1f} MB", m);
  if (m < 1024) return fmt::format("about {:.0f} MB", m);
  return fmt::format("about {:.1f} GB", m / 1024);
}

namespace {

// What a completed restore says of the saved folders of restores cut short
// before it that it keeps: each one that holds another library than saved
// (the earlier restore had changed it) is the only copy of the library from
// before that restore, named with its full path. One that holds the same
// library is a copy of saved, and goes with the tidying.
std::string earlierKeptSentence(const std::string& saved) {
  std::string out;
  for (const earlierRestore& e : earlierSaved(saved)) {
    if (sameLibraryFiles(e.saved, saved)) continue;
    out += fmt::format(
        " The library from before an earlier restore of {}, which was cut short, is kept too: its files in {}, {}; "
        "once you are sure you no longer need them, delete that folder to free the space.",
        e.archive, e.saved, sizeInWords(savedFilesSize(e.saved)));
  }
  return out;
}

// The saved folder tidied once its outcome no longer needs it: the copy of
// the collection goes after a completed restore (the files stay, named),
// the whole folder after an undone one (the library is back in place) or
// one a restore left before it changed anything. After a completed one,
// the folders of restores cut short before it go too when they hold the
// library saved here; the others keep their files (earlierKeptSentence
// named them), the oldest first, so that a kill leaves the rest found.
void tidySaved(const std::string& saved) {
  auto outcome = platform::ReadFile(Join(saved, kOutcomeFile));
  bool abandoned = false;
  if (!outcome) {
    auto saving = platform::OpenFile(Join(saved, kSavingFile), O_RDWR | O_NOFOLLOW, 0600);
    if (!saving) {
      // Made and killed before its lock: an empty folder goes too.
      (void)platform::Remove(saved);
      return;
    }
    auto locked = platform::TryLockExclusive(*saving, 0, 1);
    abandoned = locked && *locked;
    (void)saving->Close();
    if (!abandoned) return;  // a restore is still saving it
  }
  if (abandoned || *outcome == kUndone) {
    (void)platform::RemoveAll(saved);
  } else {
    const std::vector<earlierRestore> earlier = earlierSaved(saved);
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
      (void)platform::RemoveAll(sameLibraryFiles(it->saved, saved) ? it->saved : Join(it->saved, "qdrant"));
    }
    (void)platform::RemoveAll(Join(saved, "qdrant"));
    (void)platform::Remove(Join(saved, kSavingFile));
    (void)platform::Remove(Join(saved, kOutcomeFile));
  }
  (void)platform::SyncDir(core::filepath::Dir(saved));
}

// Every saved folder of the backups folder that no restore in flight needs
// (savedFoldersInUse of cfg's data folder), tidied: what a restore killed
// before its marker left, and what a run killed between the marker's
// removal and its tidying left.
void tidyEndedRestores(const std::string& baseDir, const config::Config& cfg) {
  const std::string backups = Join(baseDir, "backups");
  auto listed = platform::ReadDir(backups);
  if (listed.err) return;
  const std::vector<std::string> inUse = savedFoldersInUse(baseDir, cfg.DataDir);
  for (const auto& e : listed.entries) {
    const std::string path = Join(backups, e.Name());
    if (!e.IsDir() || !e.Name().starts_with("pre-restore-") ||
        std::find(inUse.begin(), inUse.end(), path) != inUse.end())
      continue;
    tidySaved(path);
  }
}

// The marker settled durably: removed (the folder flushed) or replaced.
core::Error settleMarker(const std::string& dataDir, const std::optional<std::string>& replacement,
                         const persist::fileOps& ops) {
  const std::string marker = Join(dataDir, kMarkerName);
  if (replacement) return persist::writeFile(marker, *replacement, 0600, ops);
  return removeFlushed(marker, ops);
}

// "backups/pre-restore-…" for the person.
std::string savedForPerson(const std::string& savedName) { return "backups/" + savedName; }

// What a completed restore says of the library it replaced, which it keeps
// in the folder saved (named by its whole path, as the archive is: the
// person reads it wherever their terminal is): how much space it takes and
// what to delete to free it once the person is sure. Said before the saved
// folder is tidied, while it still holds the copy of the replaced
// collection: that copy's size stands for the collection kept in the search
// index, when the restore went into another one.
std::string keptSentence(const std::string& saved, const std::string& previous, const std::string& target,
                         const std::string& qdrantURL) {
  if (previous != target) {
    const std::string snapshot = savedSnapshot(saved);
    uint64_t size = savedFilesSize(saved);
    if (!snapshot.empty())
      if (auto info = platform::Lstat(snapshot)) size += static_cast<uint64_t>(std::max<int64_t>(info->Size, 0));
    const std::string collectionURL = qdrantBase(qdrantURL) + "/collections/" + net::PathEscape(previous);
    return fmt::format(
        " The library it replaced is kept, {} in all: its files in {} and its passages in the search index's "
        "collection \"{}\". Once you are sure you no longer need it, free that space: delete the folder {} and "
        "the collection \"{}\" from the search index (curl -X DELETE {}, with the header api-key: <its key> "
        "when it has one); VE MO uses neither.",
        sizeInWords(size), saved, previous, saved, previous, shellWord(collectionURL));
  }
  return fmt::format(
      " The files of the library it replaced (its settings, lessons and lists) are kept in {}, {}; once you are "
      "sure you no longer need them, delete that folder to free the space.",
      saved, sizeInWords(savedFilesSize(saved)));
}

// Everything one in-process restore reads, makes and decides.
struct restoreRun {
  const core::Context& ctx;
  const std::string& baseDir;
  const config::Config& cfg;
  const RestoreOptions& options;
  BackupLog say;
  persist::fileOps ops;
  std::string archive{};
  std::optional<workRecord> record;
  std::string tmp{};  // the unpacked archive
  std::pair<int64_t, std::string> digest{};
  std::string snapshot{};  // the archive's collection snapshot, in tmp
  std::string savedName{};
  std::string preRestore{};  // the saved copy of the library being replaced
  std::optional<std::string> priorMarker{};
  std::string target{};                       // the collection the archive names
  std::optional<std::string> rollbackName{};  // the replaced collection's snapshot on Qdrant
};

core::Error unpackBackup(restoreRun& run) {
  auto digest = fileDigest(run.archive);
  if (!digest)
    return digest.error().Is(platform::ErrNotRegular) ? NotABackup(run.archive)
                                                      : digest.error();
  run.digest = *digest;
  auto notBackup = [&] { return NotABackup(run.archive); };
  run.say("unpacking backup…");
  if (auto err = UntarGz(run.archive, run.tmp, run.options.unpack))
    return err.Is(ErrNotBackupArchive) ? notBackup() : err;
  for (const char* part : {"config.json", "qdrant"}) {
    if (!platform::Lstat(Join(run.tmp, part))) return notBackup();
  }
  auto snapshot = findSnapshot(run.tmp);
  if (!snapshot) return snapshot.error();
  run.snapshot = *snapshot;
  return {};
}

// The library being replaced saved under backups/pre-restore-…, every file
// flushed: its governance files, its journal, the marker it had, and a
// snapshot of its collection.
core::Error saveReplacedLibrary(restoreRun& run, std::optional<platform::File>& saving) {
  const std::string backups = Join(run.baseDir, "backups");
  run.savedName = "pre-restore-" + localStamp();
  for (int n = 2; platform::Lstat(Join(backups, run.savedName)) && n < 1000; ++n)
    run.savedName = fmt::format("pre-restore-{}-{}", localStamp(), n);
  run.preRestore = Join(backups, run.savedName);
  // The saving's own file steps are the operating system's: the options'
  // are those of putting files in place and back.
  const persist::fileOps& ops = persist::osFileOps();
  if (auto err = makeFolders(run.preRestore, ops, nullptr)) return err;
  // Held until the marker names the folder: a kill before leaves it to the
  // next restore's or start's tidying.
  auto lock = platform::OpenFile(Join(run.preRestore, kSavingFile), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!lock) return lock.error();
  saving = std::move(*lock);
  if (auto locked = platform::TryLockExclusive(*saving, 0, 1); !locked || !*locked)
    return core::Errorf("lock the saved library {}", run.preRestore);
  run.say("saving current governance files to " + savedForPerson(run.savedName));
  if (auto err = copyGovernance(run.baseDir, run.cfg, run.preRestore, IfMissing::Skip, nullptr, Flush::Yes)) return err;
  const std::string marker = Join(run.cfg.DataDir, kMarkerName);
  for (const char* name : {kManifestJournal, kMarkerName}) {
    if (auto err = copyIfExists(Join(run.cfg.DataDir, name), Join(run.preRestore, "data", name), 0600, ops, nullptr,
                                IfMissing::Skip, Flush::Yes))
      return err;
  }
  if (auto raw = platform::ReadFile(marker)) {
    run.priorMarker = std::move(*raw);
  } else if (!raw.error().Is(core::ErrNotExist)) {
    return core::Errorf("read the library's safety marker: {}", raw.error());
  }
  auto exists = collectionExists(run.ctx, run.cfg.QdrantURL, run.cfg.Collection, run.options.qdrantAPIKey);
  if (!exists) return core::Errorf("the current search index could not be saved first, so nothing was changed: {}", exists.error());
  // The folder is made either way, empty when there is no collection: a
  // way back that finds it missing cannot tell "none" from "lost".
  const std::string savedQdrant = Join(run.preRestore, "qdrant");
  if (auto err = makeFolders(savedQdrant, ops, nullptr)) return err;
  // Once no marker names the folder, the sweep removes the copy.
  if (run.record) run.record->path(savedQdrant);
  if (!*exists) {
    run.say("the search index has no collection yet; nothing to protect");
  } else {
    run.say("snapshotting current Qdrant state for rollback…");
    auto name = askSnapshot(run.ctx, *indexClient(run.ctx, run.cfg.QdrantURL, run.cfg.Collection,
                                                   run.options.qdrantAPIKey),
                            run.record);
    if (!name) return core::Errorf("the current search index could not be saved first, so nothing was changed: {}", name.error());
    run.rollbackName = *name;
    const std::string& dir = savedQdrant;
    auto path = downloadQdrantSnapshot(run.ctx, run.cfg.QdrantURL, run.cfg.Collection, *name, run.options.qdrantAPIKey,
                                       nullptr, dir, run.options.snapshots.download);
    if (!path) return core::Errorf("the current search index could not be saved first, so nothing was changed: {}", path.error());
    auto f = ops.openAppend(*path);
    core::Error synced = f ? (*f)->Sync() : f.error();
    if (f) (void)(*f)->Close();
    if (!synced) synced = syncFolder(dir, ops);
    if (synced) return core::Errorf("the current search index could not be saved first, so nothing was changed: {}", synced);
  }
  for (const std::string& dir : {savedQdrant, Join(run.preRestore, "data"), run.preRestore, backups}) {
    if (platform::Lstat(dir))
      if (auto err = syncFolder(dir, ops)) return err;
  }
  return {};
}

}  // namespace

core::Error RestoreBackup(const core::Context& ctx, const std::string& baseDir, const config::Config& cfg,
                          const std::string& archivePath, const BackupLog& log, const RestoreOptions& options) {
  auto say = [&log](std::string_view line) {
    if (log) log(line);
  };
  if (archivePath.empty()) return core::NewError("backup archive path required");
  std::string archive = core::filepath::IsAbs(archivePath) ? archivePath : Join(baseDir, archivePath);
  if (auto err = refuseIfAppListening(cfg.ListenAddr, options.listenProbe)) return err;

  // What killed runs left behind goes first; then this run names what it
  // makes, so that a kill leaves nothing the next run cannot find.
  SweepEndedBackupWork(baseDir, cfg, options.qdrantAPIKey, kRunSweepTimeout);
  tidyEndedRestores(baseDir, cfg);
  restoreRun run{ctx,
                 baseDir,
                 cfg,
                 options,
                 say,
                 persist::withOSDefaults(options.files),
                 std::move(archive),
                 workRecord::open(baseDir)};

  auto tmp = makeRecordedTemp(run.record, "vemo-restore-");
  if (!tmp) return tmp.error();
  run.tmp = *tmp;
  core::ScopeExit dropTmp([dir = run.tmp] { (void)platform::RemoveAll(dir); });
  core::ScopeExit dropRollback([&run] {
    if (run.rollbackName)
      DeleteQdrantSnapshot(run.cfg.QdrantURL, run.cfg.Collection, *run.rollbackName, run.options.qdrantAPIKey);
  });

  if (core::Error err = unpackBackup(run)) return err;
  run.target = collectionOf(run.tmp, cfg.Collection);
  {
    std::optional<platform::File> saving;
    core::Error err = saveReplacedLibrary(run, saving);
    if (!err) {
      const indexer::RestoreTarget named{run.archive, run.digest.first, run.digest.second, run.savedName};
      err = indexer::WriteTransactionMarker(cfg.DataDir, indexer::RestoreOperationFor(named));
      if (err) err = core::Errorf("mark the library before restore: {}", err);
    }
    if (err) {
      // Nothing was changed: the saved copy holds nothing anyone needs.
      if (!run.preRestore.empty()) (void)platform::RemoveAll(run.preRestore);
      return err;
    }
    // The marker names the saved folder now.
    (void)platform::Remove(Join(run.preRestore, kSavingFile));
  }

  say("uploading Qdrant snapshot…");
  core::Error err = uploadArchiveCollection(ctx, run.snapshot, run.target, cfg, options.qdrantAPIKey, run.record,
                                            options.snapshots.upload);
  const bool uploadFailed = static_cast<bool>(err);
  std::optional<std::string> missing;
  if (!err) {
    missing = passagesMissing(ctx, run.tmp, cfg.QdrantURL, run.target, options.qdrantAPIKey);
    say("restoring governance files…");
    err = putLibraryInPlace(run.tmp, baseDir, cfg, run.ops);
    if (err) err = core::Errorf("restore governance files: {}", err);
  }
  if (!err) err = writeOutcome(run.preRestore, kCompleted);
  if (!err) {
    const std::string kept = keptSentence(run.preRestore, cfg.Collection, run.target, cfg.QdrantURL);
    // Over a restore cut short that had changed the library: where the
    // library from before it is kept, said on the page too, before the
    // marker goes, as the start says what it did.
    const std::string earlier = earlierKeptSentence(run.preRestore);
    if (!earlier.empty()) {
      const std::string notice =
          fmt::format("The restore of {} was completed, so the library is the archive's.{}{}", run.archive, kept,
                      earlier);
      if (core::Error w = persist::WriteJSON(Join(cfg.DataDir, std::string(kRestoreNoticeFile)),
                                             restoreNoticeRecord{notice}, 0600))
        say("the restore's notice could not be kept for the page (" + w.message() + ")");
    }
    if (missing) {
      say(*missing + ": VE MO checks the library against the search index when it starts");
      // Until the health record replaced it, the restore's marker names the
      // saved library: it stays whole, so that the start can still go back.
      if (core::Error w =
              indexer::WriteHealthMarker(cfg.DataDir, restoreShortReason(run.archive, *missing), run.ops))
        say("the library's safety marker could not be rewritten (" + w.message() + ")");
      else
        tidySaved(run.preRestore);
    } else if (core::Error rm = settleMarker(cfg.DataDir, std::nullopt, run.ops)) {
      // The marker still names the saved library: it stays whole, and the
      // start finishes the restore (or goes back) from it.
      say("the library's safety marker stayed (" + rm.message() + "): VE MO finishes the restore when it starts");
    } else {
      tidySaved(run.preRestore);
    }
    // A notice of an earlier restore cut short tells of a library no
    // longer in place.
    if (earlier.empty()) (void)DismissRestoreNotice(cfg.DataDir);
    // A restore cut short before this one kept its saved collection while
    // its marker was there; with the marker gone, its work goes too.
    SweepEndedBackupWork(baseDir, cfg, options.qdrantAPIKey, kRunSweepTimeout);
    say("restore complete — start VE MO again");
    say(restoreNextStepLine);
    say(std::string(core::TrimSpace(kept)));
    if (!earlier.empty()) say(std::string(core::TrimSpace(earlier)));
    return {};
  }

  // The way back: the collection (unless the upload failed into another
  // collection, which left the current one as it was) and the files.
  std::vector<core::Error> errs{err};
  core::Error back;
  {
    auto [rctx, cancel] = core::WithTimeout(core::Context::Background(), options.rollbackTimeout);
    core::CancelScope scope(cancel);
    back = putReplacedBack(rctx, run.preRestore, baseDir, cfg, run.ops, options.qdrantAPIKey, run.record,
                           uploadFailed && run.target != cfg.Collection, options.snapshots.upload);
  }
  if (back) {
    errs.push_back(back);
    // Said as the last line: the start finishes the restore or puts the
    // saved library back, whichever the archive allows.
    say("previous library could not be put back (" + back.message() +
        "): VE MO finishes this restore from the archive when it starts, or puts back the library saved in " +
        run.preRestore + " when the archive is moved away");
    if (back.message().starts_with("restore previous Qdrant snapshot: "))
      say("previous Qdrant state could not be restored: " + back.message());
    return core::Join(std::move(errs));
  }
  say("previous Qdrant state restored");
  core::Error settled = writeOutcome(run.preRestore, kUndone);
  if (!settled) settled = settleMarker(cfg.DataDir, run.priorMarker, run.ops);
  if (settled) {
    say("the library's safety marker could not be put back (" + settled.message() +
        "): VE MO finishes this restore from the archive when it starts, unless the archive is moved away");
    errs.push_back(core::Errorf("put back the library's safety marker: {}", settled));
    return core::Join(std::move(errs));
  }
  tidySaved(run.preRestore);
  return core::Join(std::move(errs));
}

std::chrono::milliseconds CutRestoreBound(int64_t archiveBytes) {
  // A minute for the requests, and the archive read twice (its digest, its
  // unpacking) and uploaded at a slow disk's 20 MB/s.
  constexpr int64_t bytesPerSecond = 20ll << 20;
  return std::chrono::minutes(1) + std::chrono::seconds(3 * std::max<int64_t>(archiveBytes, 0) / bytesPerSecond);
}

std::optional<int64_t> PendingRestoreSize(const std::string& dataDir) {
  auto raw = platform::ReadFile(Join(dataDir, kMarkerName));
  if (!raw) return std::nullopt;
  const indexer::ManifestMarker m = indexer::ParseManifestMarker(*raw);
  if (m.kind != indexer::ManifestMarker::Kind::Transaction || !m.Operation.starts_with(indexer::RestoreOperation))
    return std::nullopt;
  auto target = indexer::ParseRestoreOperation(m.Operation);
  return target ? target->size : 0;
}

std::string ReadRestoreNotice(const std::string& dataDir) {
  auto raw = platform::ReadFile(Join(dataDir, std::string(kRestoreNoticeFile)));
  if (!raw) return "";
  restoreNoticeRecord r;
  if (core::json::Unmarshal(*raw, r)) return "";
  return r.Notice;
}

core::Error DismissRestoreNotice(const std::string& dataDir) {
  core::Error err = persist::RemoveDurable(Join(dataDir, std::string(kRestoreNoticeFile)));
  if (err.Is(core::ErrNotExist)) return {};
  return err;
}

namespace {

CutRestore finishCutRestore(const core::Context& ctx, const std::string& baseDir, const config::Config& cfg,
                            const BackupLog& log, const std::string& qdrantAPIKey, const persist::fileOps& files) {
  auto say = [&log](std::string_view line) {
    if (log) log(line);
  };
  const persist::fileOps ops = persist::withOSDefaults(files);
  CutRestore out;
  const std::string marker = Join(cfg.DataDir, kMarkerName);
  auto raw = platform::ReadFile(marker);
  std::optional<indexer::ManifestMarker> m;
  if (raw) m = indexer::ParseManifestMarker(*raw);
  if (!m || m->kind != indexer::ManifestMarker::Kind::Transaction ||
      !m->Operation.starts_with(indexer::RestoreOperation)) {
    tidyEndedRestores(baseDir, cfg);
    return out;
  }
  out.found = true;
  auto target = indexer::ParseRestoreOperation(m->Operation);
  if (!target) {
    out.archive = std::string(core::TrimSpace(m->Operation.substr(indexer::RestoreOperation.size())));
    out.line = fmt::format(
        "A restore of the backup {} was cut short, and its safety marker does not say where the archive is, so "
        "nothing was changed. Restore it again with: {}",
        out.archive, RestoreCommand("vemo", out.archive));
    return out;
  }
  tidyEndedRestores(baseDir, cfg);
  out.archive = target->archive;
  const std::string again = RestoreCommand("vemo", target->archive);
  const std::string saved = Join(baseDir, "backups", target->saved);
  std::optional<workRecord> record = workRecord::open(baseDir);
  auto notice = [&](const std::string& line) {
    core::Error err =
        persist::WriteJSON(Join(cfg.DataDir, std::string(kRestoreNoticeFile)), restoreNoticeRecord{line}, 0600);
    if (err) say("the restore's notice could not be kept for the page (" + err.message() + ")");
  };

  auto digest = fileDigest(target->archive);
  if (digest && digest->first == target->size && digest->second == target->digest) {
    say("A restore of " + target->archive + " was cut short; finishing it from the archive…");
    auto tmp = makeRecordedTemp(record, "vemo-restore-");
    core::Error err = tmp ? core::Error{} : tmp.error();
    std::optional<std::string> missing;
    std::string archived = cfg.Collection;
    if (!err) {
      core::ScopeExit dropTmp([dir = *tmp] { (void)platform::RemoveAll(dir); });
      err = UntarGz(target->archive, *tmp);
      std::string snapshot;
      if (!err) {
        auto found = findSnapshot(*tmp);
        if (found)
          snapshot = *found;
        else
          err = found.error();
      }
      if (!err) {
        archived = collectionOf(*tmp, cfg.Collection);
        say("uploading Qdrant snapshot…");
        err = uploadArchiveCollection(ctx, snapshot, archived, cfg, qdrantAPIKey, record, SnapshotBounds{}.upload);
      }
      if (!err) missing = passagesMissing(ctx, *tmp, cfg.QdrantURL, archived, qdrantAPIKey);
      if (!err) err = putLibraryInPlace(*tmp, baseDir, cfg, ops);
    }
    if (!err && platform::Lstat(saved)) err = writeOutcome(saved, kCompleted);
    const std::string previous = collectionOf(saved, cfg.Collection);
    std::string line;
    if (!err) {
      line = fmt::format(
          "The restore of {} was completed: it had been cut short, and was finished from the archive, so the "
          "library is the archive's.",
          target->archive);
      if (platform::Lstat(saved)) line += keptSentence(saved, previous, archived, cfg.QdrantURL) + earlierKeptSentence(saved);
      notice(line);
      err = missing ? indexer::WriteHealthMarker(cfg.DataDir, restoreShortReason(target->archive, *missing), ops)
                    : settleMarker(cfg.DataDir, std::nullopt, ops);
    }
    if (err) {
      out.line = fmt::format(
          "A restore of {} was cut short, and finishing it from the archive failed ({}), so the library stays as "
          "it is until it is finished. It is tried again at the next start; or restore it again with: {}",
          target->archive, err.message(), again);
      say(out.line);
      return out;
    }
    tidySaved(saved);
    out.completed = true;
    out.line = line;
    say(out.line);
    return out;
  }

  // The archive is gone or is another file now: the library it replaced
  // is put back from its saved copy.
  const std::string why = digest ? "has changed since" : "is no longer there";
  // Whole means its files and its collection's folder (empty when it had
  // none); one without it lost its copy and cannot be put back.
  if (!platform::Lstat(Join(saved, "config.json")) || !platform::Lstat(Join(saved, "qdrant"))) {
    out.line = fmt::format(
        "A restore of {} was cut short; the archive {} and the library it replaced was not saved whole, so "
        "nothing was changed. Bring the archive back to {} and start VE MO again, or restore another backup with "
        "vemo -restore <archive>.",
        target->archive, why, target->archive);
    say(out.line);
    return out;
  }
  say("A restore of " + target->archive + " was cut short and the archive " + why +
      "; putting back the library it replaced…");
  core::Error err = putReplacedBack(ctx, saved, baseDir, cfg, ops, qdrantAPIKey, record, false);
  const std::string line = fmt::format(
      "The restore of {} was undone: it had been cut short and the archive {}, so the library it replaced was "
      "put back. To restore that archive, bring it back to {} and run {}; or restore another backup with vemo "
      "-restore <archive>.",
      target->archive, why, target->archive, again);
  if (!err) err = writeOutcome(saved, kUndone);
  if (!err) {
    notice(line);
    auto prior = platform::ReadFile(Join(saved, "data", kMarkerName));
    err = settleMarker(cfg.DataDir, prior ? std::optional<std::string>(*prior) : std::nullopt, ops);
  }
  if (err) {
    out.line = fmt::format(
        "A restore of {} was cut short; the archive {} and putting back the library it replaced failed ({}). It is "
        "tried again at the next start.",
        target->archive, why, err.message());
    say(out.line);
    return out;
  }
  tidySaved(saved);
  out.wentBack = true;
  out.line = line;
  say(out.line);
  return out;
}

}  // namespace

std::vector<std::string> savedFoldersInUse(const std::string& baseDir, const std::string& dataDir) {
  if (dataDir.empty()) return {};
  auto raw = platform::ReadFile(Join(dataDir, kMarkerName));
  if (!raw) return {};
  const indexer::ManifestMarker m = indexer::ParseManifestMarker(*raw);
  if (m.kind != indexer::ManifestMarker::Kind::Transaction) return {};
  auto target = indexer::ParseRestoreOperation(m.Operation);
  if (!target) return {};
  const std::string saved = Join(baseDir, "backups", target->saved);
  std::vector<std::string> out{saved};
  for (const earlierRestore& e : earlierSaved(saved)) out.push_back(e.saved);
  return out;
}

CutRestore FinishCutRestore(const core::Context& ctx, const std::string& baseDir, const config::Config& cfg,
                            const BackupLog& log, const std::string& qdrantAPIKey, const persist::fileOps& files) {
  CutRestore out = finishCutRestore(ctx, baseDir, cfg, log, qdrantAPIKey, files);
  // Read after every outcome: a restore that put the archive's config.json
  // in place and was then undone leaves the replaced library's, and one
  // that could do nothing leaves whichever the cut restore had put there.
  if (out.found) out.settings = config::Load(Join(baseDir, "config.json"));
  return out;
}

}  // namespace vemo::server
