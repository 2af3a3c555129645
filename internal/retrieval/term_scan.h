// The term walk behind normalizedRetrievalTerms, for passes of this package
// that only need to look at each term once: no list of strings is built.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/nfc.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::retrieval::termscan {

inline bool isNumber(char32_t r) { return core::IsNumber(r); }
inline bool isLetterOrNumber(char32_t r) { return core::IsLetter(r) || core::IsNumber(r); }

inline bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Calls f with the NFC form of text; ASCII text, which NFC leaves as it is,
// is passed without a copy.
template <class F>
decltype(auto) withNFC(std::string_view text, F&& f) {
  if (isASCII(text)) return f(text);
  std::string nfc = core::canonicalNFCString(text);
  return f(std::string_view(nfc));
}

// Calls f(inside) with the text inside each closed quote of s, in order: a
// straight double quote closes at the next straight double quote, a left
// curly quote at the next right curly quote. Stops, returning true, as soon
// as f returns true.
template <class F>
bool forEachClosedQuote(std::string_view s, F&& f) {
  char32_t closing = 0;  // 0: no quote open
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    core::DecodedRune d = core::DecodeRune(s, i);
    if (closing == 0) {
      if (d.rune == U'"') closing = U'"';
      if (d.rune == 0x201C) closing = 0x201D;
      start = i + d.size;
    } else if (d.rune == closing) {
      closing = 0;
      if (f(s.substr(start, i - start))) return true;
    }
    i += d.size;
  }
  return false;
}

// Walks the terms of an already normalised text and calls
// emit(term, capitalized) for each, in order; the view is valid only during
// the call. With WithText false the term text is not built (empty views).
template <bool WithText, class Emit>
void forEachTerm(std::string_view s, Emit&& emit) {
  std::string term;
  bool open = false;
  bool capitalized = false;
  bool prevNumber = false;  // the previous code point was a number
  auto close = [&] {
    if (!open) return;
    emit(std::string_view(term), capitalized);
    term.clear();
    open = false;
  };
  size_t i = 0;
  while (i < s.size()) {
    core::DecodedRune d = core::DecodeRune(s, i);
    char32_t r = d.rune;
    size_t next = i + d.size;
    bool number = isNumber(r);
    if (number || isLetterOrNumber(r)) {
      if (!open) {
        open = true;
        capitalized = core::IsUpper(r);
      }
      if constexpr (WithText) core::AppendRune(term, core::ToLower(r));
    } else if (r == U'.' && prevNumber && next < s.size() && isNumber(core::DecodeRune(s, next).rune)) {
      // The number before it keeps a term open.
      if constexpr (WithText) term.push_back('.');
    } else if (r == U'&') {
      close();
      emit(std::string_view("and"), false);
    } else {
      close();
    }
    prevNumber = number;
    i = next;
  }
  close();
}

}  // namespace vemo::retrieval::termscan
