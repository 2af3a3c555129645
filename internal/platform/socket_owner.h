// Who is at the other end of a loopback TCP connection: the user id owning
// the peer's socket, asked of the kernel for that one socket by its address
// pair (a NETLINK_SOCK_DIAG inet_diag request), so a look-up costs the same
// however many sockets the machine holds. A server on loopback uses it to
// answer only the person it runs as on a machine shared with other accounts.
//
// Stateless; every function is safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::platform {

// The real user id of this process (Go's os.Getuid).
uint32_t Getuid();

// The owner of the socket at the far end of the TCP connection whose local
// end is `local` and remote end `remote` (as "127.0.0.1:8080",
// "[::1]:8080"), when that socket lives on this machine: the socket whose
// own address is `remote` and whose peer is `local`. IPv4, IPv6 and
// IPv4-mapped IPv6 forms are matched (a pair of IPv4 or mapped addresses is
// asked of the IPv4 table, which also holds IPv6 sockets speaking to a mapped
// address). Errors: an address that does not parse, a kernel that cannot be
// asked, or no such live socket, TIME-WAIT and listening sockets included
// ("socket owner of 127.0.0.1:50312: no such socket").
core::Result<uint32_t> LoopbackPeerUID(std::string_view local, std::string_view remote);

}  // namespace vemo::platform
