/*
 * Fetches single pages from a local website and checks each gate a page has to pass: the address
 * check, robots.txt, redirects, the response type, the size limit and decoding to text. The
 * fixture holds the website and the network settings that lead to it, and a test changes either
 * one before it calls fetch. Besides the returned page or error, the tests read the website's
 * request log, which shows what was sent and, for refusals, that nothing reached a forbidden
 * address or path.
 */
#include "internal/sources/fetch_page.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/sources/crawl_http.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"
#include "tests/support/website_standin.h"

// Every site is the website stand-in on 127.0.0.1, reached by name through
// its resolver; the guard lets exactly the stand-in's address through.
namespace vemo::sources {
namespace {

using namespace std::chrono_literals;
using Page = testsupport::WebsiteStandIn::Page;

// GoogleTest builds a new fixture object for each test, so pages, robots rules and the request log
// do not carry over from one test to the next.
class FetchOnePage : public ::testing::Test {
 protected:
  // The website has to be running before the network settings are filled in, because the resolver
  // and the allowed address both come from it. A fatal failure here keeps the test body from
  // running with an empty pointer.
  void SetUp() override {
    auto s = testsupport::WebsiteStandIn::Start();
    ASSERT_OK(s);
    web = std::move(*s);
    network.resolve = web->Resolver();
    network.allowForTest = web->Address();
    web->SetPage("site.test", "/",
                 Page::HTML("<html><head><title>Home</title></head><body><p>Hello</p></body></html>"));
  }
  core::Result<FetchedPage> fetch(std::string_view host, std::string_view path, const core::Context& ctx = {}) {
    return fetchOnePage(ctx, web->URL(host, path), network);
  }
  // Adds the ending shared by the refusals of non-public addresses. Failures of another kind, such
  // as a bad scheme or a failed look-up, do not carry it.
  std::string guard(std::string_view what) { return std::string(what) + "; VE MO only crawls public websites"; }

  std::unique_ptr<testsupport::WebsiteStandIn> web;
  crawlNetwork network;
};

// One fetch makes two requests, robots.txt first and then the page. The title also opens the
// extracted text, which gives "Home Hello".
TEST_F(FetchOnePage, ReadsThePageWithTheCrawlerHeaders) {
  auto page = fetch("site.test", "/");
  ASSERT_OK(page);
  EXPECT_EQ(page->Address, web->URL("site.test", "/"));
  EXPECT_EQ(page->Title, "Home");
  EXPECT_EQ(page->Text, "Home Hello");
  auto hits = web->Requests();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Target, "/robots.txt");
  EXPECT_EQ(hits[1].Target, "/");
  EXPECT_EQ(hits[1].Headers.Get("User-Agent"), crawlUserAgent());
  EXPECT_EQ(hits[1].Headers.Get("Accept"), "text/html, application/xhtml+xml;q=0.9, */*;q=0.1");
}

TEST_F(FetchOnePage, NonPublicAddressesAreRefusedBeforeAnyRequest) {
  web->SetAddresses("private.test", {"10.0.0.5"});
  // Without this exception the website's own loopback address is refused like any other, which the
  // site.test case relies on.
  network.allowForTest.reset();
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {web->URL("127.0.0.1", "/"),
       guard("the address \"127.0.0.1\" is on a private or internal network or is otherwise not publicly routable")},
      {web->URL("[::1]", "/"),
       guard("the address \"::1\" is on a private or internal network or is otherwise not publicly routable")},
      {web->URL("site.test", "/"),
       guard("the website address \"site.test\" points to a private or internal network or otherwise non-public "
             "address (127.0.0.1)")},
      {web->URL("private.test", "/"),
       guard("the website address \"private.test\" points to a private or internal network or otherwise non-public "
             "address (10.0.0.5)")},
      {"ftp://site.test/", "invalid seed url \"ftp://site.test/\""},
      {web->URL("nowhere.test", "/"),
       "the website address \"nowhere.test\" could not be looked up: lookup nowhere.test: no such host"},
  };
  for (const Case& c : cases) {
    auto page = fetchOnePage(core::Context(), c.url, network);
    ASSERT_ERR(page) << c.url;
    EXPECT_EQ(page.error().message(), c.want);
  }
  // Not even robots.txt was requested, so the refusal comes before the first contact.
  EXPECT_TRUE(web->Requests().empty());
}

// A site without robots.txt may be read, but one whose robots.txt answers 503 may not, since its
// rules are then unknown. The steps run in this order because each one replaces the site's
// robots.txt for the next.
TEST_F(FetchOnePage, RobotsOutcomes) {
  // Not published: read.
  EXPECT_OK(fetch("site.test", "/"));
  // Unavailable host: the permission error wraps robots.txt's own.
  web->SetPage("site.test", "/robots.txt", Page::Text("busy", 503));
  auto page = fetch("site.test", "/");
  ASSERT_ERR(page);
  EXPECT_EQ(page.error().message(),
            "the website's permission file could not be read: robots.txt host is unavailable (HTTP 503); crawl "
            "stopped safely");
  // Disallowed path.
  web->SetRobots("site.test", "User-agent: *\nDisallow: /private\n");
  web->SetPage("site.test", "/private/x", Page::HTML("<p>secret</p>"));
  page = fetch("site.test", "/private/x");
  ASSERT_ERR(page);
  EXPECT_EQ(page.error().message(), "that website's robots.txt does not allow /private/x to be read");
  // The log covers the whole test, so this shows that the disallowed page was refused without
  // being requested.
  for (const auto& hit : web->Requests()) EXPECT_NE(hit.Target, "/private/x");
}

TEST_F(FetchOnePage, Redirects) {
  web->SetRobots("site.test", "User-agent: *\nDisallow: /private\n");
  web->SetPage("other.test", "/landing", Page::HTML("<title>Other</title><p>There</p>"));
  web->SetPage("site.test", "/away", Page::Redirect(web->URL("other.test", "/landing")));
  web->SetPage("site.test", "/to-private", Page::Redirect(web->URL("private.test", "/")));
  web->SetAddresses("private.test", {"127.0.0.2"});
  web->SetPage("site.test", "/to-disallowed", Page::Redirect("/private/page"));
  web->SetPage("site.test", "/to-ftp", Page::Redirect("ftp://other.test/file"));

  auto page = fetch("site.test", "/away");
  ASSERT_OK(page);
  EXPECT_EQ(page->Address, web->URL("other.test", "/landing"));
  EXPECT_EQ(page->Title, "Other");
  // The other host's robots.txt is not read: the first site's policy judges.
  EXPECT_TRUE(web->Requests("other.test").size() == 1u);

  struct Case {
    const char* path;
    std::string cause;
  } cases[] = {
      {"/to-private",
       guard("the website address \"private.test\" points to a private or internal network or otherwise non-public "
             "address (127.0.0.2)")},
      {"/to-disallowed", "robots.txt does not allow the redirect target /private/page"},
  };
  for (const Case& c : cases) {
    auto failed = fetch("site.test", c.path);
    ASSERT_ERR(failed) << c.path;
    // Only the cause is looked for, wherever it stands in the message.
    EXPECT_NE(failed.error().message().find(c.cause), std::string::npos) << failed.error().message();
  }
  auto ftp = fetch("site.test", "/to-ftp");
  ASSERT_ERR(ftp);
  // The redirect to private.test was stopped before a connection carried any request there.
  EXPECT_TRUE(web->Requests("private.test").empty());
}

// Pages /r0 to /r10 each redirect to the next and /r11 is the end. Starting at /r1 takes exactly
// 10 redirects and succeeds; starting at /r0 takes 11 and fails.
TEST_F(FetchOnePage, TenRedirectsAreFollowedNotEleven) {
  for (int i = 0; i < 11; ++i)
    web->SetPage("site.test", fmt::format("/r{}", i), Page::Redirect(fmt::format("/r{}", i + 1)));
  web->SetPage("site.test", "/r11", Page::HTML("<title>End</title>"));
  auto ok = fetch("site.test", "/r1");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Title, "End");
  auto failed = fetch("site.test", "/r0");
  ASSERT_ERR(failed);
  EXPECT_NE(failed.error().message().find("stopped after 10 redirects"), std::string::npos) << failed.error().message();
}

// A declared type that is not a web page is refused by that type, and an empty body ends in "EOF".
// When no type is declared, the body decides: plain words are refused with an empty type in the
// message, while a body opening with an html tag is read.
TEST_F(FetchOnePage, ResponseChecks) {
  Page pdf = Page::HTML("%PDF-1.7");
  pdf.ContentType = "application/pdf";
  web->SetPage("site.test", "/doc.pdf", pdf);
  web->SetPage("site.test", "/gone", Page::Text("gone", 404));
  web->SetPage("site.test", "/empty", Page::HTML(""));
  Page bare = Page::HTML("plain words, no type");
  bare.ContentType.clear();
  web->SetPage("site.test", "/bare", bare);
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/doc.pdf", "that address answered with \"application/pdf\", and this app reads web pages, not files"},
      {"/gone", "that address answered with HTTP 404"},
      {"/empty", "EOF"},
      {"/bare", "that address answered with \"\", and this app reads web pages, not files"},
  };
  for (const Case& c : cases) {
    auto page = fetch("site.test", c.path);
    ASSERT_ERR(page) << c.path;
    EXPECT_EQ(page.error().message(), c.want);
  }
  Page sniffed = Page::HTML("<html><title>Sniffed</title></html>");
  sniffed.ContentType.clear();
  web->SetPage("site.test", "/sniffed", sniffed);
  auto page = fetch("site.test", "/sniffed");
  ASSERT_OK(page);
  EXPECT_EQ(page->Title, "Sniffed");
}

TEST_F(FetchOnePage, SizeLimitAndBytes) {
  const std::string head = "<html><body>";
  // The opening tags take 12 bytes, so 4194292 letters bring the body to exactly 4194304 bytes,
  // the largest size accepted.
  std::string exact = head + std::string(maxCrawlPageBytes - head.size(), 'x');
  struct Case {
    const char* name;
    bool gzip;
  } cases[] = {{"plain", false}, {"gzip", true}};
  for (const Case& c : cases) {
    Page p = Page::HTML(exact);
    p.Gzip = c.gzip;
    web->SetPage("site.test", "/exact", p);
    auto page = fetch("site.test", "/exact");
    ASSERT_OK(page) << c.name;
    // The gzip case reports the same number, so both the count and the limit apply to the unpacked
    // body. A long run of one letter packs very small, and a limit on the packed size would let
    // the larger page through.
    EXPECT_EQ(page->Bytes, maxCrawlPageBytes) << c.name;
    p.Body += "x";
    web->SetPage("site.test", "/over", p);
    auto over = fetch("site.test", "/over");
    ASSERT_ERR(over) << c.name;
    EXPECT_EQ(over.error().message(), "that page is larger than the 4194304-byte limit this app reads") << c.name;
  }
  // Bytes counts the body as received, not the decoded text.
  Page latin = Page::HTML("<title>caf\xE9</title>");
  latin.ContentType = "text/html; charset=windows-1252";
  web->SetPage("site.test", "/latin", latin);
  auto page = fetch("site.test", "/latin");
  ASSERT_OK(page);
  // The title tags take 7 and 8 bytes and the word 4, which makes 19. In UTF-8 the accented letter
  // needs two bytes, so counting the decoded text would give 20.
  EXPECT_EQ(page->Bytes, 19);
  EXPECT_EQ(page->Title, "caf\u00e9");
}

// The header names no charset here, so the one in the meta tag is used and four bytes become two
// characters. A page without a title is titled with its full address, and that address is not
// added to the text.
TEST_F(FetchOnePage, CharsetsAndUntitledPages) {
  Page sjis = Page::HTML("<meta charset=\"Shift_JIS\"><title>\x93\xFA\x96\x7B</title>");
  sjis.ContentType = "text/html";
  web->SetPage("site.test", "/sjis", sjis);
  auto page = fetch("site.test", "/sjis");
  ASSERT_OK(page);
  EXPECT_EQ(page->Title, "\u65e5\u672c");

  web->SetPage("site.test", "/untitled", Page::HTML("<p>words</p>"));
  page = fetch("site.test", "/untitled");
  ASSERT_OK(page);
  EXPECT_EQ(page->Title, web->URL("site.test", "/untitled"));
  EXPECT_EQ(page->Text, "words");
}

TEST_F(FetchOnePage, NameThatRebindsIsRefusedAtDialTime) {
  // The seed check sees the stand-in's address; every later look-up answers
  // 127.0.0.2, which the guard refuses when connecting.
  auto calls = std::make_shared<std::atomic<int>>(0);
  network.resolve = [calls](const core::Context&, const std::string&) -> core::Result<std::vector<net::Addr>> {
    // fetch_add returns the value from before the addition: 0 on the first look-up, which gives
    // the allowed address, and 1 or more on later ones.
    return std::vector<net::Addr>{*net::ParseAddr(calls->fetch_add(1) == 0 ? "127.0.0.1" : "127.0.0.2")};
  };
  auto page = fetch("site.test", "/");
  ASSERT_ERR(page);
  EXPECT_NE(page.error().message().find(
                "refusing to connect to the private, internal, or otherwise non-public address 127.0.0.2"),
            std::string::npos)
      << page.error().message();
  EXPECT_TRUE(web->Requests().empty());
}

// A small server plays the proxy named by the environment and must see no traffic, while the
// website gets its usual two requests directly.
TEST_F(FetchOnePage, ProxyVariablesAreIgnored) {
  auto recorder = demo::ScriptedServer::Start();
  ASSERT_OK(recorder);
  const std::string proxy = (*recorder)->URL();
  testsupport::ScopedEnv a("HTTP_PROXY", proxy.c_str());
  testsupport::ScopedEnv b("http_proxy", proxy.c_str());
  testsupport::ScopedEnv c("HTTPS_PROXY", proxy.c_str());
  testsupport::ScopedEnv d("ALL_PROXY", proxy.c_str());
  // An inherited NO_PROXY could exempt the host and let the test pass without proving anything, so
  // both spellings are overridden as well.
  testsupport::ScopedEnv e("NO_PROXY", nullptr);
  testsupport::ScopedEnv f("no_proxy", nullptr);
  EXPECT_OK(fetch("site.test", "/"));
  EXPECT_TRUE((*recorder)->Requests().empty());
  EXPECT_EQ(web->Requests().size(), 2u);
}

// At 10 bytes every 20 ms the 4000-byte body would need about 8 seconds, so the cancellation after
// 100 ms arrives while it is still being sent.
TEST_F(FetchOnePage, CancellationAndSlowBodies) {
  Page slow = Page::HTML(std::string(4000, 'x'));
  slow.Injected.SlowBodyInterval = 20ms;
  slow.Injected.SlowBodyChunk = 10;
  web->SetPage("site.test", "/slow", slow);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // A lambda in C++17 cannot capture a structured binding by name, so the cancel function is
  // copied into a capture of its own.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto page = fetch("site.test", "/slow", ctx);
  // Joined before any check, because destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_ERR_IS(page, core::ErrCanceled);

  // Cancelled while robots.txt is awaited.
  Page stalled = Page::Text("");
  stalled.Injected.Stall = true;
  // Set only now, since a stalled robots.txt would have kept the first fetch from reaching its
  // slow body.
  web->SetPage("site.test", "/robots.txt", stalled);
  auto [ctx2, cancel2] = core::WithTimeout(core::Context(), 50ms);
  page = fetch("site.test", "/", ctx2);
  ASSERT_ERR(page);
  EXPECT_ERR_IS(page, core::ErrDeadlineExceeded);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The deadline error stays reachable underneath that wording.
  EXPECT_EQ(page.error().message().rfind("the website's permission file could not be read: ", 0), 0u);
}

}  // namespace
}  // namespace vemo::sources
