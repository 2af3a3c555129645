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

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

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

}  // namespace vemo::server
