#include "tests/support/listener.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>

namespace vemo::testsupport {
namespace {

// Picked ports lie below the ephemeral range, are free, and are never
// picked twice: not by this process, and not by another one while the
// process that reserved them runs.
TEST(TestPorts, PicksAreFreeBelowTheRangeAndReservedAcrossProcesses) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  std::set<uint16_t> seen;
  for (int i = 0; i < 50; ++i) {
    const uint16_t p = FreeLoopbackPort();
    ASSERT_GE(p, 10000);
    if (low > 11000) {  // a range from below 11000 leaves no room under it
      ASSERT_LT(p, low);
    }
    EXPECT_NE(BindLoopbackOnce(p), 0) << p << " is not free";
    EXPECT_TRUE(seen.insert(p).second) << p << " was picked twice";
  }
  const int pair = FreeLoopbackPortPair();
  ASSERT_GT(pair, 0);
  EXPECT_FALSE(seen.contains(static_cast<uint16_t>(pair)) || seen.contains(static_cast<uint16_t>(pair + 1)));
  EXPECT_FALSE(ReserveTestPort(static_cast<uint16_t>(pair + 1))) << "the pair's second port is not reserved";

  // A port another process reserved is refused while that process runs,
  // and can be reserved once it has ended.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint16_t p = FreeLoopbackPort();
    (void)!::write(ready[1], &p, sizeof p);
    char byte;
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);
  }
  uint16_t theirs = 0;
  ASSERT_EQ(::read(ready[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  EXPECT_FALSE(ReserveTestPort(theirs)) << "a port another process reserved was reserved again";
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ReserveTestPort(theirs)) << "the port stayed reserved after its process ended";
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace vemo::testsupport
