// Media type parsing and formatting with the semantics of Go's mime package
// (ParseMediaType, FormatMediaType): RFC 2045 tokens and quoted strings,
// lower-cased names, RFC 2231 parameter continuations and encodings.
// Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::net {

// What ParseMediaType returns, as Go's three results. On an invalid
// parameter mediaType is still set (params empty) and err is
// ErrInvalidMediaParameter, so callers may use the type as Go's do.
struct MediaType {
  std::string mediaType;                      // "text/html"
  std::map<std::string, std::string> params;  // {"charset": "UTF-8"}
  core::Error err;
};

// `mime: invalid media parameter`.
inline const core::Error ErrInvalidMediaParameter = core::NewError("mime: invalid media parameter");

// Parses a Content-Type or Content-Disposition value:
// `Text/HTML; Charset="UTF-8"` gives "text/html" and {charset: "UTF-8"}.
// The type (with or without "/subtype") and parameter names are
// lower-cased, values kept as written (quoted strings unquoted). Errors:
// `mime: no media type`, `mime: expected slash after first token`,
// `mime: expected token after slash`,
// `mime: unexpected content after media subtype`,
// `mime: duplicate parameter name` (the same name with a different value;
// an exact repeat is accepted) and ErrInvalidMediaParameter. A trailing
// ';' is not an error. RFC 2231 "name*" (utf-8 or us-ascii) and
// "name*0", "name*1*" continuations are joined into "name"; an encoded
// value in another charset is dropped.
MediaType ParseMediaType(std::string_view v);

// Go's FormatMediaType: "type/subtype; a=1; b=\"x y\"" with the type and
// parameter names lower-cased and parameters sorted by name; values that
// are not tokens are quoted, values with bytes outside printable ASCII
// (tab aside) are written as RFC 2231 "name*=utf-8''%XX…". Returns "" when
// the type or a parameter name is not a valid token.
std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params);

}  // namespace vemo::net
