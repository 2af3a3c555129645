/*
 * Checks how links are taken from a page and turned into absolute URLs. Extraction reads the href
 * values in page order and resolves them against the page address or its base tag, under one limit
 * on the number of links and another on their total resolved size. What exceeds a limit is counted
 * as dropped and is not an error, whereas a cancelled context is. Two smaller helpers are tested
 * as well: the filter that skips asset files and the clamp on queued items.
 */
#include "internal/sources/crawl_links.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/sources/crawl_scope.h"
#include "tests/support/assertions.h"

namespace vemo::sources {
namespace {

net::URL mustParse(std::string_view raw) {
  auto u = net::URL::Parse(raw);
  EXPECT_OK(u) << raw;
  return u ? *u : net::URL{};
}

std::vector<std::string> texts(const crawlLinkExtraction& x) {
  std::vector<std::string> out;
  for (const net::URL& u : x.links) out.push_back(u.String());
  return out;
}

// Fragments are removed, so "z#frag" becomes /dir/z. "&copy=3" stays as written, because HTML
// leaves a reference without a semicolon alone when "=" follows it in an attribute. A tag still
// open at the end of input gives no link. Schemes other than http are kept here, so callers must
// filter them.
TEST(ExtractCrawlLinks, Table) {
  struct Case {
    const char* name;
    const char* html;
    std::vector<std::string> want;
  } cases[] = {
      {"page order, a and area",
       "<a href=/x>x</a><map><area href='y'></map><A HREF=\"z#frag\">",
       {"https://host/x", "https://host/dir/y", "https://host/dir/z"}},
      {"first href only, trimmed, empty ignored",
       "<a href=' /a ' href=/b><a href=''><a name=n><a href>",
       {"https://host/a"}},
      {"entities in attributes", "<a href=\"/p?x=1&amp;y=2&copy=3\">", {"https://host/p?x=1&y=2&copy=3"}},
      {"raw text and comments hold no links",
       "<script>var s='<a href=/s1>';</script><style>a{}</style><title><a href=/t></title><!-- <a href=/c> -->"
       "<textarea><a href=/ta></textarea><a href=/real>",
       {"https://host/real"}},
      {"base changes resolution, first non-empty counts",
       "<base><base href='/other/'><base href='https://elsewhere/'><a href=p>",
       {"https://host/other/p"}},
      {"base after the links still applies", "<a href=p><base href='https://b.example/q/'>", {"https://b.example/q/p"}},
      {"other schemes stay, unparsable skipped",
       "<a href='mailto:a@b.c'><a href='javascript:void(0)'><a href='http://[::1'><a href='%zz'><a href=ok>",
       {"mailto:a@b.c", "javascript:void(0)", "https://host/dir/ok"}},
      {"self-closing and unclosed last tag", "<a href=/sc/><a href=\"/never", {"https://host/sc/"}},
      {"dot segments", "<a href='../../up'>", {"https://host/up"}},
  };
  // Relative links replace the last segment, "page": "y" becomes /dir/y, and "../../up" climbs
  // past the root and ends at /up.
  const net::URL doc = mustParse("https://host/dir/page");
  for (const Case& c : cases) {
    crawlLinksResult r = extractCrawlLinks(core::Context(), c.html, doc);
    EXPECT_OK(r.err) << c.name;
    EXPECT_EQ(texts(r.extraction), c.want) << c.name;
    EXPECT_EQ(r.extraction.droppedByCount, 0) << c.name;
  }
}

// Of 5200 links the first 5000 stay, p0 to p4999, and the other 200 are counted.
TEST(ExtractCrawlLinks, CountLimitKeepsTheFirstInPageOrder) {
  std::string html;
  for (int i = 0; i < 5200; ++i) html += fmt::format("<a href=/p{}>", i);
  crawlLinksResult r = extractCrawlLinks(core::Context(), html, mustParse("https://host/"));
  ASSERT_OK(r.err);
  ASSERT_EQ(r.extraction.links.size(), 5000u);
  EXPECT_EQ(r.extraction.links.front().String(), "https://host/p0");
  EXPECT_EQ(r.extraction.links.back().String(), "https://host/p4999");
  EXPECT_EQ(r.extraction.droppedByCount, 200);
  // resolvedBytes must equal the summed text length of the kept links, so dropped ones add
  // nothing.
  int64_t bytes = 0;
  for (const auto& u : r.extraction.links) bytes += static_cast<int64_t>(u.String().size());
  EXPECT_EQ(r.extraction.resolvedBytes, bytes);
}

TEST(ResolveCrawlLinks, ByteCeiling) {
  const std::string longPath(3 << 20, 'a');  // three of these pass 8 MiB
  std::vector<std::string> raws = {"/" + longPath, "/" + longPath, "/short", "/" + longPath, "/x"};
  crawlLinksResult r = resolveCrawlLinks(core::Context(), raws, mustParse("https://host/"));
  ASSERT_OK(r.err);
  // "/short" fits after the first two; the third long one does not, and it
  // and everything after it are dropped.
  EXPECT_EQ(r.extraction.links.size(), 3u);
  EXPECT_EQ(r.extraction.droppedByResolvedBytes, 2);
  EXPECT_EQ(r.extraction.resolvedBytes, 2 * static_cast<int64_t>(longPath.size() + 13) + 18);  // "https://host/short"
}

// The error travels beside the extraction in one struct, so callers must look at err before
// trusting an empty link list.
TEST(ExtractCrawlLinks, CancelledContext) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  crawlLinksResult r = extractCrawlLinks(ctx, "<a href=/a><a href=/b>", mustParse("https://host/"));
  EXPECT_ERR_IS(r.err, core::ErrCanceled);
  EXPECT_TRUE(r.extraction.links.empty());
  r = resolveCrawlLinks(ctx, {"/a"}, mustParse("https://host/"));
  EXPECT_ERR_IS(r.err, core::ErrCanceled);
}

// Only the last path segment counts, after percent-decoding and without regard to case:
// "doc%2Epdf" is skipped, while "dir.pdf/" ends in an empty segment and is kept. Queries and
// fragments play no part.
TEST(SkipCrawlAsset, Table) {
  struct Case {
    const char* url;
    bool skip;
  } cases[] = {
      {"https://h/report.PDF", true}, {"https://h/style.css", true}, {"https://h/a/b.JPEG?x=1", true},
      {"https://h/x.tar.gz", true},   {"https://h/doc%2Epdf", true}, {"https://h/page.html", false},
      {"https://h/feed.xml", false},  {"https://h/dir.pdf/", false}, {"https://h/a.pdf/page", false},
      {"https://h/noext", false},     {"https://h/", false},         {"https://h/p?file=x.pdf", false},
      {"https://h/x.pdf#frag", true}, {"https://h/.js", true},
  };
  for (const Case& c : cases) EXPECT_EQ(skipCrawlAsset(mustParse(c.url)), c.skip) << c.url;
}

// Gives the smaller of the two numbers, 6 for 20 queued and 6 remaining, and zero once either is
// zero or negative.
TEST(RemainingCrawlItems, Table) {
  struct Case {
    int queued, remaining, want;
  } cases[] = {{0, 5, 0}, {5, 0, 0}, {-1, 5, 0}, {5, -2, 0}, {20, 6, 6}, {3, 6, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(remainingCrawlItems(c.queued, c.remaining), c.want) << c.queued << "," << c.remaining;
}

}  // namespace
}  // namespace vemo::sources
