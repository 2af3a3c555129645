/*
 * Checks a set of UTF-8 helpers that decode, count, encode, validate, repair, measure and cut
 * text. The inputs are mostly raw byte escapes, so malformed sequences reach the helpers exactly
 * as written. Decoding cases go through one collecting helper, and the remaining tests call the
 * functions directly.
 */
#include "internal/core/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace vemo::core {
namespace {

// Flattens the ForEachRune callbacks into a vector; the two size_t arguments are dropped, so these
// cases check rune values but not positions.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  ForEachRune(s, [&](char32_t r, size_t, size_t) { out.push_back(r); });
  return out;
}

// After a bad byte, decoding resumes at the very next one: in E2 82 'X' the lead lacks its third
// byte, so E2 gives an error, 82 gives another, and X survives.
TEST(UTF8, DecodeFollowsGoOneBytePerInvalidByte) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<char32_t> want;
  };
  const char32_t E = RuneError;
  const Case cases[] = {
      {"euro", "\xE2\x82\xAC", {0x20AC}},
      {"cut three-byte then ascii", "\xE2\x82X", {E, E, 'X'}},
      {"surrogate", "\xED\xA0\x80", {E, E, E}},
      {"overlong two", "\xC0\x80", {E, E}},
      {"cut four-byte at end", "\xF0\x9F\x98", {E, E, E}},
      {"emoji", "\xF0\x9F\x98\x80", {0x1F600}},
      {"above max", "\xF4\x90\x80\x80", {E, E, E, E}},
      {"overlong three", "\xE0\x80\xAF", {E, E, E}},
      {"lone continuation",
       "\x80"
       "a",
       {E, 'a'}},
      {"f5", "\xF5", {E}},
      {"max rune", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runes(c.in), c.want);
    // The count must agree with the iteration, with each invalid byte counting as one rune.
    EXPECT_EQ(RuneCount(c.in), c.want.size());
  }
}

TEST(UTF8, EncodeValidateAndRepair) {
  EXPECT_EQ(EncodeRune(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(EncodeRune(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeRune(0x110000), "\xEF\xBF\xBD");
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo"));
  EXPECT_FALSE(ValidUTF8("a\xFF"));
  // Repair also works byte by byte, so the cut E2 82 becomes two replacement characters. The
  // literals are split because B would otherwise be read as part of the hex escape.
  EXPECT_EQ(ToValidUTF8("A\xFF"
                        "B\xE2\x82"),
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Go's runelentests: invalid code points have no length.
TEST(UTF8, RuneLenGoTable) {
  const struct {
    char32_t r;
    int want;
  } cases[] = {
      {0, 1},       {U'e', 1},    {U'\u00e9', 2}, {U'\u263a', 3}, {RuneError, 3},    {0xFFFF, 3},
      {0x10000, 4}, {MaxRune, 4}, {0xD800, -1},   {0xDFFF, -1},   {MaxRune + 1, -1}, {static_cast<char32_t>(-1), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneLen(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
    // Where there is a length, it is what the encoder writes.
    if (c.want > 0) {
      EXPECT_EQ(EncodeRune(c.r).size(), static_cast<size_t>(c.want));
    }
  }
}

TEST(UTF8, DecodeLastRune) {
  // Without a lead byte, 82 AC is no rune, so just the final byte is taken.
  EXPECT_EQ(DecodeLastRune("a\xE2\x82\xAC").rune, 0x20ACu);
  EXPECT_EQ(DecodeLastRune("a\xE2\x82\xAC").size, 3u);
  EXPECT_EQ(DecodeLastRune("a\x82\xAC").size, 1u);
  EXPECT_EQ(DecodeLastRune("").size, 0u);
}

TEST(UTF8, Truncation) {
  std::string s =
      "ab\xE2\x82\xAC"
      "c";  // a b € c
  // The euro sign fills bytes 2 to 4, so limits 3 and 4 fall inside it and back up to 2.
  EXPECT_EQ(TruncateAtRuneBoundary(s, 3), "ab");
  EXPECT_EQ(TruncateAtRuneBoundary(s, 4), "ab");
  EXPECT_EQ(TruncateAtRuneBoundary(s, 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(TruncateAtRuneBoundary(s, 100), s);
  EXPECT_EQ(TruncateRunes(s, 3), "ab\xE2\x82\xAC");
  EXPECT_EQ(TruncateRunes("\xFF\xFFx", 2), "\xFF\xFF");
}

}  // namespace
}  // namespace vemo::core
