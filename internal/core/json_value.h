// json::Value, a dynamic JSON value (Go's interface{} in payload maps), and
// json::RawMessage, the exact bytes of one JSON value. Both are plain data:
// copy freely, share read-only between threads, mutate from one thread at a
// time.
//
// Objects come in two flavours and the writer treats them differently:
//   - a map (NewMap, and every object decoded from JSON) keeps its keys unique
//     and is written with keys sorted bytewise, as Go writes map[string]any;
//   - a record (NewRecord) is written in insertion order, as Go writes struct
//     fields; Set on an existing key replaces the value in place.
// Numbers decoded from JSON are float64, as in Go; numbers built from C++
// integers keep their exact value and are written as integers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vemo::core::json {

namespace detail {
struct TreeAccess;
}  // namespace detail

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Members = std::vector<Member>;

  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : data_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      data_ = static_cast<int64_t>(i);
    } else {
      data_ = static_cast<uint64_t>(i);
    }
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array items) : data_(std::move(items)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Frees nested containers without recursion, so that deep documents
  // cannot exhaust the stack. Scalars and strings are freed inline.
  ~Value() {
    if (data_.index() >= kFirstContainer) freeContainer();
  }

  static Value NewArray(Array items = {}) { return Value(std::move(items)); }
  // An object written with keys sorted; duplicate keys in members: last wins.
  static Value NewMap(Members members = {});
  // The same map built by moving the members out of [first, last), which are
  // left moved-from.
  static Value NewMapFrom(Member* first, Member* last);
  // An object written in insertion order; members are taken as given.
  static Value NewRecord(Members members = {});

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }
  // True for an object written in insertion order (a record).
  bool IsRecord() const;

  // Scalar readers; each gives the zero value for another kind.
  bool Bool() const;
  double Float64() const;
  // Integers as Go readers of interface{} numbers get them: a float is
  // truncated toward zero, clamped to the range; NaN gives 0.
  int64_t Int64() const;
  uint64_t Uint64() const;
  const std::string& String() const;

  // Array elements; empty for other kinds. The non-const Items() and Append
  // first turn a value that is not an array into an empty array.
  const Array& Items() const;
  Array& Items();
  void Append(Value v) { Items().push_back(std::move(v)); }

  // Object members in the order they are written; empty for other kinds.
  const Members& Fields() const;
  // The member value, or null when absent or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets a member, replacing an existing one. A value that is not an object
  // first becomes an empty map.
  void Set(std::string key, Value v);
  // Removes a member; false when absent.
  bool Erase(std::string_view key);

  // Elements or members; 0 for scalars.
  size_t size() const;

  // Same kind and content; numbers compare by value, object members by key
  // (order matters only between two records).
  friend bool operator==(const Value& a, const Value& b);

  // Internal representation, exposed for the reader and writer.
  enum class NumberForm : uint8_t { Float, Int, Uint };
  NumberForm numberForm() const;
  int64_t rawInt() const {
    const auto* i = std::get_if<int64_t>(&data_);
    return i ? *i : 0;
  }
  uint64_t rawUint() const {
    const auto* u = std::get_if<uint64_t>(&data_);
    return u ? *u : 0;
  }

 private:
  // The tree parser builds values in place, without a temporary to move.
  friend struct detail::TreeAccess;

  struct Object {
    Members members;
    bool sorted = true;  // map: unique keys kept in bytewise order
  };
  size_t lowerBound(std::string_view key) const;
  // Empties an array or object, nested containers without deep recursion.
  void freeContainer();
  // The members of [first, last) in bytewise key order, of equal keys the
  // last; the members are left moved-from.
  static Members sortedUnique(Member* first, Member* last);

  std::variant<std::monostate, bool, double, int64_t, uint64_t, std::string, Array, Object> data_;
  // The index of Array in data_; Object follows it.
  static constexpr size_t kFirstContainer = 6;
};

// The exact bytes of one JSON value. Decoding stores the value's bytes as they
// appear in the input (a literal null included); encoding validates them,
// writes them compacted (and HTML-escaped) and writes null for no bytes.
// omitempty drops a RawMessage without bytes.
struct RawMessage {
  std::string Bytes;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

}  // namespace vemo::core::json
