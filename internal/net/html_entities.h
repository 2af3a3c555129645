// HTML text escaping and unescaping with the exact results of Go's html
// package (EscapeString, UnescapeString), over the full HTML5 table of
// named character references.
// Pure functions over immutable tables, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vemo::net {

// Replaces < > & ' " with &lt; &gt; &amp; &#39; &#34;.
std::string EscapeString(std::string_view s);

// Decodes character references as Go's html.UnescapeString:
// - "&#NNN;" and "&#xHH;" (the ';' optional): 0, surrogates and values
//   above U+10FFFF give U+FFFD; 0x80-0x9F go through windows-1252
//   ("&#150;" is "–"); numbers too long for 32 bits wrap as Go's rune does.
// - "&name;" for every HTML5 name, including those standing for two code
//   points; without ';' only the legacy names, longest prefix of at most 6
//   letters first ("&ampx" is "&x", "&notit;" is "¬it;").
// - Anything else ("&foo;", "&", "&#;") stays as written.
// Bytes that are not part of a reference, invalid UTF-8 included, pass
// through unchanged.
std::string UnescapeString(std::string_view s);

// Decodes an attribute value as Go's tokenizer does: as UnescapeString,
// except that a name without ';' followed by '=' stays as written
// ("?a=1&copy=2" keeps "&copy=") and a legacy name is decoded only when it
// is the whole run of letters ("&amp " is "& ", "&region" stays).
std::string UnescapeAttribute(std::string_view s);

}  // namespace vemo::net
