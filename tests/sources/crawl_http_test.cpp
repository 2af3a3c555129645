/*
 * Checks the crawler's user agent text, its decision whether a response is HTML, and the decoding
 * of page bytes to UTF-8 under a size limit.
 */
#include "internal/sources/crawl_http.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::sources {
namespace {

TEST(CrawlUserAgent, ProductTokenAndContacts) {
  const std::string& ua = crawlUserAgent();
  EXPECT_TRUE(ua.starts_with("VE-MO-CrawlerBot/0.13 (")) << ua;
  EXPECT_TRUE(ua.ends_with(")")) << ua;
  EXPECT_NE(ua.find("; "), std::string::npos) << "contact address and e-mail separated by \"; \": " << ua;
}

// A content type that is present decides alone, so "%PDF-1.7" labelled Text/HTML counts as HTML.
// The body is examined only when the type is empty; leading whitespace is skipped and the tag name
// must be complete, so "<a href=x>" counts and "<abbr>" does not.
TEST(CrawlHTMLContent, Table) {
  struct Case {
    const char* contentType;
    const char* body;
    bool html;
  } cases[] = {
      {"text/html; charset=utf-8", "", true},
      {"Text/HTML", "%PDF-1.7", true},
      {"application/xhtml+xml", "", true},
      {"application/pdf", "<html>", false},
      {"text/plain", "<html>", false},
      {"text/html; charset=\"unterminated", "", true},  // does not parse: the text before ';'
      {" TEXT/HTML ;;", "", true},
      {"text/htmlx", "", false},
      {"", "<!DOCTYPE html><html>", true},
      {"", "  \n<a href=x>", true},
      {"", "<abbr>", false},
      {"", "plain words", false},
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(crawlHTMLContent(c.contentType, c.body), c.html) << c.contentType << "|" << c.body;
}

// The limit applies to the decoded size: 4194304 input bytes become 8388608 and pass, while one
// more makes 8388610 and fails.
TEST(DecodeCrawlHTML, DecodedSizeLimit) {
  // windows-1252 0xE9 is two UTF-8 bytes: exactly the limit.
  std::string atLimit(maxCrawlDecodedBytes / 2, '\xE9');
  auto ok = decodeCrawlHTML(atLimit, "text/html; charset=windows-1252");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->size(), static_cast<size_t>(maxCrawlDecodedBytes));
  auto over = decodeCrawlHTML(atLimit + "\xE9", "text/html; charset=windows-1252");
  ASSERT_ERR(over);
  EXPECT_EQ(over.error().message(), "decoded page exceeds the 8388608-byte safety limit");
  EXPECT_EQ(decodeCrawlHTML("", "text/html").error().message(), "EOF");
}

}  // namespace
}  // namespace vemo::sources
