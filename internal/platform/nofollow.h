// Opening, creating and describing files without following symbolic links,
// for callers that must never be redirected by a link or a swapped name
// (the installer's file-safety layer). Every descriptor is close-on-exec and
// opened O_NONBLOCK, so a FIFO or device at the name cannot stall the open;
// it is blocking again when returned. Errors are core::PathError values with
// the errno (ELOOP for a link as the last element). Stateless; safe from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::platform {

// Opens path read-only with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, plus
// O_DIRECTORY when directory is set. Whatever the kind of file opened, the
// caller checks it with Fstat. "open <path>: …".
core::Result<File> OpenNoFollow(const std::string& path, bool directory);

// Opens path read-write, created with exactly mode when it is missing
// (O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC; the mode of a new
// file is set by fchmod, so the umask does not reduce it). An existing file
// keeps its contents and mode. "open <path>: …".
core::Result<File> OpenOrCreateNoFollow(const std::string& path, mode_t mode);

// Named cause of CreateUnnamedIn on a kernel or file system without
// O_TMPFILE.
inline const core::Error ErrUnnamedUnsupported = core::NewError("unnamed files are not supported here");

// An unnamed regular file in the folder dir (O_TMPFILE | O_WRONLY), with
// exactly mode (fchmod). It has no name until LinkUnnamed gives it one, so
// a crash before that leaves nothing in the folder. A file system without
// O_TMPFILE fails with Is(ErrUnnamedUnsupported). "open <dir>: …".
core::Result<File> CreateUnnamedIn(const std::string& dir, mode_t mode);

// Gives the unnamed file f the name path (linkat through /proc/self/fd);
// an existing name of any kind fails with Is(ErrExist) and is left alone.
// "link <fd> <path>: …".
core::Error LinkUnnamed(const File& f, const std::string& path);

// Creates path exclusively for writing (O_WRONLY | O_CREAT | O_EXCL |
// O_NOFOLLOW | O_CLOEXEC) with exactly mode; an existing name fails with
// Is(ErrExist). "open <path>: …".
core::Result<File> CreateExclusiveNoFollow(const std::string& path, mode_t mode);

// The absolute path of the directory entry path names, with every link on
// the way resolved but a link as the last element described itself rather
// than followed (an O_PATH | O_NOFOLLOW open, read back through
// /proc/self/fd). "open <path>: …" / "readlink <path>: …".
core::Result<std::string> RealPathNoFollow(const std::string& path);

// pread(2) of up to out.size() bytes at offset, repeated until out is full
// or the end of the file; returns the bytes read. "read <name>: …".
core::Result<size_t> ReadAt(const File& f, std::span<char> out, int64_t offset);

// pwrite(2) of every byte of data at offset. "write <name>: …".
core::Error WriteAt(const File& f, std::string_view data, int64_t offset);

// mkdir(2) of one folder with exactly mode (chmod after the mkdir, so the
// umask does not reduce it); an existing name fails with Is(ErrExist).
// "mkdir <path>: …".
core::Error Mkdir(const std::string& path, mode_t mode);

}  // namespace vemo::platform
