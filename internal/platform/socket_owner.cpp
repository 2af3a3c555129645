#include "internal/platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// The kernel writes each 32-bit word of an address as the hexadecimal form
// of its value in host byte order, then ":" and the port in hexadecimal.
std::string hex32(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", w);
  return buf;
}

std::string tableForm(const Endpoint& e, bool asV4) {
  std::string out;
  if (asV4) {
    out = hex32(&e.addr.s6_addr[12]);
  } else {
    for (int i = 0; i < 16; i += 4) out += hex32(&e.addr.s6_addr[i]);
  }
  char port[6];
  std::snprintf(port, sizeof port, "%04X", e.port);
  out += ':';
  out += port;
  return out;
}

core::Result<std::string> readProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::NewPathError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(core::NewPathError("read", path, e));
    }
    break;
  }
  ::close(fd);
  return data;
}

// The uid of the live entry with this own and peer address, if any.
std::optional<uint32_t> findOwner(std::string_view table, const std::string& own, const std::string& peer) {
  size_t pos = table.find('\n');  // the heading line
  while (pos != std::string_view::npos && pos + 1 < table.size()) {
    size_t end = table.find('\n', pos + 1);
    std::string_view line =
        table.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
    pos = end;
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string_view fields[8];
    size_t count = 0;
    size_t i = 0;
    while (count < 8 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields[count++] = line.substr(start, i - start);
    }
    if (count < 8 || fields[1] != own || fields[2] != peer) continue;
    // TIME_WAIT (06) entries have no owner left; LISTEN (0A) is not a peer.
    if (fields[3] == "06" || fields[3] == "0A") continue;
    uint32_t uid = 0;
    bool ok = !fields[7].empty();
    for (char c : fields[7]) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      uid = uid * 10 + static_cast<uint32_t>(c - '0');
    }
    if (ok) return uid;
  }
  return std::nullopt;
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
  // Both ends are IPv4 (or IPv4-mapped): the peer socket may be an IPv4
  // socket (/proc/net/tcp) or an IPv6 one speaking to a mapped address.
  struct Try {
    const char* path;
    bool asV4;
  };
  std::vector<Try> tries;
  if (l->v4() && r->v4()) tries.push_back({"/proc/net/tcp", true});
  tries.push_back({"/proc/net/tcp6", false});
  core::Error readErr;
  for (const Try& t : tries) {
    auto table = readProcFile(t.path);
    if (!table) {
      // A kernel without IPv6 has no tcp6 table; only the IPv4 one counts.
      readErr = table.error();
      continue;
    }
    if (auto uid = findOwner(*table, tableForm(*r, t.asV4), tableForm(*l, t.asV4))) return *uid;
  }
  if (readErr) return std::unexpected(core::Errorf("socket owner of {}: {}", remote, readErr));
  return std::unexpected(core::Errorf("socket owner of {}: no such socket", remote));
}

}  // namespace vemo::platform
