#include "internal/server/backup.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/platform/file.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/walk.h"
#include "internal/server/backup_work.h"

namespace vemo::server {

namespace {

using core::filepath::Join;

// Whether a recorded path is one a backup or a restore makes: the sweep
// never removes anything else, whatever a record says.
bool sweepablePath(const std::string& path) {
  if (!core::filepath::IsAbs(path)) return false;
  const std::string base = core::filepath::Base(path);
  // A restore's saved copy of the collection it replaces.
  if (base == "qdrant" && core::filepath::Base(core::filepath::Dir(path)).starts_with("pre-restore-")) return true;
  if (base.starts_with("vemo-restore-") || base.starts_with("vemo-qdrant-snapshot-")) return true;
  // A staging folder, or an archive still being written; never a finished
  // archive.
  return base.starts_with("vemo-backup-") && !base.ends_with(".tar.gz");
}

// What the records in the in-flight folder say, read once.
struct recordLine {
  std::string kind;
  std::vector<std::string> fields;
};
std::vector<recordLine> recordLines(std::string_view bytes) {
  std::vector<recordLine> out;
  for (std::string_view line : core::Split(bytes, "\n")) {
    auto fields = core::Split(line, "\t");
    if (fields.size() < 2) continue;
    recordLine l{std::string(fields[0]), {}};
    for (size_t i = 1; i < fields.size(); ++i) l.fields.emplace_back(fields[i]);
    out.push_back(std::move(l));
  }
  return out;
}

// The one bound of a whole sweep: each request to Qdrant gets what is left
// of it, and none is sent once it has passed.
struct sweepBound {
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::chrono::milliseconds> left() const {
    const auto rest =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (rest.count() <= 0) return std::nullopt;
    return rest;
  }
};

// What the records of runs the sweep did not claim say: the snapshots they
// name and the collections they are still asking a snapshot of.
struct othersWork {
  std::set<std::string> named;
  std::set<std::string> asking;
};

// The records of the in-flight folder but those at claimed, read as they
// are now (whether their runs still hold them or not: a record that is not
// the sweep's own is never acted on, only respected).
othersWork readOthersWork(const std::string& dir, const std::set<std::string>& claimed) {
  othersWork out;
  platform::DirEntries listed = platform::ReadDir(dir);
  for (const auto& entry : listed.entries) {
    if (entry.Type() != platform::FileType::Regular || !entry.Name().ends_with(kRecordSuffix)) continue;
    const std::string path = Join(dir, entry.Name());
    if (claimed.contains(path)) continue;
    auto file = platform::OpenFile(path, O_RDONLY | O_NOFOLLOW, 0);
    if (!file) continue;
    auto bytes = file->ReadAll(1 << 20);
    if (!bytes) continue;
    std::set<std::string> asking;
    for (const recordLine& l : recordLines(*bytes)) {
      if (l.kind == "snapshot" && l.fields.size() == 2) {
        out.named.insert(l.fields[1]);
        asking.erase(l.fields[0]);
      }
      if (l.kind == "asking" && !l.fields.empty()) asking.insert(l.fields[0]);
    }
    out.asking.insert(asking.begin(), asking.end());
  }
  return out;
}

// The snapshots of collection an ended run asked for and whose names it
// never recorded: those Qdrant lists that were not there when it asked,
// that no record names, and that Qdrant made between the ask and the
// create call's own ten-minute limit. The other runs' records are read again
// once the list is in (others): a run that started after the sweep's first
// read writes its "asking" line before it asks, so a snapshot of its that
// the list shows is told apart by that read. nullopt when they cannot be
// told (no list, or another run is still asking for a snapshot of the
// collection).
std::optional<std::vector<std::string>> unnamedSnapshots(const recordLine& asked, const std::set<std::string>& named,
                                                         const std::string& qdrantURL, const std::string& apiKey,
                                                         const sweepBound& bound,
                                                         const std::function<othersWork()>& others) {
  if (asked.fields.size() != 3) return std::vector<std::string>{};
  const std::string& collection = asked.fields[0];
  auto at = core::ParseRFC3339(asked.fields[1] + "Z");
  if (!at) return std::vector<std::string>{};
  const std::string from = at->Add(-std::chrono::seconds(2)).UTC().Format(kSnapshotTimeForm);
  const std::string until = at->Add(std::chrono::minutes(11)).UTC().Format(kSnapshotTimeForm);
  std::set<std::string> before;
  for (std::string_view n : core::Fields(asked.fields[2])) before.insert(std::string(n));
  const std::optional<std::chrono::milliseconds> left = bound.left();
  if (!left) return std::nullopt;
  auto listed = listSnapshots(core::Context::Background(), qdrantURL, collection, apiKey, *left);
  if (!listed) return std::nullopt;
  const othersWork now = others();
  if (now.asking.contains(collection)) return std::nullopt;
  std::vector<std::string> out;
  for (const snapshotEntry& e : *listed) {
    const std::string made = e.CreationTime.value_or("").substr(0, kSnapshotTimeForm.size());
    if (e.Name.empty() || before.contains(e.Name) || named.contains(e.Name) || now.named.contains(e.Name) ||
        made.empty() || made < from || made > until)
      continue;
    out.push_back(e.Name);
  }
  return out;
}

}  // namespace

// Removes what the records of ended runs name, then the records. A path
// that a running run's record names too is left (a run names the archive's
// temporary name before it tries it, and another run may have it), and so
// is anything in the saved folders a restore still in flight needs
// (savedFoldersInUse). A snapshot that
// could not be deleted (Qdrant did not answer within the bound), or that a
// run asked for while another run of the same collection is still asking,
// keeps its record for the next sweep.
void SweepEndedBackupWork(const std::string& baseDir, const config::Config& cfg, const std::string& qdrantAPIKey,
                          std::chrono::milliseconds bound) {
  const sweepBound within{std::chrono::steady_clock::now() + bound};
  const std::string& dataDir = cfg.DataDir;
  const std::string& qdrantURL = cfg.QdrantURL;
  const std::string& apiKey = qdrantAPIKey;
  const std::string dir = Join(baseDir, "backups", std::string(kInFlightFolder));
  platform::DirEntries listed = platform::ReadDir(dir);
  if (listed.err) return;
  struct ended {
    std::string path;
    platform::File file;  // holds the lock until the record is done
    std::vector<recordLine> lines;
  };
  std::vector<ended> endedRuns;
  std::set<std::string> claimed;        // the records of endedRuns
  std::set<std::string> inUse;
  std::set<std::string> named;          // every snapshot any record names
  std::set<std::string> stillAsking;    // collections a running run may be snapshotting
  for (const auto& entry : listed.entries) {
    if (entry.Type() != platform::FileType::Regular || !entry.Name().ends_with(kRecordSuffix)) continue;
    const std::string path = Join(dir, entry.Name());
    auto file = platform::OpenFile(path, O_RDWR | O_NOFOLLOW, 0600);
    if (!file) continue;
    auto locked = platform::TryLockExclusive(*file, 0, 1);
    if (!locked) continue;
    auto bytes = file->ReadAll(1 << 20);
    if (!bytes) continue;
    std::vector<recordLine> lines = recordLines(*bytes);
    std::set<std::string> asking;  // a running run's ask not answered yet
    for (const recordLine& l : lines) {
      if (l.kind == "snapshot" && l.fields.size() == 2) {
        named.insert(l.fields[1]);
        asking.erase(l.fields[0]);
      }
      if (!*locked && l.kind == "path" && l.fields.size() == 1) inUse.insert(l.fields[0]);
      if (!*locked && l.kind == "asking" && !l.fields.empty()) asking.insert(l.fields[0]);
    }
    stillAsking.insert(asking.begin(), asking.end());
    if (*locked) {
      claimed.insert(path);
      endedRuns.push_back(ended{path, std::move(*file), std::move(lines)});
    }
  }
  // What a restore in flight goes back with, and what the restores cut
  // short before it that it saved go back with, stays.
  const std::vector<std::string> keep = savedFoldersInUse(baseDir, dataDir);
  auto kept = [&keep](const std::string& path) {
    return std::any_of(keep.begin(), keep.end(),
                       [&](const std::string& k) { return path == k || path.starts_with(k + "/"); });
  };
  auto others = [&dir, &claimed] { return readOthersWork(dir, claimed); };
  auto deleteGone = [&](const std::string& collection, const std::string& name) {
    const std::optional<std::chrono::milliseconds> left = within.left();
    return left && deleteSnapshotGone(qdrantURL, collection, name, apiKey, *left);
  };
  for (ended& run : endedRuns) {
    bool done = true;
    for (const recordLine& l : run.lines) {
      if (l.kind == "path" && l.fields.size() == 1) {
        const std::string& path = l.fields[0];
        if (kept(path)) {
          done = false;
        } else if (sweepablePath(path) && !inUse.contains(path) && platform::RemoveAll(path)) {
          done = false;
        }
      } else if (l.kind == "snapshot" && l.fields.size() == 2) {
        if (!deleteGone(l.fields[0], l.fields[1])) done = false;
      } else if (l.kind == "asking" && !l.fields.empty()) {
        if (stillAsking.contains(l.fields[0])) {
          done = false;
          continue;
        }
        auto unnamed = unnamedSnapshots(l, named, qdrantURL, apiKey, within, others);
        if (!unnamed) {
          done = false;
          continue;
        }
        for (const std::string& name : *unnamed) {
          if (!deleteGone(l.fields[0], name)) done = false;
        }
      }
    }
    if (done) (void)platform::Remove(run.path);
  }
  // The folder goes once no record is left in it.
  (void)platform::Remove(dir);
}

}  // namespace vemo::server
