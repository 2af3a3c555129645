/*
 * Splits an address at its last colon and joins one back. Square brackets mark a host that holds
 * colons itself, such as an IPv6 address; SplitHostPort removes them and JoinHostPort adds them.
 * The port is not checked to be a number.
 */
#include "internal/net/hostport.h"

namespace vemo::net {
namespace {

core::Error addrError(std::string_view addr, std::string_view why) {
  std::string text = addr.empty() ? std::string(why) : "address " + std::string(addr) + ": " + std::string(why);
  return core::NewTypedError(AddrError{std::string(why), std::string(addr)}, std::move(text));
}

}  // namespace

core::Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";

  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::unexpected(addrError(hostport, missingPort));

  HostPort out;
  size_t j = 0, k = 0;
  // A colon was found, so the text is not empty and index 0 exists.
  if (hostport[0] == '[') {
    // The first ']' must sit just before the last ':'.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::unexpected(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return std::unexpected(addrError(hostport, missingPort));
    if (end + 1 != i) {
      // "[::1]:80:90" ends here; "[::1]x:80" goes on to the missing-port error.
      if (hostport[end + 1] == ':') return std::unexpected(addrError(hostport, tooManyColons));
      return std::unexpected(addrError(hostport, missingPort));
    }
    out.host = std::string(hostport.substr(1, end - 1));
    // For "[::1]:80" the searches below start past the host's own brackets (j = 1, k = 5), so a
    // bracket found there is a stray one.
    j = 1;
    k = end + 1;
  } else {
    std::string_view host = hostport.substr(0, i);
    // "::1:80" without brackets could be split in several places, so it is refused.
    if (host.find(':') != std::string_view::npos) return std::unexpected(addrError(hostport, tooManyColons));
    out.host = std::string(host);
  }
  if (hostport.find('[', j) != std::string_view::npos)
    return std::unexpected(addrError(hostport, "unexpected '[' in address"));
  if (hostport.find(']', k) != std::string_view::npos)
    return std::unexpected(addrError(hostport, "unexpected ']' in address"));
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // host must come without brackets: "[::1]" would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace vemo::net
