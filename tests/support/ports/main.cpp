// vemo-test-ports N: picks N free loopback ports below the kernel's
// ephemeral range, each reserved among the tests of this machine, prints
// them on one line and holds the reservations until its standard input
// closes. Shell tests that start and stop programs on the same ports read
// the line from it as a coprocess, so the ports stay theirs for the test.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "tests/support/listener.h"

int main(int argc, char** argv) {
  int count = 0;
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), count);
      arg.empty() || ec != std::errc() || end != arg.data() + arg.size() || count < 1 || count > 16) {
    std::fprintf(stderr, "usage: vemo-test-ports N (1 to 16 ports)\n");
    return 2;
  }
  for (int i = 0; i < count; ++i) {
    const uint16_t port = vemo::testsupport::FreeLoopbackPort();
    if (port == 0) {
      std::fprintf(stderr, "vemo-test-ports: no free loopback port\n");
      return 1;
    }
    std::printf(i == 0 ? "%u" : " %u", static_cast<unsigned>(port));
  }
  std::printf("\n");
  std::fflush(stdout);
  // The reservations go with this process.
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
