#include "internal/platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace vemo::platform {

namespace {

// One end of a connection: an IPv6 address (IPv4 kept in its mapped form)
// and a port.
struct Endpoint {
  in6_addr addr{};
  uint16_t port = 0;
  bool v4() const { return IN6_IS_ADDR_V4MAPPED(&addr); }
};

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  Endpoint e;
  e.port = static_cast<uint16_t>(p);
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    e.addr.s6_addr[10] = 0xff;
    e.addr.s6_addr[11] = 0xff;
    std::memcpy(&e.addr.s6_addr[12], &a4, 4);
    return e;
  }
  if (inet_pton(AF_INET6, host.c_str(), &e.addr) == 1) return e;
  return std::nullopt;
}

// The one socket whose own end is `own` and whose peer is `peer`, asked of
// the kernel by its exact address pair (sock_diag's inet_diag request), so
// the cost does not grow with the number of sockets on the machine. Both
// ends IPv4 (or IPv4-mapped) ask the IPv4 table, which also holds IPv6
// sockets speaking to a mapped address; otherwise the IPv6 one.
struct diagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

struct diagOwner {
  uint32_t uid = 0;
  uint8_t state = 0;
};

core::Result<std::optional<diagOwner>> askKernel(const Endpoint& own, const Endpoint& peer) {
  const bool v4 = own.v4() && peer.v4();
  diagRequest req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.header.nlmsg_seq = 1;
  req.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0u;
  req.body.id.idiag_sport = htons(own.port);
  req.body.id.idiag_dport = htons(peer.port);
  if (v4) {
    std::memcpy(&req.body.id.idiag_src[0], &own.addr.s6_addr[12], 4);
    std::memcpy(&req.body.id.idiag_dst[0], &peer.addr.s6_addr[12], 4);
  } else {
    std::memcpy(req.body.id.idiag_src, own.addr.s6_addr, 16);
    std::memcpy(req.body.id.idiag_dst, peer.addr.s6_addr, 16);
  }
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(core::NewSyscallError("socket NETLINK_SOCK_DIAG", errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(core::NewSyscallError("sendto NETLINK_SOCK_DIAG", e));
  }
  // One reply: the socket's record, or an error message (ENOENT when the
  // kernel has no socket of that pair).
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(core::NewSyscallError("recv NETLINK_SOCK_DIAG", e));
  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != req.header.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (err->error == 0) continue;
      if (err->error == -ENOENT) return std::optional<diagOwner>{};
      return std::unexpected(core::NewSyscallError("inet_diag", -err->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return std::optional<diagOwner>{diagOwner{msg->idiag_uid, msg->idiag_state}};
    }
  }
  return std::unexpected(core::NewError("inet_diag: no reply about the socket"));
}

}  // namespace

uint32_t Getuid() { return static_cast<uint32_t>(::getuid()); }

core::Result<uint32_t> LoopbackPeerUID(std::string_view local, std::string_view remote) {
  auto l = parseEndpoint(local);
  auto r = parseEndpoint(remote);
  if (!l || !r) {
    return std::unexpected(
        core::Errorf("socket owner of {}: cannot parse the address pair {} {}", remote, local, remote));
  }
  auto owner = askKernel(*r, *l);
  if (!owner) return std::unexpected(core::Errorf("socket owner of {}: {}", remote, owner.error()));
  // A socket in TIME-WAIT has no owner left, and the kernel answers a
  // listener when no connection matches: neither is a peer.
  constexpr uint8_t kTimeWait = 6, kListen = 10;
  if (!*owner || (*owner)->state == kTimeWait || (*owner)->state == kListen) {
    return std::unexpected(core::Errorf("socket owner of {}: no such socket", remote));
  }
  return (*owner)->uid;
}

}  // namespace vemo::platform
