// Readers over simdjson's on-demand values that store what json::Decoder
// stores or refuse; see json_ondemand.h.
#include "internal/core/json_ondemand.h"

#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstring>

namespace vemo::core::json::ondemand {
namespace {

using Type = simdjson::ondemand::json_type;

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The literal of a number token: simdjson's raw token runs to the next
// token, so trailing space is cut off.
std::string_view literalOf(std::string_view token) {
  size_t n = token.size();
  while (n > 0 && isSpace(token[n - 1])) --n;
  return token.substr(0, n);
}

// A number literal checked against JSON's grammar, with its decimal digits
// gathered as mantissa * 10^exponent.
struct scannedNumber {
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
[[gnu::always_inline]] inline void gatherDigits(const char*& p, const char* end, uint64_t& m) {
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
[[gnu::always_inline]] inline bool scanNumberAt(const char*& p, const char* end, scannedNumber& n) {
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
    gatherDigits(p, end, m);
  }
  int64_t fraction = 0;
  if (p < end && *p == '.') {
    ++p;
    const char* first = p;
    gatherDigits(p, end, m);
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

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The correctly rounded double of an exact mantissa * 10^exponent, when one
// IEEE operation on exact operands gives it.
[[gnu::always_inline]] inline bool fastDouble(const scannedNumber& n, double& out) {
  if (!n.exact || n.mantissa > (uint64_t{1} << 53) || n.exponent < -22 || n.exponent > 22) return false;
  double d = static_cast<double>(n.mantissa);
  d = n.exponent < 0 ? d / kPow10[-n.exponent] : d * kPow10[n.exponent];
  out = n.negative ? -d : d;
  return true;
}

// The float of a scanned literal as Go's ParseFloat(lit, 32) gives it; false
// on overflow.
[[gnu::always_inline]] inline bool toFloat32(const scannedNumber& n, std::string_view lit, float& out) {
  double d = 0;
  if (fastDouble(n, d)) {
    // d is x rounded to double. Rounding d again to float gives x rounded to
    // float unless d sits exactly on a tie between two floats (no tie lies
    // strictly between x and d); ties and the subnormal range, where ties
    // have fewer bits, take the exact path.
    double mag = d < 0 ? -d : d;
    if (mag == 0) {
      out = n.negative ? -0.0f : 0.0f;
      return true;
    }
    if (mag >= FLT_MIN && mag <= FLT_MAX) {
      constexpr uint64_t kBelowFloat = (uint64_t{1} << 29) - 1;  // double bits a float drops
      constexpr uint64_t kTie = uint64_t{1} << 28;
      if ((std::bit_cast<uint64_t>(d) & kBelowFloat) != kTie) {
        out = static_cast<float>(d);
        return true;
      }
    }
  }
  return json::detail::ParseFloat32(lit, out);
}

// The literal of a whole token (a number and the space after it).
bool scanToken(std::string_view token, scannedNumber& n, std::string_view& lit) {
  const char* p = token.data();
  const char* end = p + token.size();
  if (!scanNumberAt(p, end, n)) return false;
  lit = std::string_view(token.data(), static_cast<size_t>(p - token.data()));
  for (; p < end; ++p) {
    if (!isSpace(*p)) return false;
  }
  return true;
}

// An array of numbers and nulls, as its bytes stand in the input ("[" up to
// the next token after "]"), read in one pass. False for anything else: a
// float slice takes no other kind of element.
bool parseFloatArray(std::string_view raw, std::vector<float>& out) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  auto skipSpace = [&] {
    while (p < end && isSpace(*p)) ++p;
  };
  if (p == end || *p != '[') return false;
  ++p;
  skipSpace();
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      if (p < end && *p == 'n') {
        if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
        p += 4;
        out.push_back(0);  // a null element keeps the new element's zero
      } else {
        const char* start = p;
        scannedNumber n;
        float f = 0;
        if (!scanNumberAt(p, end, n)) return false;
        if (!toFloat32(n, std::string_view(start, static_cast<size_t>(p - start)), f)) return false;
        out.push_back(f);
      }
      skipSpace();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        skipSpace();
        continue;
      }
      if (*p != ']') return false;
      ++p;
      break;
    }
  }
  skipSpace();
  return p == end;
}

}  // namespace

int MatchField(std::string_view key, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  for (char c : key) {
    // Non-ASCII keys may fold onto ASCII letters (K, ſ).
    if (static_cast<unsigned char>(c) >= 0x80) return kRefuseField;
  }
  for (std::string_view f : fields) {
    if (f.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < f.size() && same; ++i) {
      char a = f[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return kRefuseField;
  }
  return kSkipField;
}

bool ParseNumber(std::string_view token, double& out) {
  scannedNumber n;
  std::string_view lit;
  if (!scanToken(token, n, lit)) return false;
  if (fastDouble(n, out)) return true;
  return json::detail::ParseFloat64(lit, out);
}

bool ParseNumber(std::string_view token, float& out) {
  scannedNumber n;
  std::string_view lit;
  if (!scanToken(token, n, lit)) return false;
  return toFloat32(n, lit, out);
}

namespace {

bool checkedNumber(OnDemandValue v, std::string_view& lit) {
  scannedNumber n;
  return scanToken(v.raw_json_token(), n, lit);
}

}  // namespace

bool ReadFloat32(OnDemandValue v, float& out) {
  // The token's first byte tells a number (the common case) without
  // asking the iterator for the type.
  std::string_view token = v.raw_json_token();
  if (!token.empty() && (token[0] == '-' || isDigit(token[0]))) return ParseNumber(token, out);
  Type t;
  if (v.type().get(t) || t != Type::null) return false;
  return Skip(v);
}

bool ReadFloat64(OnDemandValue v, double& out) {
  Type t;
  if (v.type().get(t)) return false;
  if (t == Type::null) return Skip(v);
  if (t != Type::number) return false;
  return ParseNumber(v.raw_json_token(), out);
}

bool ReadString(OnDemandValue v, std::string& out) {
  Type t;
  if (v.type().get(t)) return false;
  if (t == Type::null) return Skip(v);
  std::string_view s;
  if (t != Type::string || v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool ReadFloat32s(OnDemandValue v, std::vector<float>& out, size_t reserveHint) {
  Type t;
  if (v.type().get(t)) return false;
  if (t == Type::null) return Skip(v);
  if (t != Type::array) return false;
  // The iterator passes over the array (its brackets are matched by then);
  // the elements are read from its bytes in one tight pass.
  simdjson::ondemand::array arr;
  std::string_view raw;
  if (v.get_array().get(arr) || arr.raw_json().get(raw)) return false;
  out.reserve(reserveHint);
  return parseFloatArray(raw, out);
}

bool ReadAny(OnDemandValue v, Value& out) {
  Type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case Type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) || !isNull) return false;
      out = Value();
      return true;
    }
    case Type::boolean: {
      bool b = false;
      if (v.get_bool().get(b)) return false;
      out = Value(b);
      return true;
    }
    case Type::number: {
      double d = 0;
      if (!ParseNumber(v.raw_json_token(), d)) return false;
      out = Value(d);
      return true;
    }
    case Type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      out = Value(s);
      return true;
    }
    case Type::array: {
      Value::Array items;
      bool ok = ReadArray(v, [&](OnDemandValue e) { return ReadAny(e, items.emplace_back()); });
      if (!ok) return false;
      out = Value::NewArray(std::move(items));
      return true;
    }
    case Type::object: {
      Value::Members members;
      bool ok = ReadObject(v, [&](std::string_view key, OnDemandValue e) {
        members.emplace_back(std::string(key), Value());
        return ReadAny(e, members.back().second);
      });
      if (!ok) return false;
      out = Value::NewMap(std::move(members));
      return true;
    }
  }
  return false;
}

bool ReadAnyMap(OnDemandValue v, std::map<std::string, Value>& out) {
  Type t;
  if (v.type().get(t)) return false;
  if (t == Type::null) {
    out.clear();
    return Skip(v);
  }
  if (t != Type::object) return false;
  return ReadObject(v, [&](std::string_view key, OnDemandValue e) {
    Value elem;
    if (!ReadAny(e, elem)) return false;
    out.insert_or_assign(std::string(key), std::move(elem));
    return true;
  });
}

bool ReadRawScalar(OnDemandValue v, RawMessage& out) {
  Type t;
  if (v.type().get(t)) return false;
  std::string_view lit;
  switch (t) {
    case Type::array:
    case Type::object:
      return false;
    case Type::number:
      if (!checkedNumber(v, lit)) return false;
      break;
    default:
      lit = literalOf(v.raw_json_token());
      if (!Skip(v)) return false;
      break;
  }
  out.Bytes.assign(lit);
  return true;
}

namespace {

// Skip recurses once per level: past this depth it refuses, and the reader
// gives way to the decoder, which is iterative, so a deeply nested unknown
// member costs no stack (a worker thread's stack is small, and sanitizer
// builds use several times the plain frame size).
constexpr int kSkipMaxDepth = 256;

bool skipAt(OnDemandValue v, int depth);

}  // namespace

bool Skip(OnDemandValue v) { return skipAt(v, 0); }

namespace {

bool skipAt(OnDemandValue v, int depth) {
  Type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case Type::null: {
      bool isNull = false;
      return !v.is_null().get(isNull) && isNull;
    }
    case Type::boolean: {
      bool b = false;
      return !v.get_bool().get(b);
    }
    case Type::number: {
      std::string_view lit;
      return checkedNumber(v, lit);
    }
    case Type::string: {
      std::string_view s;
      return !v.get_string().get(s);
    }
    case Type::array:
      if (depth >= kSkipMaxDepth) return false;
      return ReadArray(v, [depth](OnDemandValue e) { return skipAt(e, depth + 1); });
    case Type::object:
      if (depth >= kSkipMaxDepth) return false;
      return ReadObject(v, [depth](std::string_view, OnDemandValue e) { return skipAt(e, depth + 1); });
  }
  return false;
}

}  // namespace

namespace detail {

simdjson::ondemand::parser& threadParser() {
  thread_local simdjson::ondemand::parser parser;
  return parser;
}

void ensurePadding(std::string& body) {
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
}

}  // namespace detail
}  // namespace vemo::core::json::ondemand
