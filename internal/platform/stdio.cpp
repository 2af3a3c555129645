/*
 * Calls write(2), read(2) and fstat(2) directly on descriptors 0 to 2, without buffering, and
 * names the stream by its /dev path in errors.
 */
#include "internal/platform/stdio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vemo::platform {

namespace {
const char* streamName(StdStream s) {
  switch (s) {
    case StdStream::In:
      return "/dev/stdin";
    case StdStream::Out:
      return "/dev/stdout";
    case StdStream::Err:
      return "/dev/stderr";
  }
  return "";
}
}  // namespace

core::Error WriteStd(StdStream stream, std::string_view data) {
  const int fd = static_cast<int>(stream);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::NewPathError("write", streamName(stream), errno);
    }
    // A short write leaves the rest for the next round: of 10 bytes with 4 taken, the last 6 are
    // tried again. A later failure returns only the error, not how much already went out.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<size_t> ReadStdin(std::span<char> out) {
  for (;;) {
    ssize_t n = ::read(0, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(core::NewPathError("read", streamName(StdStream::In), errno));
  }
}

bool IsCharDevice(StdStream stream) {
  struct stat st {};
  if (::fstat(static_cast<int>(stream), &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace vemo::platform
