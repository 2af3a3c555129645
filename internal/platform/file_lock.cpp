/*
 * Turns byte-range locking into a single fcntl helper that reports an errno number, 0 for success,
 * which the two public calls translate into a result or a path error.
 */
#include "internal/platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>

namespace vemo::platform {

namespace {

int ofdLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  // A length of 0 does not mean an empty range: it covers everything from offset to the end of the
  // file, however far it grows.
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required by F_OFD_SETLK
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

core::Result<bool> TryLockExclusive(const File& f, int64_t offset, int64_t length) {
  int err = ofdLock(f.fd(), F_WRLCK, offset, length);
  if (err == 0) return true;
  if (err == EAGAIN || err == EACCES) return false;
  return std::unexpected(core::NewPathError("lock", f.Name(), err));
}

core::Error Unlock(const File& f, int64_t offset, int64_t length) {
  int err = ofdLock(f.fd(), F_UNLCK, offset, length);
  if (err != 0) return core::NewPathError("unlock", f.Name(), err);
  return {};
}

}  // namespace vemo::platform
