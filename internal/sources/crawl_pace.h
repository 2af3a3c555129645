// The crawler's politeness on the wire: one request at a time, a pause
// between requests, and a request budget that every hop (redirects too)
// counts against; and the crawler's redirect rule (at most 10, inside the
// scope, allowed by robots.txt). Both plug into the guarded client as its
// BeforeSend hook and redirect policy.
// A pacedCrawlTransport is safe from any thread: its lock guards the budget
// and the time of the last request, and the pause is waited with the lock
// released.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/sources/crawl_scope.h"
#include "internal/sources/robots.h"

namespace vemo::sources {

// The budget is spent; found by identity through wrapping.
inline const core::Error errCrawlRequestLimit = core::NewError("crawl request limit reached");

// Waits until delay has passed since lastRequest, or the context ends. No
// wait (the context's current error only) when there was no request, delay
// is not positive or the time has already passed.
core::Error waitForCrawlPace(const core::Context& ctx, std::optional<core::Clock::time_point> lastRequest,
                             std::chrono::milliseconds delay);

class pacedCrawlTransport {
 public:
  // delay below zero means no pause. lastRequest: when the previous request
  // (robots.txt) started, so the first page waits one delay after it.
  pacedCrawlTransport(std::chrono::milliseconds delay, int maxRequests,
                      std::optional<core::Clock::time_point> lastRequest = std::nullopt);
  pacedCrawlTransport(const pacedCrawlTransport&) = delete;
  pacedCrawlTransport& operator=(const pacedCrawlTransport&) = delete;

  // The client options for the crawl's page requests: guarded (which must
  // carry the guard's dial check, else "crawler transport misconfigured: no
  // guarded transport") with this pacing as its BeforeSend hook. The options
  // refer to this object, which must outlive every client built from them.
  core::Result<httpclient::Options> over(const httpclient::Options& guarded);

  // Before each request: errCrawlRequestLimit once the budget is spent;
  // otherwise waits its turn (the context's error when it ends first), then
  // counts the request and notes its time.
  core::Error beforeSend(const core::Context& ctx);

  // Requests started so far.
  int Requests() const;

 private:
  const std::chrono::milliseconds delay_;
  const int maxRequests_;
  mutable std::mutex mu_;
  std::optional<core::Clock::time_point> lastRequest_;
  int requests_ = 0;
};

// The crawl's redirect rule: more than 10 requests so far gives "stopped
// after 10 redirects"; a target outside the scope "redirect left crawl scope
// <label>" (http to https of one host leaves it); a target robots.txt
// refuses "robots.txt does not allow redirect target <path>"; a failed
// policy check returns its error. The scope and policy must outlive it.
httpclient::RedirectPolicy crawlRedirectPolicy(const crawlScope& scope, const robotsPolicy& policy);

}  // namespace vemo::sources
