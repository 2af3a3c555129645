// Go-syntax string quoting: strconv.Quote and QuoteRune (fmt's %q).
//
// Printable code points (Go's unicode.IsPrint) are written as they are,
// everything else as a Go escape; each invalid UTF-8 byte becomes \xNN. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vemo::core {

// s as a double-quoted Go string literal: "a\"b", "tab\tx", "\x1b", "\xff",
// "é", "\u00a0", "\U000e0001". Escapes use lower-case hex.
std::string Quote(std::string_view s);

// r as a single-quoted Go rune literal: 'a', '\'', '\n', '\u00a0'. Surrogates
// and values above U+10FFFF quote as U+FFFD ('�').
std::string QuoteRune(char32_t r);

// Appends Quote(s) to out.
void AppendQuote(std::string& out, std::string_view s);

}  // namespace vemo::core
