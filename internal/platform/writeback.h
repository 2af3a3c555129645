// Durability for a whole tree written at once: start each file's write-back
// as it is finished, then flush the file system once, instead of one fsync
// per file. And the write path of one large file: gathered writes, and
// direct writes that go from the caller's buffers to the disk without a copy
// into the page cache. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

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

// Direct writes (O_DIRECT) need the file position, each buffer's address
// and each length to be multiples of this; it covers the block sizes of
// the disks in use (512 and 4096 bytes).
inline constexpr size_t DirectWriteAlign = 4096;

// Turns direct writes on or off for f. A file system without them refuses
// with EINVAL; the caller then goes on with ordinary writes. Durability
// still needs f.Sync(). "fcntl <name>: …".
core::Error SetDirectWrites(const File& f, bool on);

// Writes pieces in order at f's position, as many as one writev takes per
// call, retrying short writes and EINTR. written, when given, receives the
// bytes written, also on failure. "write <name>: …".
core::Error WriteGathered(const File& f, std::span<const std::string_view> pieces, size_t* written = nullptr);

}  // namespace vemo::platform
