/*
 * Builds Go-style quoted text in one pass over the bytes. ASCII bytes go through an escape table,
 * while bytes from 0x80 up are decoded as UTF-8 and copied whole or escaped.
 */
#include "internal/platform/quote.h"

#include <fmt/format.h>

#include "internal/core/utf8.h"

namespace vemo::platform {

std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      core::DecodedRune r = core::DecodeRune(s, i);
      // The size tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and
      // is copied.
      if (r.rune == core::RuneError && r.size == 1) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace vemo::platform
