// Reading one web page that the person named, for the in-app guide: under
// the crawler's rules (public addresses only, robots.txt, the crawler's
// headers and size limits), returning the page's title and plain text.
// Nothing is stored and no link is followed. Messages speak to the person.
// Each call builds its own client and policy and shares nothing; calls may
// run at the same time on any threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/net/url.h"
#include "internal/sources/crawl_guard.h"
#include "internal/sources/robots.h"

namespace vemo::sources {

struct FetchedPage {
  std::string Address;  // the final address, after redirects
  std::string Title;    // the page's title, else the final address
  std::string Text;     // the page's plain text
  int64_t Bytes = 0;    // body bytes received (after content decoding), before character decoding
};

// The whole fetch, robots.txt included, runs under this deadline.
inline constexpr std::chrono::seconds FetchPageTimeout{30};

// Reads the page at raw. Errors pass through from the seed parser ("invalid
// seed url %q"), the public-address check and the context; the fetch's own
// read: "the website's permission file could not be read: %w", "that
// website's robots.txt does not allow <path> to be read", "stopped after 10
// redirects", "robots.txt does not allow the redirect target <path>", "that
// address answered with HTTP <status>", "that page is larger than the
// 4194304-byte limit this app reads", "that address answered with %q, and
// this app reads web pages, not files", and the decoding errors.
core::Result<FetchedPage> FetchOnePage(const core::Context& ctx, std::string_view raw);

// FetchOnePage over a given network (tests give a resolver and the stand-in's
// address).
core::Result<FetchedPage> fetchOnePage(const core::Context& ctx, std::string_view raw, const crawlNetwork& network);

// The test of one redirect target: its host must be public (looked up
// again) and its path allowed by the first site's policy.
core::Error redirectAllowed(const core::Context& ctx, const robotsPolicy& policy, const net::URL& target,
                            const crawlNetwork& network);

}  // namespace vemo::sources
