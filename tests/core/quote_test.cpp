/*
 * Pins the exact text that Quote, AppendQuote and QuoteRune produce, following Go's quoting.
 * Tables pair each input with its expected output, mostly as raw literals, where a backslash is
 * one output byte. Strings also get a sweep over printable ASCII; single code points have their
 * own table because their delimiter differs.
 */
#include "internal/core/quote.h"

#include <gtest/gtest.h>

namespace vemo::core {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    const char* name;
    // Carries its length, so the nul case can hold one zero byte; a plain C string would end
    // before it.
    std::string in;
    const char* want;
  };
  // Bytes that are not valid UTF-8 are escaped one by one, so E2 82 gives \xe2\x82, while an
  // unprintable code point above ASCII takes four or eight hex digits. A genuine U+FFFD stays raw,
  // which keeps it distinct from a bad byte.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"single quote stays", "it's", R"("it's")"},
      {"tab", "tab\tx", R"("tab\tx")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"escape byte", "\x1b", R"("\x1b")"},
      {"nul", std::string("\0", 1), R"("\x00")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"lone continuation", "a\x80z", R"("a\x80z")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"cut sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"e acute", "é", R"("é")"},
      {"no-break space", "\u00a0", R"("\u00a0")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"zero width space", "\u200b", R"("\u200b")"},
      {"next line", "\u0085", R"("\u0085")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"replacement char itself", "\uFFFD", "\"\uFFFD\""},
      {"emoji", "😀", "\"😀\""},
      {"tag character", "\U000E0001", R"("\U000e0001")"},
      {"private use", "\uE000", R"("\ue000")"},
      {"unassigned", "\U0010FFFF", R"("\U0010ffff")"},
      {"cyrillic and cjk", "Привет 世界", "\"Привет 世界\""},
      {"combining mark", "e\u0301", "\"e\u0301\""},
      {"mixed", "x\xffé\n", R"("x\xffé\n")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

TEST(Quote, PrintableAsciiIsRaw) {
  // Stops before 0x7F, which needs an escape.
  for (char c = ' '; c < 0x7f; ++c) {
    std::string s(1, c);
    std::string want = (c == '"' || c == '\\') ? "\"\\" + s + "\"" : "\"" + s + "\"";
    EXPECT_EQ(Quote(s), want) << int(c);
  }
}

TEST(Quote, AppendQuoteAppends) {
  std::string out = "name=";
  AppendQuote(out, "a b");
  EXPECT_EQ(out, "name=\"a b\"");
}

TEST(QuoteRune, MatchesGo) {
  struct Case {
    char32_t r;
    const char* want;
  };
  // Here the single quote is escaped and the double quote stays raw. A surrogate and a value past
  // U+10FFFF both come out as U+FFFD.
  const Case cases[] = {
      {'a', "'a'"},
      {'\'', R"('\'')"},
      {'"', R"('"')"},
      {'\\', R"('\\')"},
      {'\n', R"('\n')"},
      {0, R"('\x00')"},
      {0x7f, R"('\x7f')"},
      {0xa0, R"('\u00a0')"},
      {0xe9, "'é'"},
      {0x1F600, "'😀'"},
      {0xE0001, R"('\U000e0001')"},
      {0xD800, "'\uFFFD'"},
      {0x110000, "'\uFFFD'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteRune(c.r), c.want) << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace vemo::core
