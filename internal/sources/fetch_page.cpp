/*
 * Fetches a single page in a fixed order, where each step must pass before the next one runs:
 * parse the address, check that it is public, load the site's robots.txt, ask it about the path,
 * then request the page. One guarded transport serves both requests. Redirects go through
 * redirectAllowed, which repeats the address and robots tests for the new target. The answer is
 * then tested for status, size and content type before it is decoded and stripped to text.
 */
#include "internal/sources/fetch_page.h"

#include <fmt/format.h>

#include "internal/core/quote.h"
#include "internal/sources/crawl_http.h"
#include "internal/sources/crawl_scope.h"
#include "internal/sources/html.h"

namespace vemo::sources {

core::Error redirectAllowed(const core::Context& ctx, const robotsPolicy& policy, const net::URL& target,
                            const crawlNetwork& network) {
  // The address test comes first, so the policy is asked only about targets already found to be
  // public.
  if (core::Error err = validatePublicCrawlSeed(ctx, target, network)) return err;
  auto allowed = policy.allowed(ctx, target);
  if (!allowed) return allowed.error();
  // The message names just the escaped path, as the one for the first address does.
  if (!*allowed) return core::NewError("robots.txt does not allow the redirect target " + target.EscapedPath());
  return {};
}

core::Result<FetchedPage> FetchOnePage(const core::Context& ctx, std::string_view raw) {
  return fetchOnePage(ctx, raw, crawlNetwork{});
}

core::Result<FetchedPage> fetchOnePage(const core::Context& parent, std::string_view raw, const crawlNetwork& network) {
  auto address = parseCrawlSeed(raw);
  if (!address) return std::unexpected(address.error());
  if (core::Error err = validatePublicCrawlSeed(parent, *address, network)) return std::unexpected(err);

  // The clock starts after the seed check, which runs under the caller's context alone. What
  // follows, from robots.txt to the last redirect, shares this one allowance of time.
  auto [ctx, cancel] = core::WithTimeout(parent, FetchPageTimeout);
  core::CancelScope release(cancel);

  const httpclient::Options transport = newGuardedCrawlTransport(network);
  auto robots = loadRobots(ctx, *address, transport);
  if (!robots)
    return std::unexpected(core::Errorf("the website's permission file could not be read: {}", robots.error()));
  // A reference into robots, which the redirect callback below captures as well, so robots has to
  // live until client.Do has returned.
  const robotsPolicy& policy = robots->policy;
  auto allowed = policy.allowed(ctx, *address);
  if (!allowed) return std::unexpected(allowed.error());
  if (!*allowed) {
    return std::unexpected(
        core::NewError("that website's robots.txt does not allow " + address->EscapedPath() + " to be read"));
  }

  httpclient::Options opts = transport;
  opts.Timeout = FetchPageTimeout;
  // Asks for one byte more than allowed and truncates there, so that the size test after the
  // request can tell a full page from a cut one: a body of 4194304 bytes is accepted, while any
  // longer one arrives as 4194305 and is refused.
  opts.MaxResponseBytes = maxCrawlPageBytes + 1;
  opts.ResponseLimit = httpclient::LimitMode::Truncate;
  opts.CheckRedirect = [&policy, &network](const httpclient::RedirectRequest& next,
                                           std::span<const httpclient::RedirectRequest> via) -> core::Error {
    // A list of exactly maxCrawlRedirects earlier requests may still go on; one more stops the
    // fetch.
    if (via.size() > static_cast<size_t>(maxCrawlRedirects)) {
      return core::NewError(fmt::format("stopped after {} redirects", maxCrawlRedirects));
    }
    auto target = net::URL::Parse(next.URL);
    if (!target) return target.error();
    return redirectAllowed(next.Ctx, policy, *target, network);
  };
  httpclient::Client client(opts);

  httpclient::Request req;
  req.URL = address->String();
  req.Headers.Set("User-Agent", crawlUserAgent());
  req.Headers.Set("Accept", std::string(crawlAccept));
  auto resp = client.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return std::unexpected(core::NewError(fmt::format("that address answered with HTTP {}", resp->StatusCode)));
  }
  if (static_cast<int64_t>(resp->Body.size()) > maxCrawlPageBytes) {
    return std::unexpected(
        core::NewError(fmt::format("that page is larger than the {}-byte limit this app reads", maxCrawlPageBytes)));
  }
  const std::string contentType = resp->Headers.Get("Content-Type");
  // Judged from the header and the body together, and before decoding, so a file that is no web
  // page never gets to the HTML stripper.
  if (!crawlHTMLContent(contentType, resp->Body)) {
    return std::unexpected(core::NewError("that address answered with " + core::Quote(contentType) +
                                          ", and this app reads web pages, not files"));
  }
  auto decoded = decodeCrawlHTML(resp->Body, contentType);
  if (!decoded) return std::unexpected(decoded.error());
  StrippedHTML stripped = StripHTML(*decoded);
  FetchedPage page;
  page.Address = resp->URL;
  // Falls back on page.Address, so the address must be set first.
  page.Title = stripped.title.empty() ? page.Address : std::move(stripped.title);
  page.Text = std::move(stripped.text);
  // Counts the body as received, not the decoded or stripped text, which can differ in length.
  page.Bytes = static_cast<int64_t>(resp->Body.size());
  return page;
}

}  // namespace vemo::sources
