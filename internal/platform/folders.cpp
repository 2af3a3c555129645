/*
 * Answers where folders lie, which program is running and how many CPUs it may use, from
 * environment variables, /proc and the scheduler. The folder functions try their sources in order
 * and pass over an empty variable; UserProfile and LocalAppData both fall back on UserHomeDir,
 * whose error becomes theirs.
 */
#include "internal/platform/folders.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/platform/env.h"

namespace vemo::platform {

core::Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return std::unexpected(core::NewError("$HOME is not defined"));
  return home;
}

core::Result<std::string> UserProfile() {
  std::string v = Getenv("USERPROFILE");
  if (!v.empty()) return v;
  return UserHomeDir();
}

core::Result<std::string> LocalAppData() {
  std::string v = Getenv("LOCALAPPDATA");
  if (!v.empty()) return v;
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
  std::string xdg = Getenv("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  auto home = UserHomeDir();
  if (!home) return std::unexpected(home.error());
  return *home + "/.local/share";
}

std::string ProgramFiles() {
  std::string v = Getenv("ProgramFiles");
  if (!v.empty()) return v;
  return "/opt";
}

core::Result<std::string> Executable() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(core::NewPathError("readlink", "/proc/self/exe", errno));
    // readlink cuts a long target without an error, so a full buffer is taken as a cut one: 256
    // bytes read into 256 lead to another try with 512.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

int NumCPU() {
  // The mask may be larger than cpu_set_t on big machines: grow until it fits.
  for (int ncpu = CPU_SETSIZE; ncpu <= (1 << 20); ncpu *= 2) {
    size_t size = CPU_ALLOC_SIZE(ncpu);
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) break;
    int rc = sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which may change errno. Only EINVAL, a mask too small for the kernel,
    // leads to another round; other errors go to sysconf.
    int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : 1;
    if (err != EINVAL) break;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace vemo::platform
