// The links a crawled page offers: its <a>, <area> and <base> hrefs taken in
// page order by the HTML tokenizer, resolved against the page (or its base)
// with the fragment cleared, within per-page limits on their number and on
// the bytes of resolved addresses; and the asset extensions never requested.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/net/url.h"

namespace vemo::sources {

// The deepest link level a crawl follows, and its default.
inline constexpr int maxCrawlDepth = 6;
// Raw hrefs kept per page, and bytes of resolved address text kept per page.
inline constexpr int maxCrawlLinksPerPage = 5'000;
inline constexpr int64_t maxCrawlResolvedLinkBytes = 8'388'608;

struct crawlLinkExtraction {
  std::vector<net::URL> links;     // resolved, fragments cleared, page order
  int droppedByCount = 0;          // hrefs past maxCrawlLinksPerPage
  int droppedByResolvedBytes = 0;  // hrefs left when the byte ceiling was reached
  int64_t resolvedBytes = 0;       // total length of the kept addresses' text
};

// What was gathered, and the context's error when it ended the work.
struct crawlLinksResult {
  crawlLinkExtraction extraction;
  core::Error err;
};

// The links of a decoded page against documentURL. The first non-empty
// <base href> that parses changes the address links resolve against. The
// context is tested before every token; when it has ended the result holds
// no links, the count dropped so far and the context's error.
crawlLinksResult extractCrawlLinks(const core::Context& ctx, std::string_view html, const net::URL& documentURL);

// Each raw href parsed as a reference (skipped silently when it does not
// parse), resolved against base and its fragment cleared, until the next
// would pass maxCrawlResolvedLinkBytes; the rest are counted as dropped.
// Other schemes (mailto:, javascript:) stay; the scope test removes them.
// A context that ends returns what was gathered with its error.
crawlLinksResult resolveCrawlLinks(const core::Context& ctx, const std::vector<std::string>& raws,
                                   const net::URL& base);

// True when the decoded path's last segment ends in one of the 38 asset
// extensions (.css, .js, .pdf, .png, .zip, ..., case ignored).
bool skipCrawlAsset(const net::URL& u);

// 0 when either count is below 1, else the smaller of the two.
int remainingCrawlItems(int queued, int remainingRequests);

}  // namespace vemo::sources
