/*
 * Checks which content type DetectContentType picks for given leading bytes. Most tests fill a
 * vector of SniffCase rows and hand it to check; the last one calls the detector directly, since
 * its inputs are built around a length limit. Signature rows name the type wanted, while near
 * misses expect plain text or binary. Those two are the fallbacks, and which one applies depends
 * on whether the data holds certain control bytes.
 */
#include "internal/net/sniff.h"

#include <gtest/gtest.h>

namespace vemo::net {
namespace {

using namespace std::string_literals;

const std::string kHTML = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kBinary = "application/octet-stream";

struct SniffCase {
  const char* name;
  // Held as std::string so that data may contain NUL bytes. Rows with a NUL need the s suffix on
  // the literal, because conversion from a plain literal stops at the first NUL and would test
  // shorter data.
  std::string data;
  std::string want;
};

void check(const std::vector<SniffCase>& cases) {
  for (const SniffCase& c : cases) {
    // The name identifies the row, as the data is often unprintable. EXPECT lets the remaining
    // rows run after a failure.
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

TEST(DetectContentType, HTMLRows) {
  // A tag matches in either case after leading white space, but only when a space or '>' follows
  // it. So "<abbr>" is not taken for "<a", and "<br/>" or a tag ending the data stays text. The
  // vertical tab is not skipped and is itself a binary byte, hence binary rather than text.
  std::vector<SniffCase> cases = {
      {"mixed case", "<HtMl><bOdY>blah blah blah</body></html>", kHTML},
      {"doctype after spaces", "   <!DOCTYPE HTML>...", kHTML},
      {"doctype lower", "<!doctype html>", kHTML},
      {"leading CRLF", "\r\n<html>...", kHTML},
      {"leading form feed and tab", "\x0c\t<html>", kHTML},
      {"head", "<head>", kHTML},
      {"script", "<script src=x>", kHTML},
      {"iframe", "<iframe>", kHTML},
      {"h1", "<h1>Title", kHTML},
      {"div", "<div class=x>", kHTML},
      {"font", "<font>", kHTML},
      {"table", "<TABLE>", kHTML},
      {"a with attribute", "<a href=x>", kHTML},
      {"style", "<style>", kHTML},
      {"title", "<title>", kHTML},
      {"b", "<b>bold", kHTML},
      {"body", "<body>", kHTML},
      {"br", "<br>", kHTML},
      {"p with space", "<p class=x>", kHTML},
      {"comment", "<!-- c -->", kHTML},
      // Not by these rows.
      {"abbr", "<abbr>", kText},
      {"h2", "<h2>", kText},
      {"tag at the very end", "<html", kText},
      {"tag then slash", "<br/>", kText},
      {"tag then newline", "<html\n>", kText},
      {"comment without terminator", "<!--x-->", kText},
      {"vertical tab is not white space", "\x0b<html>", kBinary},
      {"text first", "x<html>", kText},
  };
  check(cases);
}

TEST(DetectContentType, SignatureTable) {
  // Signatures are tried before the fallback, so UTF-16 text with NUL bytes is still text. White
  // space is skipped for XML but not for PDF. Some bytes are ignored, such as the four after RIFF,
  // and the "LP" of embedded opentype counts only at offset 34, after the filler. Literals are
  // split where a letter from A to F follows a hex escape, which would otherwise swallow it.
  std::vector<SniffCase> cases = {
      {"xml", "\n<?xml!", "text/xml; charset=utf-8"},
      {"xml upper is not xml", "<?XML", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf after white space is text", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"bom too short for the row", "\xFE\xFF", kText},
      {"icon", "\x00\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
      {"bmp", "BM...", "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x12\x34\x56\x78WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"basic audio", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x00\x00\x00"
       "AIFFCOMM\x00\x00\x00\x12\x00\x01"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00\x00\x00\x00\x0f"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"not ogg", "oggS\x00"s, kBinary},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF,O\n\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF,\x00\x00\x00WAVEfmt \x12\x00\x00\x00\x06"s, "audio/wave"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"embedded opentype", std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x17\x01\x00"s, "font/ttf"},
      {"otf", "OTTO\x00\x0e"s, "font/otf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"not rar", "Rar \x1A\x07\x00"s, kBinary},
      {"wasm", "\x00\x61\x73\x6d\x01\x00"s, "application/wasm"},
  };
  check(cases);
}

TEST(DetectContentType, MP4Box) {
  // The first four bytes are the box size, big-endian, and must be a multiple of 4 that fits in
  // the data. Brands are read at offset 8 and from 16 on; offset 12 holds the minor version and is
  // skipped. In the second row 0x14 is 20 bytes, with isom at 8 and mp41 at 16, so it matches. The
  // 0x11 row does supply 17 bytes, so only the multiple of 4 rules it out.
  std::vector<SniffCase> cases = {
      {"major brand",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "mp42isom<\x06t\xbfmdat"s,
       "video/mp4"},
      {"compatible brand",
       "\x00\x00\x00\x14"
       "ftypisom\x00\x00\x02\x00"
       "mp41"s,
       "video/mp4"},
      {"brand only as minor version",
       "\x00\x00\x00\x10"
       "ftypisom"
       "mp41"s,
       kBinary},
      {"box longer than data",
       "\x00\x00\x00\x40"
       "ftypmp42\x00\x00\x00\x00"s,
       kBinary},
      {"box size not a multiple of 4",
       "\x00\x00\x00\x11"
       "ftypmp42\x00\x00\x00\x00\x00"s,
       kBinary},
      {"not ftyp",
       "\x00\x00\x00\x10"
       "moovmp42\x00\x00\x00\x00"s,
       kBinary},
      {"quicktime brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00"
       "qt  "s,
       kBinary},
  };
  check(cases);
}

TEST(DetectContentType, TextAndBinaryFallback) {
  // Without a signature the bytes alone decide. Escape (1b) passes as text, while NUL and the file
  // separator (1c) make the data binary. Encoding is not checked: ff fe fd is invalid UTF-8 and
  // too short for the UTF-16 row, so it ends as text.
  std::vector<SniffCase> cases = {
      {"empty", "", kText},
      {"binary", "\x01\x02\x03", kBinary},
      {"plain", "This is not HTML. It has \xE2\x98\x83 though.", kText},
      {"invalid utf-8 is still text", "\xff\xfe\xfd", kText},
      {"escape is text", "a\x1b[0mb", kText},
      {"nul is binary", "a\0b"s, kBinary},
      {"file separator is binary", "a\x1c", kBinary},
      {"white space only", " \t\r\n", kText},
  };
  check(cases);
}

TEST(DetectContentType, OnlyTheFirst512BytesCount) {
  EXPECT_EQ(DetectContentType(std::string(500, ' ') + "<html>"), kHTML);
  // The tag's terminator falls beyond the cut.
  EXPECT_EQ(DetectContentType(std::string(507, ' ') + "<html>"), kText);
  // With 506 spaces the '>' is byte 512, the last one looked at; a single space more pushes it out
  // and the tag no longer matches.
  EXPECT_EQ(DetectContentType(std::string(506, ' ') + "<html>"), kHTML);
  // Binary bytes after the cut are not seen.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + "\x00"s), kText);
  // Here the NUL is byte 512 itself and is still seen. The s suffix matters, as a plain literal
  // would append nothing.
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + "\x00"s), kBinary);
}

}  // namespace
}  // namespace vemo::net
