// The fast road from a JSON number literal to the float32 Go's
// ParseFloat(s, 32) gives, for the on-demand readers of vector replies,
// private to core. A decimal mantissa and exponent are converted with one
// double multiplication; the result is kept only when it provably rounds to
// the same float as the exact decimal does, and refused otherwise (the
// caller then takes the exact path). Pure functions, safe from any thread.
#pragma once

#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace vemo::core::json::detail {

// 10^e rounded to the nearest double, for e from kNearPow10Min to
// kNearPow10Max (the compiler converts each literal correctly rounded).
inline constexpr int kNearPow10Min = -64;
inline constexpr int kNearPow10Max = 64;
inline constexpr double kNearPow10[] = {
    1e-64, 1e-63, 1e-62, 1e-61, 1e-60, 1e-59, 1e-58, 1e-57, 1e-56, 1e-55, 1e-54, 1e-53, 1e-52, 1e-51, 1e-50,
    1e-49, 1e-48, 1e-47, 1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35,
    1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20,
    1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,
    1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,
    1e11,  1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,
    1e26,  1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,
    1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,
    1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,  1e64,
};
static_assert(std::size(kNearPow10) == kNearPow10Max - kNearPow10Min + 1);

// The float nearest to ±mantissa * 10^exponent (ties to even), when it can
// be told without the exact path: true with out set, false otherwise.
//
// d = mantissa * kNearPow10[exponent] takes three roundings to double (the
// mantissa's above 2^53, the power's and the product's), each within half a
// unit of the double's last place, so d lies within 3 units of the exact
// value x. Rounding to float changes only across a tie between two floats;
// in the normal float range a tie is a double whose 29 bits below float
// precision are 1 followed by 28 zeros, and a tie between x and d would lie
// within 3 units of d. So when d's low bits are more than kNearMargin units
// from that pattern, float(d) is float(x). Ties have fewer bits in the
// subnormal range, which is left to the exact path with everything else.
inline constexpr uint64_t kNearMargin = 8;
[[gnu::always_inline]] inline bool NearFloat32(bool negative, uint64_t mantissa, int64_t exponent, float& out) {
  if (mantissa >= (uint64_t{1} << 63) || exponent < kNearPow10Min || exponent > kNearPow10Max) return false;
  const double d = static_cast<double>(static_cast<int64_t>(mantissa)) * kNearPow10[exponent - kNearPow10Min];
  // d is not negative: its bits order as its values do.
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  constexpr uint64_t kMinBits = std::bit_cast<uint64_t>(static_cast<double>(FLT_MIN));
  constexpr uint64_t kMaxBits = std::bit_cast<uint64_t>(static_cast<double>(FLT_MAX));
  constexpr uint64_t kBelowFloat = (uint64_t{1} << 29) - 1;
  constexpr uint64_t kTie = uint64_t{1} << 28;
  if (bits - kMinBits > kMaxBits - kMinBits || (bits & kBelowFloat) - (kTie - kNearMargin) <= 2 * kNearMargin)
      [[unlikely]] {
    if (d != 0) return false;
    out = negative ? -0.0f : 0.0f;
    return true;
  }
  const auto f = std::bit_cast<uint32_t>(static_cast<float>(d));
  out = std::bit_cast<float>(f | static_cast<uint32_t>(negative) << 31);
  return true;
}

#if defined(__SSE2__) && defined(__x86_64__)
// Bytes a window read needs from the literal's first byte on.
inline constexpr ptrdiff_t kWindowBytes = 20;

// kLeadingBytes.masks[n]: the first n of 16 bytes set.
struct LeadingBytes {
  alignas(16) uint8_t masks[16][16];
};
consteval LeadingBytes makeLeadingBytes() {
  LeadingBytes t{};
  for (int n = 0; n < 16; ++n) {
    for (int i = 0; i < n; ++i) t.masks[n][i] = 0xFF;
  }
  return t;
}
inline constexpr LeadingBytes kLeadingBytes = makeLeadingBytes();

// The value of 16 digit values (bytes 0..9), the first byte most
// significant: pairs, fours and eights summed with three multiply-adds.
[[gnu::always_inline]] inline uint64_t sixteenDigitValues(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i tens = _mm_set1_epi32(0x0001000A);
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), tens),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), tens));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
  const auto both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
  return (both & 0xFFFFFFFF) * 100000000 + (both >> 32);
}

// Reads the number literal at p (end - p >= kWindowBytes) when it has one or
// two whole digits, optionally "." and a fraction that ends within the 16
// bytes after the sign, and optionally an exponent: the shape of vector
// elements. The digit runs are found with one comparison of 16 bytes and the
// fraction's value gathered without a branch per digit. True with p moved
// past the literal and out set when NearFloat32 converts it; false with p
// unchanged for anything else (another shape, a malformed literal, a value
// it leaves to the exact path), which the caller reads the general way.
[[gnu::always_inline]] inline bool WindowFloat32(const char*& p, const char* end, float& out) {
  const bool negative = *p == '-';
  const char* q = p + negative;
  const __m128i zeros = _mm_set1_epi8('0');
  const __m128i values = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), zeros);
  const unsigned digits =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values)));
  const unsigned whole = static_cast<unsigned>(std::countr_zero(~digits));
  if (whole - 1 > 1) return false;  // none, or more than two
  uint64_t mantissa = static_cast<uint64_t>(q[0] - '0');
  if (whole == 2) {
    if (q[0] == '0') return false;  // JSON has no leading zeros
    mantissa = mantissa * 10 + static_cast<uint64_t>(q[1] - '0');
  }
  // x = mantissa * 10^(exponent - 16) with the fraction's digits as the
  // sixteen below the whole ones.
  mantissa *= 10000000000000000;
  unsigned next = whole;  // the byte after the digits
  unsigned fraction = 0;
  if (q[whole] == '.') {
    fraction = static_cast<unsigned>(std::countr_zero(~(digits >> (whole + 1))));
    next = whole + 1 + fraction;
    if (fraction == 0 || next >= 16) return false;
    __m128i f = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + whole + 1)), zeros);
    f = _mm_and_si128(f, _mm_load_si128(reinterpret_cast<const __m128i*>(kLeadingBytes.masks[fraction])));
    mantissa += sixteenDigitValues(f);
  }
  int64_t exponent = 0;
  const char* r = q + next;
  if ((*r | 0x20) == 'e') {
    ++r;
    bool negExp = false;
    if (r < end && (*r == '+' || *r == '-')) negExp = *r++ == '-';
    if (r == end || *r < '0' || *r > '9') return false;
    for (; r < end && *r >= '0' && *r <= '9'; ++r) {
      if (exponent < 100000) exponent = exponent * 10 + (*r - '0');
    }
    if (negExp) exponent = -exponent;
  }
  if (!NearFloat32(negative, mantissa, exponent - 16, out)) return false;
  p = r;
  return true;
}
#else
inline constexpr ptrdiff_t kWindowBytes = PTRDIFF_MAX;
inline bool WindowFloat32(const char*&, const char*, float&) { return false; }
#endif

}  // namespace vemo::core::json::detail
