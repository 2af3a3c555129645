#include "internal/sources/crawl_links.h"

#include <algorithm>
#include <array>

#include "internal/core/strings.h"
#include "internal/net/html_tokenizer.h"

namespace vemo::sources {

namespace {

constexpr std::array<std::string_view, 38> kAssetExtensions = {
    ".avif", ".bmp", ".css", ".csv", ".doc", ".docx", ".epub", ".gif",  ".gz",   ".ico", ".jpeg", ".jpg", ".js",
    ".json", ".m4a", ".m4v", ".mov", ".mp3", ".mp4",  ".odp",  ".ods",  ".odt",  ".pdf", ".png",  ".ppt", ".pptx",
    ".rar",  ".rss", ".svg", ".tar", ".tif", ".tiff", ".wav",  ".webm", ".webp", ".xls", ".xlsx", ".zip",
};

// The first href of the current tag, trimmed; "" when it has none.
std::string firstHref(const net::Tokenizer& z) {
  for (size_t i = 0; i < z.AttrCount(); ++i) {
    if (z.AttrKeyIs(i, "href")) return std::string(core::TrimSpace(z.AttrValue(i)));
  }
  return {};
}

}  // namespace

crawlLinksResult extractCrawlLinks(const core::Context& ctx, std::string_view html, const net::URL& documentURL) {
  net::Tokenizer z(html);
  std::vector<std::string> raws;
  std::string base;
  int droppedByCount = 0;
  for (;;) {
    if (core::Error err = ctx.Err()) {
      crawlLinksResult r;
      r.extraction.droppedByCount = droppedByCount;
      r.err = err;
      return r;
    }
    net::TokenType tt = z.Next();
    if (tt == net::TokenType::Error) break;
    if (tt != net::TokenType::StartTag && tt != net::TokenType::SelfClosingTag) continue;
    const std::string& name = z.TagName();
    bool anchor = name == "a" || name == "area";
    if (!anchor && name != "base") continue;
    if (!anchor && !base.empty()) continue;
    std::string href = firstHref(z);
    if (href.empty()) continue;
    if (!anchor) {
      base = std::move(href);
    } else if (static_cast<int>(raws.size()) >= maxCrawlLinksPerPage) {
      ++droppedByCount;
    } else {
      raws.push_back(std::move(href));
    }
  }
  net::URL against = documentURL;
  if (!base.empty()) {
    if (auto ref = net::URL::Parse(base)) against = documentURL.ResolveReference(*ref);
  }
  crawlLinksResult r = resolveCrawlLinks(ctx, raws, against);
  r.extraction.droppedByCount = droppedByCount;
  return r;
}

crawlLinksResult resolveCrawlLinks(const core::Context& ctx, const std::vector<std::string>& raws,
                                   const net::URL& base) {
  crawlLinksResult r;
  crawlLinkExtraction& x = r.extraction;
  for (size_t i = 0; i < raws.size(); ++i) {
    if (core::Error err = ctx.Err()) {
      r.err = err;
      return r;
    }
    auto ref = net::URL::Parse(raws[i]);
    if (!ref) continue;
    net::URL u = base.ResolveReference(*ref);
    u.Fragment.clear();
    u.RawFragment.clear();
    int64_t n = static_cast<int64_t>(u.String().size());
    if (x.resolvedBytes + n > maxCrawlResolvedLinkBytes) {
      x.droppedByResolvedBytes = static_cast<int>(raws.size() - i);
      break;
    }
    x.resolvedBytes += n;
    x.links.push_back(std::move(u));
  }
  return r;
}

bool skipCrawlAsset(const net::URL& u) {
  std::string_view path = u.Path;
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = core::ToLower(last.substr(dot));
  return std::find(kAssetExtensions.begin(), kAssetExtensions.end(), ext) != kAssetExtensions.end();
}

int remainingCrawlItems(int queued, int remainingRequests) {
  if (queued < 1 || remainingRequests < 1) return 0;
  return std::min(queued, remainingRequests);
}

}  // namespace vemo::sources
