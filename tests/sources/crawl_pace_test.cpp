#include "internal/sources/crawl_pace.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/sources/crawl_guard.h"
#include "internal/sources/crawl_http.h"
#include "tests/support/assertions.h"
#include "tests/support/website_standin.h"

namespace vemo::sources {
namespace {

using namespace std::chrono_literals;
using Page = testsupport::WebsiteStandIn::Page;

// The wait is what remains of the delay counted from last: with a 10s delay and a request 20s ago,
// nothing remains.
TEST(WaitForCrawlPace, NoWaitCases) {
  auto now = core::Clock::now();
  struct Case {
    const char* name;
    std::optional<core::Clock::time_point> last;
    std::chrono::milliseconds delay;
  } cases[] = {
      {"no request yet", std::nullopt, 10s},
      {"no delay", now, 0ms},
      {"negative delay", now, -5ms},
      {"already passed", now - 20s, 10s},
  };
  for (const Case& c : cases) {
    auto start = core::Clock::now();
    EXPECT_OK(waitForCrawlPace(core::Context(), c.last, c.delay)) << c.name;
    // The bound sits well below the 10s delay, so a wrongly taken pause shows, yet it leaves ample
    // room for a slow machine.
    EXPECT_LT(core::Clock::now() - start, 5s) << c.name;
  }
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  // An ended context is reported even when there is nothing to wait for, so callers can rely on
  // this call to notice cancellation.
  EXPECT_ERR_IS(waitForCrawlPace(ctx, std::nullopt, 0ms), core::ErrCanceled) << "the context's current error";
}

TEST(WaitForCrawlPace, WaitsTheRemainderOrUntilCancelled) {
  auto start = core::Clock::now();
  // The pause is measured from start and not from the moment of the call, so time already spent
  // counts towards the 40ms.
  EXPECT_OK(waitForCrawlPace(core::Context(), start, 40ms));
  EXPECT_GE(core::Clock::now() - start, 40ms);

  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  // With an hour to wait, only the cancel can end this call in reasonable time.
  EXPECT_ERR_IS(waitForCrawlPace(ctx, core::Clock::now(), 1h), core::ErrCanceled);
  canceller.join();
}

TEST(PacedCrawlTransport, BudgetAndSpacing) {
  pacedCrawlTransport pace(30ms, 3);
  std::vector<core::Clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK(pace.beforeSend(core::Context()));
    at.push_back(core::Clock::now());
  }
  // The fourth call exceeds the budget of three. It gets the limit error itself, and the count
  // stays at 3.
  EXPECT_EQ(pace.beforeSend(core::Context()), errCrawlRequestLimit);
  EXPECT_EQ(pace.Requests(), 3);
  EXPECT_GE(at[1] - at[0], 30ms);
  EXPECT_GE(at[2] - at[1], 30ms);

  // A negative delay acts as no delay, and a budget of 100 admits exactly 100 sends.
  pacedCrawlTransport negative(-1ms, 100);
  for (int i = 0; i < 100; ++i) ASSERT_OK(negative.beforeSend(core::Context()));
  EXPECT_EQ(negative.Requests(), 100);
}

TEST(PacedCrawlTransport, FirstRequestWaitsAfterRobotsAndCancelsInTheWait) {
  // The third argument is the time of an earlier request, so even the first send has to wait out
  // the delay. Cancelling in that wait leaves the count at 0: a request that never went out costs
  // no budget.
  pacedCrawlTransport pace(1h, 10, core::Clock::now());
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  EXPECT_ERR_IS(pace.beforeSend(ctx), core::ErrCanceled);
  canceller.join();
  EXPECT_EQ(pace.Requests(), 0);
}

// Plain options are rejected, so a pacing layer cannot be put on a client that lacks the address
// guard.
TEST(PacedCrawlTransport, NeedsTheGuardedOptions) {
  pacedCrawlTransport pace(0ms, 1);
  auto bare = pace.over(httpclient::Options{});
  ASSERT_ERR(bare);
  EXPECT_EQ(bare.error().message(), "crawler transport misconfigured: no guarded transport");
  EXPECT_OK(pace.over(newGuardedCrawlTransport()));
}

// Page requests through the paced, guarded client with the crawl's redirect
// rule, against the website stand-in.
class CrawlClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::WebsiteStandIn::Start();
    ASSERT_OK(s);
    web = std::move(*s);
    network.resolve = web->Resolver();
    network.allowForTest = web->Address();
    web->SetRobots("site.test", "User-agent: *\nDisallow: /docs/private\n");
    auto seed = parseCrawlSeed(web->URL("site.test", "/docs/"));
    ASSERT_OK(seed);
    auto s2 = newCrawlScope(*seed, "path");
    ASSERT_OK(s2);
    scope = *s2;
    policy = parseRobots("User-agent: *\nDisallow: /docs/private\n", crawlAgentToken);
  }

  // Each call builds a new client, but pace is taken by reference, so the budget and the spacing
  // carry over from one call to the next.
  core::Result<httpclient::Response> get(pacedCrawlTransport& pace, std::string_view path,
                                         const core::Context& ctx = {}) {
    auto opts = pace.over(newGuardedCrawlTransport(network));
    if (!opts) return std::unexpected(opts.error());
    opts->Timeout = 30s;
    opts->CheckRedirect = crawlRedirectPolicy(scope, policy);
    httpclient::Client client(*opts);
    httpclient::Request req;
    req.URL = web->URL("site.test", path);
    req.Headers.Set("User-Agent", crawlUserAgent());
    return client.Do(ctx, req);
  }

  std::unique_ptr<testsupport::WebsiteStandIn> web;
  crawlNetwork network;
  crawlScope scope;
  robotsPolicy policy;
};

TEST_F(CrawlClient, RedirectHopsCountAgainstTheBudget) {
  web->SetPage("site.test", "/docs/a", Page::Redirect("/docs/b"));
  web->SetPage("site.test", "/docs/b", Page::Redirect("/docs/c"));
  web->SetPage("site.test", "/docs/c", Page::Redirect("/docs/d"));
  web->SetPage("site.test", "/docs/d", Page::HTML("<p>end</p>"));
  pacedCrawlTransport pace(0ms, 3);
  auto resp = get(pace, "/docs/a");
  ASSERT_ERR(resp);
  EXPECT_ERR_IS(resp, errCrawlRequestLimit);
  EXPECT_EQ(pace.Requests(), 3);
  EXPECT_EQ(web->Requests().size(), 3u);

  pacedCrawlTransport roomy(0ms, 4);
  auto ok = get(roomy, "/docs/a");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->URL, web->URL("site.test", "/docs/d"));
}

TEST_F(CrawlClient, RedirectRule) {
  // Host and port are the seed's own and only the scheme differs, which is enough to leave the
  // scope.
  web->SetPage("site.test", "/docs/to-https", Page::Redirect(fmt::format("https://site.test:{}/docs/x", web->Port())));
  web->SetPage("site.test", "/docs/to-other", Page::Redirect(web->URL("other.test", "/docs/x")));
  web->SetPage("site.test", "/docs/to-outside", Page::Redirect("/admin"));
  web->SetPage("site.test", "/docs/to-private", Page::Redirect("/docs/private/x"));
  // Builds a chain of eleven redirects from r0 to r11. Starting at r0 exceeds the limit of ten,
  // while r1 needs exactly ten and succeeds.
  for (int i = 0; i < 11; ++i) {
    web->SetPage("site.test", fmt::format("/docs/r{}", i), Page::Redirect(fmt::format("/docs/r{}", i + 1)));
  }
  web->SetPage("site.test", "/docs/r11", Page::HTML("end"));
  const std::string label = fmt::format("http://site.test:{}/docs", web->Port());
  struct Case {
    const char* path;
    std::string cause;
  } cases[] = {
      {"/docs/to-https", "redirect left crawl scope " + label},
      {"/docs/to-other", "redirect left crawl scope " + label},
      {"/docs/to-outside", "redirect left crawl scope " + label},
      {"/docs/to-private", "robots.txt does not allow redirect target /docs/private/x"},
      {"/docs/r0", "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    // A budget of 100 keeps the request limit out of play, so each failure comes from the redirect
    // rule.
    pacedCrawlTransport pace(0ms, 100);
    auto resp = get(pace, c.path);
    ASSERT_ERR(resp) << c.path;
    EXPECT_TRUE(resp.error().message().ends_with(c.cause)) << resp.error().message();
  }
  pacedCrawlTransport pace(0ms, 100);
  EXPECT_OK(get(pace, "/docs/r1"));
  // The target on the other host was never contacted: the rule is applied before a redirect is
  // followed.
  EXPECT_TRUE(web->Requests("other.test").empty());
}

TEST_F(CrawlClient, EveryRequestWaitsItsTurn) {
  // The pause runs from the start of one request to the start of the next,
  // so three requests take at least two pauses.
  web->SetPage("site.test", "/docs/a", Page::HTML("a"));
  pacedCrawlTransport pace(40ms, 10);
  auto start = core::Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_OK(get(pace, "/docs/a"));
  // Every get has its own client, so the two 40ms pauses can only come from the shared pace
  // object.
  EXPECT_GE(core::Clock::now() - start, 80ms);
  EXPECT_EQ(web->Requests().size(), 3u);
  EXPECT_EQ(pace.Requests(), 3);
}

}  // namespace
}  // namespace vemo::sources
