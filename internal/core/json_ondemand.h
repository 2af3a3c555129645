// core::json::ondemand: large replies (vectors above all) read with
// simdjson's on-demand parser straight into records, for callers that keep
// json::Decoder as the reference. Every reader here either stores exactly
// what json::Decoder stores for the value it reads into a fresh record, or
// refuses (returns false); a refusal is not an error of its own: the caller
// decodes the same bytes again with json::Decoder, which gives the records or
// Go's error text. So anything unusual (a key Go would match only by case
// folding, a repeated key, a value of another type, a number that overflows,
// a float that lands on a rounding tie) is refused rather than imitated.
//
// Numbers are parsed here, not by simdjson: the literal is checked against
// JSON's grammar and converted as Go's ParseFloat does for 32 or 64 bits
// (a float32 goes through a double only where that double provably rounds
// to the same float; see json_float32.h).
//
// Thread-safety: safe from any thread on distinct data; ParseObject uses one
// parser per thread (it keeps the buffers sized for the largest body it
// read until the thread ends: reserved about 6 times that size, touched
// about once for a vector reply), and the values it hands out belong to
// that call.
#pragma once

#include <simdjson.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/json.h"

namespace vemo::core::json::ondemand {

using OnDemandValue = simdjson::ondemand::value;

// Where a key of a record goes (see MatchField).
inline constexpr int kSkipField = -1;
inline constexpr int kRefuseField = -2;

// The index of the field named exactly key; kSkipField for a key that no
// field takes under Go's matching (its value is read, checked and dropped);
// kRefuseField for a key Go would give to a field by case folding.
int MatchField(std::string_view key, std::span<const std::string_view> fields);

// Parses a JSON number literal, possibly followed by JSON space (simdjson's
// raw token), as Go's decoder reads it into a float32 / float64 field. False
// for anything that is not a number, and for a number Go refuses (overflow).
bool ParseNumber(std::string_view token, float& out);
bool ParseNumber(std::string_view token, double& out);

// Scalars as Go decodes them into a field of a fresh record: null keeps the
// field as it is.
bool ReadFloat32(OnDemandValue v, float& out);
bool ReadFloat64(OnDemandValue v, double& out);
bool ReadString(OnDemandValue v, std::string& out);
// A float slice: null leaves it empty, an array fills it (out must be empty;
// reserveHint elements are reserved first).
bool ReadFloat32s(OnDemandValue v, std::vector<float>& out, size_t reserveHint = 0);
// A value as Go decodes it into interface{} (numbers float64, objects maps).
bool ReadAny(OnDemandValue v, Value& out);
// A map of interface{} values: null leaves it empty, members set in order
// (the last of a repeated key wins).
bool ReadAnyMap(OnDemandValue v, std::map<std::string, Value>& out);
// The bytes of a scalar value as they stand in the input (json::RawMessage);
// arrays and objects are refused.
bool ReadRawScalar(OnDemandValue v, RawMessage& out);
// Reads and checks a value without keeping it (an unknown field). Arrays
// and objects nested more than 256 deep are refused (the decoder, which
// is iterative, reads them instead).
bool Skip(OnDemandValue v);

// Iterates an object, handing each member's unescaped key and value to
// onField, which returns false to refuse.
template <class OnField>
bool ReadObject(OnDemandValue v, OnField&& onField) {
  simdjson::ondemand::object obj;
  if (v.get_object().get(obj)) return false;
  for (auto member : obj) {
    simdjson::ondemand::field f;
    if (std::move(member).get(f)) return false;
    std::string_view key;
    if (f.unescaped_key().get(key)) return false;
    if (!onField(key, f.value())) return false;
  }
  return true;
}

// Iterates an array, handing each element to onElement (false refuses).
template <class OnElement>
bool ReadArray(OnDemandValue v, OnElement&& onElement) {
  simdjson::ondemand::array arr;
  if (v.get_array().get(arr)) return false;
  for (auto element : arr) {
    OnDemandValue e;
    if (element.get(e)) return false;
    if (!onElement(e)) return false;
  }
  return true;
}

namespace detail {
simdjson::ondemand::parser& threadParser();
// Gives body the spare capacity simdjson reads past the end (content kept).
void ensurePadding(std::string& body);
}  // namespace detail

// Parses body, whose top value must be an object, with this thread's parser
// and hands each member to onField as ReadObject does. True when every
// member was read and simdjson found no fault. Bytes after the object are
// not decoded (json::Decoder reads one value), though simdjson may refuse
// the body for them (invalid UTF-8, an unclosed string): a refusal only.
// body may gain spare capacity; its content is unchanged.
template <class OnField>
bool ParseObject(std::string& body, OnField&& onField) {
  detail::ensurePadding(body);
  simdjson::ondemand::parser& parser = detail::threadParser();
  simdjson::ondemand::document doc;
  if (parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity())).get(doc)) return false;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto member : obj) {
    simdjson::ondemand::field f;
    if (std::move(member).get(f)) return false;
    std::string_view key;
    if (f.unescaped_key().get(key)) return false;
    if (!onField(key, f.value())) return false;
  }
  return true;
}

}  // namespace vemo::core::json::ondemand
