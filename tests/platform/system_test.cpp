// The computer facts the installer's checks read, against what the kernel
// reports through /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/platform/system.h"

namespace vemo::platform {
namespace {

TEST(System, KernelMemoryAndRoot) {
  auto kernel = Uname();
  ASSERT_TRUE(kernel.has_value());
  EXPECT_EQ(kernel->SysName, "Linux");
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string want;
  std::getline(release, want);
  EXPECT_EQ(kernel->Release, want);

  auto memory = TotalMemory();
  ASSERT_TRUE(memory.has_value());
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(*memory, kib * 1024);

  EXPECT_EQ(IsEffectiveRoot(), ::geteuid() == 0);
}

}  // namespace
}  // namespace vemo::platform
