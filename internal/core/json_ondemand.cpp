// Readers over simdjson's on-demand values that store what json::Decoder
// stores or refuse; see json_ondemand.h.
#include "internal/core/json_ondemand.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstring>

#include "internal/core/json_float32.h"
#include "internal/core/json_lexer.h"

namespace vemo::core::json::ondemand {
namespace {

using Type = simdjson::ondemand::json_type;

using json::detail::FastDouble;
using json::detail::isDigit;
using json::detail::isSpace;
using json::detail::NearFloat32;
using json::detail::ScannedNumber;
using json::detail::ScanNumberAt;
using json::detail::WindowFloat32;

// The literal of a number token: simdjson's raw token runs to the next
// token, so trailing space is cut off.
std::string_view literalOf(std::string_view token) {
  size_t n = token.size();
  while (n > 0 && isSpace(token[n - 1])) --n;
  return token.substr(0, n);
}

// The float of a scanned literal as Go's ParseFloat(lit, 32) gives it; false
// on overflow.
[[gnu::always_inline]] inline bool toFloat32(const ScannedNumber& n, std::string_view lit, float& out) {
  if (n.exact && NearFloat32(n.negative, n.mantissa, n.exponent, out)) return true;
  // Through a local, so that out's address does not escape the hot loops
  // and the float stays in a register there.
  float exact = 0;
  if (!json::detail::ParseFloat32(lit, exact)) return false;
  out = exact;
  return true;
}

// The float literal at p (before end), p moved past it; false when p does
// not start a number or Go refuses it. The bytes up to readable may be read
// to find the literal's end (readable >= end).
[[gnu::always_inline]] inline bool readFloat32At(const char*& p, const char* end, const char* readable, float& out) {
  if (readable - p >= json::detail::kWindowBytes && WindowFloat32(p, readable, out)) return true;
  const char* start = p;
  ScannedNumber n;
  if (!ScanNumberAt(p, end, n)) return false;
  return toFloat32(n, std::string_view(start, static_cast<size_t>(p - start)), out);
}

// The literal of a whole token (a number and the space after it).
bool scanToken(std::string_view token, ScannedNumber& n, std::string_view& lit) {
  const char* p = token.data();
  const char* end = p + token.size();
  if (!ScanNumberAt(p, end, n)) return false;
  lit = std::string_view(token.data(), static_cast<size_t>(p - token.data()));
  for (; p < end; ++p) {
    if (!isSpace(*p)) return false;
  }
  return true;
}

// Bit i set when p[i] is a comma, for the 64 bytes at p.
[[gnu::always_inline]] inline uint64_t commasIn64(const char* p) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))) << (16 * k);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(p[i] == ',') << i;
  return mask;
#endif
}

// The commas of an array's text, in order, found 64 bytes at a time: the
// position of each element's end is known before the element is read, so
// reading one element does not wait on reading the one before.
class commaFinder {
 public:
  commaFinder(const char* from, const char* end) : base_(from), end_(end) { load(); }

  // The next comma, or end when there is none.
  [[gnu::always_inline]] const char* next() {
    while (mask_ == 0) {
      base_ += 64;
      if (base_ >= end_) return end_;
      load();
    }
    const char* at = base_ + std::countr_zero(mask_);
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  void load() {
    if (end_ - base_ >= 64) {
      mask_ = commasIn64(base_);
      return;
    }
    mask_ = 0;
    for (const char* q = base_; q < end_; ++q) mask_ |= static_cast<uint64_t>(*q == ',') << (q - base_);
  }

  const char* base_;
  const char* end_;
  uint64_t mask_ = 0;
};

// An array of numbers and nulls, as its bytes stand in the input ("[" up to
// the next token after "]"). False for anything else: a float slice takes no
// other kind of element. Each element is the text between two commas (or a
// bracket), which must hold one number or null and JSON space only.
bool parseFloatArray(std::string_view raw, std::vector<float>& out) {
  const char* p = raw.data();
  const char* close = p + raw.size();
  while (close > p && isSpace(close[-1])) --close;
  if (close - p < 2 || *p != '[' || close[-1] != ']') return false;
  ++p;
  --close;  // at the "]"
  while (p < close && isSpace(*p)) ++p;
  if (p == close) return true;
  commaFinder commas(p, close);
  // Elements go straight into the vector's room, grown by doubling.
  out.resize(std::max<size_t>(out.capacity(), 16));
  float* room = out.data();
  size_t n = 0;
  for (;;) {
    const char* sep = commas.next();
    if (*p <= ' ') {
      while (isSpace(*p)) ++p;  // stops at the comma or "]" at the latest
    }
    float f = 0;  // a null element keeps the new element's zero
    if (*p == 'n') {
      if (sep - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
      p += 4;
    } else if (!readFloat32At(p, sep, close, f)) {
      return false;
    }
    if (n == out.size()) [[unlikely]] {
      out.resize(2 * n);
      room = out.data();
    }
    room[n++] = f;
    if (p != sep) {
      while (p < sep && isSpace(*p)) ++p;
      if (p != sep) return false;
    }
    if (sep == close) break;
    p = sep + 1;
  }
  out.resize(n);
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
  ScannedNumber n;
  std::string_view lit;
  if (!scanToken(token, n, lit)) return false;
  if (FastDouble(n, out)) return true;
  return json::detail::ParseFloat64(lit, out);
}

bool ParseNumber(std::string_view token, float& out) {
  const char* p = token.data();
  const char* end = p + token.size();
  if (!readFloat32At(p, end, end, out)) return false;
  for (; p < end; ++p) {
    if (!isSpace(*p)) return false;
  }
  return true;
}

namespace {

bool checkedNumber(OnDemandValue v, std::string_view& lit) {
  ScannedNumber n;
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
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING)
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
}

}  // namespace detail
}  // namespace vemo::core::json::ondemand
