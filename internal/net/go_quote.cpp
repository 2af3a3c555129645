/*
 * Builds a double-quoted literal in one pass over the input. ASCII bytes are handled by a switch;
 * the rest is decoded one character at a time and kept or escaped as isPrintNonASCII decides.
 * Bytes that are not valid UTF-8 come out as \x escapes, so the result is valid UTF-8 whatever the
 * input.
 */
#include "internal/net/go_quote.h"

#include "internal/core/utf8.h"

namespace vemo::net::detail {
namespace {

// Go's unicode.IsPrint for code points above ASCII: false for controls,
// format characters, separators other than U+0020, surrogates, private use
// and noncharacters. Unassigned code points outside those blocks count as
// printable here (Go calls them non-printable); they never occur in the
// addresses and media types this package quotes.
bool isPrintNonASCII(char32_t r) {
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x890 || r == 0x891 ||
      r == 0x8E2 || r == 0x180E || r == 0x1680)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000)
    return false;
  // Surrogates (U+D800 to U+DFFF) and private use (U+E000 to U+F8FF) adjoin, so one range covers
  // both.
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFB)) return false;
  // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A))
    return false;
  if ((r >= 0xE0000 && r <= 0xE00FF) || (r >= 0xE01F0 && r <= 0xE0FFF)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advances first, because the cases below leave by continue.
      i++;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    core::DecodedRune d = core::DecodeRune(s, i);
    // Size 1 tells a bad byte from a real U+FFFD in the input, which has size 3 and is copied raw.
    if (d.rune == core::RuneError && d.size == 1) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (isPrintNonASCII(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune <= 0xFFFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(d.rune >> shift) & 15]);
    } else {
      out += "\\U";
      // Eight digits: U+E0001 gives \U000e0001.
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(d.rune >> shift) & 15]);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace vemo::net::detail
