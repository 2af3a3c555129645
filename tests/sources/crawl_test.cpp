/*
 * Runs whole crawls against a local web server and checks what they fetch, count, report and
 * return. The fixture starts the server and points the crawl's network settings at it; a test then
 * sets pages and import scripts, calls crawl() and reads the recorded lines, imports and requests.
 * Those records live in the fixture and grow from one crawl to the next, so a test with several
 * crawls clears the ones it reads again. The callbacks write under a mutex, but the tests read
 * without it, which is sound only while no callback runs after crawlSite has returned.
 */
#include "internal/sources/crawl.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/support/assertions.h"
#include "tests/support/website_standin.h"

// The crawl loop over the website stand-in, with every page import scripted
// through the seam: the tests decide what each page's import comes to and
// read the report lines, the counts and the requests the site saw.
namespace vemo::sources {
namespace {

using namespace std::chrono_literals;
using Page = testsupport::WebsiteStandIn::Page;

// Both errors are shared constants because the tests look for them with Is inside a wrapped error,
// where an equal message alone would not show that the crawl passed on the caller's own error.
const core::Error errNothing = core::NewError("no files imported");
const core::Error errRollback = core::NewError("replacement rollback failed");

// A page that links to each of targets, in order.
Page linking(const std::vector<std::string>& targets, std::string_view title = "") {
  // Title and targets are pasted into the markup without escaping, so a target must not contain a
  // double quote.
  std::string body = fmt::format("<html><head><title>{}</title></head><body><p>text</p>", title);
  for (const auto& t : targets) body += fmt::format("<a href=\"{}\">x</a>", t);
  return Page::HTML(body + "</body></html>");
}

// gtest builds a new fixture object for each test, so pages, scripts and records do not carry over
// between tests, only between the crawls of one test.
class Crawl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::WebsiteStandIn::Start();
    ASSERT_OK(s);
    web = std::move(*s);
    // The resolver leads the test host to the local server, and allowForTest admits that server's
    // address, which the crawl otherwise refuses as not public. RefusedSeedNeverReachesTheSite
    // takes the second setting away to show this.
    network.resolve = web->Resolver();
    network.allowForTest = web->Address();
  }

  // Crawls with the scripted import: a page without a script is stored.
  CrawlOutcome crawl(const CrawlOptions& opts, const core::Context& ctx = {}) {
    crawlCallbacks cb;
    cb.importPage = [this](const core::Context& c, std::string_view title, std::string_view address,
                           std::string_view text) {
      // The lock is held while a script runs, so a script must not take mu itself, as std::mutex
      // is not recursive. The address is recorded before the script is asked, which means that
      // imported also lists pages whose import then fails or is skipped.
      std::lock_guard lock(mu);
      imported.push_back(std::string(address));
      titles[std::string(address)] = std::string(title);
      (void)text;
      // Scripts are found by the full address the crawl passes in, so tests must use url("/a") as
      // the key and not the bare path.
      auto it = script.find(std::string(address));
      if (it != script.end()) return it->second(c);
      return CrawlPageOutcome{.Result = {.Succeeded = 1}};
    };
    cb.report = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    cb.nothingImported = errNothing;
    return crawlSite(ctx, opts, cb, network);
  }
  // Leaves MaxPages and the delay at their defaults; the progress lines show a budget of 100 for
  // that case.
  CrawlOptions site(std::string_view path = "/", std::string scope = "site") {
    return CrawlOptions{.Seed = web->URL("site.test", path), .Scope = std::move(scope), .MaxDepth = 3};
  }
  // Compares whole lines, so an expected text has to include the address and the counts to the
  // last character.
  bool hasLine(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::vector<std::string> pageTargets() const {
    std::vector<std::string> out;
    // The robots.txt request is left out so that the lists hold page requests alone. Target is
    // compared as the site received it, with the query and its escapes unchanged.
    for (const auto& h : web->Requests("site.test"))
      if (h.Target != "/robots.txt") out.push_back(h.Target);
    return out;
  }
  std::string url(std::string_view path) const { return web->URL("site.test", path); }

  std::unique_ptr<testsupport::WebsiteStandIn> web;
  crawlNetwork network;
  std::mutex mu;
  std::map<std::string, std::function<CrawlPageOutcome(const core::Context&)>> script;
  std::vector<std::string> imported;
  std::map<std::string, std::string> titles;
  std::vector<std::string> lines;
};

// Of the eleven links on the seed page three lead to a fetch. The two spellings of b and of c?x=1
// fall together, robots.txt bars the private page, /other is out of scope, the .css and .PDF links
// are passed over by their endings, mailto is no web address, and the seed has been visited.
TEST_F(Crawl, BreadthFirstInsideTheScopeWithVisitedSetAndRobots) {
  web->SetRobots("site.test", "User-agent: *\nDisallow: /docs/private\n");
  web->SetPage("site.test", "/docs/",
               linking({"a", "b#top", "b", "/docs/c?x=%31", "/docs/c?x=1", "/docs/private/z", "/other", "style.css",
                        "report.PDF", "mailto:x@y.test", "/docs/"},
                       "Docs"));
  web->SetPage("site.test", "/docs/a", linking({"/docs/deep", "/docs/"}));
  web->SetPage("site.test", "/docs/b", Page::HTML("<p>b</p>"));
  // The page is registered under the %31 spelling because the first link seen for a page decides
  // how it is requested; the later x=1 is dropped as a duplicate.
  web->SetPage("site.test", "/docs/c?x=%31", Page::Text("plain", 200));
  web->SetPage("site.test", "/docs/deep", linking({"/docs/deeper"}));
  web->SetPage("site.test", "/docs/deeper", Page::HTML("<p>too deep</p>"));

  CrawlOptions opts = site("/docs/", "path");
  // The seed has depth 0, /docs/a depth 1 and /docs/deep depth 2. The link to /docs/deeper would
  // be depth 3 and is not followed.
  opts.MaxDepth = 2;
  CrawlOutcome got = crawl(opts);
  ASSERT_OK(got.Err);
  // /docs/deep comes last although /docs/a, fetched second, already links to it. A depth-first
  // crawl would have asked for it before /docs/b.
  EXPECT_EQ(pageTargets(), (std::vector<std::string>{"/docs/", "/docs/a", "/docs/b", "/docs/c?x=%31", "/docs/deep"}));
  // Five requests give four stored pages and one unsupported: the plain text page is fetched and
  // counted but not imported. Links dropped by scope, robots.txt or depth appear in none of the
  // counts.
  EXPECT_EQ(got.Result, (CrawlCounts{.Succeeded = 4, .Unsupported = 1}));
  EXPECT_EQ(titles[url("/docs/")], "Docs");
  EXPECT_EQ(titles[url("/docs/b")], url("/docs/b"));  // untitled: the address
  EXPECT_TRUE(hasLine("crawl scope: path and descendants at " + url("/docs"))) << fmt::format("{}", lines);
  EXPECT_TRUE(hasLine("crawl permission checked: robots.txt loaded and enforced")) << fmt::format("{}", lines);
  EXPECT_TRUE(hasLine("crawl: skipped non-HTML response " + url("/docs/c?x=%31")));
  EXPECT_TRUE(hasLine("crawl respected robots.txt: 1 disallowed link(s) skipped"));
  EXPECT_TRUE(hasLine("crawl: 1/100 request(s), depth 0, " + url("/docs/")));
  EXPECT_TRUE(hasLine("crawl finished: 4 indexed, 0 failed, 0 skipped, 1 unsupported across 5 request(s)"));

  // Page scope: the seed only, no links read.
  web->ClearRecord();
  got = crawl(site("/docs/", "page"));
  ASSERT_OK(got.Err);
  EXPECT_EQ(pageTargets(), (std::vector<std::string>{"/docs/"}));
}

// What each page's import comes to, and what the crawl does next.
TEST_F(Crawl, PageOutcomesThroughTheSeam) {
  web->SetPage("site.test", "/", linking({"/a", "/b", "/c"}));
  for (const char* p : {"/a", "/b", "/c"}) web->SetPage("site.test", p, Page::HTML("<p>page</p>"));
  const core::Error failed = core::NewError("no text extracted");
  const core::Error warning = core::NewError("summary failed");
  const core::Error unhealthy = core::NewError("manifest cannot be saved");
  const core::Error rollback = core::Errorf("restore points: {}", errRollback);

  struct Case {
    std::string name;
    CrawlPageOutcome atA;  // the outcome of /a; every other page is stored
    std::vector<std::string> fetched;
    CrawlCounts counts;
    std::string line;             // the line written for /a
    // Points at the error objects declared above or at a global, so those must outlive the table.
    const core::Error* returned;  // the crawl's error, by identity; null: none
  };
  std::vector<Case> cases = {
      {"failed",
       {.Result = {.Failed = 1}, .Err = failed},
       {"/", "/a", "/b", "/c"},
       {.Succeeded = 3, .Failed = 1},
       "crawl: ingest failed " + url("/a") + ": no text extracted",
       nullptr},
      {"later warning",
       {.Result = {.Succeeded = 1}, .Err = warning},
       {"/", "/a", "/b", "/c"},
       {.Succeeded = 4},
       "crawl: " + url("/a") + " was indexed with a later processing warning: summary failed",
       nullptr},
      {"skipped", {.Result = {.Skipped = 1}}, {"/", "/a", "/b", "/c"}, {.Succeeded = 3, .Skipped = 1}, "", nullptr},
      // The library is blocked: the crawl stops at /a with its error, and
      // the queued /b and /c are counted nowhere.
      {"rollback failure",
       {.Result = {.Failed = 1}, .Err = rollback, .Blocked = true},
       {"/", "/a"},
       {.Succeeded = 1, .Failed = 1},
       "crawl: ingest failed " + url("/a") + ": restore points: replacement rollback failed",
       &rollback},
      {"stored, then the manifest could not be saved",
       {.Result = {.Succeeded = 1}, .Err = unhealthy, .Blocked = true},
       {"/", "/a"},
       {.Succeeded = 2},
       "crawl: " + url("/a") + " was indexed with a later processing warning: manifest cannot be saved",
       &unhealthy},
      // A cancelled import returns its own error; the queued pages the
      // budget still reaches are cancelled.
      {"cancelled",
       {.Result = {.Cancelled = 1}, .Err = core::ErrCanceled},
       {"/", "/a"},
       {.Succeeded = 1, .Cancelled = 3},
       "",
       &core::ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests, lines and scripts are cleared for each case, because a line or script left by the
    // case before could satisfy or change the next one.
    web->ClearRecord();
    lines.clear();
    script.clear();
    // The script holds a reference to the current case, which is enough because crawl() returns
    // before the loop moves on and the next round clears the script.
    script[url("/a")] = [&](const core::Context&) { return c.atA; };
    CrawlOutcome got = crawl(site());
    EXPECT_EQ(pageTargets(), c.fetched);
    EXPECT_EQ(got.Result, c.counts);
    if (!c.line.empty()) {
      EXPECT_TRUE(hasLine(c.line)) << fmt::format("{}", lines);
    }
    if (c.returned == nullptr) {
      EXPECT_OK(got.Err);
      // rfind with position 0 can match at the start alone, so this is a test for a prefix. The
      // finish line must come last after success and must be absent when the crawl returns an
      // error.
      EXPECT_EQ(lines.back().rfind("crawl finished: ", 0), 0u);
    } else {
      ASSERT_ERR(got.Err);
      EXPECT_EQ(got.Err.message(), c.returned->message());
      EXPECT_TRUE(got.Err.Is(*c.returned));
      for (const auto& l : lines) EXPECT_EQ(l.rfind("crawl finished", 0), std::string::npos);
    }
  }
}

// The seed is fetched but its import is skipped, and its links are followed all the same. /gone
// has no page and answers 404, and /empty has no content to decode, which makes two failed and one
// skipped.
TEST_F(Crawl, NothingStoredWrapsTheCallersError) {
  web->SetPage("site.test", "/", linking({"/gone", "/empty"}));
  web->SetPage("site.test", "/empty", Page::HTML(""));
  script[url("/")] = [](const core::Context&) { return CrawlPageOutcome{.Result = {.Skipped = 1}}; };
  CrawlOutcome got = crawl(site());
  EXPECT_ERR_IS(got.Err, errNothing);
  // The caller's error comes first and the crawl adds the place and the counts, so both the text
  // and the identity check above must hold.
  EXPECT_EQ(got.Err.message(),
            "no files imported: no pages were indexed inside " + url("/") + " (2 failed, 1 skipped, 0 unsupported)");
  EXPECT_EQ(got.Result, (CrawlCounts{.Failed = 2, .Skipped = 1}));
  EXPECT_TRUE(hasLine("crawl: HTTP 404 from " + url("/gone")));
  EXPECT_TRUE(hasLine("crawl: could not decode HTML from " + url("/empty") + ": EOF")) << fmt::format("{}", lines);
  EXPECT_EQ(lines.back(), "crawl stopped: " + got.Err.message());
}

TEST_F(Crawl, SeedAndBudgetRules) {
  // A bad seed or scope fails before any request, without a line.
  struct Case {
    CrawlOptions opts;
    std::string err;
  };
  // The seed itself is counted as the one failure, although no page was asked for. The check for
  // an empty line list works because these are the first crawls in this test.
  for (const Case& c : std::vector<Case>{
           {{.Seed = "ftp://site.test/"}, "invalid seed url \"ftp://site.test/\""},
           {{.Seed = url("/"), .Scope = "everything"}, "crawl scope must be page, path, or site"},
       }) {
    CrawlOutcome got = crawl(c.opts);
    EXPECT_EQ(got.Err.message(), c.err);
    EXPECT_EQ(got.Result, (CrawlCounts{.Failed = 1}));
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(web->Requests().empty());

  // The budget counts redirect hops: with 3 requests the third hop fails.
  web->SetPage("site.test", "/", Page::Redirect("/r1"));
  web->SetPage("site.test", "/r1", Page::Redirect("/r2"));
  web->SetPage("site.test", "/r2", Page::Redirect("/r3"));
  web->SetPage("site.test", "/r3", Page::HTML("<p>end</p>"));
  CrawlOptions opts = site();
  // The seed, /r1 and /r2 use up the three requests, so /r3 is not asked for. The whole chain
  // counts as one failed page, not as one failure per hop.
  opts.MaxPages = 3;
  CrawlOutcome got = crawl(opts);
  EXPECT_ERR_IS(got.Err, errNothing);
  EXPECT_EQ(got.Result, (CrawlCounts{.Failed = 1}));
  EXPECT_TRUE(hasLine("crawl request limit reached while following " + url("/")));
  EXPECT_EQ(pageTargets(), (std::vector<std::string>{"/", "/r1", "/r2"}));

  // A redirect to a trailing slash stores the final address, which is then
  // visited: the link back to it is not fetched again.
  web->ClearRecord();
  web->SetPage("site.test", "/docs", Page::Redirect("/docs/"));
  // The page links to both spellings. /docs was visited as the seed and /docs/ as the end of its
  // redirect, so neither leads to a third request.
  web->SetPage("site.test", "/docs/", linking({"/docs/", "/docs"}));
  imported.clear();
  got = crawl(site("/docs"));
  ASSERT_OK(got.Err);
  EXPECT_EQ(imported, (std::vector<std::string>{url("/docs/")}));
  EXPECT_EQ(pageTargets(), (std::vector<std::string>{"/docs", "/docs/"}));

  // Robots.txt refusing the seed.
  web->SetRobots("site.test", "User-agent: VE-MO-CrawlerBot\nDisallow: /\n");
  got = crawl(site());
  EXPECT_EQ(got.Err.message(), "crawl permission check: robots.txt does not allow the submitted path /");
  EXPECT_EQ(got.Result, (CrawlCounts{.Failed = 1}));
}

TEST_F(Crawl, RefusedSeedNeverReachesTheSite) {
  web->SetPage("site.test", "/", Page::HTML("<p>home</p>"));
  network.allowForTest.reset();
  CrawlOutcome got = crawl(site());
  ASSERT_ERR(got.Err);
  EXPECT_EQ(got.Result, (CrawlCounts{.Failed = 1}));
  EXPECT_NE(got.Err.message().find("VE MO only crawls public websites"), std::string::npos) << got.Err.message();
  EXPECT_EQ(lines.back(), "crawl stopped: " + got.Err.message());
  // Called without a host, so a request for robots.txt would show up here too: the address is
  // refused before the permission check reaches the site.
  EXPECT_TRUE(web->Requests().empty());
}

// A depth of 0 or below acts as 2, which fetches /d0 to /d2. A depth of 9 is cut to 6 and fetches
// seven pages, unless a budget of 4 ends the crawl sooner. A budget of 0 means 100 requests.
TEST_F(Crawl, DepthAndBudgetAreBounded) {
  // A chain /d0 -> /d1 -> ... -> /d9.
  for (int i = 0; i < 10; ++i) web->SetPage("site.test", fmt::format("/d{}", i), linking({fmt::format("/d{}", i + 1)}));
  struct Case {
    int depth, budget;
    size_t fetched;
    std::string firstLine;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 3, "crawl: 1/100 request(s), depth 0, "},
                                         {-4, 0, 3, "crawl: 1/100 request(s), depth 0, "},
                                         {1, 5, 2, "crawl: 1/5 request(s), depth 0, "},
                                         {9, 0, 7, "crawl: 1/100 request(s), depth 0, "},
                                         {9, 4, 4, "crawl: 1/4 request(s), depth 0, "}}) {
    SCOPED_TRACE(fmt::format("depth {} budget {}", c.depth, c.budget));
    web->ClearRecord();
    lines.clear();
    CrawlOptions opts = site("/d0");
    opts.MaxDepth = c.depth;
    opts.MaxPages = c.budget;
    // A negative delay must not make the crawl fail.
    opts.DelayMs = -5;
    ASSERT_OK(crawl(opts).Err);
    EXPECT_EQ(pageTargets().size(), c.fetched);
    EXPECT_TRUE(hasLine(c.firstLine + url("/d0"))) << fmt::format("{}", lines);
    // The limit line is expected just where the budget ended the crawl. With depth 1 and a budget
    // of 5 the crawl runs out of links after two pages and must not report a limit.
    EXPECT_EQ(hasLine(fmt::format("crawl request limit reached: {0}/{0} request(s)", c.budget)), c.budget == 4);
  }
}

// How each response is counted: the page limit, the page type, encodings.
TEST_F(Crawl, ResponsesByLimitAndType) {
  const std::string head = "<html><head><title>Big</title></head><body><p>";
  // Fills the page up to exactly n bytes including the head. n must not be smaller than the head,
  // or the unsigned subtraction wraps to a huge length.
  auto sized = [&](size_t n) { return Page::HTML(head + std::string(n - head.size(), 'x')); };
  Page bare = Page::HTML("<!DOCTYPE html><html><body><p>no type</p></body></html>");
  bare.ContentType = "";
  Page zipped = Page::HTML("<title>Zipped</title><p>gzip</p>");
  zipped.Gzip = true;
  Page latin = Page::HTML("<title>Caf\xe9</title>");
  latin.ContentType = "text/html; charset=iso-8859-1";
  Page pdf = Page::Text("%PDF-1.4");
  pdf.ContentType = "application/pdf";
  // 4,194,304 bytes is 4 MiB and still allowed; the next page is one byte longer and must fail.
  web->SetPage("site.test", "/exact", sized(4'194'304));
  web->SetPage("site.test", "/over", sized(4'194'305));
  web->SetPage("site.test", "/bare", bare);
  web->SetPage("site.test", "/zipped", zipped);
  web->SetPage("site.test", "/latin", latin);
  web->SetPage("site.test", "/doc", pdf);
  web->SetPage("site.test", "/", linking({"/exact", "/over", "/bare", "/zipped", "/latin", "/doc"}));
  CrawlOutcome got = crawl(site());
  ASSERT_OK(got.Err);
  // The five stored pages include the linking page itself. The oversized page is a failure,
  // whereas the PDF is merely unsupported.
  EXPECT_EQ(got.Result, (CrawlCounts{.Succeeded = 5, .Failed = 1, .Unsupported = 1}));
  EXPECT_EQ(imported, (std::vector<std::string>{url("/"), url("/exact"), url("/bare"), url("/zipped"), url("/latin")}));
  EXPECT_EQ(titles[url("/zipped")], "Zipped");
  // The single byte E9 of ISO-8859-1 must arrive as the two UTF-8 bytes C3 A9, so the charset in
  // the content type is applied before the title is read.
  EXPECT_EQ(titles[url("/latin")], "Caf\xc3\xa9");
  EXPECT_TRUE(hasLine("crawl: page exceeds the 4194304-byte safety limit: " + url("/over")));
  EXPECT_TRUE(hasLine("crawl: skipped non-HTML response " + url("/doc")));
}

// Cancelled during the pause before the fifth of 10 budgeted requests with
// 20 pages queued: the page in hand and min(20, 5 requests left) pages.
TEST_F(Crawl, CancelledInThePaceWait) {
  std::vector<std::string> targets;
  for (int i = 0; i < 24; ++i) targets.push_back(fmt::format("/p{}", i));
  web->SetPage("site.test", "/", linking(targets));
  for (const auto& t : targets) web->SetPage("site.test", t, Page::HTML("<p>p</p>"));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread canceller;
  // The script runs inside the import call, so it starts a thread to cancel later and returns at
  // once. Sleeping here would cancel during the import and not in the pause after it.
  script[url("/p2")] = [&, cancel = cancel](const core::Context&) {
    // The fourth page: the crawl then waits its 1.5 s before the fifth, and
    // the cancel comes well inside that pause even on a loaded machine.
    canceller = std::thread([cancel] {
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    return CrawlPageOutcome{.Result = {.Succeeded = 1}};
  };
  CrawlOptions opts = site();
  opts.MaxPages = 10;
  opts.DelayMs = 1500;
  CrawlOutcome got = crawl(opts, ctx);
  // The thread has to be joined before it goes out of scope, since destroying a joinable
  // std::thread ends the program.
  canceller.join();
  EXPECT_ERR_IS(got.Err, core::ErrCanceled);
  EXPECT_EQ(got.Err.message(), "crawl of " + url("/") + ": context canceled");
  // Four pages are done: the seed, /p0, /p1 and /p2. Of the 21 left, one is in hand and 20 queued,
  // but the budget has room for six in total, so six are cancelled and the rest go uncounted.
  EXPECT_EQ(got.Result, (CrawlCounts{.Succeeded = 4, .Cancelled = 6}));
  EXPECT_EQ(pageTargets().size(), 4u);
  // Paced: robots.txt, then each page one delay after the one before. The
  // times are taken where the stand-in records each request, which a loaded
  // machine can delay by some tens of milliseconds; unpaced requests would be
  // a few milliseconds apart.
  auto hits = web->Requests("site.test");
  ASSERT_EQ(hits.size(), 5u);
  // The bound of 300 ms is far below the 1500 ms delay, which leaves 1.2 s for a request that is
  // recorded late.
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i].At - hits[i - 1].At, 300ms);
}

TEST_F(Crawl, CancelledWhileRobotsTxtIsRead) {
  Page stalled = Page::Text("");
  // robots.txt is set as a stalled page, so the permission check hangs until the cancel comes and
  // the crawl cannot get past it by being quick.
  stalled.Injected.Stall = true;
  web->SetPage("site.test", "/robots.txt", stalled);
  web->SetPage("site.test", "/", Page::HTML("<p>home</p>"));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  CrawlOutcome got = crawl(site(), ctx);
  canceller.join();
  EXPECT_ERR_IS(got.Err, core::ErrCanceled);
  EXPECT_EQ(got.Err.message(), "crawl of " + url("/") + ": context canceled");
  EXPECT_EQ(got.Result, (CrawlCounts{.Cancelled = 1}));
  EXPECT_EQ(lines.back(), "crawl cancelled during the website permission check");
  // The robots.txt request was made but pageTargets leaves it out; what must be missing is a
  // request for the seed.
  EXPECT_TRUE(pageTargets().empty());

  // Already cancelled: nothing is checked or fetched.
  web->ClearRecord();
  // Uses the same context again, which stays cancelled. Only the last line is read, so the lines
  // of the first crawl need no clearing.
  got = crawl(site(), ctx);
  EXPECT_EQ(got.Result, (CrawlCounts{.Cancelled = 1}));
  EXPECT_EQ(lines.back(), "crawl cancelled before the submitted seed was checked");
  EXPECT_TRUE(web->Requests().empty());
}

}  // namespace
}  // namespace vemo::sources
