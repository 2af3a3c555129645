/*
 * Checks how robots.txt text becomes crawl decisions and how that text is fetched. The rule tests
 * hand a body and the crawler's token to parseRobots, then put addresses to the resulting policy.
 * A random comparison works out the same decisions again from the policy's own rule list. The
 * LoadRobots tests run loadRobots against a local web server and check both the outcome and the
 * requests it recorded.
 */
#include "internal/sources/robots.h"

#include <re2/re2.h>

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/sources/crawl_guard.h"
#include "internal/sources/crawl_http.h"
#include "internal/sources/crawl_scope.h"
#include "tests/support/assertions.h"
#include "tests/support/website_standin.h"

namespace vemo::sources {
namespace {

net::URL robotsMustParse(std::string_view raw) {
  auto u = net::URL::Parse(raw);
  EXPECT_OK(u) << raw;
  return u ? *u : net::URL{};
}

// An error from the policy fails the test and also comes back as false, so *got is read only when
// there is a value.
bool allowedPath(const robotsPolicy& p, std::string_view pathAndQuery) {
  auto got = p.allowed(core::Context(), robotsMustParse(std::string("https://host") + std::string(pathAndQuery)));
  EXPECT_OK(got) << pathAndQuery;
  return got && *got;
}

// Specificity is the pattern's length without its * wildcards and without a closing $. For /a*b$
// that leaves /, a and b, so 3, while the $ inside /a$b is an ordinary character and counts,
// giving 4.
TEST(RobotsPatterns, SpecificityAndMatching) {
  struct Case {
    const char* pattern;
    int specificity;
    std::vector<std::string> match, noMatch;
  } cases[] = {
      {"/a*b$", 3, {"/ab", "/axxb", "/a/b"}, {"/abc", "/b"}},
      {"/*.pdf$", 5, {"/x.pdf", "/.pdf"}, {"/x.pdf?y", "/xpdf"}},
      {"/a$b", 4, {"/a$b", "/a$bc"}, {"/a", "/ab"}},
      {"*", 0, {"", "/anything"}, {}},
      {"/p?id=(", 7, {"/p?id=(1"}, {"/p", "/pid=("}},
      {"$", 0, {""}, {"/"}},
      {"/a.b+[c]", 8, {"/a.b+[c]x"}, {"/axb+[c]", "/a.bb[c]"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(robotsRuleSpecificity(c.pattern), c.specificity) << c.pattern;
    auto re = compileRobotsPattern(c.pattern);
    ASSERT_OK(re) << c.pattern;
    // The search is unanchored, so the compiled expression has to pin itself to the start of the
    // text. The pattern $ shows this: it must reject "/", where an unpinned end anchor would match
    // after the slash.
    for (const std::string& t : c.match) {
      EXPECT_TRUE((*re)->Match(t, 0, t.size(), RE2::UNANCHORED, nullptr, 0)) << c.pattern << " on " << t;
    }
    for (const std::string& t : c.noMatch) {
      EXPECT_FALSE((*re)->Match(t, 0, t.size(), RE2::UNANCHORED, nullptr, 0)) << c.pattern << " on " << t;
    }
  }
}

TEST(RobotsPolicy, MatchingTable) {
  // A group naming our token, in any letter case, replaces the * group entirely, so /docs opens
  // although * forbids /. Consecutive User-agent lines share one group, and a User-agent line
  // after a rule begins a new one.
  struct Case {
    const char* name;
    const char* robots;
    const char* path;
    bool allowed;
  } cases[] = {
      {"longer allow wins", "User-agent: *\nDisallow: /private\nAllow: /private/open\n", "/private/x", false},
      {"longer allow wins 2", "User-agent: *\nDisallow: /private\nAllow: /private/open\n", "/private/open/y", true},
      {"unmatched", "User-agent: *\nDisallow: /private\nAllow: /private/open\n", "/public", true},
      {"equal length: allow", "User-agent: *\nDisallow: /a\nAllow: /a\n", "/a/b", true},
      {"equal length, allow first", "User-agent: *\nAllow: /a\nDisallow: /a\n", "/a/b", true},
      {"end anchor", "User-agent: *\nDisallow: /*.pdf$\n", "/doc.pdf", false},
      {"end anchor with query", "User-agent: *\nDisallow: /*.pdf$\n", "/doc.pdf?x=1", true},
      {"query is matched", "User-agent: *\nDisallow: /page?id=\n", "/page?id=3", false},
      {"query absent", "User-agent: *\nDisallow: /page?id=\n", "/page", true},
      {"own group replaces *", "User-agent: *\nDisallow: /\n\nUser-agent: VE-MO-CrawlerBot\nDisallow: /tmp\n", "/docs",
       true},
      {"own group in any case", "User-agent: *\nDisallow: /\nUser-agent: ve-mo-crawlerbot\nDisallow: /tmp\n", "/tmp/x",
       false},
      {"versioned agent is not ours", "User-agent: VE-MO-CrawlerBot/1.0\nDisallow: /\n", "/x", true},
      {"shared agent lines", "User-agent: a\nUser-agent: *\nDisallow: /x\n", "/x", false},
      {"agent after rule starts a group", "User-agent: *\nDisallow: /x\nUser-agent: other\nDisallow: /y\n", "/y", true},
      {"rules before any agent ignored", "Disallow: /x\nUser-agent: *\nDisallow: /y\n", "/x", true},
      {"blank line keeps the group", "User-agent: *\n\nDisallow: /x\n", "/x", false},
      {"empty disallow", "User-agent: *\nDisallow:\n", "/anything", true},
      {"comments and other keys", "# hi\nUser-agent: * # all\nCrawl-delay: 5\nSitemap: /s.xml\nDisallow: /x # no\n",
       "/x", false},
      {"CR line ends", "User-agent: *\rDisallow: /x\r", "/x", false},
      {"CRLF line ends", "\xEF\xBB\xBFUser-agent: *\r\nDisallow: /x\r\n", "/x", false},
      {"escaped tilde", "User-agent: *\nDisallow: /%7Euser\n", "/~user", false},
      {"escaped tilde lower", "User-agent: *\nDisallow: /%7Euser\n", "/%7euser", false},
      {"encoded slash is not a slash", "User-agent: *\nDisallow: /a%2Fb\n", "/a/b", true},
      {"encoded slash matches itself", "User-agent: *\nDisallow: /a%2Fb\n", "/a%2fb", false},
      {"literal star in address", "User-agent: *\nDisallow: /a%2A\n", "/a*", false},
      {"star pattern does not need star", "User-agent: *\nDisallow: /a*$\n", "/abc", false},
      {"non-ASCII rule", "User-agent: *\nDisallow: /caf\xC3\xA9\n", "/caf%C3%A9", false},
      {"wildcard middle", "User-agent: *\nDisallow: /a*/z\nAllow: /a/b\n", "/a/b/z", true},
      {"wildcard longer", "User-agent: *\nDisallow: /a*/zzzz\nAllow: /a/b\n", "/a/b/zzzz", false},
  };
  for (const Case& c : cases) {
    // Rules and addresses meet in one normalised form: %7E equals ~ and %2f equals %2F, but an
    // encoded slash stays distinct from a real one, so /a%2Fb does not close /a/b.
    robotsPolicy p = parseRobots(c.robots, crawlAgentToken);
    EXPECT_EQ(allowedPath(p, c.path), c.allowed) << c.name;
  }
}

// The policy's ordered walk with its literal pre-check against the plain
// reading: every rule's expression tried in file order, the longest match
// deciding and Allow winning ties.
TEST(RobotsPolicy, AgreesWithThePlainWalkOnRandomRules) {
  std::mt19937 rng(11);
  const char alphabet[] = "ab/*$";
  // Adds 0 to maxLen - 1 characters after the slash. Patterns draw on all five characters of the
  // alphabet, paths on the first three, which keeps * and $ out of the paths.
  auto randomText = [&](size_t maxLen, bool pattern) {
    std::string t = "/";
    size_t n = rng() % maxLen;
    for (size_t i = 0; i < n; ++i) t += alphabet[rng() % (pattern ? 5 : 3)];
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    std::string body = "User-agent: *\n";
    int rules = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < rules; ++i) body += (rng() % 2 ? "Allow: " : "Disallow: ") + randomText(6, true) + "\n";
    robotsPolicy p = parseRobots(body, crawlAgentToken);
    for (int k = 0; k < 20; ++k) {
      std::string path = randomText(8, false);
      auto text = normalizeRobotsOctets(path, false);
      ASSERT_TRUE(text);
      // Starting at -1 lets a matching rule of any specificity, even 0, take over. If none
      // matches, the path stays allowed.
      int best = -1;
      bool decision = true;
      for (const robotsRule& r : p.rules()) {
        if (!r.matcher->Match(*text, 0, text->size(), RE2::ANCHOR_START, nullptr, 0)) continue;
        // An Allow overturns an earlier Disallow of equal length but not the reverse, so file
        // order does not matter. On /ab, Allow /a scores 2 and Disallow /a*b scores 3, so the path
        // is refused.
        if (r.specificity > best || (r.specificity == best && r.allow)) {
          best = r.specificity;
          decision = r.allow;
        }
      }
      EXPECT_EQ(allowedPath(p, path), decision) << body << "path " << path;
    }
  }
}

// Going over the rule limit turns the whole policy into a refusal instead of dropping the surplus
// rules.
TEST(RobotsPolicy, RuleLimitAndDenyAll) {
  std::string body = "User-agent: *\n";
  for (int i = 0; i < maxRobotsRules; ++i) body += fmt::format("Disallow: /r{}\n", i);
  robotsPolicy atLimit = parseRobots(body, crawlAgentToken);
  EXPECT_FALSE(atLimit.denyAll());
  EXPECT_EQ(atLimit.rules().size(), 2000u);
  EXPECT_TRUE(allowedPath(atLimit, "/x"));
  EXPECT_FALSE(allowedPath(atLimit, "/r1999"));

  // The 2,001st usable rule, even in a group that does not apply.
  robotsPolicy over = parseRobots(body + "User-agent: other\nAllow: /y\n", crawlAgentToken);
  EXPECT_TRUE(over.denyAll());
  // No rule mentions /x, so denyAll alone closes it; /robots.txt itself stays open.
  EXPECT_FALSE(allowedPath(over, "/x"));
  EXPECT_TRUE(allowedPath(over, "/robots.txt"));
  // Empty values and values that do not normalise are not usable rules.
  robotsPolicy unusable = parseRobots(body + "Disallow:\nDisallow: /%zz\n", crawlAgentToken);
  EXPECT_FALSE(unusable.denyAll());
}

TEST(RobotsPolicy, AddressesThatDoNotNormaliseAreRefused) {
  robotsPolicy empty;
  EXPECT_TRUE(allowedPath(empty, "/a"));
  net::URL bad = robotsMustParse("https://host/a");
  // The broken escape is written into an already parsed URL, so the policy and not URL::Parse has
  // to deal with it. The answer is a refusal, not an error.
  bad.RawQuery = "q=%zz";
  auto got = empty.allowed(core::Context(), bad);
  ASSERT_OK(got);
  EXPECT_FALSE(*got);
}

// No rule closes /y, so the policy must notice the cancelled context and report it instead of
// answering that the path is allowed.
TEST(RobotsPolicy, CancelledContext) {
  robotsPolicy p = parseRobots("User-agent: *\nDisallow: /x\n", crawlAgentToken);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  auto got = p.allowed(ctx, robotsMustParse("https://host/y"));
  EXPECT_ERR_IS(got, core::ErrCanceled);
}

// The path /y lies outside the pattern /x, so this refusal comes from the missing matcher and not
// from an ordinary match.
TEST(RobotsPolicy, RuleWithoutMatcherRefuses) {
  robotsRule r;
  r.pattern = "/x";
  r.specificity = 2;
  robotsPolicy p({r}, false);
  EXPECT_FALSE(allowedPath(p, "/y"));
}

// loadRobots against the website stand-in, reached through the guarded
// client with the stand-in's address let through.
class LoadRobots : public ::testing::Test {
 protected:
  // The server has to start first, because the resolver and the permitted address come from it. If
  // it fails to start, the fatal failure makes GoogleTest skip the test body, which would
  // otherwise use a null web.
  void SetUp() override {
    auto s = testsupport::WebsiteStandIn::Start();
    ASSERT_OK(s);
    web = std::move(*s);
    web->SetPage("site.test", "/docs/", Page::HTML("<p>docs</p>"));
    network.resolve = web->Resolver();
    network.allowForTest = web->Address();
  }
  net::URL seed() const { return robotsMustParse(web->URL("site.test", "/docs/")); }
  // Builds the transport from network on each call, so a test can change network beforehand and
  // see the effect.
  core::Result<loadedRobots> load() { return loadRobots(core::Context(), seed(), newGuardedCrawlTransport(network)); }
  std::string origin() const { return fmt::format("site.test:{}", web->Port()); }

  using Page = testsupport::WebsiteStandIn::Page;
  std::unique_ptr<testsupport::WebsiteStandIn> web;
  crawlNetwork network;
};

// The body holds a Disallow rule for every status, so the rule count shows whether it was used:
// 200 gives 1 rule, while 404, 410 and 418 succeed with 0. The other statuses make the load fail.
TEST_F(LoadRobots, StatusTable) {
  struct Case {
    int status;
    const char* statusText;  // null: an error
    const char* error;
  } cases[] = {
      {404, "not published; crawling remains owner-authorized", nullptr},
      {410, "not published; crawling remains owner-authorized", nullptr},
      {418, "unavailable with HTTP 418; crawling remains owner-authorized", nullptr},
      {401, nullptr, "robots.txt access was denied with HTTP 401"},
      {403, nullptr, "robots.txt access was denied with HTTP 403"},
      {429, nullptr, "robots.txt check was rate-limited; wait and try again"},
      {503, nullptr, "robots.txt host is unavailable (HTTP 503); crawl stopped safely"},
      {500, nullptr, "robots.txt host is unavailable (HTTP 500); crawl stopped safely"},
      {304, nullptr, "robots.txt returned unexpected HTTP 304"},
      {200, "loaded and enforced", nullptr},
  };
  for (const Case& c : cases) {
    // Clears the previous round's requests, so that the count of one below holds for each case.
    web->ClearRecord();
    web->SetPage("site.test", "/robots.txt", Page::Text("User-agent: *\nDisallow: /private\n", c.status));
    auto got = load();
    if (c.statusText != nullptr) {
      ASSERT_OK(got) << c.status;
      EXPECT_EQ(got->status, c.statusText);
      EXPECT_EQ(got->policy.rules().size(), c.status == 200 ? 1u : 0u) << c.status;
    } else {
      ASSERT_ERR(got) << c.status;
      EXPECT_EQ(got.error().message(), c.error);
    }
    auto hits = web->Requests();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].Target, "/robots.txt");
    EXPECT_EQ(hits[0].Host, origin());
    EXPECT_EQ(hits[0].Headers.Get("User-Agent"), crawlUserAgent());
    EXPECT_FALSE(hits[0].Headers.Has("Accept")) << "robots.txt carries no Accept header of its own";
    EXPECT_EQ(web->Asked(), std::vector<std::string>{"site.test"});
  }
}

TEST_F(LoadRobots, SiteWithoutRobotsIsNotPublished) {
  auto got = load();
  ASSERT_OK(got);
  EXPECT_EQ(got->status, "not published; crawling remains owner-authorized");
  EXPECT_TRUE(got->policy.rules().empty());
}

// A body of exactly the limit is accepted and one byte more is refused. The two rule lines take 27
// bytes, so 524261 # characters fill it up to 524288, as a comment that adds no rule.
TEST_F(LoadRobots, SizeLimitCountsDecodedBytes) {
  std::string exact = "User-agent: *\nDisallow: /x\n";
  exact += std::string(maxRobotsBytes - exact.size(), '#');
  ASSERT_EQ(exact.size(), static_cast<size_t>(maxRobotsBytes));
  web->SetRobots("site.test", exact);
  auto got = load();
  ASSERT_OK(got);
  EXPECT_EQ(got->policy.rules().size(), 1u);

  struct Case {
    const char* name;
    bool gzip;
  } cases[] = {{"plain", false}, {"gzip, small on the wire", true}};
  for (const Case& c : cases) {
    Page big = Page::Text(exact + "#");
    // A long run of one character compresses to far less than the limit, so the gzip case is
    // refused only if decoded bytes are counted.
    big.Gzip = c.gzip;
    web->SetPage("site.test", "/robots.txt", big);
    auto over = load();
    ASSERT_ERR(over) << c.name;
    EXPECT_EQ(over.error().message(), "robots.txt exceeds the 524288-byte safety limit") << c.name;
  }
}

TEST_F(LoadRobots, RedirectsStayOnTheOrigin) {
  web->SetPage("site.test", "/robots.txt", Page::Redirect("/robots-real.txt", 301));
  web->SetPage("site.test", "/robots-real.txt", Page::Text("User-agent: *\nDisallow: /\n"));
  auto got = load();
  ASSERT_OK(got);
  EXPECT_EQ(got->policy.rules().size(), 1u);

  // A change of scheme or host leaves the origin, and the target is not contacted, so one request
  // is recorded. When /robots.txt redirects to itself, the first request and five followed
  // redirects make 6.
  struct Case {
    std::string location;
    std::string error;
    size_t requests;
  } cases[] = {
      {fmt::format("https://{}/robots.txt", origin()), "robots.txt redirect left origin http://" + origin(), 1},
      {fmt::format("http://other.test:{}/robots.txt", web->Port()),
       "robots.txt redirect left origin http://" + origin(), 1},
      {"ftp://site.test/robots.txt", "robots.txt redirect left origin http://" + origin(), 1},
      {"/robots.txt", "robots.txt exceeded 5 redirects", 6},
  };
  for (const Case& c : cases) {
    web->ClearRecord();
    web->SetPage("site.test", "/robots.txt", Page::Redirect(c.location));
    auto failed = load();
    ASSERT_ERR(failed) << c.location;
    // The message quotes the Location value as the server sent it, so the looping case reads Get
    // "/robots.txt" and not the full address.
    EXPECT_EQ(failed.error().message(),
              fmt::format("check robots.txt at http://{}/robots.txt: Get \"{}\": {}", origin(), c.location, c.error));
    EXPECT_EQ(web->Requests().size(), c.requests) << c.location;
  }
}

TEST_F(LoadRobots, GuardRefusalIsACheckFailure) {
  // Without this exception the server's loopback address is refused, and the empty request list
  // shows that nothing reached it.
  network.allowForTest.reset();
  auto got = load();
  ASSERT_ERR(got);
  EXPECT_EQ(got.error().message().rfind("check robots.txt at ", 0), 0u);
  EXPECT_NE(got.error().message().find("refusing to connect to the private, internal, or otherwise non-public "
                                       "address 127.0.0.1; VE MO only crawls public websites"),
            std::string::npos)
      << got.error().message();
  EXPECT_TRUE(web->Requests().empty());
}

// Calls loadRobots directly because load() supplies a context without a deadline. The server
// stalls, so the 50 ms limit ends the wait, and the error must still be recognisable as
// ErrDeadlineExceeded.
TEST_F(LoadRobots, CancelledWhileWaitingForTheAnswer) {
  Page stalled = Page::Text("");
  stalled.Injected.Stall = true;
  web->SetPage("site.test", "/robots.txt", stalled);
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::milliseconds(50));
  auto got = loadRobots(ctx, seed(), newGuardedCrawlTransport(network));
  EXPECT_ERR_IS(got, core::ErrDeadlineExceeded);
}

}  // namespace
}  // namespace vemo::sources
