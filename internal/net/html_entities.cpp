#include "internal/net/html_entities.h"

#include <algorithm>
#include <cstdint>

#include "internal/core/utf8.h"
#include "internal/net/html_entities_table.h"

namespace vemo::net {
namespace {

// What windows-1252 puts at 0x80-0x9F; the five holes keep their C1 value.
constexpr char32_t kReplacementTable[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const detail::HTMLEntity* lookup(std::string_view name) {
  const detail::HTMLEntity* begin = detail::kHTMLEntities;
  const detail::HTMLEntity* end = begin + detail::kHTMLEntityCount;
  const detail::HTMLEntity* it =
      std::lower_bound(begin, end, name, [](const detail::HTMLEntity& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != name) return nullptr;
  return it;
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decodes the reference at the start of s (s[0] == '&') onto out and
// returns the bytes consumed; a lone '&' is copied and consumes 1. In an
// attribute value a name without ';' followed by '=' stays as written, and
// a legacy name is not taken from the front of a longer one.
size_t unescapeEntity(std::string& out, std::string_view s, bool attribute) {
  size_t i = 1;
  if (s.size() <= 1) {
    out.push_back('&');
    return 1;
  }

  if (s[i] == '#') {
    if (s.size() <= 3) {  // at least "&#x" is needed
      out.push_back('&');
      return 1;
    }
    i++;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      i++;
    }
    // Go accumulates into a 32-bit rune, wrapping on overflow.
    uint32_t x = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i++]);
      if (hex) {
        if (c >= '0' && c <= '9') {
          x = 16 * x + (c - '0');
          continue;
        }
        if (c >= 'a' && c <= 'f') {
          x = 16 * x + (c - 'a' + 10);
          continue;
        }
        if (c >= 'A' && c <= 'F') {
          x = 16 * x + (c - 'A' + 10);
          continue;
        }
      } else if (c >= '0' && c <= '9') {
        x = 10 * x + (c - '0');
        continue;
      }
      if (c != ';') i--;
      break;
    }
    if (i <= 3) {  // no digits
      out.push_back('&');
      return 1;
    }
    int32_t r = static_cast<int32_t>(x);
    if (r >= 0x80 && r <= 0x9F) {
      r = static_cast<int32_t>(kReplacementTable[r - 0x80]);
    } else if (r == 0 || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF || r < 0) {
      r = static_cast<int32_t>(core::RuneError);
    }
    core::AppendRune(out, static_cast<char32_t>(r));
    return i;
  }

  // The longest run of letters and digits, with a ';' after it if present.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (isAlnum(c)) continue;
    if (c != ';') i--;
    break;
  }
  std::string_view name = s.substr(1, i - 1);
  if (!name.empty() && !(attribute && name.back() != ';' && i < s.size() && s[i] == '=')) {
    if (const detail::HTMLEntity* e = lookup(name)) {
      core::AppendRune(out, e->first);
      if (e->second != 0) core::AppendRune(out, e->second);
      return i;
    }
    // Legacy names may appear without ';' and run into the next text.
    size_t maxLen = attribute ? 0 : std::min(name.size() - 1, detail::kLongestEntityWithoutSemicolon);
    for (size_t j = maxLen; j > 1; j--) {
      const detail::HTMLEntity* e = lookup(name.substr(0, j));
      if (e != nullptr && e->second == 0) {
        core::AppendRune(out, e->first);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

std::string EscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string unescape(std::string_view s, bool attribute) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, amp));
  size_t src = amp;
  while (src < s.size()) {
    size_t next = s.find('&', src);
    if (next == std::string_view::npos) {
      out.append(s.substr(src));
      break;
    }
    out.append(s.substr(src, next - src));
    src = next + unescapeEntity(out, s.substr(next), attribute);
  }
  return out;
}

}  // namespace

std::string UnescapeString(std::string_view s) { return unescape(s, false); }

std::string UnescapeAttribute(std::string_view s) { return unescape(s, true); }

}  // namespace vemo::net
