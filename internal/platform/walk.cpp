/*
 * Lists directories and walks trees depth first through directory descriptors. ReadDir and the
 * walker share readEntries, which turns an open stream into sorted entries and keeps what was read
 * before a failure. WalkDir looks at the root with lstat, then walkDir recurses: it calls the
 * callback, opens the directory relative to its parent's descriptor, lists it and visits the
 * children while that descriptor stays open. SkipDir is used up at the folder it applies to, while
 * SkipAll and other errors travel up to WalkDir, which turns both skip values into success.
 */
#include "internal/platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/core/filepath.h"
#include "internal/platform/stat_record.h"

namespace vemo::platform {

using core::Error;
using core::NewPathError;
using core::Result;

namespace {

// Gives no value for DT_UNKNOWN or a type not listed here, which makes readEntries fall back to
// lstat.
std::optional<FileType> typeOfDirent(unsigned char t) {
  switch (t) {
    case DT_REG:
      return FileType::Regular;
    case DT_DIR:
      return FileType::Dir;
    case DT_LNK:
      return FileType::Symlink;
    case DT_FIFO:
      return FileType::NamedPipe;
    case DT_SOCK:
      return FileType::Socket;
    case DT_CHR:
      return FileType::CharDevice;
    case DT_BLK:
      return FileType::BlockDevice;
    default:
      return std::nullopt;
  }
}

// An open directory stream; closing it closes its descriptor.
struct DirStream {
  DIR* dir = nullptr;
  DirStream() = default;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir != nullptr) ::closedir(dir);
  }
  // Requires dir to be set; walkDir tests it before asking.
  int fd() const { return ::dirfd(dir); }
};

// Reads every entry of an open directory, sorted by name. Entries of unknown
// type are lstat'd relative to the directory; those gone by then are skipped.
DirEntries readEntries(DIR* dir, const std::string& path) {
  DirEntries out;
  auto parent = std::make_shared<const std::string>(path);
  for (;;) {
    // A null from readdir means either the end or a failure, and errno tells them apart. It is
    // cleared on each round because calls made in the round before may have left a value in it.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) out.err = NewPathError("readdirent", path, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::optional<FileType> t = typeOfDirent(e->d_type)) {
      out.entries.emplace_back(std::string(name), *t, parent);
      continue;
    }
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      out.err = NewPathError("lstat", *parent + "/" + std::string(name), errno);
      break;
    }
    FileInfo info = fileInfoOf(std::string(name), st);
    FileType type = info.Type();
    // The lstat result travels with the entry, so a later Info() answers from it without another
    // call.
    out.entries.emplace_back(std::string(name), type, parent, std::move(info));
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name() < b.Name(); });
  return out;
}

// Opens name (relative to parentFd) as a directory stream without following
// a final link. Errors read "open <path>: …".
Error openDirAt(int parentFd, const std::string& name, const std::string& path, DirStream& out) {
  int fd;
  do {
    // O_NOFOLLOW makes the open fail if the entry was replaced by a link after it was listed, so
    // the link is not entered.
    fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NewPathError("open", path, errno);
  // On success the stream owns fd. On failure fd must still be closed here, and errno is saved
  // first because close may overwrite it.
  out.dir = ::fdopendir(fd);
  if (out.dir == nullptr) {
    int e = errno;
    ::close(fd);
    return NewPathError("open", path, e);
  }
  return Error();
}

// name is what gets opened under parentFd, while path is the joined form for the callback and
// error texts. For the root both are the root path, with AT_FDCWD as the parent.
Error walkDir(int parentFd, const std::string& name, const std::string& path, const DirEntry& d,
              const WalkDirFunc& fn) {
  if (Error err = fn(path, &d, Error()); err || !d.IsDir()) {
    // For a non-directory SkipDir is passed up, so the parent's loop stops: if a folder holds
    // files a, b and c and the callback returns SkipDir for b, c is not visited.
    if (err == SkipDir && d.IsDir()) return Error();
    return err;
  }
  // Must outlive the loop over the children, which are opened relative to its descriptor.
  DirStream dir;
  DirEntries list;
  if (Error err = openDirAt(parentFd, name, path, dir)) {
    list.err = err;
  } else {
    list = readEntries(dir.dir, path);
  }
  if (list.err) {
    // Second call, to report the listing error.
    if (Error err = fn(path, &d, list.err)) {
      if (err == SkipDir) return Error();
      return err;
    }
  }
  for (const DirEntry& child : list.entries) {
    if (Error err =
            walkDir(dir.dir ? dir.fd() : -1, child.Name(), core::filepath::Join(path, child.Name()), child, fn)) {
      // A directory child turns its own SkipDir into success, so one that arrives here came from a
      // non-directory.
      if (err == SkipDir) break;
      return err;
    }
  }
  return Error();
}

}  // namespace

DirEntry::DirEntry(std::string name, FileType type, std::shared_ptr<const std::string> parent,
                   std::optional<FileInfo> info)
    : name_(std::move(name)), type_(type), parent_(std::move(parent)), info_(info) {}

Result<FileInfo> DirEntry::Info() const {
  if (info_) return *info_;
  // An entry without a parent is looked up by its name alone.
  std::string path = parent_ ? *parent_ + "/" + name_ : name_;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(NewPathError("lstat", path, errno));
  return fileInfoOf(name_, st);
}

DirEntries ReadDir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    // Go opens any file and fails when listing it; O_DIRECTORY keeps a FIFO
    // from blocking the open, so restore Go's text for an existing non-directory.
    struct stat st;
    // ENOTDIR can also come from a component in the middle of the path, and then stat fails too.
    // With a regular file notes.txt, listing notes.txt gives a readdirent error and listing
    // notes.txt/x an open error.
    if (e == ENOTDIR && ::stat(path.c_str(), &st) == 0) return {{}, NewPathError("readdirent", path, e)};
    return {{}, NewPathError("open", path, e)};
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return {{}, NewPathError("open", path, e)};
  }
  DirEntries out = readEntries(dir, path);
  ::closedir(dir);
  return out;
}

Error WalkDir(const std::string& root, const WalkDirFunc& fn) {
  Error err;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    // The callback decides what an unreadable root means: if it returns an empty error, the walk
    // succeeds.
    err = fn(root, nullptr, NewPathError("lstat", root, errno));
  } else {
    FileInfo info = fileInfoOf(core::filepath::Base(root), st);
    FileType type = info.Type();
    DirEntry d(info.Name, type, nullptr, std::move(info));
    err = walkDir(AT_FDCWD, root, root, d, fn);
  }
  // SkipDir gets this far when the root is not a directory or its lstat failed; for a directory
  // root walkDir has already absorbed it.
  if (err == SkipDir || err == SkipAll) return Error();
  return err;
}

}  // namespace vemo::platform
