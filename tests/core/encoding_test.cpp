/*
 * Checks the hex and base64 codecs in both directions, including the exact text and payload of
 * their errors. Encoders are compared with fixed vectors, and round trips then cover byte values
 * and lengths the tables leave out. In the base64 error tables an offset of -1 marks input that
 * must decode.
 */
#include "internal/core/encoding.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

TEST(Hex, EncodeLowerCaseAndRoundTrip) {
  EXPECT_EQ(HexEncode(std::string_view("")), "");
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  auto back = HexDecode(HexEncode(all));
  ASSERT_OK(back);
  EXPECT_EQ(*back, all);
}

TEST(Hex, DecodeAcceptsBothCases) {
  auto got = HexDecode("ABcdEf09");
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::string("\xab\xcd\xef\x09"));
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The message quotes a printable character after its code and gives only the code for others,
  // such as U+0001 or U+00AD. Bytes above 0x7F are treated as code points, so 0xFF is quoted as
  // the two UTF-8 bytes C3 BF. Literals like "\x7f" "0" are split because the 0 would otherwise be
  // read as part of the hex escape.
  const Case cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00gg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string("0\x01", 2), "encoding/hex: invalid byte: U+0001"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\x7f"
       "0",
       "encoding/hex: invalid byte: U+007F"},
      {"0\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"\xad"
       "0",
       "encoding/hex: invalid byte: U+00AD"},
      {"\xa0"
       "0",
       "encoding/hex: invalid byte: U+00A0"},
      {"\xe9"
       "0",
       "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"0", "encoding/hex: odd length hex string"},
      {"ffeed", "encoding/hex: odd length hex string"},
      // The invalid last byte is reported before the odd length.
      {"ffeeg", "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const Case& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_ERR(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
  EXPECT_ERR_IS(HexDecode("abc"), ErrHexLength);
  Error invalid = HexDecode("0g").error();
  const auto* payload = invalid.As<HexInvalidByteError>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Byte, 'g');
}

TEST(Base64, EncodeRFC4648Vectors) {
  struct Case {
    std::string in, std, rawURL;
  };
  // The single byte "f" is 0x66, or 01100110: its first six bits give 25, "Z", and the last two
  // padded with zeros give 32, "g". The bytes FB FF BF split into 62, 63, 62, 63, the two values
  // whose symbols differ between the alphabets.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+", "FPucA9l-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64StdEncoding.EncodeToString(c.in), c.std) << c.in;
    EXPECT_EQ(Base64RawURLEncoding.EncodeToString(c.in), c.rawURL) << c.in;
    // The predicted length must include padding only where it is written: "foob" takes 8
    // characters in the standard form and 6 in the raw one.
    EXPECT_EQ(Base64StdEncoding.EncodedLen(c.in.size()), c.std.size());
    EXPECT_EQ(Base64RawURLEncoding.EncodedLen(c.in.size()), c.rawURL.size());
    auto s = Base64StdEncoding.DecodeString(c.std);
    ASSERT_OK(s) << c.std;
    EXPECT_EQ(*s, c.in);
    auto r = Base64RawURLEncoding.DecodeString(c.rawURL);
    ASSERT_OK(r) << c.rawURL;
    EXPECT_EQ(*r, c.in);
  }
}

TEST(Base64, StdDecodeSkipsNewlines) {
  auto got = Base64StdEncoding.DecodeString("Zm9v\r\nYmFy\n");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "foobar");
  got = Base64StdEncoding.DecodeString("Z\nm\r8\n=\n");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "fo");
  // Line breaks are skipped even between the two padding characters.
  got = Base64StdEncoding.DecodeString("Zg=\r\n=");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "f");
}

// Offsets of the first wrong byte, as Go's decoder reports them (-1: valid).
TEST(Base64, StdDecodeErrorOffsets) {
  struct Case {
    std::string in;
    int64_t offset;
  };
  // An incomplete last group is reported at its start, so "AAAAA" and "AAAAAA" both give 4.
  // Missing padding is reported at the end of the input, newline included: "AA=" gives 3 and
  // "AA=\n" gives 4. Surplus padding is reported where it begins, at 8 in "YWJjZA=====".
  const Case cases[] = {
      {"", -1},           {"\n", -1},  {"AAA=\n", -1}, {"AAAA\n", -1}, {"!!!!", 0},     {"====", 0},  {"x===", 1},
      {"=AAA", 0},        {"A=AA", 1}, {"AA=A", 2},    {"AA==A", 4},   {"AAA=AAAA", 4}, {"AAAAA", 4}, {"AAAAAA", 4},
      {"A=", 1},          {"A==", 1},  {"AA=", 3},     {"AA==", -1},   {"AAA=", -1},    {"AAAA", -1}, {"AAAAAA=", 7},
      {"YWJjZA=====", 8}, {"A!\n", 1}, {"A=\n", 1},    {"AA=\n", 4},   {"AA-A", 2},     {"AA_A", 2},  {"AA A", 2},
  };
  for (const Case& c : cases) {
    auto got = Base64StdEncoding.DecodeString(c.in);
    if (c.offset < 0) {
      EXPECT_OK(got) << c.in;
      continue;
    }
    ASSERT_ERR(got) << c.in;
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
    const auto* p = got.error().As<Base64CorruptInputError>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Offset, c.offset);
  }
}

TEST(Base64, RawURLRefusesPaddingAndStdSymbols) {
  struct Case {
    std::string in;
    int64_t offset;
  };
  // Padding is a wrong byte here, reported at the first "=". A lone last character carries only 6
  // bits and can't form a byte, so "Zm9vY" fails at 4. Newlines are still skipped.
  const Case cases[] = {
      {"Zg", -1},   {"Zm8", -1}, {"Zg==", 2},  {"Zm8=", 3},   {"Z", 0},
      {"Zm9vY", 4}, {"+/+/", 0}, {"-_-_", -1}, {"Zm\n8", -1},
  };
  for (const Case& c : cases) {
    auto got = Base64RawURLEncoding.DecodeString(c.in);
    if (c.offset < 0) {
      EXPECT_OK(got) << c.in;
      continue;
    }
    ASSERT_ERR(got) << c.in;
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
}

TEST(Base64, RoundTripAllLengths) {
  std::string data;
  // The data holds exactly n bytes in round n, so lengths 0 to 69 cover each remainder of a
  // three-byte group many times.
  for (int n = 0; n < 70; ++n) {
    for (const Base64Encoding* enc :
         {&Base64StdEncoding, &Base64RawStdEncoding, &Base64URLEncoding, &Base64RawURLEncoding}) {
      auto back = enc->DecodeString(enc->EncodeToString(data));
      ASSERT_OK(back) << n;
      EXPECT_EQ(*back, data) << n;
    }
    // The cast keeps the low 8 bits: n = 0 adds 11, n = 1 adds 48, and n = 7 gives 270, which
    // wraps to 14. The step is odd, so no byte value repeats within the 70 rounds.
    data += static_cast<char>(n * 37 + 11);
  }
}

}  // namespace
}  // namespace vemo::core
