/*
 * Tests Router mostly through a running server, using handlers that echo their own name and
 * captured path values, so the response body shows which pattern won and what it matched. One
 * table of requests runs against the same routes registered in both orders, since precedence must
 * come from the patterns alone. Separate tests cover HEAD requests, patterns without a method,
 * patterns refused at registration, and path cleaning.
 */
#include "internal/httpserver/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/httpserver/running.h"
#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"

namespace vemo::httpserver {
namespace {

using testing::Running;
using testsupport::RawRequest;

// Each handler answers "<name>" followed by its path values ("|id=42").
Handler named(std::string name, std::vector<std::string> values = {}) {
  // The name and value list are captured by copy, because the handler is called long after named
  // has returned.
  return [name, values](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& v : values) body += "|" + v + "=" + r.PathValue(v);
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(body);
  };
}

// The entries in values must match the wildcard names in the pattern; their order is the order in
// which the handler echoes them.
struct RouteDef {
  const char* pattern;
  const char* name;
  std::vector<std::string> values;
};

// The routes overlap on purpose: "GET /" takes any GET path nothing else claims, "/files/special"
// lies inside "/files/{path...}", and "{$}" limits "/exact/" to that very path.
const std::vector<RouteDef> kTable = {
    {"GET /", "root", {}},
    {"GET /api/docs", "docs", {}},
    {"GET /api/docs/{id}", "doc", {"id"}},
    {"DELETE /api/docs/{id}", "docdel", {"id"}},
    {"POST /api/proposals/{id}/{action}", "proposal", {"id", "action"}},
    {"GET /files/{path...}", "files", {"path"}},
    {"GET /files/special", "special", {}},
    {"GET /tree/", "tree", {}},
    {"GET /exact/{$}", "exact", {}},
    {"HEAD /api/head-only", "headonly", {}},
};

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;      // expected body (GET/POST…), "" to skip
  const char* location;  // expected Location, or nullptr
  const char* allow;     // expected Allow, or nullptr
};

// An encoded slash doesn't split a segment, so "a%2Fb" reaches {id} whole and is decoded to "a/b".
// POST to an unknown path gives 405 and not 404, because "GET /" matches the path, and Allow adds
// HEAD wherever GET is routed. Unclean paths are redirected with their query kept; the ampersand
// is escaped in the HTML body but not in Location.
const Case kCases[] = {
    {"GET", "/", 200, "root", nullptr, nullptr},
    {"GET", "/no/such/page", 200, "root", nullptr, nullptr},
    {"GET", "/api/docs", 200, "docs", nullptr, nullptr},
    {"GET", "/api/docs/42", 200, "doc|id=42", nullptr, nullptr},
    {"GET", "/api/docs/a%2Fb", 200, "doc|id=a/b", nullptr, nullptr},
    {"GET", "/api/docs/a%20b", 200, "doc|id=a b", nullptr, nullptr},
    {"DELETE", "/api/docs/7", 200, "docdel|id=7", nullptr, nullptr},
    {"PUT", "/api/docs/7", 405, "Method Not Allowed\n", nullptr, "DELETE, GET, HEAD"},
    {"POST", "/api/docs", 405, "Method Not Allowed\n", nullptr, "GET, HEAD"},
    {"POST", "/not/routed", 405, "Method Not Allowed\n", nullptr, "GET, HEAD"},
    {"POST", "/api/proposals/9/approve", 200, "proposal|id=9|action=approve", nullptr, nullptr},
    {"GET", "/files/special", 200, "special", nullptr, nullptr},
    {"GET", "/files/a/b%2Fc/d", 200, "files|path=a/b/c/d", nullptr, nullptr},
    {"GET", "/files/", 200, "files|path=", nullptr, nullptr},
    {"GET", "/files", 301, "<a href=\"/files/\">Moved Permanently</a>.\n\n", "/files/", nullptr},
    {"GET", "/tree", 301, "", "/tree/", nullptr},
    {"GET", "/tree/x/y", 200, "tree", nullptr, nullptr},
    {"GET", "/exact/", 200, "exact", nullptr, nullptr},
    {"GET", "/exact/more", 200, "root", nullptr, nullptr},
    {"GET", "//api/docs", 301, "", "/api/docs", nullptr},
    {"GET", "/api/../api/docs/1", 301, "", "/api/docs/1", nullptr},
    {"GET", "/./x?q=1&r", 301, "<a href=\"/x?q=1&amp;r\">Moved Permanently</a>.\n\n", "/x?q=1&r", nullptr},
    {"POST", "/a//b", 301, "", "/a/b", nullptr},
    {"GET", "*", 400, "", nullptr, nullptr},
    {"OPTIONS", "*", 200, "", nullptr, nullptr},
};

// The order argument only labels failures, so that a mismatch shows which registration order
// caused it.
void checkTable(uint16_t port, const std::string& order) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(order) + ": " + c.method + " " + c.target);
    auto r = RawRequest(port, c.method, c.target);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status);
    if (*c.body) {
      EXPECT_EQ(r->Body, c.body);
    }
    if (c.location) {
      EXPECT_EQ(r->Headers.Get("Location"), c.location);
    }
    if (c.allow) {
      EXPECT_EQ(r->Headers.Get("Allow"), c.allow);
    }
    if (c.status == 405) {
      EXPECT_EQ(r->Headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The most specific pattern wins whatever the registration order.
TEST(Router, TableInBothRegistrationOrders) {
  for (bool reversed : {false, true}) {
    Router router;
    // A copy, because the shared table is const and the reversed pass reorders it. Reversing moves
    // the catch-all "GET /" from first to near the end.
    std::vector<RouteDef> defs = kTable;
    if (reversed) std::reverse(defs.begin(), defs.end());
    for (const auto& d : defs) {
      auto err = router.Handle(d.pattern, named(d.name, d.values));
      ASSERT_OK(err);
    }
    Running srv(router.AsHandler());
    checkTable(srv.port(), reversed ? "reversed" : "forward");
  }
}

TEST(Router, HeadUsesGetRouteWithoutBody) {
  Router router;
  ASSERT_OK(router.Handle("GET /api/docs", named("docs")));
  // Registered ahead of the GET pattern for the same path, which must neither replace it nor be
  // refused.
  ASSERT_OK(router.Handle("HEAD /api/docs/{id}", named("headdoc", {"id"})));
  ASSERT_OK(router.Handle("GET /api/docs/{id}", named("getdoc", {"id"})));
  Running srv(router.AsHandler());

  auto c = testsupport::RawConn::Dial(srv.port());
  ASSERT_OK(c);
  // Keep-alive across HEAD replies shows no stray body bytes follow them.
  ASSERT_OK(c->Send("HEAD /api/docs HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The reply announces a length but carries no body, so the reader is told not to wait for one.
  auto h = c->ReadResponse(/*noBody=*/true);
  ASSERT_OK(h);
  EXPECT_EQ(h->Status, 200);
  // Four is the size of "docs", the body a GET would have received.
  EXPECT_EQ(h->Headers.Get("Content-Length"), "4");
  ASSERT_OK(c->Send("GET /api/docs/5 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto g = c->ReadResponse();
  ASSERT_OK(g);
  EXPECT_EQ(g->Body, "getdoc|id=5");
  // An explicit HEAD pattern wins over the GET one for HEAD.
  ASSERT_OK(c->Send("HEAD /api/docs/5 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto hh = c->ReadResponse(true);
  ASSERT_OK(hh);
  // With no body to read, the length shows which handler ran: "headdoc|id=5" has 12 bytes and
  // "getdoc|id=5" has 11.
  EXPECT_EQ(hh->Headers.Get("Content-Length"), std::to_string(std::string("headdoc|id=5").size()));
}

TEST(Router, MethodlessPatternsAndNotFound) {
  Router router;
  ASSERT_OK(router.Handle("GET /a", named("a")));
  ASSERT_OK(router.Handle("/any/{x}", named("any", {"x"})));
  ASSERT_OK(router.Handle("POST /any/{x}", named("postany", {"x"})));
  Running srv(router.AsHandler());
  // The pattern without a method answers PATCH and GET, while POST goes to the narrower pattern
  // that names it.
  for (auto [method, want] :
       {std::pair{"PATCH", "any|x=z"}, std::pair{"GET", "any|x=z"}, std::pair{"POST", "postany|x=z"}}) {
    auto m = RawRequest(srv.port(), method, "/any/z");
    ASSERT_OK(m);
    EXPECT_EQ(m->Body, want) << method;
  }
  // No "GET /" is registered here, so an unknown path ends in 404 and not at a root handler as in
  // the table test.
  auto r = RawRequest(srv.port(), "GET", "/b");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(r->Body, "404 page not found\n");
  EXPECT_EQ(r->Headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
  // The patterns in before must register without error; ok then says whether the tested pattern is
  // accepted after them.
  struct PCase {
    std::vector<const char*> before;
    const char* pattern;
    bool ok;
  };
  // Two patterns conflict when some request matches both and neither is narrower overall. "GET
  // /a/{x}" and "/a/b" share GET /a/b, but only the first takes GET /a/c and only the second takes
  // POST /a/b, so the pair is refused. The first ten cases are malformed on their own and need no
  // earlier pattern.
  const PCase cases[] = {
      {{}, "GET a", false},
      {{}, "GET /a/{x", false},
      {{}, "GET /a/b{x}", false},
      {{}, "GET /{x...}/b", false},
      {{}, "GET /{x}/{x}", false},
      {{}, "GET /{$}/x", false},
      {{}, "GET /{1x}", false},
      {{}, "G(T /a", false},
      {{}, "GET /a/../b", false},
      {{}, "GET host.example/a", false},
      {{"GET /a/{x}"}, "GET /a/{y}", false},      // equivalent
      {{"GET /a/{x}"}, "/a/b", false},            // method narrower, path wider: overlap
      {{"GET /a/{x}/c"}, "GET /a/b/{y}", false},  // overlap
      {{"GET /a/{x}"}, "POST /a/{x}", true},      // disjoint methods
      {{"GET /a/{x}"}, "HEAD /a/b", true},        // narrower in both
      {{"GET /a/{x}"}, "GET /a/b", true},
      {{"GET /{p...}"}, "GET /a/", true},
      {{"GET /a/{x}"}, "GET /a/{x}/", true},
      {{"GET /"}, "/any/{x}", false},  // any method, narrower path: overlap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A new router for each case keeps patterns from earlier cases out of the conflict check.
    Router router;
    for (const char* b : c.before) ASSERT_OK(router.Handle(b, named("b")));
    auto err = router.Handle(c.pattern, named("p"));
    EXPECT_EQ(err.ok(), c.ok) << err.message();
  }
}

TEST(Router, CleanPath) {
  // A trailing slash is kept, so "/a/b/../" becomes "/a/" while "/a/b/.." becomes "/a". Going
  // above the root stays at "/", and a missing leading slash is added.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"a", "/a"},       {"//x", "/x"},       {"/a/../b", "/b"}, {"/./x", "/x"},
      {"/a/b/", "/a/b/"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"/../..", "/"},   {"/a//b//", "/a/b/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace vemo::httpserver
