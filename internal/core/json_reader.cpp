// Decoding side of core::json: the Reader over syntax-checked input, Go's
// string unquoting and number parsing, and the entry points that need no
// template.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/core/json.h"
#include "internal/core/json_lexer.h"
#include "internal/core/json_scanner.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"

namespace vemo::core::json {

namespace {

using detail::isSpace;

// The message is built before e is moved into the error, because it reads e's members. Value
// "string", record "T", fields {"a", "b"} and type "int" give "json: cannot unmarshal string into
// Go struct field T.a.b of type int"; with neither record nor fields the shorter "into Go value"
// form is used.
Error typeError(std::string value, std::string_view goType, int64_t offset, std::string_view record,
                const std::vector<std::string_view>& fields) {
  UnmarshalTypeError e;
  e.Value = std::move(value);
  e.Type = std::string(goType);
  e.Offset = offset;
  e.Struct = std::string(record);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) e.Field += '.';
    e.Field += fields[i];
  }
  std::string msg = "json: cannot unmarshal " + e.Value;
  if (!e.Struct.empty() || !e.Field.empty()) {
    msg += " into Go struct field " + e.Struct + "." + e.Field + " of type " + e.Type;
  } else {
    msg += " into Go value of type " + e.Type;
  }
  return NewTypedError(std::move(e), std::move(msg));
}

}  // namespace

namespace detail {

namespace {

// The code point of a \uXXXX escape at p (p[0] == '\\'), or -1.
long readU4(const char* p, const char* end) {
  // The surrogate lookahead in AppendUnquoted calls this on whatever follows the first escape,
  // possibly the end of the input, so a short or different tail has to give -1 before it is read.
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  return FourHex(p + 2, end);
}

}  // namespace

// Counts the leading bytes that may be copied unchanged. It stops in front of a quote, a
// backslash, a control byte or malformed UTF-8 without consuming it, so the caller decides what
// that byte means.
size_t UnquotedRun(const char* p, const char* end) {
  const char* q = p;
  for (;;) {
    q += StringRun<true>(q, end);
    if (q >= end) break;
    const auto c = static_cast<unsigned char>(*q);
    if (c < 0x80) break;  // '"', '\\' or a control byte
    // Two-byte sequences (Latin, Greek, Cyrillic…) are checked here; the
    // others by the decoder.
    if (c >= 0xC2 && c < 0xE0 && end - q >= 2 && (static_cast<unsigned char>(q[1]) & 0xC0) == 0x80) {
      q += 2;
      continue;
    }
    const DecodedRune d = DecodeRune(std::string_view(q, static_cast<size_t>(end - q)));
    // A real U+FFFD in the input also decodes to RuneError, but with size 3; size 1 is what marks
    // a malformed byte.
    if (d.rune == RuneError && d.size == 1) break;
    q += d.size;
  }
  return static_cast<size_t>(q - p);
}

// Expects p just after the opening quote and leaves it just after the closing one. A literal with
// nothing to rewrite is returned as a view of the input without a copy; otherwise out views buf,
// so it lasts only until buf changes. For a\nb" the first run is "a", and AppendUnquoted adds the
// newline and the rest.
bool ReadStringLiteral(const char*& p, const char* end, std::string& buf, std::string_view& out) {
  const char* start = p;
  p += UnquotedRun(p, end);
  if (p < end && *p == '"') {
    out = std::string_view(start, static_cast<size_t>(p - start));
    ++p;
    return true;
  }
  buf.assign(start, p);
  if (!AppendUnquoted(p, end, buf)) return false;
  out = buf;
  return true;
}

// Alternates between copying a clean run and handling the one item that stopped it. False means
// the closing quote was missing or an escape or control byte was invalid; out then keeps what was
// appended so far.
bool AppendUnquoted(const char*& p, const char* end, std::string& out) {
  for (;;) {
    const size_t run = UnquotedRun(p, end);
    out.append(p, run);
    p += run;
    if (p >= end) return false;
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (end - p < 2) return false;
      char e = p[1];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return false;
      }
      if (plain != 0) {
        out += plain;
        p += 2;
        continue;
      }
      long r = readU4(p, end);
      if (r < 0) return false;
      p += 6;
      if (r >= 0xD800 && r < 0xE000) {
        // A surrogate pair decodes to one code point; anything else is
        // U+FFFD and the following escape is read on its own.
        long r2 = readU4(p, end);
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
          p += 6;
          AppendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00)));
        } else {
          AppendRune(out, RuneError);
        }
        continue;
      }
      AppendRune(out, static_cast<char32_t>(r));
      continue;
    }
    // A byte of 0x80 or above stops the run only when it starts no valid sequence, so each such
    // byte becomes one U+FFFD and p moves on by one.
    DecodedRune d = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    if (d.rune == RuneError && d.size == 1) {
      AppendRune(out, RuneError);
    } else {
      out.append(p, d.size);
    }
    p += d.size;
  }
}

// The exact pass has to finish before folding is tried. With names {"ID", "id"}, key "id" gives 1,
// whereas a single folding pass would give 0; key "Id" matches neither exactly and gives 0, the
// first folded match.
int MatchField(const std::string_view* names, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i)
    if (names[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < count; ++i)
    if (EqualFold(names[i], key)) return static_cast<int>(i);
  return -1;
}

namespace {

// For a literal that from_chars reported out of range: true when it is too
// large (overflow), false when too small (underflow to zero).
bool isOverflow(std::string_view lit) {
  // Works out the power of ten of the first significant digit, since from_chars reports the same
  // error for both directions.
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  // Position of the first significant digit relative to the decimal point.
  long intDigits = 0;
  bool seenNonZero = false;
  long leadingFracZeros = 0;
  bool inFrac = false;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      inFrac = true;
      continue;
    }
    if (!inFrac) {
      if (seenNonZero || lit[i] != '0') {
        seenNonZero = true;
        ++intDigits;
      }
    } else if (!seenNonZero) {
      if (lit[i] == '0') {
        ++leadingFracZeros;
      } else {
        seenNonZero = true;
      }
    }
  }
  long exp = 0;
  if (i < lit.size()) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // Growth stops once exp reaches 100000000, so a very long exponent cannot overflow the long.
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // "1e400" gives 1 + 400 = 401, an overflow; "0.001e-400" has two zeros after the point and gives
  // -400 - 2 = -402, an underflow.
  long magnitude = intDigits > 0 ? intDigits + exp : exp - leadingFracZeros;
  return magnitude > 0;
}

// Converts straight to F, so a float32 is rounded once and not by way of a double. "1e39" is
// therefore refused for float yet accepted for double, and "-1e-400" becomes -0 with its sign
// kept.
template <class F>
bool parseFloat(std::string_view lit, F& out) {
  F v{};
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    if (isOverflow(lit)) return false;
    out = (!lit.empty() && lit[0] == '-') ? -F(0) : F(0);
    return true;
  }
  // Comparing res.ptr with the end refuses a literal of which only a prefix is a number.
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) return false;
  out = v;
  return true;
}

}  // namespace

bool ParseFloat64(std::string_view lit, double& out) { return parseFloat(lit, out); }
bool ParseFloat32(std::string_view lit, float& out) { return parseFloat(lit, out); }

}  // namespace detail

// Keeps pointers into the caller's bytes, which must outlive the Reader and the views it returns.
// The bytes must already have passed the syntax check, as the read methods step over punctuation
// without testing it. baseOffset shifts reported positions: with 100, five bytes consumed report
// as 105.
Reader::Reader(std::string_view validated, const DecodeOptions& options, int64_t baseOffset)
    : begin_(validated.data()),
      p_(validated.data()),
      end_(validated.data() + validated.size()),
      base_(baseOffset),
      options_(options) {}

int64_t Reader::offset() const { return base_ + (p_ - begin_); }

void Reader::skipSpace() {
  while (p_ < end_ && isSpace(*p_)) ++p_;
}

// Classifies by the first byte and consumes nothing but leading space, so it can be repeated. A
// minus sign or digit falls to the default case.
Reader::Token Reader::Peek() {
  skipSpace();
  if (p_ >= end_) return Token::Null;  // unreachable on checked input
  switch (*p_) {
    case 'n':
      return Token::Null;
    case 't':
    case 'f':
      return Token::Bool;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    default:
      return Token::Number;
  }
}

void Reader::skipString() {
  // p_ at the opening quote.
  ++p_;
  for (;;) {
    const void* q = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
    if (!q) {
      p_ = end_;
      return;
    }
    const char* quote = static_cast<const char*>(q);
    // The quote ends the string unless preceded by an odd run of backslashes.
    size_t backslashes = 0;
    // In "a\"b" one backslash precedes the inner quote, so the search goes on; in "a\\" there are
    // two, which escape each other, and the quote closes. The count stops at p_, the first byte
    // not yet searched.
    for (const char* b = quote - 1; b >= p_ && *b == '\\'; --b) ++backslashes;
    p_ = quote + 1;
    if (backslashes % 2 == 0) return;
  }
}

void Reader::SkipValue() {
  skipSpace();
  if (p_ >= end_) return;
  char c = *p_;
  if (c == '"') {
    skipString();
    return;
  }
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, because checked input pairs them correctly. Strings
    // are jumped over whole so that a bracket inside one is not counted.
    size_t depth = 0;
    while (p_ < end_) {
      c = *p_;
      if (c == '"') {
        skipString();
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++p_;
          return;
        }
      }
      ++p_;
    }
    return;
  }
  // Number or literal: up to the next delimiter.
  while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !isSpace(*p_)) ++p_;
}

std::string_view Reader::RawValue() {
  skipSpace();
  const char* start = p_;
  SkipValue();
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

// Skips four bytes without looking at them, so the caller must have seen Token::Null from Peek.
void Reader::ReadNull() {
  skipSpace();
  p_ += 4;
}

bool Reader::ReadBool() {
  skipSpace();
  bool b = *p_ == 't';
  p_ += b ? 4 : 5;
  return b;
}

std::string_view Reader::ReadNumber() {
  skipSpace();
  const char* start = p_;
  while (p_ < end_) {
    char c = *p_;
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++p_;
    } else {
      break;
    }
  }
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

// The view points into the input, or into scratch_ when the literal needed rewriting. A later
// ReadString may overwrite scratch_, so copy the text if it has to last longer.
std::string_view Reader::ReadString() {
  skipSpace();
  ++p_;  // opening quote
  std::string_view s;
  // The input was checked, so the literal is well-formed.
  (void)detail::ReadStringLiteral(p_, end_, scratch_, s);
  return s;
}

void Reader::BeginObject() {
  skipSpace();
  ++p_;
}

// Call after BeginObject and again once each member's value has been consumed. The comma is
// optional here because the first member has none. key comes from ReadString and may be
// overwritten when the value is read.
bool Reader::NextMember(std::string_view& key) {
  skipSpace();
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  if (*p_ == ',') ++p_;
  key = ReadString();
  skipSpace();
  ++p_;  // ':'
  return true;
}

void Reader::BeginArray() {
  skipSpace();
  ++p_;
}

bool Reader::NextElement() {
  skipSpace();
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  if (*p_ == ',') ++p_;
  return true;
}

// Reads one value of any kind. A container pushes a frame, a finished value is attached to the top
// frame, and a frame without more children becomes the finished value itself.
void Reader::ReadAny(Value& out) {
  // Iterative, so that nesting depth costs heap rather than stack.
  struct Frame {
    bool isArray;
    Value::Array items;
    Value::Members members;
    std::string key;
  };
  std::vector<Frame> stack;
  Value val;
  for (;;) {
    bool complete = true;
    switch (Peek()) {
      case Token::Null:
        ReadNull();
        val = Value();
        break;
      case Token::Bool:
        val = Value(ReadBool());
        break;
      case Token::String:
        val = Value(std::string(ReadString()));
        break;
      case Token::Number: {
        std::string_view lit = ReadNumber();
        double d = 0;
        if (detail::ParseFloat64(lit, d)) {
          val = Value(d);
        } else {
          // An overflowing number saves an error and is stored as null, so the rest of the value
          // is still read.
          NumberMismatch(lit, "float64");
          val = Value();
        }
        break;
      }
      case Token::Array:
        BeginArray();
        stack.push_back(Frame{true, {}, {}, {}});
        complete = false;
        break;
      case Token::Object:
        BeginObject();
        stack.push_back(Frame{false, {}, {}, {}});
        complete = false;
        break;
    }
    // Attach finished values and close containers without more children.
    for (;;) {
      // A container just opened arrives with complete false and goes directly to the check for a
      // first child. For [[]] the inner frame closes at once, becomes val with complete true, and
      // the next turn attaches it to the outer one.
      if (complete) {
        if (stack.empty()) {
          out = std::move(val);
          return;
        }
        Frame& parent = stack.back();
        if (parent.isArray) {
          parent.items.push_back(std::move(val));
        } else {
          parent.members.emplace_back(std::move(parent.key), std::move(val));
        }
      }
      Frame& f = stack.back();
      std::string_view key;
      bool more = f.isArray ? NextElement() : NextMember(key);
      if (more) {
        // The key has to be copied, since it may view scratch_, which reading the member's value
        // can overwrite.
        if (!f.isArray) f.key.assign(key);
        break;
      }
      val = f.isArray ? Value::NewArray(std::move(f.items)) : Value::NewMap(std::move(f.members));
      stack.pop_back();
      complete = true;
    }
  }
}

void Reader::Mismatch(std::string_view goType) {
  const char* what = "number";
  switch (Peek()) {
    case Token::Null:
      what = "null";
      break;
    case Token::Bool:
      what = "bool";
      break;
    case Token::String:
      what = "string";
      break;
    case Token::Array:
      what = "array";
      break;
    case Token::Object:
      what = "object";
      break;
    case Token::Number:
      break;
  }
  // The value is consumed even if an error is already saved, so the caller can carry on with the
  // next one. The offset is taken afterwards and so points past the value.
  SkipValue();
  if (saved_) return;
  saved_ = typeError(what, goType, offset(), record_, fieldStack_);
}

// Consumes nothing: the caller has already read the literal, so offset() stands at its end, as in
// Mismatch.
void Reader::NumberMismatch(std::string_view literal, std::string_view goType) {
  if (saved_) return;
  saved_ = typeError("number " + std::string(literal), goType, offset(), record_, fieldStack_);
}

void Reader::UnknownField(std::string_view key) {
  if (!options_.DisallowUnknownFields || saved_) return;
  saved_ = NewError("json: unknown field " + Quote(key));
}

// The first saved error wins; later ones are dropped.
void Reader::SaveError(Error err) {
  if (!saved_) saved_ = std::move(err);
}

void Reader::Abort(Error err) {
  if (!aborted_) aborted_ = std::move(err);
}

// Adds one step to the path used in type errors and remembers the outer record. The stack holds
// views, so the bytes of name must stay alive for the scope.
Reader::FieldScope::FieldScope(Reader& r, std::string_view recordName, std::string_view name)
    : r_(r), prevRecord_(r.record_) {
  r.record_ = recordName;
  r.fieldStack_.push_back(name);
}

// Undoes exactly one push, so scopes have to end in the reverse order of their creation.
Reader::FieldScope::~FieldScope() {
  r_.fieldStack_.pop_back();
  r_.record_ = prevRecord_;
}

Error Validate(std::string_view data) {
  // The one-pass check answers valid text; Go's scanner, byte by byte, gives
  // the error (and the answer for anything the check does not take).
  if (detail::CheckSyntax(data)) return {};
  detail::Scanner s;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  for (size_t i = 0; i < n;) {
    size_t run = s.SkipStringRun(p + i, n - i);
    if (run > 0) {
      i += run;
      s.bytes += static_cast<int64_t>(run);
      continue;
    }
    // Counted before Step, so an error's offset includes the offending byte: {x fails with offset
    // 2.
    s.bytes++;
    if (s.Step(p[i]) == detail::ScanOp::Error) return s.Err();
    ++i;
  }
  if (s.Eof() == detail::ScanOp::Error) return s.Err();
  return {};
}

bool Valid(std::string_view data) { return !Validate(data); }

Error Compact(std::string& dst, std::string_view src) { return detail::AppendCompact(dst, src, false); }

Error Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent) {
  return detail::AppendIndent(dst, src, prefix, indent);
}

namespace detail {
// The input must be valid compact JSON; AppendIndentCompact does not check it.
std::string IndentCompact(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  AppendIndentCompact(out, compact, prefix, indent);
  return out;
}
}  // namespace detail

}  // namespace vemo::core::json
