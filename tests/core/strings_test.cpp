/*
 * Checks the string helpers on UTF-8 text, with the focus on non-ASCII letters, invalid bytes and
 * empty arguments. Case mapping and Map rewrite the text and turn invalid bytes into U+FFFD, while
 * trimming and splitting cut the input and leave its bytes as they are. Searches report byte
 * offsets, though they match whole code points. The tests are independent tables and direct
 * comparisons without shared state.
 */
#include "internal/core/strings.h"

#include "internal/core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::core {
namespace {

using Views = std::vector<std::string_view>;

TEST(Strings, CaseMappingReencodes) {
  struct Case {
    std::string in, lower, upper;
  };
  // Each invalid byte is replaced on its own: the three surrogate bytes give three U+FFFD, and a
  // cut-off E2 82 gives two. The literal with \xff is split before the B because B is a hex digit
  // and would be read as part of the escape.
  const Case cases[] = {
      {"", "", ""},
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"A\xff"
       "B",
       "a\uFFFDb", "A\uFFFDB"},
      {"\u0130stanbul", "istanbul", "\u0130STANBUL"},                      // İ lowers to plain i
      {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C3", "\u03A3\u039F\u03A3"},  // no final sigma
      {"stra\u00DFe", "stra\u00DFe", "STRA\u00DFE"},                       // ß has no simple upper case
      {"\u1E9E", "\u00DF", "\u1E9E"},
      {"\u212A", "k", "\u212A"},
      {"\u017F", "\u017F", "S"},
      {"\u01C5", "\u01C6", "\u01C4"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},  // surrogate bytes
      {"\xE2\x82X", "\uFFFD\uFFFDx", "\uFFFD\uFFFDX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The result can differ in length from the input: the three-byte Kelvin sign lowers to the
    // single byte k.
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
}

// The ASCII mappings touch the 52 letters only: UTF-8 sequences, invalid
// bytes and the Kelvin sign stay byte for byte.
TEST(Strings, ASCIICaseMappingLeavesOtherBytes) {
  EXPECT_EQ(ToLowerASCII("NUL.Txt"), "nul.txt");
  EXPECT_EQ(ToUpperASCII("com1.exe"), "COM1.EXE");
  // The characters @, [, ` and { sit directly next to the ranges A-Z and a-z, so they catch a
  // range check that is off by one.
  const std::string mixed = "A\xC3\x89z\xE2\x84\xAA\xFF@[`{";
  EXPECT_EQ(ToLowerASCII(mixed), "a\xC3\x89z\xE2\x84\xAA\xFF@[`{");
  EXPECT_EQ(ToUpperASCII(mixed), "A\xC3\x89Z\xE2\x84\xAA\xFF@[`{");
}

TEST(Strings, EqualFoldUsesSimpleFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"a", "", false},
      {"\u017F", "s", true},  // ſ
      {"\u017F", "S", true},
      {"\u212A", "k", true},  // Kelvin
      {"\u212A", "K", true},
      {"\u00B5", "\u03BC", true},  // µ μ Μ
      {"\u00B5", "\u039C", true},
      {"\u00DF", "\u1E9E", true},  // ß ẞ
      {"\u00DF", "ss", false},
      {"\u00E9", "e\u0301", false},  // no normalisation
      {"\u0130", "i", false},        // İ has no simple folding
      {"\xff", "\xfe", true},        // both read as U+FFFD
      {"\xff", "\uFFFD", true},
      {"a\xff", "A", false},
      {"\u0451\u0416", "\u0401\u0436", true},
      {"k", "\u212A\u212A", false},
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // The swapped call checks that the order of the arguments makes no difference.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(Strings, MapDropsNegativeAndReencodes) {
  // The callback returns a signed long because a negative result means drop this character, which
  // char32_t cannot express.
  auto f = [](char32_t r) -> long {
    if (r == 'x') return -1;
    if (r == 'y') return 0xD800;  // not encodable: written as U+FFFD
    if (r == 'z') return 0x20AC;
    return r;
  };
  // Step by step: a, b and c pass through, x disappears, y turns into U+FFFD and z into the euro
  // sign. The last byte is invalid, reaches the callback as U+FFFD and is written back in that
  // form.
  EXPECT_EQ(Map(f, "axbycz\xff"), "ab\uFFFDc\u20AC\uFFFD");
  EXPECT_EQ(Map(f, ""), "");
}

TEST(Strings, TrimSpaceStopsAtInvalidBytesAndNonSpace) {
  struct Case {
    std::string in, want;
  };
  // The zero-width space U+200B does not count as white space and stops the trimming. So does an
  // invalid byte, which stays in the result unchanged instead of becoming U+FFFD.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"\u00a0 x \u3000", "x"},
      {"\u200bx ", "\u200bx"},
      {" x\u200b", "x\u200b"},
      {"\u0085x\u2029", "x"},
      {" \xff x \xfe ", "\xff x \xfe"},
      {"\xff\u00a0", "\xff"},
      {"  a b  ", "a b"},
      {"\u2028", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Strings, TrimWithSetsPrefixesAndFunctions) {
  // The second argument is a set of characters in any order, not a suffix, so both kinds of slash
  // are removed.
  EXPECT_EQ(TrimRight("a//\\", "/\\"), "a");
  EXPECT_EQ(TrimLeft("//a/", "/"), "a/");
  // The set holds code points, not bytes. Both quotation marks begin with the byte C2, so matching
  // single bytes could cut other characters apart.
  EXPECT_EQ(Trim("\u00AB\u00ABx\u00BB", "\u00AB\u00BB"), "x");
  EXPECT_EQ(Trim("abc", ""), "abc");
  EXPECT_EQ(Trim("\xff"
                 "a\xff",
                 "\uFFFD"),
            "a");  // U+FFFD in the set also takes invalid bytes
  EXPECT_EQ(Trim("\xff"
                 "a",
                 "a"),
            "\xff");
  // One suffix is removed, not a run of them.
  EXPECT_EQ(TrimSuffix("x:latest:latest", ":latest"), "x:latest");
  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(TrimPrefix("x", "xy"), "x");
  auto digit = [](char32_t r) { return r >= '0' && r <= '9'; };
  EXPECT_EQ(TrimFunc("12ab34", digit), "ab");
  EXPECT_EQ(TrimLeftFunc("12ab34", digit), "ab34");
  EXPECT_EQ(TrimRightFunc("12ab34", digit), "12ab");
  EXPECT_EQ(TrimFunc("1234", digit), "");
  // The invalid byte before the kept code point stays whole.
  EXPECT_EQ(TrimRightFunc("a\xe2\x82\xac"
                          "1",
                          digit),
            "a\u20AC");
  // Going backwards, the digit is removed and then the byte 82 decodes as invalid, which is not a
  // digit. Trimming ends there and both bytes of the incomplete sequence survive.
  EXPECT_EQ(TrimRightFunc("a\xe2\x82"
                          "1",
                          digit),
            "a\xe2\x82");
}

TEST(Strings, FieldsSplitAtWhiteSpaceRuns) {
  EXPECT_EQ(Fields(" a\u00a0b\tc "), (Views{"a", "b", "c"}));
  // Runs of white space produce no empty pieces, so blank input gives an empty list, unlike Split,
  // where an empty string gives one empty piece.
  EXPECT_EQ(Fields(""), Views{});
  EXPECT_EQ(Fields(" \t\u3000 "), Views{});
  EXPECT_EQ(Fields("a\u200bb c"), (Views{"a\u200bb", "c"}));
  EXPECT_EQ(Fields("x\xff y"), (Views{"x\xff", "y"}));
  EXPECT_EQ(Fields("  foo bar  baz   "), (Views{"foo", "bar", "baz"}));
  EXPECT_EQ(FieldsFunc("a1b22c", [](char32_t r) { return r >= '0' && r <= '9'; }), (Views{"a", "b", "c"}));
}

TEST(Strings, SplitAndSplitN) {
  struct Case {
    std::string s, sep;
    // Negative means no limit, 0 gives no pieces, and a positive n gives at most n, the last of
    // which holds the unsplit rest: a,b,c with 2 is a and b,c.
    int n;
    Views want;
  };
  // An empty separator cuts after each code point, with an invalid byte as a piece of its own.
  // Empty input then gives no pieces at all.
  const Case cases[] = {
      {"", ",", -1, {""}},
      {"a,", ",", -1, {"a", ""}},
      {"a,,b", ",", -1, {"a", "", "b"}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 0, {}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"a,b,c", ",", 9, {"a", "b", "c"}},
      {"abc", "", -1, {"a", "b", "c"}},
      {"a\u20AC\xff", "", -1, {"a", "\u20AC", "\xff"}},
      {"abc", "", 2, {"a", "bc"}},
      {"", "", -1, {}},
      {"a--b--", "--", -1, {"a", "b", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " | " + c.sep + " | " + std::to_string(c.n));
    EXPECT_EQ(SplitN(c.s, c.sep, c.n), c.want);
    if (c.n < 0) {
      EXPECT_EQ(Split(c.s, c.sep), c.want);
    }
  }
}

TEST(Strings, Cut) {
  CutResult r = Cut("key=value=x", "=");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.before, "key");
  EXPECT_EQ(r.after, "value=x");
  r = Cut("plain", "=");
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.before, "plain");
  EXPECT_EQ(r.after, "");
  // An empty separator is found at the very start, so the whole string ends up in after.
  r = Cut("abc", "");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.after, "abc");
}

TEST(Strings, Searching) {
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_TRUE(Contains("", ""));
  EXPECT_EQ(Index("chicken", "ken"), 4u);
  EXPECT_EQ(Index("chicken", "dmr"), npos);
  EXPECT_EQ(LastIndex("go gopher", "go"), 3u);
  // An empty pattern is last found at the end, so the result is the length of the string.
  EXPECT_EQ(LastIndex("go", ""), 2u);
  EXPECT_EQ(IndexRune("chicken", U'k'), 4u);
  EXPECT_EQ(IndexRune("a\u20ACb", 0x20AC), 1u);
  // Searching for RuneError also matches invalid bytes, so the stray byte at 2 is found before the
  // real U+FFFD at 3.
  EXPECT_EQ(IndexRune("ab\xff\uFFFD", RuneError), 2u);
  EXPECT_EQ(IndexRune("ab\xED\xA0\x80", 0xD800), npos);  // surrogates are never found
  EXPECT_TRUE(ContainsRune("x\u00E9", 0xE9));
  EXPECT_FALSE(ContainsRune("xe\u0301", 0xE9));
  auto upper = [](char32_t r) { return r >= 'A' && r <= 'Z'; };
  EXPECT_EQ(IndexFunc("abcD", upper), 3u);
  EXPECT_EQ(IndexFunc("abc", upper), npos);
  EXPECT_TRUE(ContainsFunc("xY", upper));
  EXPECT_EQ(Count("cheese", "e"), 3u);
  // An empty pattern counts the gaps around the code points, one more than their number: 4 + 1 =
  // 5.
  EXPECT_EQ(Count("five", ""), 5u);
  EXPECT_EQ(Count("aaaa", "aa"), 2u);
  EXPECT_EQ(Count("\xff\u20AC", ""), 3u);
}

TEST(Strings, ReplaceIsNonOverlappingLeftToRight) {
  // The leftmost match is taken first: the first two letters become b and the remaining a is too
  // short to match.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("oink oink oink", "oink", "moo"), "moo moo moo");
  EXPECT_EQ(Replace("oink oink oink", "k", "ky", 2), "oinky oinky oink");
  EXPECT_EQ(Replace("abc", "b", "x", 0), "abc");
  // An empty pattern matches before each code point and once at the end, which makes four places
  // in abc.
  EXPECT_EQ(ReplaceAll("abc", "", "-"), "-a-b-c-");
  EXPECT_EQ(ReplaceAll("\u20ACx", "", "-"), "-\u20AC-x-");
  EXPECT_EQ(Replace("abc", "", "-", 2), "-a-bc");
  EXPECT_EQ(ReplaceAll("", "", "x"), "x");
  EXPECT_EQ(ReplaceAll("abc", "z", "y"), "abc");
}

TEST(Strings, JoinAndRepeat) {
  EXPECT_EQ(JoinStrings(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(JoinStrings(std::vector<std::string>{"a"}, ","), "a");
  EXPECT_EQ(JoinStrings(std::vector<std::string>{"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(JoinStrings(Views{"x", "y"}, ""), "xy");
  EXPECT_EQ(Repeat("ab", 3), "ababab");
  EXPECT_EQ(Repeat("ab", 0), "");
  EXPECT_EQ(Repeat("", 5), "");
  // The count is half the range of size_t, so doubling it for the two-byte string overflows. The
  // result must be empty, not a wrongly sized buffer.
  EXPECT_EQ(Repeat("ab", static_cast<size_t>(-1) / 2 + 1), "");
}

}  // namespace
}  // namespace vemo::core
