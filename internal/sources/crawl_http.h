// What every request of the website crawler and the single-page fetch
// shares: the identifying User-Agent (its contact address and e-mail are
// build settings), the Accept header of page requests, the size limits, and
// the test of whether a response is an HTML page.
// Constants and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Whether a response is an HTML page: by the media type of contentType
// (text/html or application/xhtml+xml, any case; the text before the first
// ';' when it does not parse), or, without one, when the first 512 bytes of
// body sniff as text/html.
bool crawlHTMLContent(std::string_view contentType, std::string_view body);

}  // namespace vemo::sources
