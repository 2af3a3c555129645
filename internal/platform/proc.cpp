#include "internal/platform/proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "internal/core/strings.h"
#include "internal/platform/file.h"

namespace vemo::platform {

namespace {

// This process is read through /proc/self, every other one by its id.
std::string procPath(pid_t pid, std::string_view rest) {
  if (pid == ::getpid()) return "/proc/self/" + std::string(rest);
  return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

bool parseHex(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

const core::Error errMalformedTable = core::NewError("inspect TCP listeners: malformed table");

// The inodes of the LISTEN rows of a /proc net table whose local address is
// exactly the loopback address (as the kernel writes it) and port.
core::Result<std::set<uint64_t>> listeningInodes(const std::string& table, std::string_view address, uint16_t port) {
  auto text = ReadFile(table);
  if (!text) return std::unexpected(core::Errorf("inspect TCP listeners: {}", text.error()));
  std::set<uint64_t> inodes;
  bool header = true;
  for (std::string_view line : core::Split(*text, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    if (core::TrimSpace(line).empty()) continue;
    const std::vector<std::string_view> f = core::Fields(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10) return std::unexpected(errMalformedTable);
    const std::string_view local = f[1];
    const size_t colon = local.find(':');
    uint64_t localPort = 0, state = 0, inode = 0;
    if (colon == std::string_view::npos || !parseHex(local.substr(colon + 1), localPort) || !parseHex(f[3], state)) {
      return std::unexpected(errMalformedTable);
    }
    auto [p, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ec != std::errc() || p != f[9].data() + f[9].size()) return std::unexpected(errMalformedTable);
    constexpr uint64_t tcpListen = 0x0A;
    if (state == tcpListen && localPort == port && core::EqualFoldASCII(local.substr(0, colon), address)) {
      inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether pid's network namespace is ours.
bool sameNetworkNamespace(pid_t pid) {
  struct stat a {}, b {};
  return ::stat("/proc/self/ns/net", &a) == 0 && ::stat(procPath(pid, "ns/net").c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The inodes of the sockets listening on exactly 127.0.0.1 (or ::1) at
// port in this process's network namespace, from the kernel's socket
// diagnostics: binary and filtered by state in the kernel, far cheaper
// than the text table when many sockets exist. nullopt when the interface
// is not available (the caller then reads the text table).
std::optional<std::set<uint64_t>> diagListeningInodes(bool v6, uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  constexpr int tcpListen = 10;
  msg.req.idiag_states = 1u << tcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::set<uint64_t> inodes;
  alignas(nlmsghdr) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return inodes;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != port) continue;
      bool loopback = false;
      if (v6) {
        loopback = m->id.idiag_src[0] == 0 && m->id.idiag_src[1] == 0 && m->id.idiag_src[2] == 0 &&
                   m->id.idiag_src[3] == htonl(1);
      } else {
        loopback = m->id.idiag_src[0] == htonl(INADDR_LOOPBACK);
      }
      if (loopback) inodes.insert(m->idiag_inode);
    }
  }
}

}  // namespace

pid_t Getpid() { return ::getpid(); }
pid_t Getppid() { return ::getppid(); }

core::Result<std::string> ProcessImage(pid_t pid) {
  const std::string link = procPath(pid, "exe");
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(core::NewPathError("readlink", link, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

core::Result<ProcessStat> ReadProcessStat(pid_t pid) {
  const std::string path = procPath(pid, "stat");
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::unexpected(core::NewError(path + ": malformed"));
  // After the command name: field 3 (state) onwards; field 22 is the start time.
  const std::vector<std::string_view> f = core::Fields(std::string_view(*text).substr(close + 1));
  ProcessStat st;
  if (f.size() < 20 || f[0].size() != 1) return std::unexpected(core::NewError(path + ": malformed"));
  st.State = f[0][0];
  auto [p, ec] = std::from_chars(f[19].data(), f[19].data() + f[19].size(), st.StartTicks);
  if (ec != std::errc() || p != f[19].data() + f[19].size()) {
    return std::unexpected(core::NewError(path + ": malformed"));
  }
  // Field 9: the process's flags; PF_EXITING is set when its exit begins.
  constexpr uint64_t kExitingFlag = 0x4;
  uint64_t flags = 0;
  auto [fp, fec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), flags);
  if (fec != std::errc() || fp != f[6].data() + f[6].size()) {
    return std::unexpected(core::NewError(path + ": malformed"));
  }
  st.Exiting = (flags & kExitingFlag) != 0;
  auto [tp, tec] = std::from_chars(f[17].data(), f[17].data() + f[17].size(), st.Threads);
  if (tec != std::errc() || tp != f[17].data() + f[17].size()) {
    return std::unexpected(core::NewError(path + ": malformed"));
  }
  return st;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto st = ReadProcessStat(pid);
  // Gone between the two looks, or a zombie that only waits to be reaped.
  if (!st) return !st.error().Is(core::ErrNotExist);
  return st->ThreadGroupRunning();
}

namespace {

// Whether one of pid's descriptors is a socket with one of the inodes.
core::Result<bool> holdsSocket(pid_t pid, const std::set<uint64_t>& inodes) {
  if (inodes.empty()) return false;
  const std::string fdDir = procPath(pid, "fd");
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) {
    return std::unexpected(core::Errorf("inspect TCP listeners: {}", core::NewPathError("open", fdDir, errno)));
  }
  // Links are read relative to the open folder: no path walk per descriptor.
  const int dfd = ::dirfd(dir);
  bool owned = false;
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, target, sizeof target);
    if (n <= 0) continue;  // closed meanwhile
    std::string_view t(target, static_cast<size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    uint64_t inode = 0;
    t = t.substr(8, t.size() - 9);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), inode);
    if (ec == std::errc() && inodes.contains(inode)) {
      owned = true;
      break;
    }
  }
  ::closedir(dir);
  return owned;
}

}  // namespace

core::Result<bool> ProcessOwnsLoopbackListenerByTable(pid_t pid, bool v6, uint16_t port) {
  // The kernel writes addresses as the bytes of 32-bit words in host order.
  const std::string_view address = v6 ? "00000000000000000000000001000000" : "0100007F";
  auto inodes = listeningInodes(procPath(pid, v6 ? "net/tcp6" : "net/tcp"), address, port);
  if (!inodes) return std::unexpected(inodes.error());
  return holdsSocket(pid, *inodes);
}

core::Result<bool> ProcessOwnsLoopbackListener(pid_t pid, bool v6, uint16_t port) {
  // The diagnostics answer for this process's network namespace, so they
  // serve only when pid shares it; otherwise, or when they are not
  // available, the text table of pid's own namespace is read.
  std::optional<std::set<uint64_t>> inodes;
  if (sameNetworkNamespace(pid)) inodes = diagListeningInodes(v6, port);
  if (!inodes) return ProcessOwnsLoopbackListenerByTable(pid, v6, port);
  return holdsSocket(pid, *inodes);
}

}  // namespace vemo::platform
