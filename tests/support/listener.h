// A listening TCP socket of this process on an IPv4 or IPv6 literal
// (IPv6 only for an IPv6 address), for tests of listener identity and
// port checks. fd is -1 and port 0 when the socket could not listen.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string_view>

namespace vemo::testsupport {

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(const char* addr) {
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
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A loopback port P with P + 1 free too, both below the range the kernel
// hands out for outgoing connections and bind to port 0. A pair inside that
// range is taken between the pick and its use whenever a client of another
// process (a test running beside this one) gets P + 1 as its own port,
// live or in TIME-WAIT; below it, only an explicit bind can take it. 0 when
// no free pair was found.
inline int FreeLoopbackPortPair() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low <= 10002) return 0;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(10000, low - 2);
  auto bindable = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int p = ports(pick);
    if (bindable(p) && bindable(p + 1)) return p;
  }
  return 0;
}

}  // namespace vemo::testsupport
