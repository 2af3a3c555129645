// The website crawler: from a seed page it reads the pages of one public site
// breadth-first inside the crawl scope, one request at a time, under
// robots.txt, a request budget and a pause between requests, and hands each
// HTML page to an import function its caller supplies (the ingest pipeline
// lives above this library). Every step writes its progress line through the
// caller's report function; the counts come back in every case.
//
// One call is one crawl: the queue, the visited set, the policy and the
// client live only for the call and nothing is shared between calls, so
// crawls may run at the same time on different threads. The callbacks run on
// the caller's thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/sources/crawl_guard.h"
#include "internal/sources/crawl_scope.h"

namespace vemo::sources {

// What a website import asks for. Depth below 1 becomes 2 and above 6
// becomes 6; a budget below 1 becomes 100; a negative delay means no pause.
struct CrawlOptions {
  std::string Seed{};      // as typed
  CrawlScopeMode Scope{};  // "page", "path" or "site"
  int MaxDepth = 0;        // link levels below the seed
  int MaxPages = 0;        // the request budget, redirect hops included
  int DelayMs = 0;         // pause between requests
};

inline constexpr int defaultCrawlDepth = 2;
inline constexpr int defaultCrawlRequests = 100;
// Bounds one page request: connecting, every redirect and the body.
inline constexpr std::chrono::seconds crawlRequestTimeout{30};

// The five import counters, summed over a crawl.
struct CrawlCounts {
  int Succeeded = 0;
  int Failed = 0;
  int Skipped = 0;
  int Unsupported = 0;
  int Cancelled = 0;
  friend bool operator==(const CrawlCounts&, const CrawlCounts&) = default;
};

// Adds each counter of one page's result to total.
void addIngestResult(CrawlCounts& total, const CrawlCounts& page);

// What importing one page came to: its counts (one of them 1), its error,
// and whether the import left the library unable to take more pages (a
// replacement that could not be rolled back, a manifest that cannot be
// saved). A blocked outcome stops the crawl.
struct CrawlPageOutcome {
  CrawlCounts Result{};
  core::Error Err{};
  bool Blocked = false;
};

// Imports one page: its title (the address when the page has none), its
// final address and its plain text.
using crawlPageImport = std::function<CrawlPageOutcome(const core::Context& ctx, std::string_view title,
                                                       std::string_view address, std::string_view text)>;

// What the crawl needs from its caller.
struct crawlCallbacks {
  crawlPageImport importPage;                                                            // required
  std::function<void(std::string_view line)> report;                                     // may be null
  std::function<void(std::string_view stage, int64_t current, int64_t total)> progress;  // may be null
  // The error that "no pages were indexed" wraps, so that callers can tell a
  // crawl that stored nothing from one that failed.
  core::Error nothingImported;
};

struct CrawlOutcome {
  CrawlCounts Result{};
  core::Error Err{};
};

// Crawls opts.Seed. The error is empty exactly when the crawl ran to its end
// and at least one page was stored; with none stored it is "<nothingImported>:
// no pages were indexed inside <scope> (%d failed, %d skipped, %d
// unsupported)". Seed and scope errors come back unchanged before any
// request; a refused seed, a robots.txt that cannot be read or refuses the
// seed stop with one page failed; cancellation returns "crawl of <seed>: <the
// context's error>" with the page in hand and the queued pages the budget
// could still reach counted as cancelled. A page import that fails is
// counted and the crawl goes on, unless it is cancelled (its error is
// returned) or blocked (the crawl stops with that page's error; queued
// pages are counted nowhere). Pages stored before a stop stay stored.
CrawlOutcome crawlSite(const core::Context& ctx, const CrawlOptions& opts, const crawlCallbacks& callbacks,
                       const crawlNetwork& network = {});

}  // namespace vemo::sources
