/*
 * Folds the text in one pass: ASCII letters are lowered directly, and other code points are found
 * by binary search in a table that must stay sorted by rune, or copied when it has no entry.
 */
#include "internal/sources/full_fold.h"

#include <algorithm>

#include "internal/core/utf8.h"

namespace vemo::sources {

std::string FullCaseFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto table = fold_tables::fullFolds;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    core::DecodedRune d = core::DecodeRune(s, i);
    i += d.size;
    auto it = std::lower_bound(table.begin(), table.end(), d.rune,
                               [](const fold_tables::FullFoldEntry& e, char32_t r) { return e.rune < r; });
    if (it == table.end() || it->rune != d.rune) {
      core::AppendRune(out, d.rune);
      continue;
    }
    for (char32_t r : it->to) {
      // A 0 ends the folding early: "ß" has 's', 's', 0, so "ss" is appended.
      if (r == 0) break;
      core::AppendRune(out, r);
    }
  }
  return out;
}

}  // namespace vemo::sources
