// core::Time as a core::json member type, with Go's time.Time JSON methods.
// Include this header where a record has Time members. Stateless, safe from
// any thread.
//
// Written as the RFC3339Nano string (years outside 0..9999 fail the
// encoding); read with ParseRFC3339 (Go 1.22's reading, looser than RFC 3339
// in a few places) from the string's raw bytes, offset kept; null leaves
// the value unchanged; any other JSON value, or a string that does not parse,
// stops decoding with that error, as an UnmarshalJSON failure does in Go. A
// time member is never dropped by omitempty.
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
