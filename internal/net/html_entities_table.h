// The HTML5 named character reference table, generated from the WHATWG list
// by tools/htmlentities/gen.py. Names include the trailing ';' where the
// list has one; the legacy names also appear without it.
// Immutable data, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemo::net::detail {

struct HTMLEntity {
  std::string_view name;  // "amp;", "amp", "NotEqualTilde;"
  char32_t first;
  char32_t second;  // 0 unless the reference stands for two code points
};

// Sorted by name (bytewise).
extern const HTMLEntity kHTMLEntities[];
extern const size_t kHTMLEntityCount;

// The longest legacy name, i.e. one valid without ';' ("middot", "frac34").
inline constexpr size_t kLongestEntityWithoutSemicolon = 6;

}  // namespace vemo::net::detail
