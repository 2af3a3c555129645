/*
 * Runs the HTML tokenizer over small documents and compares the sequence of tokens. A helper turns
 * each document into one compact string, so a table row can state the whole expected sequence, tag
 * names and attributes included. Raw token bytes and attribute key matching are checked
 * separately, since that string does not show them.
 */
#include "internal/net/html_tokenizer.h"

#include <gtest/gtest.h>

namespace vemo::net {
namespace {

// Tokens written compactly: S:name[k=v,...] start, SC: self-closing, E:name
// end, T text, C comment, D doctype.
std::string tokens(std::string_view doc) {
  Tokenizer z(doc);
  std::string out;
  // The limit turns a tokenizer that never reports Error into a mismatch ending in " ..." instead
  // of a test that hangs.
  for (int guard = 0; guard < 1000; ++guard) {
    TokenType tt = z.Next();
    std::string t;
    switch (tt) {
      // Also the normal end of the document, so an empty input gives an empty string.
      case TokenType::Error:
        return out;
      case TokenType::Text:
        t = "T";
        break;
      case TokenType::Comment:
        t = "C";
        break;
      case TokenType::Doctype:
        t = "D";
        break;
      // Attributes of an end tag are not written out, so "</a x=1>" shows as E:a.
      case TokenType::EndTag:
        t = "E:" + z.TagName();
        break;
      case TokenType::StartTag:
      case TokenType::SelfClosingTag: {
        t = (tt == TokenType::StartTag ? "S:" : "SC:") + z.TagName();
        if (z.AttrCount() > 0) {
          t += "[";
          // Attributes keep source order and duplicates. Keys arrive in lower case and values
          // already decoded by the attribute rules, so &copy=1 stays literal.
          for (size_t i = 0; i < z.AttrCount(); ++i) t += (i ? "," : "") + z.AttrKey(i) + "=" + z.AttrValue(i);
          t += "]";
        }
        break;
      }
    }
    out += (out.empty() ? "" : " ") + t;
  }
  return out + " ...";
}

// After tags such as script, style or title, everything up to the matching end tag is one text
// token, and even "<script/>" switches to this mode. Within a script, "<!--<script>" opens a
// nested level: the first </script> closes only that level and the second ends the element.
// Nothing ends plaintext. Malformed markup such as "</>" or "<!x>" becomes a comment, and a tag
// left open at the end gives no start tag.
TEST(HTMLTokenizer, Table) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"<a href=\"x\">y</a>", "S:a[href=x] T E:a"},
      {"<A HREF=x Class='c d'>", "S:a[href=x,class=c d]"},
      {"<a href=x href=y>", "S:a[href=x,href=y]"},
      {"<a href = \"x\" >", "S:a[href=x]"},
      {"<a href=\"&amp;x&copy=1&lt;\">", "S:a[href=&x&copy=1<]"},
      {"<a =x>", "S:a[=x=]"},
      {"<br/>", "SC:br"},
      {"<a href=x/>", "SC:a[href=x/]"},
      {"<div/ id=a>", "S:div[id=a]"},
      {"a < b <3", "T"},
      {"x<a href=\"unclosed", "T"},
      {"<script><a href=x></script><a href=y>", "S:script T E:script S:a[href=y]"},
      {"<SCRIPT>a</SCRIPT >b", "S:script T E:script T"},
      {"<script></scripty></script><a>", "S:script T E:script S:a"},
      {"<script><!--<script></script>--></script><a>", "S:script T E:script S:a"},
      {"<script><!--<script>x</script><a></script><b>", "S:script T E:script S:b"},
      {"<style>a{}</style><a>", "S:style T E:style S:a"},
      {"<title><a href=x></title><a>", "S:title T E:title S:a"},
      {"<textarea><a></textarea >", "S:textarea T E:textarea"},
      {"<xmp><a></xmp><iframe><a></iframe><noscript><a></noscript>",
       "S:xmp T E:xmp S:iframe T E:iframe S:noscript T E:noscript"},
      {"<plaintext><a href=x></plaintext>", "S:plaintext T"},
      {"<script/><a>", "SC:script T"},
      {"<!-- <a href=x> -->", "C"},
      {"<!--> <a>", "C T S:a"},
      {"<!---> <a>", "C T S:a"},
      {"<!-- x --!> <a>", "C T S:a"},
      {"<!-- x --!-> <a> -->", "C"},
      {"<!-- never closed <a>", "C"},
      {"<!DOCTYPE html><a>", "D S:a"},
      {"<!doctype html>", "D"},
      {"<!x><?xml v?><a>", "C C S:a"},
      {"</><a>", "C S:a"},
      {"</ x><a>", "C S:a"},
      {"</a x=1>", "E:a"},
      {"<", "T"},
      {"</", "T"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.doc), c.want) << c.doc;
}

TEST(HTMLTokenizer, RawReturnsTheTokenBytes) {
  Tokenizer z("ab<a href=x>cd</a>");
  std::vector<std::string> raws;
  while (z.Next() != TokenType::Error) raws.emplace_back(z.Raw());
  // Joined in order, the pieces give back the input, with no byte lost or repeated between tokens.
  EXPECT_EQ(raws, (std::vector<std::string>{"ab", "<a href=x>", "cd", "</a>"}));
}

TEST(HTMLTokenizer, AttrKeyIsIgnoresCase) {
  Tokenizer z("<a HrEf=x>");
  // Attributes belong to the token Next has just read, so the test stops here if there is no start
  // tag to ask about.
  ASSERT_EQ(z.Next(), TokenType::StartTag);
  EXPECT_TRUE(z.AttrKeyIs(0, "href"));
  // The whole key must match; a prefix is not enough.
  EXPECT_FALSE(z.AttrKeyIs(0, "hre"));
}

}  // namespace
}  // namespace vemo::net
