// Facts about the running computer that the installer's requirement checks
// read: the kernel's name and release (uname) and the installed memory
// (sysinfo). Each call asks the kernel afresh; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/error.h"

namespace vemo::platform {

struct KernelIdentity {
  std::string SysName;  // "Linux"
  std::string Release;  // "6.1.0-18-amd64"
  std::string Machine;  // "x86_64"
};

// uname(2). Error: "uname: <errno text>".
core::Result<KernelIdentity> Uname();

// Total physical memory in bytes (sysinfo(2): totalram × mem_unit). Error:
// "sysinfo: <errno text>".
core::Result<uint64_t> TotalMemory();

}  // namespace vemo::platform

namespace vemo::platform {

// True when the process runs with the effective user id 0 (root).
bool IsEffectiveRoot();

}  // namespace vemo::platform
