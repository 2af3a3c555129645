// A listening TCP socket of this process on an IPv4 or IPv6 literal
// (IPv6 only for an IPv6 address), for tests of listener identity and
// port checks. fd is -1 and port 0 when the socket could not listen.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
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

// Whether a socket can bind 127.0.0.1:port right now (0: whether the kernel
// gives one); the port it got, or 0.
inline uint16_t BindLoopbackOnce(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  ::close(fd);
  return ok ? ntohs(sa.sin_port) : 0;
}

// Loopback ports for servers a test starts (and may stop and start again on
// the same port) lie below the range the kernel hands out for outgoing
// connections and bind to port 0. A port inside that range is taken between
// the pick and its use whenever a client of another process (a test running
// beside this one) gets it as its own port, live or in TIME-WAIT, or a
// listener of another test binds port 0; below it, only an explicit bind can
// take it. Ports are picked at random from 10000 up to the range's start,
// each process from its own seed.
inline uint16_t RandomPortBelowEphemeralRange() {
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  int low = 32768;  // the range's first port when it cannot be read
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int last = std::max(11000, low) - 2;
  std::lock_guard lock(mu);
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(10000, last)(pick));
}

// Reserves port among the tests of this machine for the rest of this
// process's life: an abstract local socket named after it, which one
// process at a time can bind and which goes with the process. A free port
// is only free until its server binds it; without the reservation two tests
// running side by side can pick the same one in that time, and the later
// server finds it taken. False when it is reserved already (by this process
// too: a process never picks one port twice).
inline bool ReserveTestPort(uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "vemo-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the socket stays open until the process ends
}

// A loopback port, reserved (ReserveTestPort) and free a moment ago, below
// the ephemeral range (one the kernel picks when no port there was free).
inline uint16_t FreeLoopbackPort() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint16_t port = RandomPortBelowEphemeralRange();
    if (ReserveTestPort(port) && BindLoopbackOnce(port) != 0) return port;
  }
  return BindLoopbackOnce(0);
}

// A loopback port P with P + 1 free and reserved too, both below the
// ephemeral range. 0 when no free pair was found.
inline int FreeLoopbackPortPair() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t p = RandomPortBelowEphemeralRange();
    if (ReserveTestPort(p) && ReserveTestPort(p + 1) && BindLoopbackOnce(p) != 0 && BindLoopbackOnce(p + 1) != 0) {
      return p;
    }
  }
  return 0;
}

}  // namespace vemo::testsupport
