// What every request of the website crawler and the single-page fetch
// shares: the identifying User-Agent (its contact address and e-mail are
// build settings), the Accept header of page requests, the size limits, and
// the test of whether a response is an HTML page.
// Constants and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::sources {

// The agent token robots.txt groups are matched against.
inline constexpr std::string_view crawlAgentToken = "VE-MO-CrawlerBot";

// "VE-MO-CrawlerBot/0.13 (<contact address>; <contact e-mail>)", sent with
// every page and robots.txt request.
const std::string& crawlUserAgent();

// The Accept header of page requests (not robots.txt).
inline constexpr std::string_view crawlAccept = "text/html, application/xhtml+xml;q=0.9, */*;q=0.1";

// The largest page body read, before character decoding.
inline constexpr int64_t maxCrawlPageBytes = 4'194'304;
// The most redirects followed for one page request.
inline constexpr int maxCrawlRedirects = 10;
// The largest page after decoding to UTF-8.
inline constexpr int64_t maxCrawlDecodedBytes = 8'388'608;

// Whether a response is an HTML page: by the media type of contentType
// (text/html or application/xhtml+xml, any case; the text before the first
// ';' when it does not parse), or, without one, when the first 512 bytes of
// body sniff as text/html.
bool crawlHTMLContent(std::string_view contentType, std::string_view body);

// The page converted to UTF-8 by the HTML encoding sniffing rules over its
// first 1,024 bytes (byte-order mark, Content-Type charset, meta prescan,
// UTF-8 detection, windows-1252); a page already in UTF-8 passes unchanged.
// Errors: "EOF" for an empty body, "decoded page exceeds the 8388608-byte
// safety limit".
core::Result<std::string> decodeCrawlHTML(std::string_view body, std::string_view contentType);

}  // namespace vemo::sources
