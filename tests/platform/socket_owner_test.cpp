#include "internal/platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <string>

#include "tests/support/assertions.h"

namespace vemo::platform {
namespace {

std::string text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// A listener on a loopback address with an ephemeral port.
struct SocketOwnerListener {
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  explicit SocketOwnerListener(int family, bool v6only = true) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      int only = v6only ? 1 : 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = v6only ? in6addr_loopback : in6addr_any;
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~SocketOwnerListener() {
    if (fd >= 0) ::close(fd);
  }
  uint16_t port() const {
    return addr.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
};

// Connects a client socket of the given family to addr (IPv4 text or IPv6
// text) and port; -1 on failure.
int dial(int family, const char* ip, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server side's (local, remote) texts of an accepted connection.
std::pair<std::string, std::string> acceptEnds(int listenFd, int* accepted) {
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  *accepted = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(*accepted, reinterpret_cast<sockaddr*>(&local), &llen);
  return {text(local), text(peer)};
}

TEST(SocketOwner, OwnConnectionsReadAsOurUidInEveryAddressForm) {
  struct Case {
    const char* name;
    int listenFamily;
    bool v6only;
    int clientFamily;
    const char* ip;
  };
  const Case cases[] = {
      {"ipv4", AF_INET, true, AF_INET, "127.0.0.1"},
      {"ipv6", AF_INET6, true, AF_INET6, "::1"},
      {"ipv4 client to a dual-stack listener (mapped on the server side)", AF_INET6, false, AF_INET, "127.0.0.1"},
      {"ipv6 client to a mapped address", AF_INET6, false, AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    SocketOwnerListener l(c.listenFamily, c.v6only);
    if (l.fd < 0) {
      ADD_FAILURE() << c.name << ": cannot listen";
      continue;
    }
    int client = dial(c.clientFamily, c.ip, l.port());
    if (client < 0 && c.listenFamily == AF_INET6) continue;  // no IPv6 loopback on this machine
    ASSERT_GE(client, 0) << c.name;
    int accepted = -1;
    auto [local, remote] = acceptEnds(l.fd, &accepted);
    auto uid = LoopbackPeerUID(local, remote);
    ASSERT_OK(uid) << c.name << " " << local << " " << remote;
    EXPECT_EQ(*uid, Getuid()) << c.name;
    EXPECT_EQ(Getuid(), static_cast<uint32_t>(::getuid()));
    ::close(client);
    ::close(accepted);
  }
}

TEST(SocketOwner, UnknownPairsAndBadAddressesFail) {
  SocketOwnerListener l(AF_INET);
  ASSERT_GE(l.fd, 0);
  int client = dial(AF_INET, "127.0.0.1", l.port());
  ASSERT_GE(client, 0);
  int accepted = -1;
  auto [local, remote] = acceptEnds(l.fd, &accepted);
  // A peer port nobody uses.
  std::string wrongPort = remote.substr(0, remote.rfind(':') + 1) + "1";
  auto err = LoopbackPeerUID(local, wrongPort);
  ASSERT_ERR(err);
  EXPECT_NE(err.error().message().find("no such socket"), std::string::npos) << err.error().message();
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "[::1:80", "host:80", "127.0.0.1:8x"}) {
    EXPECT_ERR(LoopbackPeerUID(local, bad)) << bad;
    EXPECT_ERR(LoopbackPeerUID(bad, remote)) << bad;
  }
  ::close(client);
  ::close(accepted);
}

// Sockets that are no live peer: the client's end in TIME-WAIT after it
// closed first (the kernel still knows it, with no owner), and a listener
// (which the kernel names when no connection matches a pair).
TEST(SocketOwner, TimeWaitAndListeningSocketsAreNoPeer) {
  SocketOwnerListener l(AF_INET);
  ASSERT_GE(l.fd, 0);
  int client = dial(AF_INET, "127.0.0.1", l.port());
  ASSERT_GE(client, 0);
  int accepted = -1;
  auto [local, remote] = acceptEnds(l.fd, &accepted);
  ASSERT_OK(LoopbackPeerUID(local, remote));
  ::close(client);  // the client closes first: its end goes to TIME-WAIT
  char c;
  EXPECT_EQ(::read(accepted, &c, 1), 0);  // its FIN has arrived
  ::close(accepted);
  auto closed = LoopbackPeerUID(local, remote);
  ASSERT_ERR(closed);
  EXPECT_NE(closed.error().message().find("no such socket"), std::string::npos) << closed.error().message();

  // The listener's own address as the "peer" of some other end.
  const std::string listener = text(l.addr);
  auto asPeer = LoopbackPeerUID("127.0.0.1:9", listener);
  ASSERT_ERR(asPeer);
  EXPECT_NE(asPeer.error().message().find("no such socket"), std::string::npos) << asPeer.error().message();
}

// The look-up asks the kernel for the one socket: a child barred from
// opening any file (so from reading the machine's socket tables) still
// finds the owner of its own connection.
TEST(SocketOwner, FindsTheOwnerWithoutReadingTheSocketTables) {
  SocketOwnerListener l(AF_INET);
  ASSERT_GE(l.fd, 0);
  int client = dial(AF_INET, "127.0.0.1", l.port());
  ASSERT_GE(client, 0);
  int accepted = -1;
  auto [local, remote] = acceptEnds(l.fd, &accepted);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#ifdef __NR_open
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(77);
    }
    if (::syscall(__NR_openat, AT_FDCWD, "/proc/net/tcp", O_RDONLY) >= 0) ::_exit(78);  // the filter holds
    auto uid = LoopbackPeerUID(local, remote);
    ::_exit(uid && *uid == static_cast<uint32_t>(::getuid()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(client);
  ::close(accepted);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter on this machine";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the look-up failed with files barred";
}

// As root, a child that switched to another account connects: the look-up
// names that account, not ours.
TEST(SocketOwner, AnotherAccountsConnectionReadsAsItsUid) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch a child to another uid";
  SocketOwnerListener l(AF_INET);
  ASSERT_GE(l.fd, 0);
  uint16_t port = l.port();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here on: the parent may hold other threads' locks.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    char c = 'x';
    (void)::write(ready[1], &c, 1);
    (void)::read(fd, &c, 1);  // until the parent closes
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int accepted = -1;
  auto [local, remote] = acceptEnds(l.fd, &accepted);
  auto uid = LoopbackPeerUID(local, remote);
  ::close(accepted);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_OK(uid);
  EXPECT_EQ(*uid, 65534u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vemo::platform
