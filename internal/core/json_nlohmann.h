// Bridges between nlohmann/json documents and core::json, so that code that
// builds or receives nlohmann values still writes Go's bytes (never use
// nlohmann's dump() for output: its number format and escaping differ).
//
// Object order follows the document type: nlohmann::ordered_json objects are
// records (insertion order kept), nlohmann::json objects are maps (keys sorted
// bytewise, as Go writes maps). Pure functions, safe from any thread; only
// this header's includers pay for nlohmann/json_fwd.hpp.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/core/error.h"
#include "internal/core/json_value.h"

namespace vemo::core::json {

// The same document as a Value. Integers keep their exact value; binary
// values (which JSON cannot hold) become null.
Value FromNlohmann(const nlohmann::ordered_json& doc);
Value FromNlohmann(const nlohmann::json& doc);

// Go's Marshal of the document (compact, no trailing newline).
Result<std::string> MarshalNlohmann(const nlohmann::ordered_json& doc);
Result<std::string> MarshalNlohmann(const nlohmann::json& doc);

// Decodes data with Go's rules (one value, invalid UTF-8 as U+FFFD, depth
// limit, numbers as float64 as Go's interface{}) into an nlohmann document.
// Decoded objects are maps as in Go: keys come out sorted bytewise and a
// duplicate key keeps the last value. Never throws.
Error UnmarshalNlohmann(std::string_view data, nlohmann::ordered_json& out);

}  // namespace vemo::core::json
