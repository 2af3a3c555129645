// Go's strconv.Quote for the texts this folder puts in error messages.
// Internal to internal/platform and internal/httpclient. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vemo::platform {

// Double-quoted with Go's escapes for '"', '\\', control bytes and invalid
// UTF-8; valid non-ASCII code points pass through unchanged.
std::string quoteGo(std::string_view s);

}  // namespace vemo::platform
