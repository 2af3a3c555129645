// Content-type sniffing with the exact results of Go's
// http.DetectContentType (the WHATWG MIME sniffing rules as Go applies them).
// Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vemo::net {

// Go's sniff length: only this many leading bytes are examined.
inline constexpr size_t SniffLen = 512;

// The media type of data judged by its first SniffLen bytes, in Go's order:
// HTML tags ("<html", "<a", "<!--", … case-insensitive, after leading
// white space, followed by ' ' or '>') → "text/html; charset=utf-8"; "<?xml"
// → "text/xml; charset=utf-8"; PDF, PostScript; UTF-16/UTF-8 byte order
// marks → "text/plain; charset=utf-16be|utf-16le|utf-8"; images (icon, bmp,
// gif, webp, png, jpeg); audio and video (basic, aiff, mpeg, ogg, midi, avi,
// wave, mp4, webm); fonts (eot, ttf, otf, collection, woff, woff2); gzip,
// zip, rar, wasm; then "text/plain; charset=utf-8" when no binary control
// byte follows the leading white space, else "application/octet-stream".
// Never empty.
std::string DetectContentType(std::string_view data);

}  // namespace vemo::net
