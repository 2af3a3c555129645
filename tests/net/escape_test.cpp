/*
 * Holds URL escaping, the Values multimap and query parsing to the behaviour of Go's net/url. The
 * escape tests cover both directions for queries and paths, then the error texts, then a round
 * trip. Values is tested on its own first, because the ParseQuery test builds its expected results
 * with it.
 */
#include <gtest/gtest.h>

#include "internal/net/url.h"
#include "tests/support/assertions.h"

namespace vemo::net {
namespace {

// Mixes delimiters, quotes, a tab and a three-byte character. The two escapers differ on it in
// seven characters: a path keeps & = + : @ $ bare and writes a space as %20, while a query escapes
// those six and writes a space as a plus.
const std::string kAwkward = " ?&=#+%!<>#\"{}|\\^[]`\xE2\x98\xBA\t:/@$'()*,;";

TEST(Escape, QueryAndPathEscapeAsGo) {
  EXPECT_EQ(QueryEscape(""), "");
  EXPECT_EQ(QueryEscape("one two"), "one+two");
  EXPECT_EQ(QueryEscape("10%"), "10%25");
  EXPECT_EQ(QueryEscape("a b&c/d"), "a+b%26c%2Fd");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape(kAwkward),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B");
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // give an empty string.
  EXPECT_EQ(QueryEscape(std::string("\x00\xff", 2)), "%00%FF");

  EXPECT_EQ(PathEscape("one two"), "one%20two");
  EXPECT_EQ(PathEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(PathEscape("10%"), "10%25");
  EXPECT_EQ(PathEscape(kAwkward),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B");
}

// The two directions of decoding differ only in the plus sign, which becomes a space in a query
// and stays in a path. Hex digits may be in either case, and the result is raw bytes: "%ff" gives
// the single byte 0xFF, with no check for valid UTF-8.
TEST(Escape, UnescapeAsGo) {
  struct Case {
    std::string_view in;
    std::string_view query;  // QueryUnescape result
    std::string_view path;   // PathUnescape result
  };
  const Case cases[] = {
      {"", "", ""},      {"abc", "abc", "abc"},   {"1%41", "1A", "1A"},  {"1%41%42%43", "1ABC", "1ABC"},
      {"%4a", "J", "J"}, {"%6F", "o", "o"},       {"a+b", "a b", "a+b"}, {"a%20b", "a b", "a b"},
      {"%2B", "+", "+"}, {"%ff", "\xff", "\xff"},
  };
  for (const Case& c : cases) {
    auto q = QueryUnescape(c.in);
    ASSERT_OK(q) << c.in;
    EXPECT_EQ(*q, c.query) << c.in;
    auto p = PathUnescape(c.in);
    ASSERT_OK(p) << c.in;
    EXPECT_EQ(*p, c.path) << c.in;
  }
}

// The error quotes at most three bytes, starting at the first bad percent sign. In "123%45%6" the
// valid %45 is passed over and "%6" is reported; "%zzzzz" is cut to "%zz".
TEST(Escape, BadEscapesReportTheFirstOneQuoted) {
  struct Case {
    std::string_view in, bad;
  };
  const Case cases[] = {
      {"%", "%"},         {"%a", "%a"}, {"%1", "%1"},   {"123%45%6", "%6"}, {"%zzzzz", "%zz"},
      {"x%zz%41", "%zz"}, {"%4", "%4"}, {"%g0", "%g0"}, {"a%0", "%0"},      {"%%41", "%%4"},
  };
  for (const Case& c : cases) {
    for (auto fn : {QueryUnescape, PathUnescape}) {
      auto got = fn(c.in);
      ASSERT_ERR(got) << c.in;
      EXPECT_EQ(got.error().message(), "invalid URL escape \"" + std::string(c.bad) + "\"") << c.in;
      const EscapeError* ee = got.error().As<EscapeError>();
      // As gives null when the error is of another type, so this must stop the test before ee is
      // read.
      ASSERT_NE(ee, nullptr);
      EXPECT_EQ(ee->Escape, c.bad);
    }
  }
  // Non-printable bytes in the escape are quoted Go's way.
  EXPECT_EQ(QueryUnescape("%\x01").error().message(), "invalid URL escape \"%\\x01\"");
  EXPECT_EQ(QueryUnescape("%\xff").error().message(), "invalid URL escape \"%\\xff\"");
  // A printable character stays as it is inside the quotes, unlike the lone 0xFF above.
  EXPECT_EQ(QueryUnescape("%\xC3\xA9").error().message(), "invalid URL escape \"%\xC3\xA9\"");
}

TEST(Escape, RoundTripsEveryByte) {
  std::string all;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(QueryUnescape(QueryEscape(all)).value(), all);
  EXPECT_EQ(PathUnescape(PathEscape(all)).value(), all);
}

// Get returns the first value, and an empty string when the key is absent, so Has is needed to
// tell an absent key from one set to "". Set replaces every earlier value of its key.
TEST(Values, GetSetAddDel) {
  Values v;
  EXPECT_EQ(v.Get("a"), "");
  EXPECT_FALSE(v.Has("a"));
  v.Add("a", "1");
  v.Add("a", "2");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  v.Set("a", "3");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"3"}));
  v.Set("empty", "");
  EXPECT_TRUE(v.Has("empty"));
  v.Del("a");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_TRUE(v.All("a").empty());
  EXPECT_EQ(v.size(), 1u);
}

TEST(Values, EncodeSortsKeysAndKeepsValueOrder) {
  Values a;
  a.Add("q", "puppies");
  a.Add("oe", "fire");
  EXPECT_EQ(a.Encode(), "oe=fire&q=puppies");

  Values b;
  for (const char* k : {"c", "b", "a"}) {
    for (const char* n : {"3", "1", "2"}) b.Add(k, std::string(k) + n);
  }
  EXPECT_EQ(b.Encode(), "a=a3&a=a1&a=a2&b=b3&b=b1&b=b2&c=c3&c=c1&c=c2");

  Values c;
  // Keys are sorted by their raw bytes, before escaping. The two-byte key starts with 0xC3 and so
  // comes last; sorted by its escaped form %C3%A9 it would land before Z.
  for (const char* k : {"a", "b", "c", "#", "%", "+", "\xC3\xA9", "Z"}) c.Add(k, k);
  EXPECT_EQ(c.Encode(), "%23=%23&%25=%25&%2B=%2B&Z=Z&a=a&b=b&c=c&%C3%A9=%C3%A9");

  Values d;
  d.Add("k", "a b&c");
  d.Add("k", "");
  EXPECT_EQ(d.Encode(), "k=a+b%26c&k=");
  EXPECT_EQ(Values().Encode(), "");
}

// Values and an error can come back together: a bad pair is dropped and parsing goes on. The input
// is cut at each & first, so "a=1&b=2;a=3&c=4" loses only its middle piece and keeps a and c. A
// pair splits at its first equals sign, empty pieces are skipped, and a semicolon is accepted when
// written as %3B.
TEST(ParseQuery, GoRules) {
  struct Case {
    std::string_view in;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    std::string_view err;
  };
  const std::string semi = "invalid semicolon separator in query";
  const Case cases[] = {
      {"a=1", {{"a", {"1"}}}, ""},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, ""},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, ""},
      {"a=%3B", {{"a", {";"}}}, ""},
      {"a%3Bb=1", {{"a;b", {"1"}}}, ""},
      {"a&&b=&=c", {{"", {"c"}}, {"a", {""}}, {"b", {""}}}, ""},
      {"a=1=2", {{"a", {"1=2"}}}, ""},
      {"a=1;b=2", {}, semi},
      {"a;b=1", {}, semi},
      {"a=1&a=2;a=banana", {{"a", {"1"}}}, semi},
      {"a;b&c=1", {{"c", {"1"}}}, semi},
      {"a=1&b=2;a=3&c=4", {{"a", {"1"}}, {"c", {"4"}}}, semi},
      {";", {}, semi},
      {"a=1&;", {{"a", {"1"}}}, semi},
      {";a=1&b=2", {{"b", {"2"}}}, semi},
      {"a=%zz&b=1", {{"b", {"1"}}}, "invalid URL escape \"%zz\""},
      {"%4=x&b=%", {}, "invalid URL escape \"%4\""},
      // A later semicolon error replaces an escape error; not the reverse.
      {"a=%zz&b;c", {}, semi},
      {"b;c&a=%zz", {}, semi},
  };
  for (const Case& c : cases) {
    ParsedQuery got = ParseQuery(c.in);
    // Built through Add in table order, so the comparison also covers the order of values under
    // one key.
    Values want;
    for (const auto& [k, vs] : c.want) {
      for (const auto& v : vs) want.Add(k, v);
    }
    EXPECT_EQ(got.values, want) << c.in;
    // An empty expected text stands for no error, so message is read only when err is set.
    EXPECT_EQ(got.err ? got.err.message() : "", c.err) << c.in;
  }
}

}  // namespace
}  // namespace vemo::net
