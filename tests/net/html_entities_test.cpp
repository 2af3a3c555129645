/*
 * Checks decoding of HTML character references in text and in attribute values, and the escaping
 * that reverses it. Hand-written tables cover the matching rules, and a walk over the entity table
 * then proves that each listed name decodes to its code points. Names and numbers have separate
 * tests because their expected results come from different sources.
 */
#include "internal/net/html_entities.h"

#include <gtest/gtest.h>

#include "internal/core/utf8.h"
#include "internal/net/html_entities_table.h"

namespace vemo::net {
namespace {

struct Case {
  std::string in, want;
};

// Named references. Expected values were produced with Python 3's
// html.unescape, which follows the same algorithm for names.
TEST(UnescapeString, NamedReferences) {
  // The longest known name wins: "&notin;" is one reference, while "&notit;" matches only "not"
  // and leaves "it;" as text. Some names work without a semicolon and others, such as hellip, do
  // not. Case counts, so AMP is known and Amp is not. Output is not scanned again, which is why
  // "&amp;amp;" yields "&amp;".
  const Case cases[] = {
      {"&amp", "&"},
      {"&AMP;", "&"},
      {"&ampx", "&x"},
      {"&amp;x", "&x"},
      {"&notit;", "\xC2\xACit;"},
      {"&notin;", "\xE2\x88\x89"},
      {"&not", "\xC2\xAC"},
      {"&foo;", "&foo;"},
      {"&;", "&;"},
      {"&", "&"},
      {"a & b", "a & b"},
      {"&&amp;", "&&"},
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},
      {"&nGt;", "\xE2\x89\xAB\xE2\x83\x92"},
      {"&ThickSpace;", "\xE2\x81\x9F\xE2\x80\x8A"},
      {"&fjlig;", "fj"},
      {"&bne;", "=\xE2\x83\xA5"},
      {"&hellip", "&hellip"},
      {"&copy2024",
       "\xC2\xA9"
       "2024"},
      {"&frac34x", "\xC2\xBEx"},
      {"&middotx", "\xC2\xB7x"},
      {"&Eacute", "\xC3\x89"},
      {"&Aacute;&aacute", "\xC3\x81\xC3\xA1"},
      {"&Aacutex", "\xC3\x81x"},
      {"&lt;script&gt;", "<script>"},
      {"&quot&quot", "\"\""},
      {"&amp-x;", "&-x;"},
      {"&ampamp", "&amp"},
      {"&amp;amp;", "&amp;"},
      {"&Amp;", "&Amp;"},
      {"&lang;", "\xE2\x9F\xA8"},
      {"&amp\xC3\xA9", "&\xC3\xA9"},
      {"no references", "no references"},
      {"\xff&lt;\xfe", "\xff<\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnescapeString(c.in), c.want) << c.in;
  }
}

// Numeric references follow Go, which differs from Python here: Go keeps
// control characters ("&#1;"), accepts "&#x;" as U+FFFD and wraps numbers
// that overflow 32 bits.
TEST(UnescapeString, NumericReferences) {
  // Numbers from 0x80 to 0x9F are read as windows-1252 bytes: 150 is 0x96 and gives U+2013, while
  // 129 is a hole and stays U+0081. Zero, surrogates and values above 0x10FFFF give U+FFFD. For
  // the wrapping, 4294967361 is 2^32 + 65 and so decodes as 65, "A".
  const Case cases[] = {
      {"&#65;", "A"},
      {"&#65", "A"},
      {"&#65x", "Ax"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#x41g", "Ag"},
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#x80;", "\xE2\x82\xAC"},
      {"&#150;", "\xE2\x80\x93"},
      {"&#129;", "\xC2\x81"},
      {"&#x9F;", "\xC5\xB8"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#xDFFF;", "\xEF\xBF\xBD"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#x110000;", "\xEF\xBF\xBD"},
      {"&#13;", "\r"},
      {"&#1;", "\x01"},
      {"&#x7f;", "\x7f"},
      {"&#", "&#"},
      {"&#;", "&#;"},
      {"&#x", "&#x"},
      {"&#x;", "\xEF\xBF\xBD"},
      {"&#xg;", "&#xg;"},
      {"&#a;", "&#a;"},
      {"&#4294967361;", "A"},
      {"&#2147483648;", "\xEF\xBF\xBD"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"x&#38;amp;y", "x&amp;y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnescapeString(c.in), c.want) << c.in;
  }
}

TEST(UnescapeString, EveryTableNameDecodes) {
  // A fixed count makes a truncated or grown table fail here, which the loop alone would not
  // notice.
  ASSERT_EQ(detail::kHTMLEntityCount, 2231u);
  for (size_t i = 0; i < detail::kHTMLEntityCount; i++) {
    const detail::HTMLEntity& e = detail::kHTMLEntities[i];
    if (i > 0) {
      // The strict comparison rules out duplicate names as well as wrong order.
      ASSERT_LT(detail::kHTMLEntities[i - 1].name, e.name) << "table not sorted at " << e.name;
    }
    std::string want = core::EncodeRune(e.first);
    // A zero second code point means that the name stands for a single character.
    if (e.second != 0) want += core::EncodeRune(e.second);
    // No semicolon is added, so a name that requires one carries it in the table. The angle
    // brackets show that the neighbouring text is left alone.
    EXPECT_EQ(UnescapeString("<&" + std::string(e.name) + ">"), "<" + want + ">") << e.name;
  }
}

// Both quote characters become numeric references. The ampersand is escaped even where it already
// starts a reference, and this is what lets the round trip below give back "&amp;" and "&#39;"
// unchanged.
TEST(EscapeString, EscapesFiveCharacters) {
  EXPECT_EQ(EscapeString("<a href=\"x\">Tom's & Jerry's</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom&#39;s &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(EscapeString("plain \xC3\xA9\xff"), "plain \xC3\xA9\xff");
  const std::string awkward = "<&amp;>\"'&#39;";
  EXPECT_EQ(UnescapeString(EscapeString(awkward)), awkward);
}

}  // namespace
}  // namespace vemo::net

namespace vemo::net {
namespace {

// In an attribute, a name without a semicolon stays literal when an equals sign or more letters
// follow, so the query string "?a=1&copy=2" survives. Followed by a space, as in "&amp x", it is
// decoded in both. Names with a semicolon and numeric references do not differ.
TEST(UnescapeAttribute, DiffersFromTextOnlyWhereGoDoes) {
  struct Case {
    const char* in;
    const char* attribute;
    const char* text;
  } cases[] = {
      {"?a=1&copy=2", "?a=1&copy=2", "?a=1\u00a9=2"},
      {"?a=1&region=us", "?a=1&region=us", "?a=1\u00aeion=us"},
      {"&notit;", "&notit;", "\u00acit;"},
      {"&amp x", "& x", "& x"},
      {"&amp;=", "&=", "&="},
      {"&lt;b&gt;", "<b>", "<b>"},
      {"&#38;x=1", "&x=1", "&x=1"},
      {"/p?x=1&amp;y=2", "/p?x=1&y=2", "/p?x=1&y=2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnescapeAttribute(c.in), c.attribute) << c.in;
    EXPECT_EQ(UnescapeString(c.in), c.text) << c.in;
  }
}

}  // namespace
}  // namespace vemo::net
