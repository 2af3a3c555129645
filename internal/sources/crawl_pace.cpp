#include "internal/sources/crawl_pace.h"

#include <fmt/format.h>

#include "internal/sources/crawl_http.h"

namespace vemo::sources {

core::Error waitForCrawlPace(const core::Context& ctx, std::optional<core::Clock::time_point> lastRequest,
                             std::chrono::milliseconds delay) {
  if (!lastRequest || delay.count() <= 0) return ctx.Err();
  auto remaining = delay - (core::Clock::now() - *lastRequest);
  if (remaining <= core::Clock::duration::zero()) return ctx.Err();
  return core::Sleep(ctx, remaining);
}

pacedCrawlTransport::pacedCrawlTransport(std::chrono::milliseconds delay, int maxRequests,
                                         std::optional<core::Clock::time_point> lastRequest)
    : delay_(delay), maxRequests_(maxRequests), lastRequest_(lastRequest) {}

core::Result<httpclient::Options> pacedCrawlTransport::over(const httpclient::Options& guarded) {
  if (!guarded.Dial) return std::unexpected(core::NewError("crawler transport misconfigured: no guarded transport"));
  httpclient::Options o = guarded;
  o.BeforeSend = [this](const core::Context& ctx, const httpclient::RedirectRequest&) { return beforeSend(ctx); };
  return o;
}

core::Error pacedCrawlTransport::beforeSend(const core::Context& ctx) {
  for (;;) {
    std::optional<core::Clock::time_point> last;
    {
      std::lock_guard lock(mu_);
      if (requests_ >= maxRequests_) return errCrawlRequestLimit;
      auto now = core::Clock::now();
      if (!lastRequest_ || delay_.count() <= 0 || now - *lastRequest_ >= delay_) {
        ++requests_;
        lastRequest_ = now;
        return {};
      }
      last = lastRequest_;
    }
    if (core::Error err = waitForCrawlPace(ctx, last, delay_)) return err;
  }
}

int pacedCrawlTransport::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

httpclient::RedirectPolicy crawlRedirectPolicy(const crawlScope& scope, const robotsPolicy& policy) {
  return [&scope, &policy](const httpclient::RedirectRequest& next,
                           std::span<const httpclient::RedirectRequest> via) -> core::Error {
    if (via.size() > static_cast<size_t>(maxCrawlRedirects)) {
      return core::NewError(fmt::format("stopped after {} redirects", maxCrawlRedirects));
    }
    auto target = net::URL::Parse(next.URL);
    if (!target || !scope.contains(*target)) return core::NewError("redirect left crawl scope " + scope.label());
    auto allowed = policy.allowed(next.Ctx, *target);
    if (!allowed) return allowed.error();
    if (!*allowed) return core::NewError("robots.txt does not allow redirect target " + target->EscapedPath());
    return {};
  };
}

}  // namespace vemo::sources
