/*
 * Asks the kernel through uname(2), sysinfo(2) and geteuid(2), turning a failure of the first two
 * into an error that carries errno.
 */
#include "internal/platform/system.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>

namespace vemo::platform {

core::Result<KernelIdentity> Uname() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::unexpected(core::NewSyscallError("uname", errno));
  return KernelIdentity{u.sysname, u.release, u.machine};
}

core::Result<uint64_t> TotalMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::unexpected(core::NewSyscallError("sysinfo", errno));
  // A unit of 0 counts as 1 byte, so the product is not zeroed.
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<uint64_t>(info.totalram) * unit;
}

}  // namespace vemo::platform

#include <unistd.h>

namespace vemo::platform {

bool IsEffectiveRoot() { return ::geteuid() == 0; }

}  // namespace vemo::platform
