// The file steps a backup and a restore share to place files: folders made,
// files copied (through a temporary name, renamed over the target), files
// removed, each through a replaceable persist::fileOps and, where a durable
// step relies on it, flushed with its folder. Private to the server library
// (backup.cpp, restore.cpp). Stateless functions, safe from any thread on
// different paths.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/persist/persist.h"

namespace vemo::server {

// The buffer a copy or a digest reads through.
inline constexpr size_t kChunk = 256 << 10;

// The files and folders a copy made that did not exist before, in the
// order made.
using createdList = std::vector<std::string>;

// Creates dir and its missing parents with mode 0700 through ops, recording
// each one made.
core::Error makeFolders(const std::string& dir, const persist::fileOps& ops, createdList* created);

// Flushes the folder dir through ops, so that the names in it are durable.
core::Error syncFolder(const std::string& dir, const persist::fileOps& ops);

// Whether a copy's content is flushed before its rename and its folder
// after it (a copy a durable step relies on), or left to the system.
enum class Flush : bool { No = false, Yes = true };
// Whether a source that is not there fails the copy or is skipped.
enum class IfMissing : bool { Skip = false, Fail = true };

// Copies the regular file src to dest when src exists: the content goes to
// dest + ".tmp" (created or truncated with mode), which is closed and then
// renamed over dest; a failure removes the temporary file and leaves dest
// as it was. A missing src is skipped unless missing is Fail; flush says
// whether the copy is flushed.
core::Error copyIfExists(const std::string& src, const std::string& dest, mode_t mode, const persist::fileOps& ops,
                         createdList* created, IfMissing missing = IfMissing::Skip, Flush flush = Flush::No);

// Copies every regular file below src (when it exists) to the same place
// below dest, in lexical walk order. Links, FIFOs, sockets and devices are
// never followed or copied; when leftOut is given their paths relative to
// src are added to it.
core::Error copyDir(const std::string& src, const std::string& dest, mode_t mode, const persist::fileOps& ops,
                    createdList* created, std::vector<std::string>* leftOut = nullptr, Flush flush = Flush::No);

// Removes path through ops when it is there; the folder is flushed after.
core::Error removeFlushed(const std::string& path, const persist::fileOps& ops);

}  // namespace vemo::server
