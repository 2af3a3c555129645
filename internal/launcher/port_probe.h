// The launcher's port probes: whether something accepts TCP connections on
// the port of a configured service address (Qdrant, Ollama, the browser
// address), and the proof that a port is closed (two refusals in a row, at
// least closedProbePause apart). A refusal is told by its errno
// (ECONNREFUSED); any other connection failure is an error, so a port that
// cannot be checked never reads as free.
//
// Also errLauncherCancelled, the error every launcher wait returns when the
// cycle's context ends. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vemo::launcher {

// Returned by every launcher wait (Ollama search and readiness, model
// downloads, Qdrant readiness) when the cycle's context ends; callers test
// for it with Is and end quietly.
inline const core::Error errLauncherCancelled = core::NewError("launcher cancelled");

// The connect time-out of one probe, and the pause between the probes of
// verifyQdrantPortClosed.
inline constexpr std::chrono::milliseconds portProbeTimeout{500};
inline constexpr core::Duration closedProbePause = 100 * core::Millisecond;

// host:port of a service address: the URL's port, else 80 for http and 443
// for https; an IPv6 host in brackets. Errors: "parse configured Qdrant URL:
// <cause>", "... unsupported scheme <quoted>", "... missing host".
core::Result<std::string> qdrantPortAddress(std::string_view address);

// One connection attempt to address within a time-out; empty on success,
// else the connect's error (platform::ProbeTCP on the host).
using portDialer = std::function<core::Error(const std::string& address, std::chrono::milliseconds timeout)>;

// Whether the port of address accepts a connection: true when it does,
// false on a refusal; ctx's error when the attempt failed after ctx ended;
// "verify configured Qdrant port <host:port>: <cause>" for any other
// failure (a time-out included).
core::Result<bool> qdrantPortListeningWithDialer(const core::Context& ctx, std::string_view address,
                                                 const portDialer& dial);
core::Result<bool> qdrantPortListening(const core::Context& ctx, std::string_view address);

// True once two probes in a row were refused (closedProbePause apart).
// A listener answers false at once when waitForClose is false and restarts
// the count otherwise (the call then waits until ctx ends: its error). A
// probe's error comes back unchanged.
core::Result<bool> verifyQdrantPortClosed(const core::Context& ctx, std::string_view address, bool waitForClose);
core::Result<bool> verifyQdrantPortClosedWithDialer(const core::Context& ctx, std::string_view address,
                                                    bool waitForClose, const portDialer& dial);

// True when err or any error it wraps carries ECONNREFUSED.
bool connectionRefused(const core::Error& err);

}  // namespace vemo::launcher
