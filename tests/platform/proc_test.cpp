#include "internal/platform/proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::platform {
namespace {

// A listening socket of this process on an IPv4 or IPv6 literal.
struct listener {
  int fd = -1;
  uint16_t port = 0;
  explicit listener(const char* addr) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (std::string_view(addr).find(':') != std::string_view::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, addr, &a->sin6_addr);
      len = sizeof *a;
      fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~listener() {
    if (fd >= 0) ::close(fd);
  }
};

// The socket diagnostics and the text table give the same answers.
TEST(ProcessOwnsLoopbackListener, DiagnosticsAndTextTableAgree) {
  listener v4("127.0.0.1"), any("0.0.0.0"), v6("::1");
  ASSERT_GT(v4.port, 0);
  ASSERT_GT(any.port, 0);
  struct Case {
    bool v6;
    uint16_t port;
    bool want;
  };
  std::vector<Case> cases = {{false, v4.port, true}, {true, v4.port, false}, {false, any.port, false}};
  if (v6.port != 0) {
    cases.push_back({true, v6.port, true});
    cases.push_back({false, v6.port, false});
  }
  for (const Case& c : cases) {
    auto diag = ProcessOwnsLoopbackListener(Getpid(), c.v6, c.port);
    auto table = ProcessOwnsLoopbackListenerByTable(Getpid(), c.v6, c.port);
    ASSERT_OK(diag);
    ASSERT_OK(table);
    EXPECT_EQ(*diag, c.want) << c.v6 << " " << c.port;
    EXPECT_EQ(*table, c.want) << c.v6 << " " << c.port;
  }
  EXPECT_ERR(ProcessOwnsLoopbackListenerByTable(999999999, false, v4.port));
}

}  // namespace
}  // namespace vemo::platform
