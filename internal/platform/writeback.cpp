#include "internal/platform/writeback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vemo::platform {

core::Error StartWriteback(const File& f) {
  if (f.fd() < 0) return core::NewPathError("sync_file_range", f.Name(), EBADF);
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

}  // namespace vemo::platform
