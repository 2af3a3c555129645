// The few URL operations the client needs (split, resolve a Location,
// redact a password). Internal to internal/httpclient. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::httpclient::detail {

struct URLRef {
  std::string Scheme;  // lower-cased
  bool HasUser = false;
  std::string UserInfo;  // as written
  std::string Host;      // host[:port], brackets kept
  std::string Path;      // escaped form, as written
  std::string RawQuery;
  bool ForceQuery = false;
  std::string Fragment;
  bool HasFragment = false;

  // Host without brackets and port, lower-cased.
  std::string Hostname() const;
  // The port digits, or "".
  std::string Port() const;
  // The port, or the scheme's default (80, 443).
  std::string PortOrDefault() const;
  std::string String() const;
  // String() with a password replaced by "xxxxx".
  std::string Redacted() const;
  // String() without user info and fragment (what a Referer carries).
  std::string WithoutUser() const;
  // What goes on the wire: spaces, control and non-ASCII bytes escaped; no fragment.
  std::string WireForm() const;
};

// Splits an absolute or relative reference. Errors read like Go's
// (`parse "<raw>": net/url: invalid control character in URL`).
core::Result<URLRef> ParseURLRef(std::string_view raw);

// RFC 3986 section 5.2 resolution of ref against base, dot segments removed.
URLRef ResolveReference(const URLRef& base, const URLRef& ref);

}  // namespace vemo::httpclient::detail
