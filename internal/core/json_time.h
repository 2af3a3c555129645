// core::Time in core::json records, as Go's time.Time: written as its
// RFC3339Nano string (years outside 0..9999 fail the encoding), read from an
// RFC 3339 string with the offset kept; null leaves the value unchanged; any
// other JSON value, or a string that does not parse, stops decoding with the
// error (as an UnmarshalJSON failure does in Go). A time field is never
// dropped by omitempty. Include this header where a record has Time members.
// Pure functions, safe from any thread.
#pragma once

#include <string>

#include "internal/core/json.h"
#include "internal/core/time.h"

namespace vemo::core::json {

template <>
struct Codec<Time> {
  static void Decode(Reader& r, Time& v);
  static void Encode(Writer& w, const Time& v);
  static bool IsEmpty(const Time&) { return false; }
  static std::string GoType() { return "time.Time"; }
};

}  // namespace vemo::core::json
