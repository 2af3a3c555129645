#include "internal/platform/nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vemo::platform {

namespace {

// Clears O_NONBLOCK again once the open can no longer stall.
void makeBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

core::Result<File> openWith(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      makeBlocking(fd);
      return File(fd, path);
    }
    if (errno != EINTR) return std::unexpected(core::NewPathError("open", path, errno));
  }
}

}  // namespace

core::Result<File> OpenNoFollow(const std::string& path, bool directory) {
  return openWith(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (directory ? O_DIRECTORY : 0), 0);
}

core::Result<File> OpenOrCreateNoFollow(const std::string& path, mode_t mode) {
  // O_EXCL first, so that only a file this call created gets its mode set.
  for (;;) {
    auto created = openWith(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    if (created) {
      if (::fchmod(created->fd(), mode) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(core::NewPathError("open", path, err));
      }
      return created;
    }
    if (!created.error().Is(core::ErrExist)) return created;
    auto existing = openWith(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    // Removed between the two opens: try to create it again.
    if (!existing && existing.error().Is(core::ErrNotExist)) continue;
    return existing;
  }
}

core::Result<File> CreateUnnamedIn(const std::string& dir, mode_t mode) {
  auto f = openWith(dir, O_TMPFILE | O_WRONLY, mode);
  if (!f) {
    const int err = f.error().errnum();
    // Kernels or file systems without O_TMPFILE answer EOPNOTSUPP, or
    // EISDIR when they read the flag as a plain O_DIRECTORY open.
    if (err == EOPNOTSUPP || err == EISDIR) return std::unexpected(core::Wrap(f.error().message(), {f.error(), ErrUnnamedUnsupported}));
    return f;
  }
  if (::fchmod(f->fd(), mode) != 0) return std::unexpected(core::NewPathError("chmod", dir, errno));
  return f;
}

core::Error LinkUnnamed(const File& f, const std::string& path) {
  // linkat with AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the /proc link
  // with AT_SYMLINK_FOLLOW does the same for any user.
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return core::NewLinkError("link", self, path, errno);
  return {};
}

core::Result<File> CreateExclusiveNoFollow(const std::string& path, mode_t mode) {
  auto f = openWith(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode);
  if (!f) return f;
  if (::fchmod(f->fd(), mode) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(core::NewPathError("chmod", path, err));
  }
  return f;
}

core::Result<std::string> RealPathNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::NewPathError("open", path, errno));
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(core::NewPathError("readlink", path, err));
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(core::NewPathError("readlink", path, ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

core::Result<size_t> ReadAt(const File& f, std::span<char> out, int64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(f.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::NewPathError("read", f.Name(), errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

core::Error WriteAt(const File& f, std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(f.fd(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::NewPathError("write", f.Name(), errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

core::Error Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return core::NewPathError("mkdir", path, errno);
  // The mode is set through a no-follow descriptor of the new folder, so a
  // name swapped for a link meanwhile is never changed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = fd < 0 ? errno : (::fchmod(fd, mode) != 0 ? errno : 0);
  if (fd >= 0) ::close(fd);
  if (err != 0) {
    ::rmdir(path.c_str());
    return core::NewPathError("mkdir", path, err);
  }
  return {};
}

}  // namespace vemo::platform
