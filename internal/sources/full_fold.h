// Unicode default full case folding (Unicode 15.0, CaseFolding.txt C + F:
// "ß" folds to "ss", "ŉ" to "ʼn"; never the Turkic variant). The table is
// constant-initialised and read-only; FullCaseFold is safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vemo::sources {

// Every code point replaced by its full folding; each invalid UTF-8 byte
// becomes U+FFFD.
std::string FullCaseFold(std::string_view s);

namespace fold_tables {
// One code point and the one to three code points it folds to (unused
// slots hold 0).
struct FullFoldEntry {
  char32_t rune;
  char32_t to[3];
};
// Sorted by rune; written by tools/casefold/gen_full_fold.py.
extern const std::span<const FullFoldEntry> fullFolds;
}  // namespace fold_tables

}  // namespace vemo::sources
