/*
 * Guesses the media type of a byte buffer by testing its leading bytes against an ordered table of
 * signatures. DetectContentType cuts the input, finds where leading white space ends, then walks
 * kSigs and hands each row to the matcher for its kind, passing either the raw data or the part
 * after the white space. The first row that matches supplies the answer, so row order is part of
 * the behaviour. The table is constant and nothing is kept between calls.
 */
#include "internal/net/sniff.h"

#include <cstdint>

namespace vemo::net {
namespace {

// Vertical tab (0x0B) is not in this set: it ends the skipping of white space and then makes
// matchText refuse the data.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Tag-terminating byte.
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// Picks the matcher in DetectContentType. That switch has no default, so a new kind without a case
// there would leave ok false and never match.
enum class Kind { HTML, Masked, Exact, MP4, Text };

// One table row. The views do not own their bytes; they point at string literals, which live as
// long as the program.
struct Sig {
  Kind kind;
  std::string_view pat;   // HTML: upper-case tag; Exact/Masked: pattern
  std::string_view mask;  // Masked only; same length as pat
  bool skipWS;            // Masked only
  std::string_view ct;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";

constexpr Sig html(std::string_view tag) { return {Kind::HTML, tag, {}, false, kHTML}; }
// Patterns holding a NUL need the sv suffix. A plain literal converts up to its first NUL, so
// "\x00\x00\x01\x00" would become an empty pattern, and starts_with accepts that for every input.
constexpr Sig exact(std::string_view pat, std::string_view ct) { return {Kind::Exact, pat, {}, false, ct}; }
// Where a literal is split in two, as in "...\x00" "AIFF", the split ends the hex escape;
// otherwise the A and F that follow would be read as more hex digits.
constexpr Sig masked(std::string_view mask, std::string_view pat, std::string_view ct, bool skipWS = false) {
  return {Kind::Masked, pat, mask, skipWS, ct};
}

using namespace std::string_view_literals;

// Go's sniffSignatures, in order; the first match wins.
constexpr Sig kSigs[] = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),

    // Byte order marks.
    masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),

    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),

    // Audio and video.
    masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"),
    {Kind::MP4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),

    // Fonts: embedded OpenType is 34 ignored bytes then "LP".
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),

    // Archives. RAR uses RAR Labs' signatures (v1.5-4.0 and v5+).
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),

    exact("\x00\x61\x73\x6D"sv, "application/wasm"),

    {Kind::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

// Checks the table at compile time, since matchMasked indexes the mask by the pattern's length and
// would read past a shorter mask.
constexpr bool masksFitPatterns() {
  for (const Sig& s : kSigs) {
    if (s.kind == Kind::Masked && s.mask.size() != s.pat.size()) return false;
  }
  // The long zero runs are hard to count by eye, so the total is pinned: 34 + 2 = 36.
  for (const Sig& s : kSigs) {
    // Embedded OpenType: 34 ignored bytes, then "LP".
    if (s.ct == "application/vnd.ms-fontobject" && s.pat.size() != 36) return false;
  }
  return true;
}
static_assert(masksFitPatterns());

bool matchHTML(std::string_view tag, std::string_view data) {
  // The extra byte is the terminator read after the loop, so a bare "<p" at the end of the data
  // does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); i++) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'p' (0x70) into 'P' (0x50). It is done only where the tag has a
    // letter; on the '1' of "<H1" it would give 0x11 and break the match.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  // The terminator keeps short tags from claiming longer ones: "<body>" fails "<B" because 'o'
  // follows, and goes on to match "<BODY".
  return isTT(static_cast<unsigned char>(data[tag.size()]));
}

bool matchMasked(const Sig& s, std::string_view data) {
  if (data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); i++) {
    // Only the data is masked, so a pattern byte must be zero wherever its mask byte is zero, or
    // the row could never match.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i]))
      return false;
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand (the major
// brand, or a compatible brand; the minor version is skipped).
bool matchMP4(std::string_view data) {
  // Twelve bytes cover the box size, the "ftyp" type and the major brand.
  if (data.size() < 12) return false;
  // The box size is big-endian. Each byte is widened through unsigned char first so that values
  // from 0x80 up are not sign-extended.
  uint32_t boxSize = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the data, which the caller has already cut to SniffLen, so a
  // larger box is refused. This also keeps each substr below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    // With a box size of 24 the brands read are at offsets 8, 16 and 20.
    if (st == 12) continue;
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// No byte that marks binary data (controls other than TAB, LF, FF, CR, ESC).
bool matchText(std::string_view data) {
  for (char ch : data) {
    unsigned char b = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass without any check that they form valid UTF-8. The unsigned copy
    // matters: as a signed char they would be negative and caught by the first test.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Done before anything else, so leading white space uses up part of the limit too.
  if (data.size() > SniffLen) data = data.substr(0, SniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) firstNonWS++;
  // Empty when the input is empty or all white space. No pattern fits then, but matchText accepts
  // an empty view, so the result is "text/plain; charset=utf-8".
  std::string_view afterWS = data.substr(firstNonWS);

  for (const Sig& s : kSigs) {
    bool ok = false;
    switch (s.kind) {
      case Kind::HTML:
        ok = matchHTML(s.pat, afterWS);
        break;
      case Kind::Masked:
        // Only the "<?xml" row sets skipWS; the other masked rows, like the exact ones, must match
        // at offset 0.
        ok = matchMasked(s, s.skipWS ? afterWS : data);
        break;
      case Kind::Exact:
        ok = data.starts_with(s.pat);
        break;
      case Kind::MP4:
        ok = matchMP4(data);
        break;
      case Kind::Text:
        ok = matchText(afterWS);
        break;
    }
    if (ok) return std::string(s.ct);
  }
  // Reached only when the final text row also fails, that is, when a binary control byte was
  // found.
  return "application/octet-stream";
}

}  // namespace vemo::net
