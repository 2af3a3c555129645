/*
 * Checks StripHTML and decodeHTMLText, which turn a page into a title and plain text. The first
 * two tests compare fixed inputs with results written by hand. The other two run StripHTML against
 * regexStrip, a chain of RE2 passes, on random pages and on long repeated openings. Since
 * regexStrip calls decodeHTMLText itself, decoding is pinned by the fixed cases rather than by
 * that comparison.
 */
#include "internal/sources/html.h"
#include "tests/sources/html_regex_reference.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/core/strings.h"
#include "internal/core/utf8.h"

namespace vemo::sources {
namespace {

using reference::regexStrip;

// Title and text follow different rules: a tag inside the title vanishes while one in the body
// becomes a blank, and the title keeps the inner double space that the text collapses. Entities
// are decoded after tags are removed, so decoded angle brackets are not taken for a tag.
TEST(StripHTML, Pages) {
  struct Case {
    const char* name;
    std::string html;
    std::string title;
    std::string text;
  } cases[] = {
      {"title with entity and inner spaces",
       "<html><head><title> Tom &amp; Jerry  Show </title></head><body><p>Hi</p></body></html>", "Tom & Jerry  Show",
       "Tom & Jerry Show Hi"},
      {"missing title", "<p>Body</p>", "", "Body"},
      {"empty title", "<title></title><p>x</p>", "", "x"},
      {"title tags removed, upper case element", "<TITLE>A <b>bold</b> move</TITLE>", "A bold move", "A bold move"},
      {"entity-encoded tag stays as text", "<p>Use &lt;b&gt;bold&lt;/b&gt; here</p>", "", "Use <b>bold</b> here"},
      {"no-break space collapses, soft hyphen goes", "<p>a&nbsp; &nbsp;b co&shy;operate</p>", "", "a b cooperate"},
      {"nav menu dropped", "<nav><a href=/>Home</a> <a href=/x>X</a></nav><main>Content</main>", "", "Content"},
      {"heading with attributes", "<p>Before</p><h4 class=\"x\" id=y>Intro</h4><p>After</p>", "",
       "Before \n\n## Intro\n\n After"},
      {"heading closed by another level", "<h2>Mixed</h3>rest", "", "## Mixed\n\nrest"},
      {"scripts, styles and page furniture dropped",
       "<header>Logo</header><script>var a = "
       "'<p>';</script><style>p{}</style>Text<aside>Ad</aside><footer>(c)</footer>",
       "", "Text"},
      {"script content is dropped across lines and cases", "a<SCRIPT type=x>\nline1\nline2\n</sCrIpT>b", "", "a b"},
      {"unclosed script keeps its text", "a<script>var x = 1;", "", "a var x = 1;"},
      {"nested and unclosed tags", "<div><p>one<div><span>two</p>three<b", "", "one two three<b"},
      {"long-s spelling of script is the same element under case folding",
       "a<\xC5\xBF"
       "cript>x</SCRIPT>b",
       "", "a b"},
      {"runs of blank lines shrink to one", "a\n\n\n\n\nb\r\n\r\n\r\nc", "", "a\n\nb\r\n\r\n\r\nc"},
      {"tabs and spaces collapse", "a \t\t  b", "", "a b"},
      {"white space is trimmed, Unicode spaces included", "\xE3\x80\x80 <p> x </p>\n", "", "x"},
      {"invalid UTF-8 passes through", "<p>caf\xE9</p><script>\xff</script>", "", "caf\xE9"},
  };
  for (const Case& c : cases) {
    StrippedHTML got = StripHTML(c.html);
    EXPECT_EQ(got.title, c.title) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

TEST(DecodeHTMLText, Replacements) {
  EXPECT_EQ(decodeHTMLText("a&nbsp;b\xC2\xA0"
                           "c"),
            "a b c");
  EXPECT_EQ(decodeHTMLText("hy&shy;phen\xC2\xAD"), "hyphen");
  // Decoding is a single pass: the doubly encoded ampersand loses one level and stays an entity,
  // and an unknown name is left as written.
  EXPECT_EQ(decodeHTMLText("&lt;&#62;&amp;amp; &unknown;"), "<>&amp; &unknown;");
}

TEST(StripHTML, AgreesWithTheRegularExpressionsOnRandomPages) {
  // Whole tags make matches frequent, and loose parts such as h7 or a bare bracket make near
  // misses. Each piece is complete UTF-8, so every sequence of them is valid.
  const std::vector<std::string> pieces = {
      "<",
      ">",
      "</",
      "/",
      "script",
      "SCRIPT",
      "\xC5\xBF"
      "cript",
      "style",
      "title",
      "TiTlE",
      "nav",
      "header",
      "footer",
      "aside",
      "h1",
      "H6",
      "h7",
      "h",
      "p",
      " ",
      "\t",
      "\n",
      "\n\n\n",
      "x",
      "\xC3\xA9",
      "&amp;",
      "&lt;",
      "&gt;",
      "&nbsp;",
      "&shy;",
      "=",
      "\"",
      "\xE3\x80\x80",
      "<script>",
      "</script>",
      "<title>",
      "</title>",
      "<h2>",
      "</h2>",
      "<nav>",
      "</nav>",
  };
  std::mt19937 rng(20261214);
  for (int iter = 0; iter < 4000; ++iter) {
    std::string doc;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) doc += pieces[rng() % pieces.size()];
    // The reference matches the scanner's rules on valid UTF-8 only, so a mismatch on other input
    // would prove nothing.
    ASSERT_TRUE(core::ValidUTF8(doc));
    StrippedHTML want = regexStrip(doc);
    StrippedHTML got = StripHTML(doc);
    ASSERT_EQ(got.title, want.title) << "document: " << doc;
    ASSERT_EQ(got.text, want.text) << "document: " << doc;
  }
}

TEST(StripHTML, HostileInputGivesTheRegexResult) {
  // Linear time on this input is shown by the extraction benchmark; here the
  // result is checked.
  std::string doc;
  // The first closing bracket is the one at the very end, so the first opening takes the rest of
  // the page as its attributes and no end tag follows it. The whole page is then one long tag, and
  // the text comes out empty.
  for (int i = 0; i < 20000; ++i) doc += "<script";
  doc += "</script>";
  EXPECT_EQ(StripHTML(doc).text, regexStrip(doc).text);
  std::string titles;
  // Openings without an end tag give no title. Searching to the end of the page for each one would
  // cost time that grows with the square of their number.
  for (int i = 0; i < 20000; ++i) titles += "<title>a";
  StrippedHTML got = StripHTML(titles);
  EXPECT_EQ(got.title, "");
  EXPECT_EQ(got.text, regexStrip(titles).text);
}

}  // namespace
}  // namespace vemo::sources
