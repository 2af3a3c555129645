#include "tests/support/website_standin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/httpclient/httpclient.h"
#include "tests/support/assertions.h"

// The website stand-in as a client sees it: sites told apart by Host, the
// resolver's answers, gzip, generated sites and the request record.
namespace vemo::testsupport {
namespace {

using Page = WebsiteStandIn::Page;

class WebsiteStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = WebsiteStandIn::Start();
    ASSERT_OK(s);
    web = std::move(*s);
    httpclient::Options o;
    o.Proxy = httpclient::ProxyMode::None;
    o.Resolve = web->Resolver();
    client = std::make_unique<httpclient::Client>(o);
  }
  core::Result<httpclient::Response> get(std::string_view host, std::string_view path) {
    httpclient::Request r;
    r.URL = web->URL(host, path);
    r.Headers.Set("X-Probe", "1");
    return client->Do(core::Context(), r);
  }
  std::unique_ptr<WebsiteStandIn> web;
  std::unique_ptr<httpclient::Client> client;
};

TEST_F(WebsiteStandInTest, SitesByHostName) {
  web->SetPage("a.test", "/", Page::HTML("<p>A</p>"));
  web->SetPage("B.test", "/p?q=1", Page::Text("B with query"));
  // c.test resolves but has no page, which gives 421; a missing path on a host with pages gives
  // 404, and unknown.test fails at lookup without a response.
  web->SetAddresses("c.test", {"127.0.0.1"});
  struct Case {
    const char* host;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"a.test", "/", 200, "<p>A</p>"},
      {"A.TEST", "/", 200, "<p>A</p>"},
      {"b.test", "/p?q=1", 200, "B with query"},
      {"b.test", "/p", 404, "404 page not found\n"},
      {"a.test", "/robots.txt", 404, "404 page not found\n"},
      {"c.test", "/", 421, "no such site\n"},
  };
  for (const Case& c : cases) {
    auto resp = get(c.host, c.path);
    ASSERT_OK(resp) << c.host << c.path;
    EXPECT_EQ(resp->StatusCode, c.status) << c.host << c.path;
    EXPECT_EQ(resp->Body, c.body) << c.host << c.path;
  }
  auto unknown = get("unknown.test", "/");
  ASSERT_ERR(unknown);
  EXPECT_NE(unknown.error().message().find("lookup unknown.test: no such host"), std::string::npos);
  // Three: a.test, A.TEST and the 404 for /robots.txt, so host case is ignored and misses are
  // recorded too.
  EXPECT_EQ(web->Requests("a.test").size(), 3u);
  auto hit = web->Requests("b.test").at(0);
  EXPECT_EQ(hit.Target, "/p?q=1");
  EXPECT_EQ(hit.Host, fmt::format("b.test:{}", web->Port()));
  EXPECT_EQ(hit.Headers.Get("X-Probe"), "1");
}

TEST_F(WebsiteStandInTest, GzipAndContentTypes) {
  Page zipped = Page::HTML(std::string(10000, 'z'));
  zipped.Gzip = true;
  web->SetPage("a.test", "/z", zipped);
  Page bare = Page::HTML("<p>x</p>");
  bare.ContentType.clear();
  web->SetPage("a.test", "/bare", bare);
  auto z = get("a.test", "/z");
  ASSERT_OK(z);
  EXPECT_EQ(z->Body, std::string(10000, 'z'));
  auto b = get("a.test", "/bare");
  ASSERT_OK(b);
  EXPECT_FALSE(b->Headers.Has("Content-Type"));
}

TEST_F(WebsiteStandInTest, GeneratedSite) {
  WebsiteStandIn::GeneratedSite site{.Pages = 50, .LinksPerPage = 7, .PageBytes = 3000, .Seed = 9};
  web->SetGenerated("gen.test", site);
  auto home = get("gen.test", "/");
  ASSERT_OK(home);
  EXPECT_EQ(home->Body, GeneratedPageBody(site, 0));
  EXPECT_GE(home->Body.size(), 2900u);
  size_t links = 0;
  for (size_t at = home->Body.find("<a href="); at != std::string::npos; at = home->Body.find("<a href=", at + 1))
    ++links;
  EXPECT_EQ(links, 7u);
  auto last = get("gen.test", WebsiteStandIn::GeneratedTarget(49));
  ASSERT_OK(last);
  EXPECT_EQ(last->StatusCode, 200);
  // Fifty pages have indexes 0 to 49, so 50 is out of range. Page 0 answers at / and not at /p/0,
  // and trailing letters spoil a number.
  for (const char* missing : {"/p/50", "/p/0", "/p/x", "/p/1x"}) {
    auto r = get("gen.test", missing);
    ASSERT_OK(r);
    EXPECT_EQ(r->StatusCode, 404) << missing;
  }
}

}  // namespace
}  // namespace vemo::testsupport
