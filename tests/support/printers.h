// How failing tests print the product's small value types that have no
// printer of their own (GoogleTest would otherwise print their bytes).
// Found by argument-dependent lookup: include this header in a test that
// compares such values.
#pragma once

#include <ostream>

#include "internal/learning/reembed_list.h"

namespace vemo::learning {

// lesson "ID" / note "ID"
inline void PrintTo(const ReembedEntry& e, std::ostream* os) { *os << e.Kind << " \"" << e.ID << '"'; }

}  // namespace vemo::learning
