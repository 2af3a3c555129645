// The system's host-name look-up (getaddrinfo: /etc/hosts, DNS and whatever
// else the system is configured with), bounded by a context.
//
// getaddrinfo cannot be interrupted, so each look-up runs on a worker thread
// and the caller stops waiting when its context ends; the worker finishes on
// its own and is joined later (by the next look-up, or at process exit).
// Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vemo::platform {

// The IP addresses of host in numeric text form ("93.184.215.14",
// "2606:2800:21f:cb07:6820:80da:af6b:8b2c", "fe80::1%2" with a numeric
// zone, as getnameinfo writes it), in the order the system gives them, duplicates removed. Failures
// read like Go's: "lookup <host>: no such host", "lookup <host>: <reason>".
// When ctx ends first the context's error is returned at once.
core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx, std::string_view host);

namespace detail {
// LookupHost with the blocking look-up replaced (tests stand in for
// getaddrinfo with a function that blocks or fails as they need).
using BlockingLookup = std::function<core::Result<std::vector<std::string>>(const std::string& host)>;
core::Result<std::vector<std::string>> LookupHostWith(const core::Context& ctx, std::string_view host,
                                                      BlockingLookup lookup);
}  // namespace detail

}  // namespace vemo::platform
