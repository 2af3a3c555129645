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
// gathered as mantissa * 10^exponent when they fit exactly.
struct scannedNumber {
  bool valid = false;
  bool exact = false;  // mantissa holds every significant digit
  bool negative = false;
  uint64_t mantissa = 0;
  int64_t exponent = 0;
};

scannedNumber scanNumber(std::string_view lit) {
  scannedNumber n;
  const char* p = lit.data();
  const char* end = p + lit.size();
  if (p < end && *p == '-') {
    n.negative = true;
    ++p;
  }
  if (p == end) return n;
  int digits = 0;  // significant digits taken into the mantissa
  bool lost = false;
  auto take = [&](char c) {
    if (n.mantissa == 0 && c == '0') return;
    if (digits < 19) {
      n.mantissa = n.mantissa * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
    } else {
      lost = true;
    }
  };
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    for (; p < end && isDigit(*p); ++p) {
      take(*p);
      if (lost) ++n.exponent;
    }
  } else {
    return n;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !isDigit(*p)) return n;
    for (; p < end && isDigit(*p); ++p) {
      take(*p);
      if (!lost) --n.exponent;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negExp = false;
    if (p < end && (*p == '+' || *p == '-')) negExp = *p++ == '-';
    if (p == end || !isDigit(*p)) return n;
    int64_t e = 0;
    for (; p < end && isDigit(*p); ++p) {
      if (e < 100000) e = e * 10 + (*p - '0');
    }
    n.exponent += negExp ? -e : e;
  }
  if (p != end) return n;
  n.valid = true;
  n.exact = !lost;
  return n;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The correctly rounded double of an exact mantissa * 10^exponent, when one
// IEEE operation on exact operands gives it.
bool fastDouble(const scannedNumber& n, double& out) {
  if (!n.exact || n.mantissa > (uint64_t{1} << 53) || n.exponent < -22 || n.exponent > 22) return false;
  double d = static_cast<double>(n.mantissa);
  d = n.exponent < 0 ? d / kPow10[-n.exponent] : d * kPow10[n.exponent];
  out = n.negative ? -d : d;
  return true;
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
  std::string_view lit = literalOf(token);
  scannedNumber n = scanNumber(lit);
  if (!n.valid) return false;
  if (fastDouble(n, out)) return true;
  return json::detail::ParseFloat64(lit, out);
}

bool ParseNumber(std::string_view token, float& out) {
  std::string_view lit = literalOf(token);
  scannedNumber n = scanNumber(lit);
  if (!n.valid) return false;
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

namespace {

bool checkedNumber(OnDemandValue v, std::string_view& lit) {
  lit = literalOf(v.raw_json_token());
  return scanNumber(lit).valid;
}

}  // namespace

bool ReadFloat32(OnDemandValue v, float& out) {
  Type t;
  if (v.type().get(t)) return false;
  if (t == Type::null) return Skip(v);
  if (t != Type::number) return false;
  return ParseNumber(v.raw_json_token(), out);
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
  out.reserve(reserveHint);
  return ReadArray(v, [&](OnDemandValue e) {
    float f = 0;  // a null element keeps the new element's zero
    if (!ReadFloat32(e, f)) return false;
    out.push_back(f);
    return true;
  });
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

bool Skip(OnDemandValue v) {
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
      return ReadArray(v, [](OnDemandValue e) { return Skip(e); });
    case Type::object:
      return ReadObject(v, [](std::string_view, OnDemandValue e) { return Skip(e); });
  }
  return false;
}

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
