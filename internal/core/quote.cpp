/*
 * Writes text or a single code point as a quoted literal. AppendQuote walks the input one decoded
 * rune at a time and passes the valid ones to appendEscapedRune, which QuoteRune calls too with
 * its own quote character; undecodable bytes skip that helper and are written from the raw input.
 */
#include "internal/core/quote.h"

#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::core {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Goes from the highest digit down, so leading zeros stay: 0x1b at four digits gives 001b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // Comes before the IsPrint test, since both characters are printable and would otherwise go out
  // bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
    return;
  }
  if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    // Size 1 marks a bad byte; a real U+FFFD takes three bytes and goes to the other branch.
    if (d.size == 1 && d.rune == RuneError) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      appendHex(out, b, 2);
    } else {
      appendEscapedRune(out, d.rune, '"');
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace vemo::core
