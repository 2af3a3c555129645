// POST /api/zu/fetch against the website stand-in reached by name through
// the crawl network's resolver: the preview, one read, a redirect, the
// crawler's refusals (robots.txt, a page over 4 MiB, a private address at
// preview, a resolver that turns private before the read), a declined
// address, a caller from elsewhere; and the reply that shows a page.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "tests/server/guide/act_fixture.h"

namespace vemo::server::testing {
namespace {

using Page = testsupport::WebsiteStandIn::Page;

TEST(ZUFetch, PreviewThenOneReadThroughARedirect) {
  ActHarness a;
  a.web->SetPage("site.test", "/old", Page::Redirect(a.web->URL("site.test", "/new")));
  a.web->SetPage("site.test", "/new",
                 Page::HTML("<html><head><title>Rent \"caps\"</title></head><body><p>Rent   caps\n\n limit "
                            "rises.</p></body></html>"));
  const std::string approved = a.web->URL("site.test", "/old");
  const std::string final = a.web->URL("site.test", "/new");

  ZUFetchPreview p = a.fetchPreview(approved);
  EXPECT_EQ(p.Address, approved);
  EXPECT_EQ(p.Host, "site.test:" + std::to_string(a.web->Port()));
  EXPECT_EQ(p.What, "Reads this one page once and shows you its text here. Nothing is added to your library, nothing "
                    "is saved, and no other page is followed.");
  EXPECT_EQ(p.RequestCount, 1);
  EXPECT_TRUE(a.web->Requests("site.test").empty()) << "a preview reads nothing";
  EXPECT_TRUE(a.ledger().empty()) << "a preview records nothing";

  auto r = a.fetchRead(approved, p.ApprovalToken);
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto out = ActHarness::decode<zuFetchResponse>(*r);
  ASSERT_TRUE(out.Reply && out.Outcome);
  EXPECT_EQ(out.Reply->Answer, "I read \"Rent \\\"caps\\\"\" once. This is what is on it.");
  ASSERT_EQ(out.Reply->Facts.size(), 2u);
  EXPECT_EQ(out.Reply->Facts[0].Source, "from the web page you approved: " + final);
  EXPECT_EQ(out.Reply->Facts[1].Text, "Rent \"caps\" Rent caps limit rises.");
  EXPECT_EQ(out.Reply->Citation, "read once from the web, not from your base — from the web page you approved: " + final);
  EXPECT_EQ(out.Outcome->Route, zuRouteFetched(final));
  EXPECT_EQ(out.Route, out.Outcome->Route);
  EXPECT_EQ(out.Outcome->Outcome, "Read \"Rent \\\"caps\\\"\" once, from " + final +
                                      ". It is shown above and nowhere else: nothing was added to your library, "
                                      "nothing was saved, and no model was used.");
  auto lines = a.ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Action, "fetch");
  EXPECT_EQ(lines[0].What, "Read " + approved) << "recorded under the approved address";
  EXPECT_EQ(lines[0].Request, approved);
  EXPECT_EQ(lines[0].Why, "you approved this exact address after reading it");
  EXPECT_EQ(lines[0].Outcome, out.Outcome->Outcome);
  EXPECT_EQ(a.k.h.manifest->List().size(), 0u) << "nothing added to the library";
}

TEST(ZUFetch, TheCrawlerRefusesAndTheLineSaysSo) {
  ActHarness a;
  a.web->SetPage("big.test", "/", Page::HTML("<title>Big</title>" + std::string(4 * 1024 * 1024 + 10, 'x')));
  a.web->SetPage("robots.test", "/", Page::HTML("<title>R</title>"));
  a.web->SetRobots("robots.test", "User-agent: *\nDisallow: /\n");
  a.web->SetPage("turns.test", "/", Page::HTML("<title>T</title>"));
  // The resolver answers the stand-in's address for the preview and its
  // rebuild, then a private one.
  std::atomic<int> looked{0};
  auto stand = a.web->Resolver();
  a.srv().crawlNet.resolve = [&, stand](const core::Context& ctx,
                                        const std::string& host) -> core::Result<std::vector<net::Addr>> {
    if (host == "turns.test" && ++looked > 2) return std::vector<net::Addr>{net::ParseAddr("10.0.0.1").value()};
    return stand(ctx, host);
  };
  struct Case {
    const char* host;
    const char* reason;
  } cases[] = {
      {"big.test", "4194304"},
      {"robots.test", "robots.txt"},
      {"turns.test", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string url = a.web->URL(c.host, "/");
    ZUFetchPreview p = a.fetchPreview(url);
    auto r = a.fetchRead(url, p.ApprovalToken);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 502) << r->Body;
    EXPECT_TRUE(r->Body.starts_with("I could not read that page: ")) << r->Body;
    EXPECT_TRUE(r->Body.ends_with(". Nothing was stored.\n")) << r->Body;
    EXPECT_NE(r->Body.find(c.reason), std::string::npos) << r->Body;
    auto lines = a.ledger();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().Outcome.starts_with("Nothing came back: ")) << lines.back().Outcome;
  }
  EXPECT_TRUE(a.web->Requests("turns.test").empty()) << "the guarded transport refused the private address";

  // A name resolving to a private address is refused at the preview.
  a.web->SetAddresses("private.test", {"10.0.0.1"});
  size_t approvals = a.srv().Connected->approvalCount();
  auto priv = a.post("/api/zu/fetch", zuFetchRequest{.Address = a.web->URL("private.test", "/")});
  ASSERT_OK(priv);
  EXPECT_EQ(priv->Status, 400);
  EXPECT_TRUE(priv->Body.starts_with("I will not read that address. the website address \"private.test\" points to a "
                                     "private or internal network"))
      << priv->Body;
  EXPECT_EQ(a.srv().Connected->approvalCount(), approvals);
}

TEST(ZUFetch, DeclinesBadBodiesAndCallersFromElsewhere) {
  ActHarness a;
  zuFetchRequest declined;
  declined.Address = "   ";
  declined.Decision = "DECLINED";
  auto d = a.post("/api/zu/fetch", declined);
  ASSERT_OK(d);
  ASSERT_EQ(d->Status, 200) << d->Body;
  auto out = ActHarness::decode<zuFetchResponse>(*d);
  ASSERT_TRUE(out.Outcome.has_value());
  EXPECT_EQ(out.Outcome->Outcome,
            "You declined. Nothing was fetched, nothing left this computer, and nothing was added to your library.");
  EXPECT_EQ(out.Route, "recorded on this computer that you declined; nothing was fetched and no model was used");
  auto lines = a.ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].What, "Read ");
  EXPECT_EQ(lines[0].Decision, "declined");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"not JSON", "address", 400, "an address is required"},
      {"wrong type", R"({"address":["x"]})", 400, "an address is required"},
      {"blank", R"({"address":" "})", 400,
       "there is no address here to read; write the whole address, including https://"},
      {"scheme", R"({"address":"file:///etc/passwd"})", 400, ""},
      {"NUL", "{\"address\":\"http://a\\u0000b/\"}", 400, ""},
      {"no token", R"({"address":"http://10.0.0.1/","allow_fetch":true})", 400, ""},
  };
  for (const Case& c : cases) {
    auto r = a.k.send("POST", "/api/zu/fetch", c.body);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    if (!c.text.empty()) {
      EXPECT_EQ(r->Body, c.text + "\n") << c.name;
    }
  }
  EXPECT_EQ(a.ledger().size(), 1u);
}

// Requests from another address or user, rewritten before the routes see
// them: the approval routes refuse before reading anything.
TEST(ZUGuideRoutes, OnlyThisComputerAndItsOwnPages) {
  ActHarness a;
  a.configureConnected();
  a.addRentDoc("a", "Rent law A");
  a.addRentDoc("b", "Rent law B");
  auto routes = a.srv().Routes();
  auto ts = demo::ScriptedServer::Start();
  ASSERT_OK(ts);
  std::atomic<bool> sameUser{true};
  ASSERT_OK((*ts)->Handle("/", [&, routes](httpserver::ResponseWriter& w, httpserver::Request& r) {
    r.RemoteAddr = sameUser ? "10.0.0.2:4000" : "127.0.0.1:4000";
    r.ConnValue = PeerOwner{sameUser.load()};
    r.Host = "127.0.0.1:8080";
    routes(w, r);
  }));
  const std::string deny =
      "Connected AI is available only from this computer's local VE MO session. Keep the API key private.\n";
  for (bool same : {true, false}) {
    sameUser = same;
    for (std::string path : {"/api/zu/connected", "/api/zu/fetch"}) {
      auto r = testsupport::RawRequest((*ts)->Port(), "POST", path, "Content-Type: application/json\r\n",
                                       R"({"question":"which documents cover rent caps","address":")" +
                                           a.web->URL("site.test", "/") + "\"}");
      ASSERT_OK(r);
      EXPECT_EQ(r->Status, 403) << path;
      // Another address reaches the route, which refuses it; another user
      // is refused by the outer layer already.
      if (same) {
        EXPECT_EQ(r->Body, deny) << path;
      }
    }
  }
  EXPECT_EQ(a.srv().Connected->approvalCount(), 0u);
  EXPECT_TRUE(a.web->Requests().empty());

  // A foreign Host is refused on every route of the guide's actions, and a
  // cross-site page cannot change anything.
  struct Route {
    const char* method;
    const char* path;
  } guideRoutes[] = {{"POST", "/api/zu/act"},       {"GET", "/api/zu/record"}, {"DELETE", "/api/zu/record"},
                     {"POST", "/api/zu/connected"}, {"POST", "/api/zu/fetch"}};
  for (const Route& rt : guideRoutes) {
    auto foreign = a.k.h.raw(rt.method, rt.path, "vemo.example:8080", "Content-Type: application/json\r\n", "{}");
    ASSERT_OK(foreign);
    EXPECT_EQ(foreign->Status, 403) << rt.method << " " << rt.path;
    if (std::string_view(rt.method) == "GET") continue;
    auto cross = a.k.h.raw(rt.method, rt.path, a.k.h.host(),
                           "Origin: http://vemo.example\r\nContent-Type: application/json\r\n", "{}");
    ASSERT_OK(cross);
    EXPECT_EQ(cross->Status, 403) << rt.method << " " << rt.path;
    auto site = a.k.h.raw(rt.method, rt.path, a.k.h.host(),
                          "Sec-Fetch-Site: cross-site\r\nContent-Type: application/json\r\n", "{}");
    ASSERT_OK(site);
    EXPECT_EQ(site->Status, 403) << rt.method << " " << rt.path;
    // A question, card or address of a whole MiB is refused before any handler.
    if (std::string_view(rt.method) == "POST") {
      std::string huge = R"({"question":")" + std::string(maxJSONRequestBytes, 'q') + "\"}";
      auto big = a.k.send("POST", rt.path, huge);
      ASSERT_OK(big);
      EXPECT_EQ(big->Status, 413) << rt.path;
      EXPECT_EQ(big->Body, "request is too large\n") << rt.path;
    }
  }
  EXPECT_TRUE(a.ledger().empty());
}

TEST(ZUFetchedReply, CountsAndExcerpt) {
  appmanifest::Loaded list = appmanifest::Load();
  sources::FetchedPage page;
  page.Address = "https://site.test/final";
  page.Title = "Long";
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "ж\t\n";  // 1000 letters, 2000 with the collapsed spaces
  text += std::string(3000, 'a');
  page.Text = "  " + text + "  ";
  ZUReply r = zuFetchedReply(list, page);
  ASSERT_EQ(r.Facts.size(), 2u);
  EXPECT_EQ(r.Facts[0].Text, "Long — 5000 characters of readable text");
  EXPECT_TRUE(r.Facts[1].Text.ends_with("…"));
  EXPECT_EQ(core::RuneCount(r.Facts[1].Text), 1201u);
  EXPECT_EQ(r.Stage, zuStage);
  EXPECT_TRUE(r.Note.starts_with("This page is not in your library and I did not save it."));
  ASSERT_EQ(r.Candidates.size(), 1u);
  EXPECT_EQ(r.Candidates[0].Kind, "open");

  page.Text = " \n\t ";
  ZUReply empty = zuFetchedReply(list, page);
  ASSERT_EQ(empty.Facts.size(), 1u);
  EXPECT_EQ(empty.Facts[0].Text, "Long — 0 characters of readable text");

  page.Text = std::string(1200, 'b');
  ZUReply exact = zuFetchedReply(list, page);
  EXPECT_EQ(exact.Facts[1].Text, page.Text) << "1200 characters are shown whole";
}

}  // namespace
}  // namespace vemo::server::testing
