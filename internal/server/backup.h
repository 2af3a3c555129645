// The archive side of backup and restore: writing a tar + gzip archive of
// a staging folder's files, and unpacking one into a private temporary
// folder with every entry checked. Both stream through libarchive, so an
// archive of any size passes through a fixed buffer; unpacking never uses
// libarchive's disk writer: it creates only regular files and folders
// itself, each below the destination without following a link.
// Every function here is safe to call from several threads at once on
// different paths; none keeps state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vemo::server {

// A snapshot taken on Qdrant and downloaded: the local file (mode 0600, in
// the system's temporary folder; the caller removes it) and the name the
// snapshot has on Qdrant (the caller deletes it there).
struct QdrantSnapshot {
  std::string path;
  std::string name;
};

// Creates a snapshot of collection on the Qdrant at qdrantURL (waiting for
// it) and downloads it, streamed, into a new temporary file
// "vemo-qdrant-snapshot-*". Errors: "qdrant snapshot: …" (transport),
// "qdrant snapshot: status N: <answer>", the answer's decoding error,
// "qdrant snapshot response did not include a name", and the same with
// "qdrant snapshot download" for the download; a failed download removes
// the file and leaves the snapshot on Qdrant.
core::Result<QdrantSnapshot> CreateQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                                  const std::string& collection);

// Deletes a snapshot on Qdrant, whatever the caller's cancellation (it has
// its own two-minute limit); an empty name does nothing and every outcome
// is ignored: a snapshot left behind costs space, not correctness.
void DeleteQdrantSnapshot(const std::string& qdrantURL, const std::string& collection, const std::string& name);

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

// The *.json files directly in dataDir (full paths, sorted ascending by
// name) except connected.json in any case, which holds connection secrets
// and never leaves the machine in a backup. Folders are left out; a folder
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

}  // namespace vemo::server
