// Durability for a whole tree written at once: start each file's write-back
// as it is finished, then flush the file system once, instead of one fsync
// per file. Stateless; safe from any thread.
#pragma once

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::platform {

// Starts writing f's dirty pages to disk without waiting for them
// (sync_file_range with SYNC_FILE_RANGE_WRITE), so that a later flush finds
// little left to write. No durability on its own. "sync_file_range <name>: …".
core::Error StartWriteback(const File& f);

// Flushes the whole file system holding f (syncfs): every file, folder and
// link written on it is on disk when this returns. A write-back failure
// anywhere on that file system since f was opened is reported, so a caller
// opens f before writing the tree it flushes. "syncfs <name>: …".
core::Error SyncFilesystem(const File& f);

}  // namespace vemo::platform
