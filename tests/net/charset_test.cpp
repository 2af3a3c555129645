/*
 * Pins how bytes in a named, declared or guessed charset become UTF-8. The tests climb in steps:
 * label lookup, the choice of an encoding from content and header, decoding by encoding name, and
 * then the whole path for an HTML body. Most are tables of literal inputs run in a loop, with the
 * case name or input streamed into the failure text. The last test stands apart: it runs a Python
 * generator through the shell, writes to the temp directory and compares the result with the
 * committed label table.
 */
#include "internal/net/charset.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::net {
namespace {

// Lookup ignores case and surrounding spaces, so " Latin1 " gives windows-1252, but the rest of
// the label must match whole: "windows-1252x" finds nothing. Several labels lead to an encoding of
// another name, as gb2312 does to gbk. An unknown or empty label gives an empty name, not an
// error.
TEST(LookupEncoding, Labels) {
  struct Case {
    const char* label;
    const char* name;
  } cases[] = {
      {"iso-8859-1", "windows-1252"},
      {" Latin1 ", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"ascii", "windows-1252"},
      {"utf8", "utf-8"},
      {"UTF-16", "utf-16le"},
      {"sjis", "shift_jis"},
      {"x-sjis", "shift_jis"},
      {"gb2312", "gbk"},
      {"koi8", "koi8-r"},
      {"iso-8859-16", "iso-8859-16"},
      {"utf-7", ""},
      {"", ""},
      {"windows-1252x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupEncoding(c.label), c.name) << c.label;
}

// The rows fix the order of precedence: byte order mark, then a known header charset, then the
// first meta with a known charset, then a check of high bytes for valid UTF-8, and last
// windows-1252. An unknown name at one step falls through to the next instead of failing.
TEST(DetermineEncoding, Order) {
  struct Case {
    const char* name;
    std::string content;
    const char* contentType;
    const char* encoding;
    // True only in the rows decided by a byte order mark or the header; a meta charset and a guess
    // from the bytes both give false.
    bool certain;
  } cases[] = {
      {"utf-8 BOM beats the header", "\xEF\xBB\xBFhi", "text/html; charset=shift_jis", "utf-8", true},
      {"utf-16le BOM", "\xFF\xFEh\0i\0", "", "utf-16le", true},
      {"utf-16be BOM", "\xFE\xFF\0h", "", "utf-16be", true},
      {"header charset", "<meta charset=koi8-r>", "text/html; charset=ISO-8859-2", "iso-8859-2", true},
      {"unknown header charset falls to meta", "<meta charset=koi8-r>", "text/html; charset=x-bogus", "koi8-r", false},
      {"meta charset", "<html><meta charset=\"Shift_JIS\">", "text/html", "shift_jis", false},
      {"meta http-equiv", "<meta http-equiv=Content-Type content=\"text/html; charset=euc-kr\">", "", "euc-kr", false},
      {"meta content without pragma", "<meta content=\"text/html; charset=euc-kr\">", "", "windows-1252", false},
      {"utf-16 in meta means utf-8", "<meta charset=utf-16le>", "", "utf-8", false},
      {"unknown meta charset, later meta", "<meta charset=nope><meta charset=latin2>", "", "iso-8859-2", false},
      {"valid high bytes", "caf\xC3\xA9 ok", "", "utf-8", false},
      {"character cut by the 1,024-byte sample", "\xC3\xA9" + std::string(1021, 'a') + "\xE2\x82\xAC", "", "utf-8",
       false},
      // The last character of the sample is dropped even when complete.
      {"only high byte is the last character", "caf\xC3\xA9", "", "windows-1252", false},
      {"invalid high bytes", "caf\xE9", "", "windows-1252", false},
      {"plain ASCII", "hello", "", "windows-1252", false},
      {"empty", "", "", "windows-1252", false},
  };
  // The row with the cut character holds 2 + 1021 + 3 bytes, so the 1,024-byte sample ends after
  // the first byte of the three-byte character. That fragment must not count as invalid UTF-8, and
  // the two-byte character at the start is what makes the answer utf-8 rather than windows-1252.
  for (const Case& c : cases) {
    DeterminedEncoding got = DetermineEncoding(c.content, c.contentType);
    EXPECT_EQ(got.name, c.encoding) << c.name;
    EXPECT_EQ(got.certain, c.certain) << c.name;
  }
  // Only the first 1,024 bytes are looked at.
  EXPECT_EQ(DetermineEncoding(std::string(1024, 'a') + "<meta charset=koi8-r>", "").name, "windows-1252");
}

// Where converters disagree, the standard's mapping is pinned: windows-1252
// keeps the five holes of 0x80-0x9F as C1 controls (a browser's
// TextDecoder gives U+0080 for 0x80, which is not this table).
TEST(DecodeToUTF8, Windows1252UpperControls) {
  std::string bytes;
  // An int counter is needed because a signed char cannot hold 0x80 to 0x9F as positive values.
  // The bytes go in ascending order, so byte 0x80 + i belongs to want[i].
  for (int b = 0x80; b <= 0x9F; ++b) bytes.push_back(static_cast<char>(b));
  auto got = DecodeToUTF8("windows-1252", bytes);
  // Must come before *got is read, since a failed decode has no value to compare.
  ASSERT_OK(got);
  // The holes are 0x81, 0x8D, 0x8F, 0x90 and 0x9D, which map to the code point of the same number.
  const char32_t want[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                             0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                             0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string expected;
  for (char32_t r : want) {
    // The expected UTF-8 is built by hand, so it does not depend on the decoder under test. No
    // one-byte form is needed because the lowest value is 0x81. That one becomes C2 81, while
    // 0x20AC takes the three-byte branch and becomes E2 82 AC.
    if (r < 0x800) {
      expected.push_back(static_cast<char>(0xC0 | (r >> 6)));
      expected.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      expected.push_back(static_cast<char>(0xE0 | (r >> 12)));
      expected.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      expected.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }
  EXPECT_EQ(*got, expected);
}

// Decoding by name keeps a leading byte order mark as U+FEFF, in UTF-16 and UTF-8 alike. In the
// invalid UTF-8 row each byte of the cut sequence E2 82 gets its own U+FFFD. The UTF-16 inputs
// pass an explicit length because they contain zero bytes, at which a plain literal would end.
TEST(DecodeToUTF8, Table) {
  struct Case {
    const char* encoding;
    std::string in;
    std::string want;
  } cases[] = {
      {"windows-1252", "caf\xE9 \xA0\xFF", "caf\u00e9 \u00a0\u00ff"},
      {"shift_jis", "\x93\xFA\x96\x7B", "\u65e5\u672c"},
      {"shift_jis", "\x87\x40", "\u2460"},  // a windows-31j extension
      {"euc-jp", "\xC6\xFC\xCB\xDC", "\u65e5\u672c"},
      {"gbk", "\xD6\xD0\xCE\xC4", "\u4e2d\u6587"},
      {"big5", "\xA4\xA4\xA4\xE5", "\u4e2d\u6587"},
      {"euc-kr", "\xC7\xD1", "\ud55c"},
      {"koi8-r", "\xF0\xD2\xC9", "\u041f\u0440\u0438"},
      {"windows-1251", "\xCF\xF0\xE8", "\u041f\u0440\u0438"},
      {"utf-16le", std::string("\xFF\xFEh\0i\0", 6), "\ufeffhi"},
      {"utf-16be", std::string("\0h\0i", 4), "hi"},
      {"iso-8859-16", "\xA4\xA5\xAA", "\u20ac\u201e\u0218"},
      {"x-user-defined", "a\x80\xFF", "a\uf780\uf7ff"},
      {"utf-8", "ok\xE2\x82x\xFF", "ok\ufffd\ufffdx\ufffd"},
      {"utf-8", "\xEF\xBB\xBFhi", "\ufeffhi"},
  };
  for (const Case& c : cases) {
    auto got = DecodeToUTF8(c.encoding, c.in);
    ASSERT_OK(got) << c.encoding;
    EXPECT_EQ(*got, c.want) << c.encoding << " " << c.in;
  }
  // An unsupported name is reported as an error that quotes it; there is no fallback encoding at
  // this level.
  EXPECT_EQ(DecodeToUTF8("utf-7", "x").error().message(), "unsupported encoding \"utf-7\"");
}

// How UTF-8 was chosen matters here. When it is only guessed from the bytes, the body is returned
// untouched, even with a bad byte at offset 1,105, beyond the sample. When a header or meta names
// utf-8, bad bytes become U+FFFD. A meta naming utf-16 also leaves the body as it is.
TEST(DecodeHTML, Table) {
  struct Case {
    const char* name;
    std::string body;
    const char* contentType;
    std::string want;
  } cases[] = {
      {"sniffed utf-8 passes unchanged, invalid bytes too", "caf\xC3\xA9" + std::string(1100, ' ') + "\xFF",
       "text/html", "caf\xC3\xA9" + std::string(1100, ' ') + "\xFF"},
      {"declared utf-8 is checked", "caf\xC3\xA9\xFF", "text/html; charset=utf-8", "caf\u00e9\ufffd"},
      {"meta utf-8 is checked", "<meta charset=utf-8>\xFF", "", "<meta charset=utf-8>\ufffd"},
      {"utf-16 meta passes unchanged", "<meta charset=utf-16>\xFF", "", "<meta charset=utf-16>\xFF"},
      {"iso-8859-1 means windows-1252", "\x93q\x94", "text/html; charset=iso-8859-1", "\u201cq\u201d"},
      {"default windows-1252", "caf\xE9", "", "caf\u00e9"},
      {"meta shift_jis", "<meta charset=shift_jis>\x93\xFA", "text/html", "<meta charset=shift_jis>\u65e5"},
  };
  for (const Case& c : cases) {
    auto got = DecodeHTML(c.body, c.contentType);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An empty body is an error here, although DetermineEncoding answers windows-1252 for empty
  // content.
  EXPECT_EQ(DecodeHTML("", "text/html").error().message(), "EOF");
}

}  // namespace
}  // namespace vemo::net

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vemo::net {
namespace {

// Binary mode keeps line endings as stored. A file that cannot be opened gives an empty string,
// not an error, so callers must check for that.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CharsetLabelsGenerator, CommittedTableMatches) {
  // A nonzero status covers both a missing interpreter and a missing module, and either one skips
  // the test.
  if (std::system("/usr/bin/python3 -c 'import webencodings' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no python3-webencodings";
  }
  // The process id keeps test processes running at the same time from writing to one file.
  std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("vemo-charset-labels-" + std::to_string(::getpid()) + ".cpp");
  std::string cmd = std::string("/usr/bin/python3 ") + VEMO_SOURCE_DIR + "/tools/charsets/gen_labels.py " +
                    out.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "the generator failed";
  std::string generated = readFile(out);
  // Removed before the checks below, so a mismatch leaves no file behind.
  std::filesystem::remove(out);
  // Without this check, two failed reads would compare as equal empty strings and the test would
  // pass.
  ASSERT_FALSE(generated.empty());
  // Compared inside EXPECT_TRUE so that a mismatch prints the short hint instead of both files in
  // full.
  EXPECT_TRUE(generated == readFile(std::filesystem::path(VEMO_SOURCE_DIR) / "internal/net/charset_labels.cpp"))
      << "internal/net/charset_labels.cpp is stale: run tools/charsets/gen_labels.py";
}

}  // namespace
}  // namespace vemo::net
