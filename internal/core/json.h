// core::json: JSON reading and writing that matches Go's encoding/json byte
// for byte: Unmarshal and Decoder apply Go's decoding rules, Marshal,
// MarshalIndent and Encode write exactly what Go writes. All functions are
// safe to call from any thread on distinct data; a Decoder belongs to one
// thread at a time.
//
// Decoding: one value with only space around it; keys match fields exactly,
// else by simple case folding; null keeps scalars and records; integers reject
// fractions and out-of-range values; the first type error is returned after
// the other fields were set; a syntax error changes nothing.
//
// Binding a record: specialise json::Record<T> with a Name and a Fields()
// table of Field(name, &T::Member[, OmitEmpty]) entries. Member types:
// std::string, bool, integers (not char types; named by width, so `int` is
// Go's int32 and int64_t Go's int64), double, float, std::vector<T> (never
// nil: empty writes []), std::map<std::string, T>, std::optional<T> (Go
// pointer: nullopt is nil), std::optional<std::vector<T>> /
// std::optional<std::map<...>> (Go slice or map that may be nil: null and []
// stay apart, omitempty drops both), json::Value (Go interface{}),
// json::RawMessage, core::Time (include json_time.h) and other records.
// Further types plug in by specialising json::Codec<T> (see the end of this
// file).
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_value.h"

namespace vemo::core::json {

// Payload of syntax errors (err.As<SyntaxError>()): the input offset after
// the byte that was rejected. The text reads like Go's.
struct SyntaxError {
  int64_t Offset = 0;
};

// Payload of type errors: "json: cannot unmarshal <Value> into Go struct field
// <Struct>.<Field> of type <Type>" or "... into Go value of type <Type>".
struct UnmarshalTypeError {
  std::string Value;   // "string", "number", "number 1.5", "object", ...
  std::string Type;    // Go's type name: "int64", "[]string", "Config", ...
  int64_t Offset = 0;  // input offset after the value
  std::string Struct;  // innermost record name, empty outside records
  std::string Field;   // dotted path of field names from the top
};

// A Decoder reached the end of its input before any value (Go's io.EOF).
inline const Error ErrEOF = NewError("EOF");
// A Decoder's input ended inside a value (Go's io.ErrUnexpectedEOF).
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");

struct DecodeOptions {
  // Unknown keys give `json: unknown field "x"` (the first error is returned
  // after the rest was decoded, as with type errors).
  bool DisallowUnknownFields = false;
};

struct EncodeOptions {
  // Escape <, > and & as \u003c, \u003e, \u0026 (Go's default).
  bool EscapeHTML = true;
  // When Prefix or Indent is not empty the output is indented as
  // MarshalIndent does with them.
  std::string Prefix = {};
  std::string Indent = {};
};

// ---------------------------------------------------------------------------
// Record field tables.

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag OmitEmpty{};

template <class C, class M>
struct FieldSpec {
  std::string_view Name;
  M C::*Member;
  bool OmitEmpty;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view name, M C::*member) {
  return {name, member, false};
}
template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view name, M C::*member, OmitEmptyTag) {
  return {name, member, true};
}

// Specialise for each record type:
//   template <> struct json::Record<Config> {
//     static constexpr std::string_view Name = "Config";
//     static auto Fields() { return std::tuple{Field("gen_model", &Config::GenModel), ...}; }
//   };
// Fields are written in table order; a key matches a field by exact name
// first, else by simple Unicode case folding (first field in table order).
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  { Record<T>::Name } -> std::convertible_to<std::string_view>;
  Record<T>::Fields();
};

// ---------------------------------------------------------------------------
// Reader and Writer: the cursor and sink that codecs work with.

// Reads one value of input that has already passed the syntax check.
// Every Read*/Skip*/Begin* call consumes input; Peek does not.
class Reader {
 public:
  enum class Token : uint8_t { Null, Bool, Number, String, Array, Object };

  Reader(std::string_view validated, const DecodeOptions& options, int64_t baseOffset = 0);

  // The kind of the next value.
  Token Peek();
  void SkipValue();
  // The bytes of the next value as they appear in the input.
  std::string_view RawValue();
  void ReadNull();
  bool ReadBool();
  // The literal text of a number.
  std::string_view ReadNumber();
  // The unquoted string: invalid UTF-8 bytes and lone surrogate escapes
  // become U+FFFD. Valid until the next call on this Reader.
  std::string_view ReadString();

  // Objects: BeginObject, then NextMember until it returns false. key is
  // valid until the next call on this Reader.
  void BeginObject();
  bool NextMember(std::string_view& key);
  // Arrays: BeginArray, then NextElement until it returns false.
  void BeginArray();
  bool NextElement();

  // Decodes the next value as Go decodes into interface{} (replacing v).
  void ReadAny(Value& v);

  // Records a type error for the next value (which is skipped): Go's message
  // with the JSON kind of the value ("string", "object", ...).
  void Mismatch(std::string_view goType);
  // Records a type error for a number literal that does not fit goType.
  void NumberMismatch(std::string_view literal, std::string_view goType);
  // Records an unknown key when unknown keys are refused.
  void UnknownField(std::string_view key);
  // Keeps err when no error was recorded yet; decoding goes on.
  void SaveError(Error err);
  // Stops decoding with err (what an UnmarshalJSON failure does in Go).
  void Abort(Error err);
  bool Aborted() const { return static_cast<bool>(aborted_); }
  // The abort error, else the first recorded error, else success.
  Error Result() const { return aborted_ ? aborted_ : saved_; }

  // Error context: while alive, type errors name field `name` of record
  // `recordName` (Go's "Config.llm.model" path).
  class FieldScope {
   public:
    FieldScope(Reader& r, std::string_view recordName, std::string_view name);
    ~FieldScope();
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;

   private:
    Reader& r_;
    std::string_view prevRecord_;
  };

  const DecodeOptions& Options() const { return options_; }

 private:
  void skipSpace();
  void skipString();
  int64_t offset() const;

  const char* begin_;
  const char* p_;
  const char* end_;
  int64_t base_;
  DecodeOptions options_;
  std::string scratch_;
  std::vector<std::string_view> fieldStack_;
  std::string_view record_;
  Error saved_;
  Error aborted_;
};

// Appends JSON text. Writers never throw; the first failure is kept and the
// output is then meaningless.
class Writer {
 public:
  explicit Writer(std::string& out, bool escapeHTML = true) : out_(out), html_(escapeHTML) {}

  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t i);
  void Uint(uint64_t u);
  // Go's float64 / float32 formats; NaN and infinities fail the writer.
  void Float64(double d);
  void Float32(float f);
  // A quoted string with Go's escaping.
  void String(std::string_view s);
  // "key": for an object member (comma handling is the caller's).
  void Key(std::string_view key) {
    String(key);
    out_ += ':';
  }
  // An embedded JSON value: validated and compacted; empty writes null.
  void Raw(std::string_view json);
  void Any(const Value& v);
  void Char(char c) { out_ += c; }

  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  bool Failed() const { return static_cast<bool>(err_); }
  const Error& Err() const { return err_; }
  std::string& Out() { return out_; }

 private:
  std::string& out_;
  bool html_;
  Error err_;
};

// ---------------------------------------------------------------------------
// Codecs: how one C++ type reads and writes. A specialisation provides
//   static void Decode(Reader&, T&);        // type errors via Reader
//   static void Encode(Writer&, const T&);  // failures via Writer::Fail
//   static bool IsEmpty(const T&);          // omitempty
//   static std::string GoType();            // name used in type errors

template <class T, class Enable = void>
struct Codec;

namespace detail {
// Index of the field matching key (exact first, then simple case folding),
// or -1.
int MatchField(const std::string_view* names, size_t count, std::string_view key);
template <class T>
constexpr bool isIntegral =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
    !std::is_same_v<T, unsigned char> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;
// Go's name of the integer type of T's width: int16, int32, int64, uint32, ...
// Go's own int is 64 bits wide; the code writes it as int64_t, named int64.
template <class T>
std::string intGoType() {
  return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}
}  // namespace detail

template <>
struct Codec<std::string> {
  static void Decode(Reader& r, std::string& v) {
    switch (r.Peek()) {
      case Reader::Token::Null:
        r.ReadNull();
        return;
      case Reader::Token::String:
        v.assign(r.ReadString());
        return;
      default:
        r.Mismatch("string");
    }
  }
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string GoType() { return "string"; }
};

template <>
struct Codec<bool> {
  static void Decode(Reader& r, bool& v) {
    switch (r.Peek()) {
      case Reader::Token::Null:
        r.ReadNull();
        return;
      case Reader::Token::Bool:
        v = r.ReadBool();
        return;
      default:
        r.Mismatch("bool");
    }
  }
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static bool IsEmpty(bool v) { return !v; }
  static std::string GoType() { return "bool"; }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::isIntegral<T>>> {
  static void Decode(Reader& r, T& v) {
    switch (r.Peek()) {
      case Reader::Token::Null:
        r.ReadNull();
        return;
      case Reader::Token::Number: {
        std::string_view lit = r.ReadNumber();
        T n{};
        auto res = std::from_chars(lit.data(), lit.data() + lit.size(), n);
        if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
          r.NumberMismatch(lit, GoType());
          return;
        }
        v = n;
        return;
      }
      default:
        r.Mismatch(GoType());
    }
  }
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string GoType() { return detail::intGoType<T>(); }
};

namespace detail {
// Parses a JSON number literal as Go's ParseFloat with 64 or 32 bits: false
// when it overflows the type (underflow gives zero).
bool ParseFloat64(std::string_view lit, double& out);
bool ParseFloat32(std::string_view lit, float& out);
}  // namespace detail

template <class F>
requires(std::is_same_v<F, double> || std::is_same_v<F, float>) struct Codec<F> {
  static void Decode(Reader& r, F& v) {
    switch (r.Peek()) {
      case Reader::Token::Null:
        r.ReadNull();
        return;
      case Reader::Token::Number: {
        std::string_view lit = r.ReadNumber();
        F n{};
        bool ok;
        if constexpr (std::is_same_v<F, double>) {
          ok = detail::ParseFloat64(lit, n);
        } else {
          ok = detail::ParseFloat32(lit, n);
        }
        if (!ok) {
          r.NumberMismatch(lit, GoType());
          return;
        }
        v = n;
        return;
      }
      default:
        r.Mismatch(GoType());
    }
  }
  static void Encode(Writer& w, F v) {
    if constexpr (std::is_same_v<F, double>) {
      w.Float64(v);
    } else {
      w.Float32(v);
    }
  }
  static bool IsEmpty(F v) { return v == 0; }
  static std::string GoType() { return std::is_same_v<F, double> ? "float64" : "float32"; }
};

template <>
struct Codec<Value> {
  static void Decode(Reader& r, Value& v) { r.ReadAny(v); }
  static void Encode(Writer& w, const Value& v) { w.Any(v); }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
  static std::string GoType() { return "interface {}"; }
};

template <>
struct Codec<RawMessage> {
  static void Decode(Reader& r, RawMessage& v) { v.Bytes.assign(r.RawValue()); }
  static void Encode(Writer& w, const RawMessage& v) { w.Raw(v.Bytes); }
  static bool IsEmpty(const RawMessage& v) { return v.Bytes.empty(); }
  static std::string GoType() { return "json.RawMessage"; }
};

// A Go slice that is never nil: null decodes as empty, empty writes [].
// Decoding sets the length to the array's; as in Go, element i is decoded
// into the existing element i when there is one (so a null element keeps it
// and an object merges into it), else into a new default element.
template <class T, class A>
struct Codec<std::vector<T, A>> {
  static void Decode(Reader& r, std::vector<T, A>& v) {
    switch (r.Peek()) {
      case Reader::Token::Null:
        r.ReadNull();
        v.clear();
        return;
      case Reader::Token::Array: {
        r.BeginArray();
        size_t i = 0;
        while (r.NextElement()) {
          if (i == v.size()) v.emplace_back();
          Codec<T>::Decode(r, v[i++]);
          if (r.Aborted()) return;
        }
        v.resize(i);
        return;
      }
      default:
        r.Mismatch(GoType());
    }
  }
  static void Encode(Writer& w, const std::vector<T, A>& v) {
    w.Char('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w.Char(',');
      Codec<T>::Encode(w, v[i]);
    }
    w.Char(']');
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
  static std::string GoType() { return "[]" + Codec<T>::GoType(); }
};

// A Go map with string keys that is never nil: null decodes as empty, empty
// writes {}. Keys are written sorted bytewise; decoding merges into the map,
// each present key getting a freshly decoded value (last duplicate wins).
template <class T, class Cmp, class A>
struct Codec<std::map<std::string, T, Cmp, A>> {
  using M = std::map<std::string, T, Cmp, A>;
  static void Decode(Reader& r, M& v) {
    switch (r.Peek()) {
      case Reader::Token::Null:
        r.ReadNull();
        v.clear();
        return;
      case Reader::Token::Object: {
        r.BeginObject();
        std::string_view k;
        while (r.NextMember(k)) {
          std::string key(k);
          T elem{};
          Codec<T>::Decode(r, elem);
          if (r.Aborted()) return;
          v.insert_or_assign(std::move(key), std::move(elem));
        }
        return;
      }
      default:
        r.Mismatch(GoType());
    }
  }
  static void Encode(Writer& w, const M& v) {
    w.Char('{');
    bool first = true;
    for (const auto& [key, elem] : v) {
      if (!first) w.Char(',');
      first = false;
      w.Key(key);
      Codec<T>::Encode(w, elem);
    }
    w.Char('}');
  }
  static bool IsEmpty(const M& v) { return v.empty(); }
  static std::string GoType() { return "map[string]" + Codec<T>::GoType(); }
};

namespace detail {
template <class T>
struct isSliceOrMap : std::false_type {};
template <class T, class A>
struct isSliceOrMap<std::vector<T, A>> : std::true_type {};
template <class T, class Cmp, class A>
struct isSliceOrMap<std::map<std::string, T, Cmp, A>> : std::true_type {};
}  // namespace detail

// std::optional<T>: a Go pointer (nullopt is nil, writes null; null decodes as
// nullopt; a value decodes into the existing one, creating it if needed).
// For a vector or map inside, it is a Go slice or map that may be nil: the
// type name has no '*' and omitempty drops both nullopt and empty.
template <class T>
struct Codec<std::optional<T>> {
  static void Decode(Reader& r, std::optional<T>& v) {
    if (r.Peek() == Reader::Token::Null) {
      r.ReadNull();
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::Decode(r, *v);
  }
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
      return;
    }
    Codec<T>::Encode(w, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) {
    if constexpr (detail::isSliceOrMap<T>::value) {
      return !v || v->empty();
    } else {
      return !v;
    }
  }
  static std::string GoType() {
    if constexpr (detail::isSliceOrMap<T>::value) {
      return Codec<T>::GoType();
    } else {
      return "*" + Codec<T>::GoType();
    }
  }
};

// Records: an object whose keys select fields; null leaves the record as is;
// decoding merges into the existing values. Records are never omitted.
template <class T>
requires IsRecord<T>
struct Codec<T> {
  using Table = std::remove_cvref_t<decltype(Record<T>::Fields())>;
  static constexpr size_t N = std::tuple_size_v<Table>;

  static const Table& fields() {
    static const Table table = Record<T>::Fields();
    return table;
  }
  static const std::array<std::string_view, N>& names() {
    static const std::array<std::string_view, N> n =
        std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.Name...}; }, fields());
    return n;
  }

  template <size_t I>
  static void decodeField(Reader& r, T& v) {
    const auto& f = std::get<I>(fields());
    using M = std::remove_cvref_t<decltype(v.*(f.Member))>;
    Codec<M>::Decode(r, v.*(f.Member));
  }
  template <size_t... I>
  static constexpr auto decoders(std::index_sequence<I...>) {
    return std::array<void (*)(Reader&, T&), N>{&decodeField<I>...};
  }

  static void Decode(Reader& r, T& v) {
    switch (r.Peek()) {
      case Reader::Token::Null:
        r.ReadNull();
        return;
      case Reader::Token::Object:
        break;
      default:
        r.Mismatch(GoType());
        return;
    }
    static constexpr auto table = decoders(std::make_index_sequence<N>{});
    const auto& n = names();
    r.BeginObject();
    std::string_view key;
    while (r.NextMember(key)) {
      int i = detail::MatchField(n.data(), N, key);
      if (i < 0) {
        r.UnknownField(key);
        r.SkipValue();
        continue;
      }
      Reader::FieldScope scope(r, Record<T>::Name, n[static_cast<size_t>(i)]);
      table[static_cast<size_t>(i)](r, v);
      if (r.Aborted()) return;
    }
  }

  template <class C, class M>
  static void encodeField(Writer& w, const T& v, const FieldSpec<C, M>& f, bool& first) {
    const M& m = v.*(f.Member);
    if (f.OmitEmpty && Codec<M>::IsEmpty(m)) return;
    if (!first) w.Char(',');
    first = false;
    w.Key(f.Name);
    Codec<M>::Encode(w, m);
  }
  static void Encode(Writer& w, const T& v) {
    w.Char('{');
    bool first = true;
    std::apply([&](const auto&... f) { (encodeField(w, v, f, first), ...); }, fields());
    w.Char('}');
  }
  static bool IsEmpty(const T&) { return false; }
  static std::string GoType() { return std::string(Record<T>::Name); }
};

// ---------------------------------------------------------------------------
// Entry points.

// Go's checkValid: nil when data is exactly one JSON value with only space
// around it, else the syntax error.
Error Validate(std::string_view data);
bool Valid(std::string_view data);

// Appends src without insignificant space (no HTML escaping). On error dst is
// unchanged.
Error Compact(std::string& dst, std::string_view src);
// Appends src indented as Go's json.Indent (leading space dropped, trailing
// space kept, first line without prefix). On error dst is unchanged.
Error Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent);

namespace detail {
// Parses data, exactly one JSON value with only space around it, into out in
// one pass, as Unmarshal into a Value does. False, leaving out unchanged, for
// anything else: a syntax error, or a number out of float64's range (a type
// error in Go); Unmarshal then takes its checked path for Go's error.
bool ParseTree(std::string_view data, Value& out);
// True when data is exactly one JSON value with only space around it, checked
// in one pass; false for a syntax error, and possibly for valid JSON it does
// not take (nesting at Go's limit), which Validate then reads byte by byte.
bool CheckSyntax(std::string_view data);
}  // namespace detail

// Decodes data into `into` with Go's Unmarshal rules. A syntax error leaves
// `into` unchanged; a type error is returned after every other field was set.
template <class T>
Error Unmarshal(std::string_view data, T& into, const DecodeOptions& options = {}) {
  if constexpr (std::is_same_v<T, Value>) {
    if (detail::ParseTree(data, into)) return {};
  }
  if (Error err = Validate(data)) return err;
  Reader r(data, options);
  Codec<T>::Decode(r, into);
  return r.Result();
}

// Appends the compact encoding of v to out; on failure out is unchanged.
template <class T>
Error AppendMarshal(std::string& out, const T& v, bool escapeHTML = true) {
  size_t origLen = out.size();
  Writer w(out, escapeHTML);
  Codec<T>::Encode(w, v);
  if (w.Failed()) {
    out.resize(origLen);
    return w.Err();
  }
  return {};
}

// Go's json.Marshal: compact, no trailing newline.
namespace detail {
std::string IndentCompact(std::string_view compact, std::string_view prefix, std::string_view indent);

// Lends the calling thread's output buffer, which keeps its capacity between
// calls so that large documents are not built by repeated reallocation. A
// nested lease on the same thread gets a buffer of its own.
class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  std::string& buf() { return *buf_; }

 private:
  std::string* buf_;
  std::string own_;
  bool shared_;
};
}  // namespace detail

template <class T>
Result<std::string> Marshal(const T& v) {
  detail::ScratchLease lease;
  if (Error err = AppendMarshal(lease.buf(), v)) return std::unexpected(err);
  return std::string(lease.buf());
}

// Go's json.MarshalIndent: a newline plus prefix and one indent per level,
// ": " after keys, empty [] and {} compact, no trailing newline.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix = "", std::string_view indent = "  ") {
  detail::ScratchLease lease;
  if (Error err = AppendMarshal(lease.buf(), v)) return std::unexpected(err);
  return detail::IndentCompact(lease.buf(), prefix, indent);
}

// Go's Encoder.Encode: appends the encoding of v and one "\n" to out; on
// failure out is unchanged.
template <class T>
Error Encode(std::string& out, const T& v, const EncodeOptions& options = {}) {
  if (options.Prefix.empty() && options.Indent.empty()) {
    if (Error err = AppendMarshal(out, v, options.EscapeHTML)) return err;
  } else {
    std::string compact;
    if (Error err = AppendMarshal(compact, v, options.EscapeHTML)) return err;
    out += detail::IndentCompact(compact, options.Prefix, options.Indent);
  }
  out += '\n';
  return {};
}

// Reads a stream of JSON values one at a time, as Go's json.Decoder: each
// Decode reads exactly the next value and leaves the rest for the next call.
// Values may be separated by space or nothing. Decode gives ErrEOF at the clean
// end of input, ErrUnexpectedEOF inside a value; a syntax or read error ends
// the stream (every later Decode returns it); a type error does not.
class Decoder {
 public:
  // Reads up to `size` bytes into buf; 0 means end of input.
  using ReadFunc = std::function<Result<size_t>(char* buf, size_t size)>;

  // Decodes from data, which must outlive the Decoder.
  explicit Decoder(std::string_view data);
  // Decodes from a source read on demand.
  explicit Decoder(ReadFunc read);

  void DisallowUnknownFields() { options_.DisallowUnknownFields = true; }

  template <class T>
  Error Decode(T& into) {
    Result<std::string_view> value = nextValue();
    if (!value) return value.error();
    Reader r(*value, options_, valueOffset_);
    Codec<T>::Decode(r, into);
    return r.Result();
  }

  // True when another value may follow (the next non-space byte exists and
  // is not ']' or '}'). May read more input.
  bool More();
  // Offset in the stream just after the last decoded value.
  int64_t InputOffset() const;
  // Input read but not yet decoded.
  std::string_view Buffered() const;

 private:
  Result<std::string_view> nextValue();
  Error refill();
  std::string_view buffer() const;

  ReadFunc read_;
  std::string_view data_;  // in-memory input
  std::string buf_;        // input read from read_
  size_t scanp_ = 0;       // start of unread input in buffer()
  int64_t consumed_ = 0;   // bytes dropped from buf_
  int64_t valueOffset_ = 0;
  bool eof_ = false;
  Error err_;
  DecodeOptions options_;
};

// ---------------------------------------------------------------------------
// Other member types: specialise Codec<T> with the four static functions
// listed above (json_time.h is a worked example). Decode must consume exactly
// one value: read it, or call Mismatch (which skips it), or SkipValue then
// Abort for a failure that ends decoding. Encode writes exactly one value or
// calls Writer::Fail.

}  // namespace vemo::core::json
