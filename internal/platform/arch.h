// The processor this program was built for, named as Go names it (GOARCH):
// the name service downloads, install stamps and runtime folders carry.
#pragma once

#include <string_view>

namespace vemo::platform {

constexpr std::string_view GOARCH() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace vemo::platform
