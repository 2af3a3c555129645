/*
 * Reduces text to a comparable form in one pass over its NFC runes.
 */
#include "internal/agent/search_query.h"

#include "internal/core/nfc.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::agent {

std::string normalizeSearchQuery(std::string_view text) {
  const std::string nfc = core::canonicalNFCString(text);
  std::string out;
  out.reserve(nfc.size());
  bool pendingSpace = false;
  core::ForEachRune(nfc, [&](char32_t r, size_t, size_t) {
    if (!core::IsLetter(r) && !core::IsNumber(r)) {
      pendingSpace = true;
      return;
    }
    // Writing the space only before a later kept rune leaves none at either end: "--a, b!" gives
    // "a b".
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    core::AppendRune(out, core::ToLower(r));
  });
  return out;
}

}  // namespace vemo::agent
