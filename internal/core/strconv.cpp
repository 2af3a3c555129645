/*
 * Converts text to integers, booleans and floats and back. The integer parsers share parseUint,
 * which reports a bare cause that its callers wrap with the function name and the input.
 * ParseFloat tries the infinity and NaN spellings first, then readFloat checks the grammar and
 * builds the clean text that convert reads. Formatting takes digits from std::to_chars and, for
 * the shortest and 'g' forms, lays them out again through Digits, fmtE and fmtF.
 */
#include "internal/core/strconv.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "internal/core/quote.h"
#include "internal/core/utf8.h"

namespace vemo::core {

namespace {

// fn and num are views, so the payload takes its own copies and can outlive the parsed text. Quote
// keeps control characters and bad bytes in num from reaching the message raw.
Error numError(std::string_view fn, std::string_view num, const Error& cause) {
  std::string text = "strconv." + std::string(fn) + ": parsing " + Quote(num) + ": " + cause.message();
  return NewTypedError(NumError{std::string(fn), std::string(num), cause}, std::move(text), {cause});
}

std::unexpected<Error> syntaxError(std::string_view fn, std::string_view num) {
  return std::unexpected(numError(fn, num, ErrSyntax));
}
std::unexpected<Error> rangeError(std::string_view fn, std::string_view num) {
  return std::unexpected(numError(fn, num, ErrRange));
}

// Sets the bit that separates upper from lower case ('X' 0x58 becomes 'x' 0x78). Other characters
// may change too, but none turns into a letter, so compare the result with letters only.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's rule for '_' in number literals: only between digits, or between a
// base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Class of the last character seen: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. An underscore needs '0' before it and a digit after it, so
  // 0x_1f and 1_000 pass, while _1, 1__0 and 1_.5 fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintResult {
  uint64_t value = 0;
  Error err;  // the cause only: ErrSyntax, ErrRange or a base / bit-size error
};

UintResult parseUint(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, ErrSyntax};
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    // The size >= 3 tests demand a character after the prefix. A bare "0x" falls to the octal
    // branch, where 'x' is not a digit below 8 and fails; a lone "0" leaves nothing to read there
    // and yields 0.
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, NewError("invalid base " + std::to_string(base))};
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return {0, NewError("invalid bit size " + std::to_string(bitSize))};
  }
  // The smallest n for which n * base no longer fits in 64 bits, so the loop can test before it
  // multiplies. In base 10 it is 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  const uint64_t maxVal = bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return {0, ErrSyntax};
    }
    if (d >= base) return {0, ErrSyntax};
    if (n >= cutoff) return {maxVal, ErrRange};
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches the addition wrapping past 64 bits, the second a narrower bit size:
    // 300 at 8 bits reaches n = 30, then n1 = 300 > 255.
    if (n1 < n || n1 > maxVal) return {maxVal, ErrRange};
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return {0, ErrSyntax};
  return {n, Error()};
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  UintResult r = parseUint(s, base, bitSize);
  if (r.err) return std::unexpected(numError("ParseUint", s, r.err));
  return r.value;
}

namespace {

Result<int64_t> parseInt(std::string_view fn, std::string_view s, int base, int bitSize) {
  if (s.empty()) return syntaxError(fn, s);
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  UintResult r = parseUint(s, base, bitSize);
  // s has lost its sign by now, so errors quote s0, the input as given. A lone sign leaves s empty
  // and comes back as ErrSyntax.
  if (r.err && r.err != ErrRange) return std::unexpected(numError(fn, s0, r.err));
  if (r.err) return rangeError(fn, s0);
  if (bitSize == 0) bitSize = 64;
  // parseUint has already rejected sizes outside 0..64, so the shift is at most 63. Negative
  // numbers reach one further than positive ones: at 8 bits cutoff is 128, so 127 and -128 pass,
  // while 128 and -129 are out of range.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && r.value >= cutoff) return rangeError(fn, s0);
  if (neg && r.value > cutoff) return rangeError(fn, s0);
  // Negation is done unsigned, where it wraps: for the lowest int64_t the magnitude 2^63 has no
  // positive signed counterpart.
  const uint64_t magnitude = neg ? 0 - r.value : r.value;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) { return parseInt("ParseInt", s, base, bitSize); }

Result<int64_t> Atoi(std::string_view s) { return parseInt("Atoi", s, 10, 0); }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return syntaxError("ParseBool", s);
}

// ---- ParseFloat ----

namespace {

size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return i;
  }
  return n;
}

// Infinity and NaN spellings; returns the bytes consumed (0 when none).
size_t special(std::string_view s, double& out) {
  if (s.empty()) return 0;
  int sign = 1;
  size_t nsign = 0;
  switch (s[0]) {
    case '+':
    case '-':
      if (s[0] == '-') sign = -1;
      nsign = 1;
      s.remove_prefix(1);
      [[fallthrough]];
    case 'i':
    case 'I': {
      size_t n = commonPrefixLenIgnoreCase(s, "infinity");
      // Only the short and the full spelling count. "infin" is cut back to 3 bytes, which
      // ParseFloat then rejects because text is left over. A signed "nan" enters this case too,
      // matches nothing and returns 0.
      if (3 < n && n < 8) n = 3;
      if (n == 3 || n == 8) {
        out = sign * std::numeric_limits<double>::infinity();
        return nsign + n;
      }
      break;
    }
    case 'n':
    case 'N':
      if (commonPrefixLenIgnoreCase(s, "nan") == 3) {
        out = std::numeric_limits<double>::quiet_NaN();
        return 3;
      }
      break;
    default:
      break;
  }
  return 0;
}

// Checks Go's float grammar over all of s and builds, without sign, prefix
// or underscores, the text std::from_chars reads (decimal or hexadecimal).
bool readFloat(std::string_view s, std::string& clean, bool& neg, bool& hex) {
  size_t i = 0;
  bool underscores = false;
  neg = false;
  hex = false;
  if (i >= s.size()) return false;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    neg = true;
    ++i;
  }
  char expChar = 'e';
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    i += 2;
    expChar = 'p';
    hex = true;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      clean.push_back('.');
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
      clean.push_back(c);
      continue;
    }
    break;
  }
  if (!sawdigits) return false;
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i >= s.size()) return false;
    bool eneg = false;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      eneg = true;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    int e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (e < 10000) e = e * 10 + (s[i] - '0');  // beyond this only zero or infinity can result
    }
    // The exponent is written anew from e, without underscores or leading zeros: 0x1_0.8P+03
    // leaves 10.8p3 in clean.
    clean.push_back(hex ? 'p' : 'e');
    if (eneg) clean.push_back('-');
    clean += std::to_string(e);
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return false;
  if (underscores && !underscoreOK(s)) return false;
  return true;
}

// Correctly rounded conversion of clean text. On overflow sets overflow and
// returns infinity; underflow rounds to zero.
template <class F>
F convert(const std::string& clean, bool hex, bool& overflow) {
  F v = 0;
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v, fmt);
  overflow = false;
  if (r.ec == std::errc()) return v;
  // Out of range: from_chars does not say which way, strtod does (C locale).
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // std::from_chars takes hexadecimal digits without a prefix, strtod needs one. The fixed C
  // locale keeps '.' as the decimal point whatever the process locale is.
  const std::string text = hex ? "0x" + clean : clean;
  F w;
  if constexpr (std::is_same_v<F, float>) {
    w = strtof_l(text.c_str(), nullptr, cLocale);
  } else {
    w = strtod_l(text.c_str(), nullptr, cLocale);
  }
  // 1e400 ends here as an overflow; 1e-400 is out of range as well but comes back as 0 and counts
  // as a success.
  if (std::isinf(w)) {
    overflow = true;
    return std::numeric_limits<F>::infinity();
  }
  return w;
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bitSize) {
  constexpr std::string_view fn = "ParseFloat";
  double sp = 0;
  size_t n = special(s, sp);
  if (n != 0) {
    if (n != s.size()) return syntaxError(fn, s);
    if (bitSize == 32) return static_cast<double>(static_cast<float>(sp));
    return sp;
  }
  std::string clean;
  bool neg = false, hex = false;
  if (!readFloat(s, clean, neg, hex)) return syntaxError(fn, s);
  bool overflow = false;
  // A 32-bit parse converts straight to float, so rounding happens once; going through double
  // first could round twice and miss the nearest float.
  double v =
      bitSize == 32 ? static_cast<double>(convert<float>(clean, hex, overflow)) : convert<double>(clean, hex, overflow);
  if (overflow) return rangeError(fn, s);
  // The sign is put back here, as clean has none; "-0" gives negative zero.
  return neg ? -v : v;
}

// ---- Formatting ----

std::string FormatUint(uint64_t i, int base) {
  if (base < 2 || base > 36) base = 10;
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, i, base);
  return std::string(buf, r.ptr);
}

std::string FormatInt(int64_t i, int base) {
  if (base < 2 || base > 36) base = 10;
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, i, base);
  return std::string(buf, r.ptr);
}

std::string Itoa(int64_t i) { return FormatInt(i, 10); }

std::string FormatBool(bool b) { return b ? "true" : "false"; }

namespace {

// A decimal d[0] d[1] ... × 10^(dp - nd), trailing zeros removed; nd == 0 for zero.
struct Digits {
  std::string d;
  // Where the decimal point falls, counted from the front of d: 123.45 has d = 12345 and dp = 3,
  // 0.00012 has d = 12 and dp = -3.
  int dp = 0;
};

// Parses std::to_chars scientific output ("1.2345e+08", "5e-324", "0e+00").
Digits digitsFromScientific(std::string_view sci) {
  Digits out;
  size_t i = 0;
  if (i < sci.size() && sci[i] == '-') ++i;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') out.d.push_back(sci[i]);
  }
  int exp = 0;
  if (i < sci.size()) {
    // Steps over 'e' and a '+', which the integer std::from_chars does not accept; a '-' is left
    // for it to read.
    std::from_chars(sci.data() + i + (sci[i + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Precisions above this are treated as this; it bounds the buffers.
constexpr int kMaxPrecision = 1 << 16;

// std::to_chars into a buffer large enough for any double in the format.
template <class F>
std::string toChars(F v, std::chars_format fmt, int precision) {
  std::string buf(static_cast<size_t>(std::max(precision, 0)) + 400, '\0');
  std::to_chars_result r = precision < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt)
                                         : std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, precision);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

template <class F>
Digits decimalDigits(F v, int precision) {
  // A negative precision yields the shortest digits that read back as the same F; otherwise there
  // are precision + 1 significant digits, rounded, before trailing zeros go.
  return digitsFromScientific(toChars(v, std::chars_format::scientific, precision));
}

// Lays out d with prec digits after the point, padding with zeros where d is shorter. Surplus
// digits would be cut, not rounded, so the callers pass digits already rounded to fit.
void fmtE(std::string& dst, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) dst.push_back('-');
  const int nd = static_cast<int>(d.d.size());
  dst.push_back(nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      dst.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back(fmt);
  int exp = nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    dst.push_back('-');
    exp = -exp;
  } else {
    dst.push_back('+');
  }
  if (exp < 10) dst.push_back('0');
  dst += std::to_string(exp);
}

void fmtF(std::string& dst, bool neg, const Digits& d, int prec) {
  if (neg) dst.push_back('-');
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    dst.append(d.d, 0, m);
    for (; m < d.dp; ++m) dst.push_back('0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      // j is the index in d of the i-th decimal; outside d it stands for a zero. With d = 12, dp =
      // -3 and prec = 5, j runs from -3 to 1 and gives 0.00012.
      dst.push_back(0 <= j && j < nd ? d.d[j] : '0');
    }
  }
}

template <class F>
std::string formatFloat(F v, char fmt, int prec) {
  std::string dst;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit also sees the sign of negative zero, which v < 0 would miss.
  const bool neg = std::signbit(v);
  const F a = neg ? -v : v;
  const bool shortest = prec < 0;
  prec = std::min(prec, kMaxPrecision);
  switch (fmt) {
    case 'e':
    case 'E': {
      if (!shortest) {
        dst = toChars(v, std::chars_format::scientific, prec);
        if (fmt == 'E') {
          for (char& c : dst) c = c == 'e' ? 'E' : c;
        }
        return dst;
      }
      Digits d = decimalDigits(a, -1);
      fmtE(dst, neg, d, std::max(static_cast<int>(d.d.size()) - 1, 0), fmt);
      return dst;
    }
    case 'f': {
      if (!shortest) {
        return toChars(v, std::chars_format::fixed, prec);
      }
      Digits d = decimalDigits(a, -1);
      // Digits right of the point: 1.25 has 3 - 1 = 2; 1200 has 2 - 4, raised to 0.
      fmtF(dst, neg, d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
      return dst;
    }
    case 'g':
    case 'G': {
      int eprec = prec;
      Digits d;
      if (shortest) {
        d = decimalDigits(a, -1);
        eprec = 6;
      } else {
        if (prec == 0) prec = 1;
        d = decimalDigits(a, prec - 1);
        eprec = prec;
        const int nd = static_cast<int>(d.d.size());
        if (eprec > nd && nd >= d.dp) eprec = nd;
      }
      const int nd = static_cast<int>(d.d.size());
      if (shortest) prec = nd;
      // Zero has no digits; Go treats its exponent as -1 here.
      const int exp = d.dp - 1;
      // exp is compared with the precision: 1234.5 at prec 3 becomes digits 123 with exp = 3 and
      // prints 1.23e+03; at prec 5 it prints 1234.5.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        fmtE(dst, neg, d, std::max(prec - 1, 0), fmt == 'g' ? 'e' : 'E');
        return dst;
      }
      // Keeps padding zeros out: 12 at prec 10 has nd = 2 and dp = 2, so no decimals are written.
      if (prec > d.dp) prec = nd;
      fmtF(dst, neg, d, std::max(prec - d.dp, 0));
      return dst;
    }
    default:
      return std::string("%") + fmt;
  }
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec, int bitSize) {
  // Narrowed first so that the shortest digits are those of the float: 0.1f prints 0.1, not
  // 0.10000000149011612.
  if (bitSize == 32) return formatFloat(static_cast<float>(f), fmt, prec);
  return formatFloat(f, fmt, prec);
}

std::string FormatFloatV(double f) { return formatFloat(f, 'g', -1); }

// ---- Scanning ----

namespace {

// fmt's notion of white space when scanning (newlines excluded: Sscanf
// stops at them).
bool isScanSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

Result<int64_t> ScanVersionFileName(std::string_view name) {
  auto fail = [](const char* text) { return std::unexpected(NewError(text)); };
  if (name.empty()) return fail("unexpected EOF");
  if (name[0] != 'v') return fail("input does not match format");
  size_t i = 1;
  while (i < name.size()) {
    if (name[i] == '\n') return fail("unexpected newline");
    const DecodedRune d = DecodeRune(name, i);
    if (!isScanSpace(d.rune) || (d.rune == RuneError && d.size == 1)) break;
    i += d.size;
  }
  if (i >= name.size()) return fail("EOF");
  const size_t start = i;
  if (name[i] == '+' || name[i] == '-') ++i;
  const size_t digitsStart = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == digitsStart) return fail("expected integer");
  // The run is an optional sign and decimal digits by now, so ParseInt can fail only on range.
  Result<int64_t> n = ParseInt(name.substr(start, i - start), 10, 64);
  if (!n) return n;
  constexpr std::string_view suffix = ".json";
  // Compared one character at a time so that a name that ends early ("v7.jso") reports "unexpected
  // EOF" and a wrong character reports a mismatch.
  for (char want : suffix) {
    if (i >= name.size()) return fail("unexpected EOF");
    if (name[i] != want) return fail("input does not match format");
    ++i;
  }
  return n;
}

}  // namespace vemo::core
