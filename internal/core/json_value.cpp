/*
 * Implements the JSON value tree on a variant whose object form is either a map, sorted by unique
 * key, or a record in the order given. sortedUnique establishes the map form; binary search in
 * Find and Set depends on it, and Set and Erase preserve it. Const accessors answer a kind
 * mismatch with zero, false or an empty result, while the mutable Items and Set replace a value of
 * another kind. Teardown goes through freeContainer, which bounds the stack used by deep trees.
 */
#include "internal/core/json_value.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vemo::core::json {

namespace {

// String, Items and Fields return references, so a kind mismatch needs objects that outlive the
// call.
const std::string emptyString;
const Value::Array emptyArray;
const Value::Members emptyMembers;

// Looks one level down only; empty containers don't count, since freeing them cannot recurse
// further.
bool hasContainerChildren(const Value& v) {
  if (v.IsArray()) {
    for (const Value& e : v.Items())
      if ((e.IsArray() || e.IsObject()) && e.size() > 0) return true;
  } else if (v.IsObject()) {
    for (const auto& m : v.Fields())
      if ((m.second.IsArray() || m.second.IsObject()) && m.second.size() > 0) return true;
  }
  return false;
}

// The first eight bytes of key, zero-padded, as a number whose order is the
// bytewise order of those bytes.
uint64_t keyPrefix(const std::string& key) {
  uint64_t v = 0;
  const size_t n = key.size() < 8 ? key.size() : 8;
  // The first byte lands in the top bits: "ab" gives 0x6162000000000000. Without the unsigned
  // cast, a byte from 0x80 up would sign-extend over its neighbours.
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  return v;
}

}  // namespace

// Containers nested up to this depth are freed by plain recursion (each
// level a small frame); below it the work list takes over.
constexpr int kRecursiveFreeDepth = 64;

void Value::freeContainer() {
  // Array and Object must stay the last two alternatives, Array first; adding one after them
  // breaks the build here.
  static_assert(std::is_same_v<std::variant_alternative_t<kFirstContainer, decltype(data_)>, Array> &&
                std::variant_size_v<decltype(data_)> == kFirstContainer + 2);
  auto* items = std::get_if<Array>(&data_);
  auto* object = std::get_if<Object>(&data_);
  if (!items && !object) return;
  // Counts the nested calls on this thread, not the depth of one value: clear() destroys the
  // children, whose own teardown comes back here. Calls at depth 0 to 63 recurse; the next level
  // down uses the work list.
  thread_local int depth = 0;
  if (depth < kRecursiveFreeDepth) {
    ++depth;
    if (items) {
      items->clear();
    } else {
      object->members.clear();
    }
    --depth;
    return;
  }
  // With only leaves or empty containers below, ordinary member destruction is enough and no list
  // is allocated.
  if (!hasContainerChildren(*this)) return;
  // Move every nested container onto a work list and empty it there, so
  // that each destructor call below sees only leaves.
  std::vector<Value> work;
  auto take = [&work](Value& v) {
    if (auto* a = std::get_if<Array>(&v.data_)) {
      for (Value& e : *a)
        if ((e.IsArray() || e.IsObject()) && e.size() > 0) work.push_back(std::move(e));
      a->clear();
    } else if (auto* o = std::get_if<Object>(&v.data_)) {
      for (Member& m : o->members)
        if ((m.second.IsArray() || m.second.IsObject()) && m.second.size() > 0) work.push_back(std::move(m.second));
      o->members.clear();
    }
  };
  take(*this);
  while (!work.empty()) {
    // Moved out before the pop because take() pushes onto work, which may reallocate and would
    // leave a reference to back() dangling.
    Value v = std::move(work.back());
    work.pop_back();
    take(v);
  }
}

Value Value::NewMap(Members members) { return NewMapFrom(members.data(), members.data() + members.size()); }

// Moves keys and values out of [first, last); the caller still owns those slots and should not
// rely on their contents.
Value Value::NewMapFrom(Member* first, Member* last) {
  Value v;
  v.data_.emplace<Object>(Object{sortedUnique(first, last), true});
  return v;
}

// Sorts small index records instead of the members, then moves each surviving member once.
// Example: b:1, a:2, b:3 sorts to indexes 1, 0, 2; index 0 is skipped as a repeat, giving a:2,
// b:3.
Value::Members Value::sortedUnique(Member* first, Member* last) {
  const size_t n = static_cast<size_t>(last - first);
  Members unique;
  unique.reserve(n);
  // Each key's first eight bytes as a number that orders as the bytes do,
  // so that most comparisons are one integer compare; equal prefixes fall
  // back to the whole keys.
  struct sortKey {
    uint64_t prefix;
    uint32_t index;
  };
  // Up to 32 members need no heap allocation for the sort keys.
  std::array<sortKey, 32> small;
  std::vector<sortKey> large;
  sortKey* keys = small.data();
  if (n > small.size()) {
    large.resize(n);
    keys = large.data();
  }
  for (size_t i = 0; i < n; ++i) keys[i] = sortKey{keyPrefix(first[i].first), static_cast<uint32_t>(i)};
  // -1, 0 or 1 as key a orders before, with or after key b.
  auto compare = [first](const sortKey& a, const sortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    // Equal prefixes don't prove equal keys: they may differ after byte eight, or by trailing zero
    // bytes. std::string also compares bytes as unsigned, so both steps agree on the order.
    const int c = first[a.index].first.compare(first[b.index].first);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  bool ordered = true;
  // Strictly ascending is required, so equal neighbours also leave the fast path and get dropped
  // below.
  for (size_t i = 1; i < n && ordered; ++i) ordered = compare(keys[i - 1], keys[i]) < 0;
  if (ordered) {
    // Already sorted without repeats (Go writes maps so): taken as they are.
    for (Member* m = first; m != last; ++m) unique.push_back(std::move(*m));
    return unique;
  }
  // A stable order of the members by key; of each run of equal keys the last
  // is kept. Small objects sort by insertion.
  auto less = [&compare](const sortKey& a, const sortKey& b) { return compare(a, b) < 0; };
  if (n <= small.size()) {
    for (size_t i = 1; i < n; ++i) {
      const sortKey x = keys[i];
      size_t j = i;
      // Stops at an equal key, so repeats keep their input order; keeping the last one depends on
      // that.
      for (; j > 0 && less(x, keys[j - 1]); --j) keys[j] = keys[j - 1];
      keys[j] = x;
    }
  } else {
    std::stable_sort(keys, keys + n, less);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && compare(keys[i], keys[i + 1]) == 0) continue;
    unique.push_back(std::move(first[keys[i].index]));
  }
  return unique;
}

// Takes the members as they are, neither sorted nor stripped of repeats; lookups then scan and the
// first match wins.
Value Value::NewRecord(Members members) {
  Value v;
  v.data_ = Object{std::move(members), false};
  return v;
}

Value::Kind Value::kind() const {
  // The cases are positions in the variant, with 2 to 4 the three number forms; reordering the
  // alternatives would change kinds without a compile error.
  switch (data_.index()) {
    case 0:
      return Kind::Null;
    case 1:
      return Kind::Bool;
    case 2:
    case 3:
    case 4:
      return Kind::Number;
    case 5:
      return Kind::String;
    case 6:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

// Float is also the answer for values that aren't numbers, so check kind() first.
Value::NumberForm Value::numberForm() const {
  if (std::holds_alternative<int64_t>(data_)) return NumberForm::Int;
  if (std::holds_alternative<uint64_t>(data_)) return NumberForm::Uint;
  return NumberForm::Float;
}

bool Value::IsRecord() const {
  const auto* o = std::get_if<Object>(&data_);
  return o && !o->sorted;
}

bool Value::Bool() const {
  const bool* b = std::get_if<bool>(&data_);
  return b && *b;
}

double Value::Float64() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&data_)) return static_cast<double>(*u);
  return 0;
}

// Saturates instead of wrapping: a uint64 above the int64 maximum gives that maximum. Fractions
// are cut toward zero, so -1.9 gives -1, and NaN gives 0.
int64_t Value::Int64() const {
  if (const auto* i = std::get_if<int64_t>(&data_)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&data_))
    return *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(*u);
  if (const auto* d = std::get_if<double>(&data_)) {
    if (std::isnan(*d)) return 0;
    // As a double this literal rounds to 2^63, the first value out of range; casting it or
    // anything larger would be undefined behaviour.
    if (*d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*d);
  }
  return 0;
}

uint64_t Value::Uint64() const {
  if (const auto* u = std::get_if<uint64_t>(&data_)) return *u;
  if (const auto* i = std::get_if<int64_t>(&data_)) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  if (const auto* d = std::get_if<double>(&data_)) {
    if (std::isnan(*d) || *d <= 0) return 0;
    // Likewise rounds to 2^64, so every double that reaches the cast fits.
    if (*d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(*d);
  }
  return 0;
}

const std::string& Value::String() const {
  const auto* s = std::get_if<std::string>(&data_);
  return s ? *s : emptyString;
}

const Value::Array& Value::Items() const {
  const auto* a = std::get_if<Array>(&data_);
  return a ? *a : emptyArray;
}

// Calling this on any other kind, null included, discards the old content and leaves an empty
// array.
Value::Array& Value::Items() {
  if (!std::holds_alternative<Array>(data_)) data_ = Array{};
  return std::get<Array>(data_);
}

const Value::Members& Value::Fields() const {
  const auto* o = std::get_if<Object>(&data_);
  return o ? o->members : emptyMembers;
}

// Requires an object in sorted form: std::get throws on another kind, and a record's order would
// mislead the binary search.
size_t Value::lowerBound(std::string_view key) const {
  const auto& m = std::get<Object>(data_).members;
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const Member& a, std::string_view k) { return std::string_view(a.first) < k; }) -
         m.begin();
}

const Value* Value::Find(std::string_view key) const {
  const auto* o = std::get_if<Object>(&data_);
  if (!o) return nullptr;
  if (o->sorted) {
    size_t i = lowerBound(key);
    // The bound may be the end or the next larger key, hence both tests.
    return i < o->members.size() && o->members[i].first == key ? &o->members[i].second : nullptr;
  }
  for (const Member& m : o->members)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::Find(std::string_view key) { return const_cast<Value*>(static_cast<const Value&>(*this).Find(key)); }

// Overwriting keeps a member's position. A new key goes to its sorted place in a map and to the
// end of a record; either may invalidate pointers obtained from Find.
void Value::Set(std::string key, Value v) {
  if (!std::holds_alternative<Object>(data_)) data_ = Object{};
  auto& o = std::get<Object>(data_);
  if (o.sorted) {
    size_t i = lowerBound(key);
    if (i < o.members.size() && o.members[i].first == key) {
      o.members[i].second = std::move(v);
    } else {
      o.members.insert(o.members.begin() + static_cast<std::ptrdiff_t>(i), Member{std::move(key), std::move(v)});
    }
    return;
  }
  for (Member& m : o.members) {
    if (m.first == key) {
      m.second = std::move(v);
      return;
    }
  }
  o.members.emplace_back(std::move(key), std::move(v));
}

// Scans linearly in both forms; removing one member leaves the order of the rest intact, so a map
// stays sorted.
bool Value::Erase(std::string_view key) {
  auto* o = std::get_if<Object>(&data_);
  if (!o) return false;
  for (auto it = o->members.begin(); it != o->members.end(); ++it) {
    if (it->first == key) {
      o->members.erase(it);
      return true;
    }
  }
  return false;
}

size_t Value::size() const {
  if (const auto* a = std::get_if<Array>(&data_)) return a->size();
  if (const auto* o = std::get_if<Object>(&data_)) return o->members.size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  Value::Kind k = a.kind();
  if (k != b.kind()) return false;
  switch (k) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.Bool() == b.Bool();
    case Value::Kind::Number:
      // One Float side makes the comparison a double one: the integer 9007199254740993 equals the
      // double 9007199254740992, and NaN equals nothing.
      if (a.numberForm() == Value::NumberForm::Float || b.numberForm() == Value::NumberForm::Float)
        return a.Float64() == b.Float64();
      if (a.numberForm() == b.numberForm())
        return a.numberForm() == Value::NumberForm::Int ? a.rawInt() == b.rawInt() : a.rawUint() == b.rawUint();
      // One side is signed, the other unsigned. The sign tests come first because Uint64() turns
      // -1 into 0, which would otherwise match an unsigned 0.
      return a.Int64() >= 0 && b.Int64() >= 0 && a.Uint64() == b.Uint64();
    case Value::Kind::String:
      return a.String() == b.String();
    case Value::Kind::Array:
      return a.Items() == b.Items();
    case Value::Kind::Object: {
      if (a.size() != b.size()) return false;
      // Member order counts only between two records; when a map is involved, members are matched
      // by key.
      if (a.IsRecord() && b.IsRecord()) return a.Fields() == b.Fields();
      for (const auto& m : a.Fields()) {
        const Value* o = b.Find(m.first);
        if (!o || !(*o == m.second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace vemo::core::json
