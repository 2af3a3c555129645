/*
 * Parses the JSON shapes of a Qdrant-like API (point ids, filters, payload selectors) into typed
 * values and applies them to stored points. Filters take two recursive passes: ParseFilter and
 * parseCondition build a tree, then Matches and conditionHolds walk it for one point's id and
 * payload. Parsing stops at the first bad element and returns an ApiError, so evaluation can rely
 * on the operand types the parser let through. Vector scoring is a separate path in which
 * Preprocess has to run before Score for cosine to come out right. The functions share no state;
 * MergePayload and DeletePayloadKey change the payload they are given in place.
 */
#include "internal/demo/qdrant_model.h"

#include <cfloat>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/demo/standin.h"

namespace vemo::demo::qdrant {

// These builders pair the HTTP status with its message prefix, so callers pass only the detail.
ApiError FormatError(std::string detail) { return {400, "Format error in JSON body: " + detail}; }
ApiError WrongInput(std::string detail) { return {400, "Wrong input: " + detail}; }
ApiError BadRequest(std::string detail) { return {400, "Bad request: " + detail}; }
ApiError NotFound(std::string detail) { return {404, "Not found: " + detail}; }
ApiError Validation(std::string detail) { return {422, "Validation error in JSON body: " + detail}; }

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes 32 bare hex digits or the 36-character hyphenated form, optionally in braces or after
// "urn:uuid:". Anything else gives nullopt rather than an error, which leaves the wording of the
// failure to the caller.
std::optional<PointID> parseUUID(std::string_view s) {
  if (core::HasPrefix(s, "urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 32) {
    hex = s;
  } else if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // A hyphen must stand at exactly these four positions and nowhere else. That leaves 36 - 4 =
      // 32 characters in hex, the count the loop below indexes without a further check.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex += s[i];
    }
  } else {
    return std::nullopt;
  }
  PointID id;
  id.IsUUID = true;
  for (size_t i = 0; i < 32; ++i) {
    int d = hexDigit(hex[i]);
    if (d < 0) return std::nullopt;
    // The first 16 digits fill Num and the last 16 fill Lo, most significant digit first. IDText
    // prints the halves in the same order.
    uint64_t& half = i < 16 ? id.Num : id.Lo;
    half = (half << 4) | static_cast<uint64_t>(d);
  }
  return id;
}

// Field values at a key path: "a.b" looks into objects (and into each object
// of an array), "a[]" steps into the elements of an array.
std::vector<const Value*> valuesAt(const Value& payload, std::string_view key) {
  // The results point into payload, so they hold only while it is unchanged. For
  // {"a":[{"b":1},{"b":[2,3]}]} the key "a.b" yields 1 and [2,3], while "a.b[]" yields 1, 2 and 3.
  std::vector<const Value*> cur{&payload};
  for (std::string_view seg : core::Split(key, ".")) {
    bool flatten = core::HasSuffix(seg, "[]");
    if (flatten) seg.remove_suffix(2);
    std::vector<const Value*> next;
    auto step = [&](const Value* v) {
      // Values that are not objects, and objects without the field, drop out quietly; a path that
      // does not exist ends as an empty list.
      if (!v->IsObject()) return;
      if (const Value* f = v->Find(seg)) next.push_back(f);
    };
    for (const Value* v : cur) {
      if (v->IsArray()) {
        for (const Value& e : v->Items()) step(&e);
      } else {
        step(v);
      }
    }
    if (flatten) {
      std::vector<const Value*> flat;
      for (const Value* v : next) {
        if (v->IsArray()) {
          for (const Value& e : v->Items()) flat.push_back(&e);
        } else {
          flat.push_back(v);
        }
      }
      next = std::move(flat);
    }
    cur = std::move(next);
  }
  return cur;
}

// Leaf values with one level of arrays expanded: what a match looks at.
std::vector<const Value*> scalarsAt(const Value& payload, std::string_view key) {
  std::vector<const Value*> out;
  for (const Value* v : valuesAt(payload, key)) {
    if (v->IsArray()) {
      // An empty array adds nothing here, so callers cannot tell it from a missing field.
      for (const Value& e : v->Items()) out.push_back(&e);
    } else {
      out.push_back(v);
    }
  }
  return out;
}

// Goes by the number's form, not its value: a number held as Float is not an integer even when it
// has no fraction.
bool isInteger(const Value& v) { return v.IsNumber() && v.numberForm() != Value::NumberForm::Float; }

// Integers may be held in signed or unsigned form. Signs are compared first so that Uint64 is read
// only from values that are not negative.
bool sameInteger(const Value& a, const Value& b) {
  if (!isInteger(a) || !isInteger(b)) return false;
  bool aneg = a.numberForm() == Value::NumberForm::Int && a.rawInt() < 0;
  bool bneg = b.numberForm() == Value::NumberForm::Int && b.rawInt() < 0;
  if (aneg != bneg) return false;
  if (aneg) return a.rawInt() == b.rawInt();
  return a.Uint64() == b.Uint64();
}

// Type-strict equality of a stored scalar with a match operand.
bool scalarEquals(const Value& stored, const Value& operand) {
  if (operand.IsString()) return stored.IsString() && stored.String() == operand.String();
  if (operand.IsBool()) return stored.IsBool() && stored.Bool() == operand.Bool();
  // The parser admits only strings, booleans and integers as operands, so what is left here is an
  // integer. A stored string "1" does not equal the operand 1, nor does a stored Float.
  return sameInteger(stored, operand);
}

// Declared ahead because the evaluation is recursive: conditionHolds calls Matches for a nested
// filter, and Matches comes back through the clause helpers.
bool conditionHolds(const Condition& c, const PointID& id, const Value& payload);

// An empty list holds, which makes an empty "must" no restriction.
bool clauseAll(const std::vector<Condition>& cs, const PointID& id, const Value& p) {
  for (const auto& c : cs) {
    if (!conditionHolds(c, id, p)) return false;
  }
  return true;
}

size_t clauseCount(const std::vector<Condition>& cs, const PointID& id, const Value& p) {
  size_t n = 0;
  for (const auto& c : cs) n += conditionHolds(c, id, p) ? 1 : 0;
  return n;
}

// Bounds that are not set do not limit, so an empty range accepts any number. Each test is written
// as a negated comparison so that NaN fails every bound that is set.
bool inRange(const Condition& c, double x) {
  if (c.Gt && !(x > *c.Gt)) return false;
  if (c.Gte && !(x >= *c.Gte)) return false;
  if (c.Lt && !(x < *c.Lt)) return false;
  if (c.Lte && !(x <= *c.Lte)) return false;
  return true;
}

bool conditionHolds(const Condition& c, const PointID& id, const Value& payload) {
  switch (c.kind) {
    case Condition::Kind::Nested:
      return Matches(*c.Sub, id, payload);
    case Condition::Kind::HasID:
      for (const auto& x : c.IDs) {
        if (x == id) return true;
      }
      return false;
    // True for a missing field, null, an empty array, and an array holding only nulls; a single
    // non-null value makes it false.
    case Condition::Kind::IsEmpty:
      for (const Value* v : scalarsAt(payload, c.Key)) {
        if (!v->IsNull()) return false;
      }
      return true;
    // Unlike IsEmpty, this needs an actual null, either the value itself or an array element. A
    // missing field or an empty array does not count, which is why it reads valuesAt and not
    // scalarsAt.
    case Condition::Kind::IsNull:
      for (const Value* v : valuesAt(payload, c.Key)) {
        if (v->IsNull()) return true;
        if (v->IsArray()) {
          for (const Value& e : v->Items()) {
            if (e.IsNull()) return true;
          }
        }
      }
      return false;
    case Condition::Kind::ValuesCount: {
      size_t n = 0;
      // An array counts all its elements, nulls included; any other non-null value counts 1. With
      // {"a":[1,null]} the count is 2. A missing field counts 0 and so satisfies "lt": 1.
      for (const Value* v : valuesAt(payload, c.Key)) n += v->IsArray() ? v->size() : (v->IsNull() ? 0 : 1);
      return inRange(c, static_cast<double>(n));
    }
    case Condition::Kind::Range:
      // One element has to meet all bounds by itself: [1,10] fails gt 3 with lt 7, as 1 is too low
      // and 10 too high.
      for (const Value* v : scalarsAt(payload, c.Key)) {
        if (v->IsNumber() && inRange(c, v->Float64())) return true;
      }
      return false;
    case Condition::Kind::Match:
      for (const Value* v : scalarsAt(payload, c.Key)) {
        // Nulls are never compared. A field that is missing or holds only nulls therefore fails
        // every kind of match, Except included.
        if (v->IsNull()) continue;
        switch (c.Match) {
          case Condition::MatchKind::Value:
            if (scalarEquals(*v, c.Operand)) return true;
            break;
          case Condition::MatchKind::Any:
            for (const Value& o : c.Operand.Items()) {
              if (scalarEquals(*v, o)) return true;
            }
            break;
          // Holds as soon as one stored value is not in the list: ["a","b"] passes except ["a"]
          // because of "b".
          case Condition::MatchKind::Except: {
            bool listed = false;
            for (const Value& o : c.Operand.Items()) listed = listed || scalarEquals(*v, o);
            if (!listed) return true;
            break;
          }
          case Condition::MatchKind::Text:
            if (v->IsString() && core::Contains(v->String(), c.Operand.String())) return true;
            break;
        }
      }
      return false;
  }
  return false;
}

// Describes the offending value inside "invalid type" messages. A "must" of 5 is reported as:
// invalid type: integer `5`, expected a condition or a list of conditions.
std::string kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", v.Bool());
    case Value::Kind::Number:
      return isInteger(v) ? fmt::format("integer `{}`", EncodeJSON(v))
                          : fmt::format("floating point `{}`", EncodeJSON(v));
    case Value::Kind::String:
      return fmt::format("string \"{}\"", v.String());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

Res<Condition> parseCondition(const Value& v);

// Accepts a single condition object as a list of one. Absent or null gives nullopt, which must
// stay distinct from an empty list: Matches ignores an absent "should", but an empty one lets no
// point through.
Res<std::optional<std::vector<Condition>>> parseClause(const Value* v) {
  if (!v || v->IsNull()) return std::nullopt;
  std::vector<Condition> out;
  if (v->IsObject()) {
    auto c = parseCondition(*v);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
    return out;
  }
  if (!v->IsArray())
    return std::unexpected(
        FormatError("invalid type: " + kindName(*v) + ", expected a condition or a list of conditions"));
  for (const Value& e : v->Items()) {
    auto c = parseCondition(e);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Three outcomes: an error for a value that is not a number, nullopt for no bound, or the bound as
// a double.
Res<std::optional<double>> rangeBound(const Value& obj, std::string_view name) {
  const Value* b = obj.Find(name);
  if (!b || b->IsNull()) return std::nullopt;
  if (!b->IsNumber()) return std::unexpected(FormatError("invalid type: " + kindName(*b) + ", expected f64"));
  return b->Float64();
}

Res<Condition> parseRange(Condition c, const Value& r) {
  if (!r.IsObject()) return std::unexpected(FormatError("invalid type: " + kindName(r) + ", expected struct Range"));
  // Unknown names are refused so that a misspelt bound cannot silently widen the range.
  for (const auto& [k, _] : r.Fields()) {
    if (k != "gt" && k != "gte" && k != "lt" && k != "lte") {
      return std::unexpected(FormatError("unknown field `" + k + "`, expected one of `lt`, `gt`, `gte`, `lte`"));
    }
  }
  for (auto [name, slot] : {std::pair{"gt", &c.Gt}, {"gte", &c.Gte}, {"lt", &c.Lt}, {"lte", &c.Lte}}) {
    auto b = rangeBound(r, name);
    if (!b) return std::unexpected(b.error());
    *slot = *b;
  }
  return c;
}

Res<Value> parseMatchList(const Value& list) {
  if (!list.IsArray())
    return std::unexpected(FormatError("data did not match any variant of untagged enum AnyVariants"));
  // The list must be all strings or all integers. ["a",1] passes the check on each element but
  // sets both flags and is refused after the loop; an empty list sets neither and is accepted.
  bool strings = false, ints = false;
  for (const Value& e : list.Items()) {
    strings = strings || e.IsString();
    ints = ints || isInteger(e);
    if (!e.IsString() && !isInteger(e))
      return std::unexpected(FormatError("data did not match any variant of untagged enum AnyVariants"));
  }
  if (strings && ints)
    return std::unexpected(FormatError("data did not match any variant of untagged enum AnyVariants"));
  return list;
}

// Exactly one operator is allowed per match object. c.kind is left as it came in, and
// parseCondition does not set it on this path either, so matches depend on the kind a new
// Condition starts with.
Res<Condition> parseMatch(Condition c, const Value& m) {
  if (!m.IsObject() || m.size() != 1)
    return std::unexpected(FormatError("data did not match any variant of untagged enum Match"));
  const auto& [name, operand] = m.Fields().front();
  if (name == "value") {
    // Floating point operands are turned away because scalarEquals compares numbers only as
    // integers.
    if (!operand.IsString() && !operand.IsBool() && !isInteger(operand)) {
      return std::unexpected(FormatError("data did not match any variant of untagged enum ValueVariants"));
    }
    c.Match = Condition::MatchKind::Value;
    c.Operand = operand;
    return c;
  }
  if (name == "any" || name == "except") {
    auto list = parseMatchList(operand);
    if (!list) return std::unexpected(list.error());
    c.Match = name == "any" ? Condition::MatchKind::Any : Condition::MatchKind::Except;
    c.Operand = *list;
    return c;
  }
  if (name == "text") {
    if (!operand.IsString())
      return std::unexpected(FormatError("invalid type: " + kindName(operand) + ", expected a string"));
    c.Match = Condition::MatchKind::Text;
    c.Operand = operand;
    return c;
  }
  return std::unexpected(FormatError("data did not match any variant of untagged enum Match"));
}

Res<std::string> keyOf(const Value& v) {
  const Value* k = v.IsObject() ? v.Find("key") : nullptr;
  if (!k) return std::unexpected(FormatError("missing field `key`"));
  if (!k->IsString()) return std::unexpected(FormatError("invalid type: " + kindName(*k) + ", expected a string"));
  return k->String();
}

// A "key" member marks a condition on a field. Without it the object must be a lone is_empty,
// is_null or has_id, or else a whole filter, which is parsed recursively into Sub.
Res<Condition> parseCondition(const Value& v) {
  if (!v.IsObject()) return std::unexpected(FormatError("data did not match any variant of untagged enum Condition"));
  Condition c;
  if (v.Find("key")) {
    auto key = keyOf(v);
    if (!key) return std::unexpected(key.error());
    c.Key = *key;
    const Value* match = v.Find("match");
    const Value* range = v.Find("range");
    const Value* count = v.Find("values_count");
    const Value* empty = v.Find("is_empty");
    const Value* null = v.Find("is_null");
    for (const auto& [k, _] : v.Fields()) {
      if (k != "key" && k != "match" && k != "range" && k != "values_count" && k != "is_empty" && k != "is_null") {
        return std::unexpected(FormatError("data did not match any variant of untagged enum Condition"));
      }
    }
    // The first member in this order that is present and not null decides the kind, and the ones
    // after it are not read.
    if (match && !match->IsNull()) return parseMatch(std::move(c), *match);
    if (range && !range->IsNull()) {
      c.kind = Condition::Kind::Range;
      return parseRange(std::move(c), *range);
    }
    if (count && !count->IsNull()) {
      c.kind = Condition::Kind::ValuesCount;
      return parseRange(std::move(c), *count);
    }
    // Only true selects this kind. {"key":"a","is_empty":false} falls through to the Bad request
    // error below.
    if (empty && empty->IsBool() && empty->Bool()) {
      c.kind = Condition::Kind::IsEmpty;
      return c;
    }
    if (null && null->IsBool() && null->Bool()) {
      c.kind = Condition::Kind::IsNull;
      return c;
    }
    return std::unexpected(BadRequest("At least one field condition must be specified"));
  }
  // The size check makes these forms exclusive: with a second member the object falls to the name
  // check further down and is refused there.
  if (const Value* e = v.Find("is_empty"); e && v.size() == 1) {
    auto key = keyOf(*e);
    if (!key) return std::unexpected(key.error());
    c.kind = Condition::Kind::IsEmpty;
    c.Key = *key;
    return c;
  }
  if (const Value* n = v.Find("is_null"); n && v.size() == 1) {
    auto key = keyOf(*n);
    if (!key) return std::unexpected(key.error());
    c.kind = Condition::Kind::IsNull;
    c.Key = *key;
    return c;
  }
  if (const Value* ids = v.Find("has_id"); ids && v.size() == 1) {
    if (!ids->IsArray())
      return std::unexpected(FormatError("invalid type: " + kindName(*ids) + ", expected a sequence"));
    c.kind = Condition::Kind::HasID;
    for (const Value& e : ids->Items()) {
      auto id = ParseID(e);
      // One invalid id fails the whole condition; the ids before it are discarded.
      if (!id) return std::unexpected(id.error());
      c.IDs.push_back(*id);
    }
    return c;
  }
  // ParseFilter checks the same names, but checking here first reports a mismatch as a bad
  // Condition rather than an unknown Filter field. An empty object passes and becomes a nested
  // filter that matches every point.
  for (const auto& [k, _] : v.Fields()) {
    if (k != "must" && k != "should" && k != "must_not" && k != "min_should") {
      return std::unexpected(FormatError("data did not match any variant of untagged enum Condition"));
    }
  }
  auto f = ParseFilter(v);
  if (!f) return std::unexpected(f.error());
  c.kind = Condition::Kind::Nested;
  c.Sub = std::make_shared<Filter>(std::move(*f));
  return c;
}

}  // namespace

// For ids in JSON, where the type matters: numbers must be integers that are not negative, and
// strings must be UUIDs. The string "42" is refused here, though ParseIDText accepts the same
// characters.
Res<PointID> ParseID(const Value& v) {
  if (v.IsNumber() && isInteger(v) && !(v.numberForm() == Value::NumberForm::Int && v.rawInt() < 0)) {
    return PointID{false, v.Uint64(), 0};
  }
  if (v.IsString()) {
    if (auto id = parseUUID(v.String())) return *id;
  }
  std::string shown = v.IsString() ? v.String() : EncodeJSON(v);
  return std::unexpected(FormatError(
      fmt::format("{} is not a valid point ID, valid values are either an unsigned integer or a UUID", shown)));
}

// For ids in plain text, with no JSON type to go by: digits alone mean a numeric id, anything else
// is tried as a UUID.
std::optional<PointID> ParseIDText(std::string_view s) {
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars reports overflow instead of wrapping, so 18446744073709551616, one above the
    // 64-bit maximum, gives nullopt.
    if (ec == std::errc() && p == s.data() + s.size()) return PointID{false, n, 0};
    return std::nullopt;
  }
  return parseUUID(s);
}

std::string IDText(const PointID& id) {
  if (!id.IsUUID) return std::to_string(id.Num);
  // Padding each half to 16 digits keeps the cut positions below valid. Num 1 and Lo 2 give
  // 00000000-0000-0001-0000-000000000002. Every accepted spelling of a UUID thus prints in one
  // lower-case form.
  std::string h = fmt::format("{:016x}{:016x}", id.Num, id.Lo);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Keeps the JSON type that ParseID expects, so an id written out can be read back.
Value IDValue(const PointID& id) { return id.IsUUID ? Value(IDText(id)) : Value(id.Num); }

std::optional<Distance> ParseDistance(std::string_view s) {
  if (s == "Cosine") return Distance::Cosine;
  if (s == "Euclid") return Distance::Euclid;
  if (s == "Dot") return Distance::Dot;
  if (s == "Manhattan") return Distance::Manhattan;
  return std::nullopt;
}

std::string_view DistanceName(Distance d) {
  switch (d) {
    case Distance::Cosine:
      return "Cosine";
    case Distance::Euclid:
      return "Euclid";
    case Distance::Dot:
      return "Dot";
    case Distance::Manhattan:
      return "Manhattan";
  }
  return "Cosine";
}

// Scales cosine vectors to unit length, so that Score can use a plain dot product. {3,4} has
// squared length 25, is divided by 5 and becomes {0.6,0.8}. Other distances return the vector as
// given.
std::vector<float> Preprocess(Distance d, std::vector<float> v) {
  if (d != Distance::Cosine) return v;
  float sq = 0;
  for (float x : v) sq += x * x;
  // A vector of nearly zero length is left alone to avoid dividing by zero. One that already has
  // unit length is too, so repeated calls do not shift its values by rounding.
  if (sq < FLT_EPSILON || std::fabs(sq - 1.0f) <= 1.0e-6f) return v;
  float len = std::sqrt(sq);
  for (float& x : v) x /= len;
  return v;
}

// For Cosine both vectors must have been through Preprocess, since lengths are not divided out
// here. Components beyond the shorter vector are ignored. Between {0,0} and {3,4}, Euclid gives
// sqrt(9 + 16) = 5 and Manhattan gives 7.
float Score(Distance d, std::span<const float> q, std::span<const float> s) {
  float acc = 0;
  size_t n = std::min(q.size(), s.size());
  switch (d) {
    case Distance::Cosine:
    case Distance::Dot:
      for (size_t i = 0; i < n; ++i) acc += q[i] * s[i];
      return acc;
    case Distance::Euclid:
      for (size_t i = 0; i < n; ++i) acc += (q[i] - s[i]) * (q[i] - s[i]);
      return std::sqrt(acc);
    case Distance::Manhattan:
      for (size_t i = 0; i < n; ++i) acc += std::fabs(q[i] - s[i]);
      return acc;
  }
  return acc;
}

// Cosine and Dot are similarities that grow as vectors align, while Euclid and Manhattan are
// distances where 0 is an exact hit. Ranking and score limits have to reverse between the two
// groups.
bool HigherIsBetter(Distance d) { return d == Distance::Cosine || d == Distance::Dot; }

// Null and an empty object both give a filter with no clauses, which matches every point.
Res<Filter> ParseFilter(const Value& v) {
  Filter f;
  if (v.IsNull()) return f;
  if (!v.IsObject()) return std::unexpected(FormatError("invalid type: " + kindName(v) + ", expected struct Filter"));
  for (const auto& [k, _] : v.Fields()) {
    if (k != "must" && k != "should" && k != "must_not" && k != "min_should") {
      return std::unexpected(
          FormatError("unknown field `" + k + "`, expected one of `should`, `min_should`, `must`, `must_not`"));
    }
  }
  for (auto [name, slot] : {std::pair{"must", &f.Must}, {"should", &f.Should}, {"must_not", &f.MustNot}}) {
    auto clause = parseClause(v.Find(name));
    if (!clause) return std::unexpected(clause.error());
    *slot = std::move(*clause);
  }
  if (const Value* ms = v.Find("min_should"); ms && !ms->IsNull()) {
    const Value* conds = ms->Find("conditions");
    const Value* count = ms->Find("min_count");
    if (!conds || !count || !isInteger(*count))
      return std::unexpected(FormatError("min_should: missing field `conditions` or `min_count`"));
    auto clause = parseClause(conds);
    if (!clause) return std::unexpected(clause.error());
    // "conditions" given as null becomes an empty list. Its count is then 0, so a min_count of 1
    // or more matches nothing.
    f.MinShould = clause->value_or(std::vector<Condition>{});
    f.MinCount = count->Uint64();
  }
  return f;
}

// All clauses that are present must pass. With should [A,B] and must_not [C], a point needs A or B
// and must not meet C. Empty lists differ by clause: an empty "must" or "must_not" passes, an
// empty "should" fails.
bool Matches(const Filter& f, const PointID& id, const Value& payload) {
  if (f.Must && !clauseAll(*f.Must, id, payload)) return false;
  if (f.Should && clauseCount(*f.Should, id, payload) == 0) return false;
  if (f.MustNot && clauseCount(*f.MustNot, id, payload) > 0) return false;
  if (f.MinShould && clauseCount(*f.MinShould, id, payload) < f.MinCount) return false;
  return true;
}

// Reads a boolean, a list of names, or an object with just "include" or "exclude". defaultEnabled
// decides only when the selector is absent or null; a list or object switches the payload on
// whatever the default.
Res<PayloadSelector> ParsePayloadSelector(const Value* v, bool defaultEnabled) {
  PayloadSelector sel;
  sel.Enabled = defaultEnabled;
  if (!v || v->IsNull()) return sel;
  auto keys = [](const Value& list) -> Res<std::vector<std::string>> {
    if (!list.IsArray())
      return std::unexpected(FormatError("data did not match any variant of untagged enum WithPayloadInterface"));
    std::vector<std::string> out;
    for (const Value& e : list.Items()) {
      if (!e.IsString())
        return std::unexpected(FormatError("data did not match any variant of untagged enum WithPayloadInterface"));
      out.push_back(e.String());
    }
    return out;
  };
  if (v->IsBool()) {
    sel.Enabled = v->Bool();
    return sel;
  }
  if (v->IsArray()) {
    auto k = keys(*v);
    if (!k) return std::unexpected(k.error());
    sel.Enabled = true;
    // Include stays set even for an empty list, and SelectPayload then keeps no key; an unset
    // Include keeps them all.
    sel.Include = std::move(*k);
    return sel;
  }
  if (v->IsObject() && v->size() == 1) {
    if (const Value* inc = v->Find("include")) {
      auto k = keys(*inc);
      if (!k) return std::unexpected(k.error());
      sel.Enabled = true;
      sel.Include = std::move(*k);
      return sel;
    }
    if (const Value* exc = v->Find("exclude")) {
      auto k = keys(*exc);
      if (!k) return std::unexpected(k.error());
      sel.Enabled = true;
      sel.Exclude = std::move(*k);
      return sel;
    }
  }
  return std::unexpected(FormatError("data did not match any variant of untagged enum WithPayloadInterface"));
}

// Builds a new map and leaves the input as it is. Names are compared whole with the top-level
// keys, and Exclude is applied after Include. Enabled is not looked at here, so the caller has to
// act on it.
Value SelectPayload(const PayloadSelector& sel, const Value& payload) {
  Value out = Value::NewMap();
  for (const auto& [k, v] : payload.Fields()) {
    bool keep = true;
    if (sel.Include) {
      keep = false;
      for (const auto& want : *sel.Include) keep = keep || want == k;
    }
    for (const auto& drop : sel.Exclude) keep = keep && drop != k;
    if (keep) out.Set(k, v);
  }
  return out;
}

// A null in kv deletes the key instead of storing null: {"a":1,"b":2} merged with {"a":null,"b":3}
// becomes {"b":3}. The merge is one level deep, so a nested object is replaced whole.
void MergePayload(Value& payload, const Value& kv) {
  if (!payload.IsObject()) payload = Value::NewMap();
  for (const auto& [k, v] : kv.Fields()) {
    if (v.IsNull()) {
      payload.Erase(k);
    } else {
      payload.Set(k, v);
    }
  }
}

// Follows the dotted path one segment per call and erases only the last one: "a.b" turns
// {"a":{"b":1,"c":2}} into {"a":{"c":2}}. A step that is missing or not an object ends it with no
// change, and arrays are not entered as they are in valuesAt. Parent objects stay even when left
// empty.
void DeletePayloadKey(Value& payload, const std::string& path) {
  auto [head, rest, found] = core::Cut(path, ".");
  if (!found) {
    payload.Erase(path);
    return;
  }
  if (Value* inner = payload.Find(head); inner && inner->IsObject()) DeletePayloadKey(*inner, std::string(rest));
}

}  // namespace vemo::demo::qdrant
