// Character sets of fetched web pages: WHATWG encoding labels, the choice
// of a page's encoding (byte-order mark, Content-Type charset, the HTML
// meta prescan, UTF-8 detection, windows-1252), and decoding to UTF-8 with
// ICU converters chosen by the label table. Follows Go's
// golang.org/x/net/html/charset (DetermineEncoding, NewReader).
// Pure functions; ICU converters are opened per call. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::net {

// The canonical encoding name ("windows-1252", "utf-8", "shift_jis", ...)
// of a label, ASCII white space trimmed and case ignored; "" when the label
// is unknown. "latin1" and "iso-8859-1" name windows-1252, "utf-16" names
// utf-16le, as the standard's table says.
std::string_view LookupEncoding(std::string_view label);

struct DeterminedEncoding {
  std::string_view name;     // canonical
  bool certain = false;      // from a byte-order mark or the Content-Type
  bool passThrough = false;  // UTF-8 by sniffing (or a UTF-16 meta): no decoding
};

// The encoding of a page from its first 1,024 bytes and its Content-Type:
// a byte-order mark (UTF-8, UTF-16BE, UTF-16LE); the charset parameter when
// it names a known encoding; a meta declaration found by the prescan (a
// UTF-16 name there means UTF-8); UTF-8 when those bytes hold a byte of 0x80
// or above and are valid UTF-8 (a character cut at the end ignored);
// otherwise windows-1252.
DeterminedEncoding DetermineEncoding(std::string_view content, std::string_view contentType);

// The encoding declared by the first meta element of content that declares
// a known one (charset="…", or http-equiv="content-type" with a content
// attribute naming a charset); "" when none does.
std::string_view PrescanEncoding(std::string_view content);

// body converted from the named encoding to UTF-8. "utf-8" replaces each
// byte of an invalid sequence with U+FFFD (a byte-order mark stays, as
// U+FEFF); the single- and multi-byte encodings go through ICU with its
// substitution for unmapped bytes. Fails only for a name that has no
// converter ("unsupported encoding \"<name>\"").
core::Result<std::string> DecodeToUTF8(std::string_view name, std::string_view body);

// Go's charset.NewReader read to the end: the encoding determined from the
// first 1,024 bytes, then the whole body decoded; a body that is already
// UTF-8 by sniffing passes unchanged. An empty body fails with "EOF", as
// there is nothing to sniff.
core::Result<std::string> DecodeHTML(std::string_view body, std::string_view contentType);

}  // namespace vemo::net
