/*
 * Wraps the Linux calls for write-back, file-system flush, direct I/O and gathered writes. Each
 * function borrows the descriptor of a File, rejects a negative one with EBADF before any system
 * call, and reports failures as path errors carrying the file's name. Nothing is kept here between
 * calls, but SetDirectWrites changes the status flags of the open file and so affects later writes
 * through it.
 */
#include "internal/platform/writeback.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vemo::platform {

core::Error StartWriteback(const File& f) {
  if (f.fd() < 0) return core::NewPathError("sync_file_range", f.Name(), EBADF);
  // Offset 0 with length 0 covers the file from its start to its end, whatever its size.
  if (::sync_file_range(f.fd(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
    return core::NewPathError("sync_file_range", f.Name(), errno);
  }
  return {};
}

core::Error SyncFilesystem(const File& f) {
  if (f.fd() < 0) return core::NewPathError("syncfs", f.Name(), EBADF);
  if (::syncfs(f.fd()) != 0) return core::NewPathError("syncfs", f.Name(), errno);
  return {};
}

core::Error SetDirectWrites(const File& f, bool on) {
  if (f.fd() < 0) return core::NewPathError("fcntl", f.Name(), EBADF);
  const int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags < 0) return core::NewPathError("fcntl", f.Name(), errno);
  // Built from the current flags, since F_SETFL would otherwise clear others such as O_APPEND.
  const int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
  if (wanted != flags && ::fcntl(f.fd(), F_SETFL, wanted) != 0) return core::NewPathError("fcntl", f.Name(), errno);
  return {};
}

core::Error WriteGathered(const File& f, std::span<const std::string_view> pieces, size_t* written) {
  size_t total = 0;
  // Each return goes through here, so the count is stored on every path.
  auto done = [&](core::Error err) {
    if (written != nullptr) *written = total;
    return err;
  };
  if (f.fd() < 0) return done(core::NewPathError("write", f.Name(), EBADF));
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces) {
    // The cast is needed because iovec holds a non-const pointer; writev just reads through it.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  // sysconf may return -1 when there is no fixed limit; max then allows one piece per call, which
  // still makes progress.
  const size_t most = static_cast<size_t>(std::max(1L, ::sysconf(_SC_IOV_MAX)));
  size_t first = 0;
  while (first < iov.size()) {
    const ssize_t n = ::writev(f.fd(), iov.data() + first, static_cast<int>(std::min(most, iov.size() - first)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done(core::NewPathError("write", f.Name(), errno));
    }
    total += static_cast<size_t>(n);
    // Step past what was written, part of a piece included.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      // With pieces of 3 and 4 bytes and n = 5, the first round takes 3 and moves first to 1; the
      // second takes 2 and leaves the last 2 bytes of that piece for the next writev.
      const size_t step = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      left -= step;
      if (iov[first].iov_len == 0) ++first;
    }
    while (first < iov.size() && iov[first].iov_len == 0) ++first;
  }
  return done({});
}

}  // namespace vemo::platform
