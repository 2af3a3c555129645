/*
 * Decodes, encodes, checks and cuts UTF-8 text. DecodeRune holds the validity rules, and the
 * counting, checking, repairing and rune-cutting loops advance by the size it returns, which is at
 * least 1 while input remains. Size also tells a bad byte (U+FFFD, size 1) from a real U+FFFD in
 * the text (size 3). The truncating functions return views into the caller's bytes, while encoding
 * and repair build new strings.
 */
#include "internal/core/utf8.h"

#include <cstdint>
#include <cstring>

namespace vemo::core {

namespace {

constexpr bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {RuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // 0x80-0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms of ASCII,
  // and bytes above 0xF4 would pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return {RuneError, 1};
  if (c0 < 0xE0) {
    if (n < 2 || !isCont(p[1])) return {RuneError, 1};
    // For C3 A9 this is 3 << 6 | 0x29 = U+00E9.
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 2) return {RuneError, 1};
    unsigned char lo = 0x80, hi = 0xBF;
    // A lower second byte would be overlong: E0 9F BF spells U+07FF, which fits in two bytes.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (p[1] < lo || p[1] > hi) return {RuneError, 1};
    if (n < 3 || !isCont(p[2])) return {RuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (n < 2) return {RuneError, 1};
  unsigned char lo = 0x80, hi = 0xBF;
  // F0 8F BF BF would be U+FFFF, which fits in three bytes; F4 90 80 80 would be 0x110000, past
  // MaxRune. The two limits rule these out.
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (p[1] < lo || p[1] > hi) return {RuneError, 1};
  if (n < 3 || !isCont(p[2])) return {RuneError, 1};
  if (n < 4 || !isCont(p[3])) return {RuneError, 1};
  return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
}

DecodedRune DecodeLastRune(std::string_view s, size_t end) {
  if (end > s.size()) end = s.size();
  if (end == 0) return {RuneError, 0};
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // Step back over at most three continuation bytes to a possible start byte.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isCont(static_cast<unsigned char>(s[start]))) --start;
  // The view stops at end, so a sequence that runs past end counts as incomplete.
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  // The sequence must finish exactly at end. In "a" followed by 0x80 the step back reaches 'a',
  // whose size 1 leaves the stray byte uncovered, so that byte is reported as the error.
  if (start + d.size != end) return {RuneError, 1};
  return d;
}

int RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r >= 0xD800 && r <= 0xDFFF) return -1;
  if (r < 0x10000) return 3;
  if (r <= MaxRune) return 4;
  return -1;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so a bad value takes the three-byte branch and appends
  // EF BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > MaxRune) r = RuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

// Eight bytes at a time: the common, all-ASCII case is the fast one.
bool IsASCII(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    // Copying avoids an unaligned read through a cast pointer. The mask then tests the top bit of
    // all eight bytes at once, whatever the byte order.
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s, i).size;
    }
    ++count;
  }
  return count;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // The size test matters: a U+FFFD properly encoded in s is valid and has size 3.
    if (d.rune == RuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == RuneError && d.size == 1) {
      // One bad byte grows to three, so out can outgrow the space reserved above.
      AppendRune(out, RuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string_view TruncateAtRuneBoundary(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Here n is below s.size(), so s[cut] is a valid read. Cutting the two bytes of U+00E9 at 1
  // lands on a continuation byte and steps back to an empty result.
  size_t cut = n;
  while (cut > 0 && isCont(static_cast<unsigned char>(s[cut]))) --cut;
  return s.substr(0, cut);
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

}  // namespace vemo::core
