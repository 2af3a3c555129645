// Who is at the other end of a loopback TCP connection: the user id owning
// the peer's socket, read from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6). A server on loopback uses it to answer
// only the person it runs as on a machine shared with other accounts.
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
// "[::1]:8080"), when that socket lives on this machine: the table entry
// whose own address is `remote` and whose peer is `local`. IPv4, IPv6 and
// IPv4-mapped IPv6 forms are matched across the two tables. Errors: an
// address that does not parse, a table that cannot be read, or no such live
// socket ("socket owner of 127.0.0.1:50312: no such socket").
core::Result<uint32_t> LoopbackPeerUID(std::string_view local, std::string_view remote);

}  // namespace vemo::platform
