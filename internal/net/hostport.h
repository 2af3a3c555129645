// Splitting and joining "host:port" network addresses as Go's net package
// does, with its error texts (`address h: missing port in address`).
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::net {

// Typed payload of SplitHostPort errors (Go's *net.AddrError). The text is
// "address <Addr>: <Err>", or just <Err> when Addr is empty.
struct AddrError {
  std::string Err;
  std::string Addr;
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port". The port is what
// follows the last colon and may be empty; the host loses its brackets.
// Errors: `missing port in address`, `too many colons in address`,
// `missing ']' in address`, `unexpected '[' in address`,
// `unexpected ']' in address`, each as "address <hostport>: <reason>".
core::Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vemo::net
