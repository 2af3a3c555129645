// The data model behind the Qdrant stand-in: point ids, the filter language
// and vector scoring, as plain functions over json::Value so that they can be
// tested without HTTP. Pure functions and plain values; no shared state.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/json_value.h"

namespace vemo::demo::qdrant {

using core::json::Value;

// A failure reported to the client: status and the whole status.error text.
struct ApiError {
  int Status = 400;
  std::string Message;
};
template <class T>
using Res = std::expected<T, ApiError>;

ApiError FormatError(std::string detail);  // 400 "Format error in JSON body: …"
ApiError WrongInput(std::string detail);   // 400 "Wrong input: …"
ApiError BadRequest(std::string detail);   // 400 "Bad request: …"
ApiError NotFound(std::string detail);     // 404 "Not found: …"
ApiError Validation(std::string detail);   // 422 "Validation error in JSON body: …"

// An unsigned integer or a UUID; integers sort before UUIDs, UUIDs as 128-bit
// numbers.
struct PointID {
  bool IsUUID = false;
  uint64_t Num = 0;  // the integer, or the UUID's high half
  uint64_t Lo = 0;   // the UUID's low half
  friend auto operator<=>(const PointID&, const PointID&) = default;
};

// Reads an id from JSON (integer or UUID text in simple, hyphenated, braced or
// urn:uuid: form, any case); other values give Qdrant's format error.
Res<PointID> ParseID(const Value& v);
// Reads an id from a path segment (decimal integer or UUID text).
std::optional<PointID> ParseIDText(std::string_view s);
// The canonical JSON form: integer, or lower-case hyphenated UUID.
Value IDValue(const PointID& id);
std::string IDText(const PointID& id);

// Distance functions of a collection.
enum class Distance { Cosine, Euclid, Dot, Manhattan };
std::optional<Distance> ParseDistance(std::string_view s);
std::string_view DistanceName(Distance d);
// What is stored for an inserted vector (Cosine: scaled to unit length unless
// zero or already unit within 1e-6).
std::vector<float> Preprocess(Distance d, std::vector<float> v);
// The score of a stored vector against a preprocessed query.
float Score(Distance d, std::span<const float> query, std::span<const float> stored);
// True when a larger score is closer (Cosine, Dot).
bool HigherIsBetter(Distance d);

// A parsed filter.
struct Condition;
struct Filter {
  std::optional<std::vector<Condition>> Must;
  std::optional<std::vector<Condition>> Should;
  std::optional<std::vector<Condition>> MustNot;
  std::optional<std::vector<Condition>> MinShould;
  size_t MinCount = 0;
};

struct Condition {
  enum class Kind { Match, Range, ValuesCount, IsEmpty, IsNull, HasID, Nested };
  enum class MatchKind { Value, Any, Except, Text };
  Kind kind = Kind::Match;
  std::string Key;
  MatchKind Match = MatchKind::Value;
  Value Operand;                           // Value: the value; Any/Except: the list; Text: the text
  std::optional<double> Gt, Gte, Lt, Lte;  // Range and ValuesCount
  std::vector<PointID> IDs;
  std::shared_ptr<Filter> Sub;
};

// Parses a filter object; null gives an empty filter (matches everything).
Res<Filter> ParseFilter(const Value& v);
bool Matches(const Filter& f, const PointID& id, const Value& payload);

// with_payload: true / false / list of keys / {"include": […]} / {"exclude": […]}.
struct PayloadSelector {
  bool Enabled = false;
  std::optional<std::vector<std::string>> Include;
  std::vector<std::string> Exclude;
};
Res<PayloadSelector> ParsePayloadSelector(const Value* v, bool defaultEnabled);
Value SelectPayload(const PayloadSelector& sel, const Value& payload);

// Merges kv into payload at the top level; a null value removes its key.
void MergePayload(Value& payload, const Value& kv);
// Removes a key path ("a" or "a.b").
void DeletePayloadKey(Value& payload, const std::string& path);

}  // namespace vemo::demo::qdrant
