/*
 * Crawls a website breadth first from one seed address and hands the text of each readable HTML
 * page to an import callback. No page is requested until the seed, the scope, the address check
 * and robots.txt have all been passed. The main loop then takes an address from the queue, streams
 * it through a paced client, imports the text and queues the links it may follow. The queue, the
 * set of known addresses and the running counts live in one crawler object made for a single call.
 * Cancellation is tested at every stage, since a cancelled page is counted apart from a failed
 * one.
 */
#include "internal/sources/crawl.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "internal/httpclient/httpclient.h"
#include "internal/sources/crawl_http.h"
#include "internal/sources/crawl_links.h"
#include "internal/sources/crawl_pace.h"
#include "internal/sources/html.h"
#include "internal/sources/robots.h"

namespace vemo::sources {

// Called for every import, including one that returned an error, so that the part of a page's work
// that did succeed still shows in the totals.
void addIngestResult(CrawlCounts& total, const CrawlCounts& page) {
  total.Succeeded += page.Succeeded;
  total.Failed += page.Failed;
  total.Skipped += page.Skipped;
  total.Unsupported += page.Unsupported;
  total.Cancelled += page.Cancelled;
}

namespace {

// Stops the body transfer of a response that is not read (a status outside
// 2xx) or that passed the page limit.
const core::Error errCrawlBodyNotRead = core::NewError("crawl: response body not read");
// Recognised with Is once the stream has ended, so that an over-long page is not reported as a
// failed read.
const core::Error errCrawlBodyTooLarge = core::NewError("crawl: response body over the page limit");

// The seed has depth 0 and a link is one deeper than the page it was found on.
struct queued {
  net::URL u;
  int depth = 0;
};

// Holds references to the caller's arguments, so these must outlive it. The counts, queue and
// visited set are not reset by run, so an object serves one crawl.
class crawler {
 public:
  crawler(const core::Context& ctx, const CrawlOptions& opts, const crawlCallbacks& cb, const crawlNetwork& network)
      : ctx_(ctx), opts_(opts), cb_(cb), network_(network) {}

  CrawlOutcome run();

 private:
  // The report and progress callbacks may be left empty. importPage is called without such a test,
  // so it must be set.
  template <typename... Args>
  void report(fmt::format_string<Args...> format, Args&&... args) const {
    if (cb_.report) cb_.report(fmt::format(format, std::forward<Args>(args)...));
  }
  void progress(std::string_view stage, int64_t current, int64_t total) const {
    if (cb_.progress) cb_.progress(stage, current, total);
  }
  CrawlOutcome done(core::Error err) { return CrawlOutcome{result_, std::move(err)}; }
  // "crawl of <seed>: <the context's error>".
  CrawlOutcome cancelled() { return done(core::Errorf("crawl of {}: {}", opts_.Seed, ctx_.Err())); }
  int queueLength() const { return static_cast<int>(queue_.size()); }

  const core::Context& ctx_;
  const CrawlOptions& opts_;
  const crawlCallbacks& cb_;
  const crawlNetwork& network_;
  CrawlCounts result_;
  std::deque<queued> queue_;
  // Holds the canon form of addresses, entered when they are queued rather than when they are
  // fetched, so two pages sharing a link queue it once.
  std::unordered_set<std::string> visited_;
};

CrawlOutcome crawler::run() {
  if (ctx_.Err()) {
    result_.Cancelled = 1;
    report("crawl cancelled before the submitted seed was checked");
    return cancelled();
  }
  auto seed = parseCrawlSeed(opts_.Seed);
  if (!seed) {
    result_.Failed = 1;
    return done(seed.error());
  }
  auto scopeResult = newCrawlScope(*seed, opts_.Scope);
  if (!scopeResult) {
    result_.Failed = 1;
    return done(scopeResult.error());
  }
  const crawlScope& scope = *scopeResult;

  int maxDepth = opts_.MaxDepth;
  if (maxDepth < 1) maxDepth = defaultCrawlDepth;
  maxDepth = std::min(maxDepth, maxCrawlDepth);
  // The budget limits requests as counted by the pacing transport, not imported pages. Unlike the
  // depth, it has no upper cap here.
  const int budget = opts_.MaxPages < 1 ? defaultCrawlRequests : opts_.MaxPages;

  progress("Checking website permission", 0, budget);
  report("crawl started: {}", seed->String());
  report("crawl scope: {}", scope.description());

  if (core::Error err = validatePublicCrawlSeed(ctx_, *seed, network_)) {
    // A cancelled context can make the check fail too, so the context is asked first; otherwise a
    // cancellation would be counted as a failure. The same test follows the other steps that take
    // the context.
    if (ctx_.Err()) {
      result_.Cancelled = 1;
      report("crawl cancelled while the submitted seed was checked");
      return cancelled();
    }
    result_.Failed = 1;
    report("crawl stopped: {}", err.message());
    return done(err);
  }

  // The robots.txt load uses these options directly, before pacing is added, so it does not use up
  // the page budget.
  const httpclient::Options guarded = newGuardedCrawlTransport(network_);
  auto robots = loadRobots(ctx_, *seed, guarded);
  const auto robotsRead = core::Clock::now();
  if (!robots) {
    if (ctx_.Err()) {
      result_.Cancelled = 1;
      report("crawl cancelled during the website permission check");
      return cancelled();
    }
    result_.Failed = 1;
    report("crawl stopped: permission check failed: {}", robots.error().message());
    return done(core::Errorf("crawl permission check: {}", robots.error()));
  }
  const robotsPolicy& policy = robots->policy;
  report("crawl permission checked: robots.txt {}", robots->status);
  // The answer has three outcomes: no value means the matching was cancelled, otherwise the value
  // says whether the path is allowed.
  auto seedAllowed = policy.allowed(ctx_, *seed);
  if (!seedAllowed) {
    result_.Cancelled = 1;
    report("crawl cancelled during robots.txt matching");
    return cancelled();
  }
  if (!*seedAllowed) {
    result_.Failed = 1;
    report("crawl stopped: robots.txt does not allow {}", seed->EscapedPath());
    return done(
        core::NewError("crawl permission check: robots.txt does not allow the submitted path " + seed->EscapedPath()));
  }

  pacedCrawlTransport paced(std::chrono::milliseconds(std::max(opts_.DelayMs, 0)), budget, robotsRead);
  auto pacedOptions = paced.over(guarded);
  if (!pacedOptions) {
    result_.Failed = 1;
    report("crawl stopped: {}", pacedOptions.error().message());
    return done(pacedOptions.error());
  }
  httpclient::Options clientOptions = std::move(*pacedOptions);
  clientOptions.Timeout = crawlRequestTimeout;
  // Redirects are judged with the same scope and robots.txt policy as queued links. Both objects,
  // and the pacer, are declared before the client and so outlive it.
  clientOptions.CheckRedirect = crawlRedirectPolicy(scope, policy);
  const httpclient::Client client(std::move(clientOptions));

  queue_.push_back(queued{*seed, 0});
  visited_.insert(canon(*seed));
  // Counts disallowed addresses met in the queue and among page links. It is reported at the end
  // but is not part of the returned counts.
  int robotsSkipped = 0;
  // Ends the crawl on a cancellation noticed after the page in hand was
  // imported: only the queued pages the budget could still reach count.
  auto cancelledAfterPage = [&] {
    result_.Cancelled += remainingCrawlItems(queueLength(), budget - paced.Requests());
    return cancelled();
  };

  while (!queue_.empty() && paced.Requests() < budget) {
    if (ctx_.Err()) {
      result_.Cancelled += remainingCrawlItems(queueLength(), budget - paced.Requests());
      report("crawl cancelled after {} request(s)", paced.Requests());
      return cancelled();
    }
    queued item = std::move(queue_.front());
    queue_.pop_front();
    const std::string address = item.u.String();

    auto allowed = policy.allowed(ctx_, item.u);
    if (!allowed) {
      // The page in hand has left the queue without being requested, so it is counted as 1 and one
      // request is set aside for it. With 8 of 10 requests used, 1 remains for the queued pages.
      result_.Cancelled += 1 + remainingCrawlItems(queueLength(), budget - paced.Requests() - 1);
      report("crawl cancelled during robots.txt matching");
      return cancelled();
    }
    if (!*allowed) {
      ++robotsSkipped;
      continue;
    }

    httpclient::Request req;
    req.URL = address;
    req.Headers.Set("User-Agent", crawlUserAgent());
    req.Headers.Set("Accept", std::string(crawlAccept));

    // The body is streamed so that a status outside 2xx is not read, the
    // page limit stops the transfer, and a failure while reading the body is
    // told apart from one before the response arrived.
    const int before = paced.Requests();
    // Stays empty when no response arrived, which is how the code below tells a failed request
    // from a failed body read.
    std::optional<httpclient::Response> head;  // status, headers and final address
    std::string body;
    httpclient::StreamHandler handler;
    handler.OnResponse = [&](const httpclient::Response& r) -> core::Error {
      head = r;
      if (r.StatusCode < 200 || r.StatusCode > 299) return errCrawlBodyNotRead;
      return {};
    };
    handler.OnChunk = [&](std::string_view chunk) -> core::Error {
      if (static_cast<int64_t>(body.size() + chunk.size()) > maxCrawlPageBytes) {
        // Keeps one byte more than the limit so that the size test further down sees the excess.
        // If the limit were 10, with 8 bytes held and a chunk of 5, 3 bytes are added and the size
        // becomes 11. The body never exceeds the limit before this point, so the subtraction
        // cannot wrap.
        body.append(chunk.substr(0, static_cast<size_t>(maxCrawlPageBytes + 1) - body.size()));
        return errCrawlBodyTooLarge;
      }
      body.append(chunk);
      return {};
    };
    auto resp = client.Stream(ctx_, req, handler);
    const int count = paced.Requests();
    progress("Reading website pages", count, budget);

    core::Error sendErr;
    if (!resp) sendErr = resp.error();
    if (!head) {
      if (!sendErr) sendErr = core::NewError("no response");
      if (ctx_.Err()) {
        // An unchanged count means the page in hand was stopped before its request was counted, so
        // its share is taken off here. With a budget of 10 and 8 used before, the queued pages are
        // left 1 request whether the count stayed at 8 or moved to 9.
        const int unmoved = count == before ? 1 : 0;
        result_.Cancelled += 1 + remainingCrawlItems(queueLength(), budget - count - unmoved);
        return cancelled();
      }
      ++result_.Failed;
      // With the budget spent no further page can be fetched, so the loop ends, but the closing
      // summary still runs and earlier pages still make the crawl a success.
      if (sendErr.Is(errCrawlRequestLimit)) {
        report("crawl request limit reached while following {}", address);
        break;
      }
      report("crawl: fetch failed {}: {}", address, sendErr.message());
      continue;
    }

    // The final address after redirects. The client reports the one it
    // requested, so it parses; the page's own address is the fallback.
    net::URL effective = item.u;
    std::string effectiveText = address;
    if (auto parsed = net::URL::Parse(head->URL)) {
      effective = std::move(*parsed);
      effectiveText = head->URL;
    }
    // Marks the address reached after redirects, so a link found later that points straight to it
    // is not queued again.
    visited_.insert(canon(effective));

    // Tested before sendErr, because the handler itself stops such a response with an error that
    // would otherwise be reported as an unreadable body.
    if (head->StatusCode < 200 || head->StatusCode > 299) {
      ++result_.Failed;
      report("crawl: HTTP {} from {}", head->StatusCode, effectiveText);
      continue;
    }
    if (sendErr && !sendErr.Is(errCrawlBodyTooLarge)) {
      if (ctx_.Err()) {
        result_.Cancelled += 1 + remainingCrawlItems(queueLength(), budget - count);
        return cancelled();
      }
      ++result_.Failed;
      report("crawl: could not read {}: {}", effectiveText, sendErr.message());
      continue;
    }
    if (static_cast<int64_t>(body.size()) > maxCrawlPageBytes) {
      ++result_.Failed;
      report("crawl: page exceeds the {}-byte safety limit: {}", maxCrawlPageBytes, effectiveText);
      continue;
    }

    const std::string contentType = head->Headers.Get("Content-Type");
    if (!crawlHTMLContent(contentType, body)) {
      ++result_.Unsupported;
      report("crawl: skipped non-HTML response {}", effectiveText);
      continue;
    }
    auto decoded = decodeCrawlHTML(body, contentType);
    if (!decoded) {
      ++result_.Failed;
      report("crawl: could not decode HTML from {}: {}", effectiveText, decoded.error().message());
      continue;
    }
    // Clearing alone would keep the capacity, so shrink_to_fit asks for the raw page's memory back
    // before the import starts.
    body.clear();
    body.shrink_to_fit();

    StrippedHTML stripped = StripHTML(*decoded);
    const std::string title = stripped.title.empty() ? effectiveText : std::move(stripped.title);
    CrawlPageOutcome page = cb_.importPage(ctx_, title, effectiveText, stripped.text);
    addIngestResult(result_, page.Result);
    if (page.Err) {
      // No extra 1 is added for the page in hand, as its own counts were added just above.
      if (ctx_.Err() || page.Result.Cancelled > 0) {
        result_.Cancelled += remainingCrawlItems(queueLength(), budget - paced.Requests());
        return done(page.Err);
      }
      // Neither of these cases ends the crawl by itself: unless the import is blocked, the page's
      // links are still followed.
      if (page.Result.Succeeded == 0) {
        report("crawl: ingest failed {}: {}", effectiveText, page.Err.message());
      } else {
        report("crawl: {} was indexed with a later processing warning: {}", effectiveText, page.Err.message());
      }
      // The library cannot take another page safely: stop here, as a folder
      // import does, and leave the queued pages uncounted.
      if (page.Blocked) return done(page.Err);
    }

    // Pages at the greatest depth are imported but their links are not read. With a depth of 2,
    // the seed's links and their links are fetched, and nothing beyond.
    if (scope.mode != CrawlScopePage && item.depth < maxDepth) {
      // Links are read against the address after redirects, not the one that was queued.
      crawlLinksResult links = extractCrawlLinks(ctx_, *decoded, effective);
      if (links.err) {
        if (ctx_.Err()) return cancelledAfterPage();
        report("crawl: links could not be read from {}: {}", effectiveText, links.err.message());
      } else {
        const crawlLinkExtraction& x = links.extraction;
        if (x.droppedByCount > 0) {
          report(
              "crawl: link count safety limit reached at {} — retained first {} href(s) for bounded resolution and "
              "skipped {} additional href(s)",
              effectiveText, maxCrawlLinksPerPage, x.droppedByCount);
        }
        if (x.droppedByResolvedBytes > 0) {
          report(
              "crawl: resolved-link byte safety limit reached at {} — retained {} link(s) totaling {} byte(s) within "
              "the {}-byte ceiling and skipped {} remaining href(s)",
              effectiveText, x.links.size(), x.resolvedBytes, maxCrawlResolvedLinkBytes, x.droppedByResolvedBytes);
        }
        for (const net::URL& link : x.links) {
          if (ctx_.Err()) return cancelledAfterPage();
          // Links outside the scope and skipped assets are dropped before the robots.txt test, so
          // they do not add to the disallowed count.
          if (!scope.contains(link) || skipCrawlAsset(link)) continue;
          auto linkAllowed = policy.allowed(ctx_, link);
          if (!linkAllowed) return cancelledAfterPage();
          if (!*linkAllowed) {
            ++robotsSkipped;
            continue;
          }
          if (visited_.insert(canon(link)).second) queue_.push_back(queued{link, item.depth + 1});
        }
      }
    }
    report("crawl: {}/{} request(s), depth {}, {}", count, budget, item.depth, effectiveText);
  }

  // A crawl that used its last request on its last queued page is complete, so the limit is
  // reported only when pages are left over.
  if (!queue_.empty() && paced.Requests() >= budget) {
    report("crawl request limit reached: {}/{} request(s)", paced.Requests(), budget);
  }
  if (robotsSkipped > 0) report("crawl respected robots.txt: {} disallowed link(s) skipped", robotsSkipped);
  // One indexed page is enough for success: 1 indexed and 9 failed returns no error, and the
  // failures show only in the counts and the report.
  if (result_.Succeeded > 0) {
    report("crawl finished: {} indexed, {} failed, {} skipped, {} unsupported across {} request(s)", result_.Succeeded,
           result_.Failed, result_.Skipped, result_.Unsupported, paced.Requests());
    return done({});
  }
  core::Error err =
      core::Errorf("{}: no pages were indexed inside {} ({} failed, {} skipped, {} unsupported)", cb_.nothingImported,
                   scope.label(), result_.Failed, result_.Skipped, result_.Unsupported);
  report("crawl stopped: {}", err.message());
  return done(err);
}

}  // namespace

CrawlOutcome crawlSite(const core::Context& ctx, const CrawlOptions& opts, const crawlCallbacks& callbacks,
                       const crawlNetwork& network) {
  return crawler(ctx, opts, callbacks, network).run();
}

}  // namespace vemo::sources
