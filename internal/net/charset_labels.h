// The generated tables behind charset.h: WHATWG encoding labels sorted by
// label, and the upper half of ISO-8859-16. Immutable; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemo::net::detail {

struct EncodingLabel {
  std::string_view label;  // lower case, as the standard lists it
  std::string_view name;   // the canonical encoding name
};

extern const EncodingLabel kEncodingLabels[];
extern const size_t kEncodingLabelCount;
extern const char16_t kISO885916High[128];

}  // namespace vemo::net::detail
