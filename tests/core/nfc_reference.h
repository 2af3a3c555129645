// The straightforward canonical NFC normaliser the product one is checked
// against: it decodes the whole text to code points (invalid bytes as
// U+FFFD), decomposes each through hash tables, reorders and composes in one
// pass and encodes the result. Slow but plainly right; tests only.
//
// Safe from any thread: its tables are loaded once, on first use, from the
// same embedded constant as the product's, and only read afterwards.
#pragma once

#include <string>
#include <string_view>

namespace vemo::core {

// The NFC form of a UTF-8 text, computed the simple way.
std::string referenceCanonicalNFCString(std::string_view text);

}  // namespace vemo::core
