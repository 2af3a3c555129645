// File-system operations with Go's os-package semantics and error texts.
//
// Every descriptor is opened close-on-exec. Errors are core::PathError /
// core::LinkError values carrying errno, so Is(ErrNotExist), Is(ErrExist) and
// Is(ErrPermission) work through any wrapping. A File is owned by one thread
// at a time; the free functions are safe from any thread.
//
// internal/platform is the one boundary to the operating system: files and
// folders (this header, filepath.h, walk.h), the environment (env.h), the
// user's folders (folders.h) and child processes (process.h). Above it,
// durable stores reach files through persist::fileOps, whose defaults call
// this layer. What stays outside on purpose, each with the package that owns
// the idea:
//   - sockets, poll and eventfd of the HTTP server's event loop
//     (internal/httpserver), and the socket the HTTP client's dial hook
//     opens for libcurl (internal/httpclient);
//   - random bytes from getrandom (core/crypto; digests are OpenSSL's);
//   - the clock and the local time zone (core/time; the server's Date
//     header reads the clock too);
//   - diagnostics written to standard error: the log (core/log), usage text
//     (core/flags), a broken Unicode table (core/nfc), configuration
//     warnings (internal/config), the server's last-resort reports
//     (internal/httpserver) and the installer's lock-wait notice
//     (internal/installer).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/crypto.h"
#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vemo::platform {

// The kind of a file, from its mode.
enum class FileType : uint8_t { Regular, Dir, Symlink, NamedPipe, Socket, CharDevice, BlockDevice, Unknown };

// What stat, lstat or fstat reported about a file: Go's fs.FileInfo plus the
// device and inode numbers that identify a file whatever its name. A plain
// value; a default one describes nothing (Type() is Unknown).
struct FileInfo {
  std::string Name;     // base name of the path described (of the File's name for Fstat)
  uint64_t Device = 0;  // the file system holding the file
  uint64_t Inode = 0;   // the file within that file system
  uint32_t Mode = 0;    // type and permission bits, as st_mode
  uint32_t Uid = 0;     // the owning user
  int64_t Size = 0;     // bytes
  core::Time ModTime;   // last modification of the contents, to the nanosecond
  uint64_t Links = 0;   // names the file has (hard links)

  FileType Type() const;
  bool IsRegular() const { return Type() == FileType::Regular; }
  bool IsDir() const { return Type() == FileType::Dir; }
  bool IsSymlink() const { return Type() == FileType::Symlink; }
  // Permission bits with set-user-id, set-group-id and sticky (Mode & 07777).
  uint32_t Perm() const { return Mode & 07777; }
  // Same device and inode: the same file, under any name (Go's os.SameFile).
  bool SameFile(const FileInfo& other) const { return Device == other.Device && Inode == other.Inode; }
};

// Named cause of File::ReadAll's refusal of a file longer than its limit.
inline const core::Error ErrTooLarge = core::NewError("file is larger than the read limit");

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
  // One read(2) of up to out.size() bytes at the current offset (retrying
  // EINTR); 0 only at the end of the file or for an empty out.
  // "read <name>: …".
  core::Result<size_t> Read(std::span<char> out);
  // Moves the offset (whence: SEEK_SET, SEEK_CUR or SEEK_END) and returns the
  // new one. "seek <name>: …".
  core::Result<int64_t> Seek(int64_t offset, int whence);
  // fsync. "sync <name>: …".
  core::Error Sync();
  // ftruncate: the file's size becomes size. "truncate <name>: …".
  core::Error Truncate(int64_t size);
  // fchmod; not subject to the umask. "chmod <name>: …".
  core::Error Chmod(mode_t mode);
  // Closes the descriptor; a second Close fails with "close <name>: file already closed".
  core::Error Close();

  // The rest of the file, from the current offset to its end, when that is
  // at most limit bytes (a negative limit counts as 0). The buffer is sized
  // from fstat once, so a regular file is read without reallocation; a file
  // that grows while it is read is still cut off one byte past the limit.
  // A longer file fails with "read <name>: file is larger than the read
  // limit" (Is(ErrTooLarge)) after limit + 1 bytes were consumed; other
  // failures are "read <name>: …" (fstat's included). The default reads
  // without a limit.
  core::Result<std::string> ReadAll(int64_t limit = std::numeric_limits<int64_t>::max());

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

// link(2): to becomes a second name of the file at from; an existing to
// fails. "link <old> <new>: …".
core::Error Link(const std::string& from, const std::string& to);

// renameat2 with RENAME_NOREPLACE: from is moved to to only when to does
// not exist (EEXIST otherwise); for file systems that refuse hard links.
// "rename <old> <new>: …".
core::Error RenameNoReplace(const std::string& from, const std::string& to);

// Sets the access and modification times of path (utimensat, following
// links). "chtimes <path>: …".
core::Error Chtimes(const std::string& path, core::Time atime, core::Time mtime);

// Bytes an unprivileged writer may still use on the file system holding
// path (statvfs: f_bavail * f_frsize). "statvfs <path>: …".
core::Result<uint64_t> FreeSpace(const std::string& path);

// Go's os.MkdirTemp with a private mode: a new folder in dir (TempDir() when
// empty) named pattern with its last "*" replaced by random characters
// (appended when there is none), created with mode 0700. "mkdirtemp <dir>/<pattern>: …".
core::Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);

// Go's os.RemoveAll: removes path and everything below it, never following
// a link (a link is removed, not its target); a missing path is no error.
// "remove <path>: …".
core::Error RemoveAll(const std::string& path);

// Opens the folder and flushes it, so that names created, renamed or removed
// in it are on disk. Errors name their step: "open <dir>: …", "sync <dir>: …",
// "close <dir>: …".
core::Error SyncDir(const std::string& dir);

// Whole-file read (File::ReadAll without a limit). "open <path>: …" /
// "read <path>: …".
core::Result<std::string> ReadFile(const std::string& path);

// The SHA-256 digest of a file's contents, read in pieces. A final symbolic
// link is followed unless noFollow is set. "open <path>: …" / "read <path>: …".
core::Result<core::Digest256> SHA256File(const std::string& path, bool noFollow = false);

// $TMPDIR, or /tmp when unset or empty.
std::string TempDir();

// stat(2), following links. "stat <path>: …".
core::Result<FileInfo> Stat(const std::string& path);
// lstat(2): a link is described, not followed. "lstat <path>: …".
core::Result<FileInfo> Lstat(const std::string& path);
// fstat(2) of an open file. "stat <name>: …".
core::Result<FileInfo> Fstat(const File& f);

// Named cause of OpenRegularNoFollow's refusal of anything but a regular file.
inline const core::Error ErrNotRegular = core::NewError("not a regular file");

// An open regular file and what fstat reported about it at opening.
struct RegularFile {
  File file;
  FileInfo info;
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
