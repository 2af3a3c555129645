// File-system operations with Go's os-package semantics and error texts.
//
// Every descriptor is opened close-on-exec. Errors are core::PathError /
// core::LinkError values carrying errno, so Is(ErrNotExist), Is(ErrExist) and
// Is(ErrPermission) work through any wrapping. A File is owned by one thread
// at a time; the free functions are safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::platform {

// An open file descriptor with the path it was opened under. Closes on
// destruction when Close was not called. Movable, not copyable.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Writes every byte (retrying short writes and EINTR). "write <name>: …".
  core::Error Write(std::string_view data);
  // fsync. "sync <name>: …".
  core::Error Sync();
  // fchmod; not subject to the umask. "chmod <name>: …".
  core::Error Chmod(mode_t mode);
  // Closes the descriptor; a second Close fails with "close <name>: file already closed".
  core::Error Close();
  // Reads the rest of the file.
  core::Result<std::string> ReadAll();

 private:
  int fd_ = -1;
  std::string name_;
};

// open(2) with O_CLOEXEC added. "open <path>: …".
core::Result<File> OpenFile(const std::string& path, int flags, mode_t mode);

// Go's os.CreateTemp: a new file in dir named from pattern, whose last "*"
// is replaced by a random decimal number (appended when there is no "*"),
// created exclusively with mode 0600 (minus umask), opened read-write. An
// empty dir means TempDir(). Gives up after 10000 names in use.
core::Result<File> CreateTemp(const std::string& dir, std::string_view pattern);

// Go's os.MkdirAll: existing folders are fine; a file in the way fails with
// "mkdir <path>: not a directory".
core::Error MkdirAll(const std::string& path, mode_t mode);

// rename(2): atomic replace of an existing target. "rename <old> <new>: …".
core::Error Rename(const std::string& from, const std::string& to);

// Go's os.Remove: deletes a file or an empty folder. "remove <path>: …".
core::Error Remove(const std::string& path);

// Opens the folder and flushes it, so that names created, renamed or removed
// in it are on disk. Errors name their step: "open <dir>: …", "sync <dir>: …",
// "close <dir>: …".
core::Error SyncDir(const std::string& dir);

// Whole-file read. "open <path>: …" / "read <path>: …".
core::Result<std::string> ReadFile(const std::string& path);

// $TMPDIR, or /tmp when unset or empty.
std::string TempDir();

// stat(2), following links. "stat <path>: …".
core::Result<struct stat> Stat(const std::string& path);
// lstat(2): a link is described, not followed. "lstat <path>: …".
core::Result<struct stat> Lstat(const std::string& path);
// fstat(2) of an open file. "stat <name>: …".
core::Result<struct stat> Fstat(const File& f);

// Named cause of OpenRegularNoFollow's refusal of anything but a regular file.
inline const core::Error ErrNotRegular = core::NewError("not a regular file");

// An open regular file and what fstat reported about it at opening.
struct RegularFile {
  File file;
  struct stat info {};
};

// Opens path read-only for a caller that must read a regular file and
// nothing else, even when the path is swapped between a listing and the
// open: a link as the last element is not followed, a FIFO or device is not
// waited on (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), and the opened file must
// be regular. The returned descriptor is blocking again. A link, folder,
// FIFO, socket or device fails with "open <path>: not a regular file"
// (Is(ErrNotRegular)); other failures are the open's PathError.
core::Result<RegularFile> OpenRegularNoFollow(const std::string& path);

}  // namespace vemo::platform
