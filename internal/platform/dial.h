// A bounded TCP connection attempt: whether something accepts connections
// at an address, without the HTTP client (a probe before work that must not
// run beside a live server).
//
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::platform {

// Opens a TCP connection to address ("127.0.0.1:8080", "[::1]:8080",
// "localhost:8080") with a non-blocking connect bounded by timeout, then
// closes it. Success means something accepted the connection. Errors: an
// address without a port or that does not resolve, "dial tcp <address>:
// i/o timeout" when the limit passes with no answer (an answer that came
// while the calling thread did not run still counts), or the connect's own
// failure ("dial tcp <address>: connection refused"), which wraps the errno
// error so that callers tell a refusal by its errno (ECONNREFUSED), not its
// text.
// Each resolved address is tried in turn within the one limit.
core::Error ProbeTCP(std::string_view address, std::chrono::milliseconds timeout);

// True when something accepted a connection to address within timeout
// (ProbeTCP succeeded); false for a refusal, no answer, or an address that
// cannot be used. For callers that only ask whether a program listens.
inline bool AcceptsTCP(std::string_view address, std::chrono::milliseconds timeout) {
  return !ProbeTCP(address, timeout);
}

}  // namespace vemo::platform
