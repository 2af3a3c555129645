// Advisory locks owned by an open file description (F_OFD_SETLK), for lock
// files shared between processes. Unlike classic fcntl record locks, an OFD
// lock belongs to the one open description that took it: closing some other
// descriptor of the same file does not drop it, and two descriptions opened
// by one process conflict just as two processes do. The kernel releases the
// lock when the last descriptor of the description is closed, which
// includes the holder's death. Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::platform {

// Tries, without waiting, to take an exclusive lock on the bytes
// [offset, offset + length) of f, which must be open for writing. True when
// taken, false when another description holds a conflicting lock (EAGAIN or
// EACCES). "lock <name>: …" on any other failure.
core::Result<bool> TryLockExclusive(const File& f, int64_t offset, int64_t length);

// Releases the lock on those bytes. "unlock <name>: …".
core::Error Unlock(const File& f, int64_t offset, int64_t length);

}  // namespace vemo::platform
