/*
 * Turns POSIX file calls into operations that report failure as error values naming the step and
 * the path. OpenFile is where descriptors are made, and it hands each one to a File, which owns it
 * until Close, a move or destruction; CreateTemp, SyncDir, ReadFile, SHA256File and
 * OpenRegularNoFollow are built on it. An fd_ of -1 marks a File that owns nothing, and the
 * members that need a descriptor test for that first. Read, Write, ReadAll and Seek share the
 * descriptor's one offset, so each continues where the last left off. Where a cleanup or second
 * call follows a failure, errno is saved first, because that call may overwrite it.
 */
#include "internal/platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "internal/core/filepath.h"
#include "internal/platform/stat_record.h"

namespace vemo::platform {

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken, and an error from that
    // close is dropped; call Close first where it matters.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  // A destructor has no way to report a failed close, so a writer that must know about it calls
  // Close itself.
  if (fd_ >= 0) ::close(fd_);
}

core::Error File::Write(std::string_view data) {
  if (fd_ < 0) return core::NewPathError("write", name_, EBADF);
  // Empty data makes no system call and succeeds. After an error part of the data may already be
  // in the file, and the count written is not reported.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::NewPathError("write", name_, errno);
    }
    // A short write drops what was taken and goes round again: of 10 bytes with 4 written, the
    // next call gets the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Error File::Sync() {
  if (fd_ < 0) return core::NewPathError("sync", name_, EBADF);
  if (::fsync(fd_) != 0) return core::NewPathError("sync", name_, errno);
  return {};
}

core::Error File::Truncate(int64_t size) {
  if (fd_ < 0) return core::NewPathError("truncate", name_, EBADF);
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return core::NewPathError("truncate", name_, errno);
  }
  return {};
}

core::Error File::Chmod(mode_t mode) {
  if (fd_ < 0) return core::NewPathError("chmod", name_, EBADF);
  if (::fchmod(fd_, mode) != 0) return core::NewPathError("chmod", name_, errno);
  return {};
}

core::Error File::Close() {
  if (fd_ < 0) return core::Errorf("close {}: file already closed", name_);
  // fd_ becomes -1 before the close, so whatever close reports, neither the destructor nor a
  // second Close can reach the number again.
  int fd = std::exchange(fd_, -1);
  // The descriptor is released even when close reports an error; retrying
  // could close a descriptor another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return core::NewPathError("close", name_, errno);
  return {};
}

core::Result<size_t> File::Read(std::span<char> out) {
  if (fd_ < 0) return std::unexpected(core::NewPathError("read", name_, EBADF));
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(core::NewPathError("read", name_, errno));
  }
}

core::Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return std::unexpected(core::NewPathError("seek", name_, EBADF));
  off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return std::unexpected(core::NewPathError("seek", name_, errno));
  return static_cast<int64_t>(at);
}

core::Result<std::string> File::ReadAll(int64_t limit) {
  if (fd_ < 0) return std::unexpected(core::NewPathError("read", name_, EBADF));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(core::NewPathError("read", name_, errno));
  // One byte past the limit tells a longer file from one of exactly limit
  // bytes; the cap also bounds the buffer when fstat's size is stale.
  const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(limit, 0)) + 1;
  // A size of 0 may still hide contents (/proc files, pipes): start small.
  const uint64_t sized = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) + 1 : uint64_t{512};
  // The buffer is sized from fstat and filled by read() directly: growing it
  // never zero-fills the bytes read() is about to overwrite (for a 64 MiB
  // file that fill and its page faults cost more than the read itself).
  std::string out;
  // Total bytes read so far. It lives outside fill so that a later, larger round continues behind
  // the bytes already held.
  size_t got = 0;
  int readErr = 0;
  auto fill = [&](size_t size) {
    // resize_and_overwrite keeps the existing characters when it grows the string, and the
    // returned got becomes the new length, so unfilled space never shows up as content.
    out.resize_and_overwrite(size, [&](char* buf, size_t n) {
      while (got < n) {
        ssize_t r = ::read(fd_, buf + got, n - got);
        if (r < 0) {
          if (errno == EINTR) continue;
          readErr = errno;
          break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      return got;
    });
  };
  // A 1000-byte file with limit 4096 starts at min(1001, 4097) = 1001. The spare byte lets fill
  // meet the end of the file in the first round, so no second allocation is needed.
  for (size_t size = static_cast<size_t>(std::min(sized, cap));;) {
    fill(size);
    if (readErr != 0) return std::unexpected(core::NewPathError("read", name_, readErr));
    // Fewer bytes than asked for means the end was reached; reaching cap means the file is too
    // long. A buffer filled exactly proves neither, so the loop goes on.
    if (got < size || got >= cap) break;
    // Doubling keeps the number of reallocations low: a start of 512 grows to 4096, then 8192, and
    // so on, with cap as the ceiling.
    size = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(uint64_t{got} * 2, 4096), cap));
  }
  // cap is limit + 1, so a limit of 999 on a 1000-byte file reads 1000 bytes and is refused here,
  // while a file of exactly 999 bytes passes.
  if (got >= cap) return std::unexpected(core::Errorf("read {}: {}", name_, ErrTooLarge));
  out.resize(got);
  return out;
}

core::Result<File> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(core::NewPathError("open", path, errno));
  // The path is kept as given, so a relative one stays relative in later error texts.
  return File(fd, path);
}

std::string TempDir() {
  const char* d = std::getenv("TMPDIR");
  if (d == nullptr || *d == '\0') return "/tmp";
  return d;
}

namespace {

// Values may repeat; CreateTemp relies on exclusive creation, not on this number, to get a new
// file.
uint32_t randomUint32() {
  uint32_t v = 0;
  // getrandom on a 4-byte request does not fail short once the pool is ready;
  // fall back to a mix of the clock and the process id if it does.
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
  }
  return v;
}

}  // namespace

core::Result<File> CreateTemp(const std::string& dir, std::string_view pattern) {
  std::string base = dir.empty() ? TempDir() : dir;
  if (pattern.find('/') != std::string_view::npos) {
    // Go's PathError text: "createtemp <pattern>: pattern contains path separator".
    return std::unexpected(
        core::NewTypedError(core::PathError{"createtemp", std::string(pattern), EINVAL},
                            "createtemp " + std::string(pattern) + ": pattern contains path separator"));
  }
  std::string prefix, suffix;
  // The last star counts, so "a*b*.txt" gives the prefix "a*b" and the suffix ".txt".
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  } else {
    prefix = pattern;
  }
  std::string dirPrefix = base;
  if (!dirPrefix.empty() && dirPrefix.back() != '/') dirPrefix += '/';
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = dirPrefix + prefix + std::to_string(randomUint32()) + suffix;
    // O_EXCL makes the test for an existing name and the creation one step, so two processes
    // picking the same number cannot both get the file.
    auto f = OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (f) return f;
    // Another number helps only when the name is taken; a missing folder or a refused permission
    // would fail again, so it is returned at once.
    if (!f.error().Is(core::ErrExist)) return f;
  }
  return std::unexpected(core::NewPathError("createtemp", dirPrefix + prefix + "*" + suffix, EEXIST));
}

core::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder. Any stat failure falls
  // through, and mkdir then reports the real cause.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::NewPathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this folder.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // The search starts before any trailing slashes: "a/b//" has end 3, finds the slash at 1 and
  // recurses on "a". For "/a" the slash is at 0, so there is no parent to create. Each parent is
  // shorter than its path, which ends the recursion.
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
    if (parentEnd > 0) {
      if (core::Error err = MkdirAll(path.substr(0, parentEnd), mode)) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // A concurrent creator, or a trailing "." element, may have made it exist.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return core::NewPathError("mkdir", path, e);
  }
  return {};
}

core::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::NewLinkError("rename", from, to, errno);
  return {};
}

core::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // Both errors are kept because either may be the useful one. A folder with entries fails unlink,
  // then rmdir with ENOTEMPTY, which is reported; a file that may not be deleted gets ENOTDIR from
  // rmdir, so unlink's error is reported.
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  int rmdirErr = errno;
  // rmdir of a non-folder reports ENOTDIR on every system, so any other
  // rmdir error is the real one (the path is a folder); else unlink's is.
  return core::NewPathError("remove", path, rmdirErr != ENOTDIR ? rmdirErr : unlinkErr);
}

core::Error Link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  return core::NewLinkError("link", from, to, errno);
}

core::Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return core::NewLinkError("rename", from, to, errno);
}

core::Error Chtimes(const std::string& path, core::Time atime, core::Time mtime) {
  auto spec = [](core::Time t) {
    const int64_t ns = t.UnixNano();
    timespec ts{};
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder, which
    // utimensat rejects. For -1 ns, 0 s and -1 ns become -1 s and 999999999 ns.
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000;
      ts.tv_sec -= 1;
    }
    return ts;
  };
  const timespec times[2] = {spec(atime), spec(mtime)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) return {};
  return core::NewPathError("chtimes", path, errno);
}

core::Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(core::NewPathError("statvfs", path, errno));
  // f_bavail counts units of f_frsize, not of f_bsize. Both are widened before multiplying so the
  // product is computed in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

core::Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  std::string base = dir.empty() ? TempDir() : dir;
  std::string prefix(pattern), suffix;
  if (size_t star = prefix.rfind('*'); star != std::string::npos) {
    suffix = prefix.substr(star + 1);
    prefix.resize(star);
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint64_t r = 0;
    // The fallback depends on the attempt number, so each retry tries a different name.
    if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint64_t>(attempt) * 2654435761u;
    std::string name = core::filepath::Join(base, prefix + std::to_string(r % 10000000000ULL) + suffix);
    // mkdir fails on any existing name, even a link, so success means this call created the
    // folder.
    if (::mkdir(name.c_str(), 0700) == 0) {
      // The folder gets exactly 0700 whatever the umask.
      if (::chmod(name.c_str(), 0700) != 0) {
        int err = errno;
        ::rmdir(name.c_str());
        return std::unexpected(core::NewPathError("mkdirtemp", name, err));
      }
      return name;
    }
    if (errno != EEXIST)
      return std::unexpected(core::NewPathError("mkdirtemp", base + "/" + std::string(pattern), errno));
  }
  return std::unexpected(core::NewPathError("mkdirtemp", base + "/" + std::string(pattern), EEXIST));
}

core::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports file system failures through ec instead of throwing.
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return core::NewPathError("remove", path, ec.value());
  return {};
}

core::Error SyncDir(const std::string& dir) {
  auto f = OpenFile(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!f) return f.error();
  if (core::Error err = f->Sync()) {
    (void)f->Close();
    return err;
  }
  // Closed explicitly rather than by the destructor, so that a close error reaches the caller.
  return f->Close();
}

core::Result<std::string> ReadFile(const std::string& path) {
  auto f = OpenFile(path, O_RDONLY, 0);
  if (!f) return std::unexpected(f.error());
  return f->ReadAll();
}

core::Result<core::Digest256> SHA256File(const std::string& path, bool noFollow) {
  // O_NOFOLLOW covers the last element of the path alone; links in earlier folders are still
  // followed.
  auto f = OpenFile(path, O_RDONLY | (noFollow ? O_NOFOLLOW : 0), 0);
  if (!f) return std::unexpected(f.error());
  core::Sha256Hasher h;
  char buf[64 * 1024];
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return std::unexpected(n.error());
    // buf is not empty, so a count of 0 can only mean the end. An empty file yields the digest of
    // no bytes.
    if (*n == 0) break;
    // Just the first *n bytes are hashed; after a short read the rest of buf still holds older
    // data.
    h.Write(std::string_view(buf, *n));
  }
  return h.Sum();
}

namespace {

FileType typeOfMode(mode_t mode) {
  // The type is a number within the mask, not a set of flags, so it is compared whole: on Linux
  // S_IFBLK (060000) contains the bits of S_IFDIR (040000). Mode 0100644 masks to 0100000, a
  // regular file.
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::Regular;
    case S_IFDIR:
      return FileType::Dir;
    case S_IFLNK:
      return FileType::Symlink;
    case S_IFIFO:
      return FileType::NamedPipe;
    case S_IFSOCK:
      return FileType::Socket;
    case S_IFCHR:
      return FileType::CharDevice;
    case S_IFBLK:
      return FileType::BlockDevice;
    default:
      return FileType::Unknown;
  }
}

}  // namespace

FileInfo fileInfoOf(std::string name, const struct stat& st) {
  FileInfo info;
  info.Name = std::move(name);
  info.Device = static_cast<uint64_t>(st.st_dev);
  info.Inode = static_cast<uint64_t>(st.st_ino);
  info.Mode = static_cast<uint32_t>(st.st_mode);
  info.Uid = static_cast<uint32_t>(st.st_uid);
  info.Size = static_cast<int64_t>(st.st_size);
  info.ModTime = core::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.Links = static_cast<uint64_t>(st.st_nlink);
  return info;
}

FileType FileInfo::Type() const { return typeOfMode(static_cast<mode_t>(Mode)); }

core::Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(core::NewPathError("stat", path, errno));
  return fileInfoOf(core::filepath::Base(path), st);
}

core::Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(core::NewPathError("lstat", path, errno));
  return fileInfoOf(core::filepath::Base(path), st);
}

core::Result<FileInfo> Fstat(const File& f) {
  struct stat st {};
  if (f.fd() < 0) return std::unexpected(core::NewPathError("stat", f.Name(), EBADF));
  if (::fstat(f.fd(), &st) != 0) return std::unexpected(core::NewPathError("stat", f.Name(), errno));
  return fileInfoOf(core::filepath::Base(f.Name()), st);
}

core::Result<RegularFile> OpenRegularNoFollow(const std::string& path) {
  auto notRegular = [&path] { return std::unexpected(core::Errorf("open {}: {}", path, ErrNotRegular)); };
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; O_NOCTTY keeps a terminal from
  // becoming the process's controlling one.
  auto f = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!f) {
    // A link as the last element fails with ELOOP, a socket with ENXIO:
    // both are refusals of a non-regular file. Other failures (a loop in an
    // earlier element, a permission) keep their own error.
    struct stat st {};
    // The open's error is already stored in f, so this lstat cannot disturb it.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular();
    return std::unexpected(f.error());
  }
  // The type is taken from the descriptor, not the path, so it describes what was really opened
  // even if the name has been swapped since.
  auto info = Fstat(*f);
  if (!info) return std::unexpected(info.error());
  if (!info->IsRegular()) return notRegular();
  // F_SETFL replaces the status flags as a whole, so they are read first and only O_NONBLOCK is
  // cleared.
  int flags = ::fcntl(f->fd(), F_GETFL);
  if (flags >= 0) ::fcntl(f->fd(), F_SETFL, flags & ~O_NONBLOCK);
  return RegularFile{std::move(*f), *info};
}

}  // namespace vemo::platform
