// Byte-level pieces shared by the JSON readers of core::json (the tree
// parser, the Reader over checked input and the on-demand readers), private
// to core: JSON space, number literals checked against JSON's grammar and
// gathered as mantissa * 10^exponent, and runs of string bytes that need no
// unquoting. Pure functions, safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vemo::core::json::detail {

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number literal checked against JSON's grammar, with its decimal digits
// gathered as mantissa * 10^exponent.
struct ScannedNumber {
  bool exact = false;  // mantissa holds every digit
  bool negative = false;
  uint64_t mantissa = 0;
  int64_t exponent = 0;
};

// Eight bytes as they stand in memory, first byte lowest.
[[gnu::always_inline]] inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Whether all eight bytes of v are ASCII digits.
[[gnu::always_inline]] inline bool eightDigits(uint64_t v) {
  return ((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) == 0x3333333333333333;
}

// The value of eight ASCII digits, first byte most significant: pairs, then
// fours, then the eight, each step one multiply over the whole word.
[[gnu::always_inline]] inline uint64_t eightDigitsValue(uint64_t v) {
  v -= 0x3030303030303030;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FF) * 0x000F424000000064) + (((v >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >> 32;
  return v;
}

// Appends the run of digits at p to m (m * 10^k + digits, wrapping as the
// plain loop would) and moves p past it. Eight digits at a time while eight
// bytes remain before end, so the long fractions of vector elements cost a
// few operations instead of a multiply chain per digit.
[[gnu::always_inline]] inline void GatherDigits(const char*& p, const char* end, uint64_t& m) {
  while (end - p >= 8) {
    const uint64_t v = load8(p);
    if (!eightDigits(v)) break;
    m = m * 100000000 + eightDigitsValue(v);
    p += 8;
  }
  for (; p < end && isDigit(*p); ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
}

// Scans the number literal at p and moves p past it; false when p does not
// start one. What follows the literal is the caller's to check.
[[gnu::always_inline]] inline bool ScanNumberAt(const char*& p, const char* end, ScannedNumber& n) {
  if (p < end && *p == '-') {
    n.negative = true;
    ++p;
  }
  if (p == end || !isDigit(*p)) return false;
  // Up to 19 digits (leading zeros included) fit a uint64 exactly; longer
  // literals are gathered anyway and take the exact path.
  uint64_t m = 0;
  const char* digits = p;
  if (*p == '0') {
    ++p;
  } else {
    GatherDigits(p, end, m);
  }
  int64_t fraction = 0;
  if (p < end && *p == '.') {
    ++p;
    const char* first = p;
    GatherDigits(p, end, m);
    fraction = p - first;
    if (fraction == 0) return false;
  }
  const int64_t count = (p - digits) - (fraction > 0 ? 1 : 0);
  int64_t e = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negExp = false;
    if (p < end && (*p == '+' || *p == '-')) negExp = *p++ == '-';
    if (p == end || !isDigit(*p)) return false;
    for (; p < end && isDigit(*p); ++p) {
      if (e < 100000) e = e * 10 + (*p - '0');
    }
    if (negExp) e = -e;
  }
  n.exact = count <= 19;
  n.mantissa = m;
  n.exponent = e - fraction;
  return true;
}

inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The correctly rounded double of an exact mantissa * 10^exponent, when one
// IEEE operation on exact operands gives it.
[[gnu::always_inline]] inline bool FastDouble(const ScannedNumber& n, double& out) {
  if (!n.exact || n.mantissa > (uint64_t{1} << 53) || n.exponent < -22 || n.exponent > 22) return false;
  double d = static_cast<double>(n.mantissa);
  d = n.exponent < 0 ? d / kPow10[-n.exponent] : d * kPow10[n.exponent];
  out = n.negative ? -d : d;
  return true;
}

// The number of bytes from p (before end) that a string literal holds as
// they are: bytes other than '"', '\\' and control bytes, and with
// kASCIIOnly only printable ASCII (a syntax check takes any byte from 0x80 up,
// unquoting decodes them). The run stops at the first other byte.
template <bool kASCIIOnly = true>
inline size_t StringRun(const char* p, const char* end) {
  const char* q = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed, bytes from 0x80 up are negative and so below 0x20; unsigned,
    // only control bytes have max(v, 0x1F) == 0x1F.
    const __m128i low = kASCIIOnly ? _mm_cmplt_epi8(v, space) : _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), low);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return static_cast<size_t>(q - p) + static_cast<size_t>(std::countr_zero(mask));
    q += 16;
  }
#endif
  for (; q < end; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (c < 0x20 || (kASCIIOnly && c >= 0x80) || c == '"' || c == '\\') break;
  }
  return static_cast<size_t>(q - p);
}

// The value of a hexadecimal digit, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hexadecimal digits at p (before end), or -1.
inline long FourHex(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long r = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexValue(p[i]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// The number of bytes from p (before end) that a string literal holds as they
// are when unquoted: printable ASCII other than '"' and '\\', and valid UTF-8
// sequences. The run stops at the first other byte.
size_t UnquotedRun(const char* p, const char* end);

// Reads the string literal whose opening quote is just before p: out views
// its bytes in the input when they need no unquoting, else the unquoted text
// in buf (valid until buf changes); p moves past the closing quote. False as
// for AppendUnquoted.
bool ReadStringLiteral(const char*& p, const char* end, std::string& buf, std::string_view& out);

// Unquotes the rest of a string literal as Go does: p is inside the literal,
// at or after the first byte that needs work; the decoded bytes are appended
// to out and p moves past the closing quote. Invalid UTF-8 bytes and lone
// surrogate escapes become U+FFFD. False (p and out then unspecified) for a
// control byte, a malformed escape or a literal cut off by end.
bool AppendUnquoted(const char*& p, const char* end, std::string& out);

}  // namespace vemo::core::json::detail
