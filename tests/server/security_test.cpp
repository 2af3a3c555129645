// The protective layers: hosts, origins, fetch sites, content types, body
// limits, routing answers and the security headers on every response.
#include <gtest/gtest.h>

#include <string>

#include "internal/core/quote.h"
#include "internal/httpserver/server.h"
#include "internal/server/server.h"
#include "tests/server/harness.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

TEST(Security, LoopbackAuthorities) {
  struct Case {
    std::string_view host;
    bool ok;
  };
  const Case cases[] = {
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.0.0.2:80", true},
      {"127.255.255.254:65535", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"[::ffff:7f00:1]", true},
      {"  127.0.0.1:8080 ", true},
      {"localhost:0", false},
      {"localhost:65536", false},
      {"localhost:http", false},
      {"localhost:", false},
      {"localhost:-1", false},
      {"::1", false},
      {"[::1]:", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"127.0.0.1@evil.example", false},
      {"127.0.0.1:8080@evil.example", false},
      {"user@127.0.0.1", false},
      {"", false},
      {"   ", false},
      {"127.0.0.1/x", false},
      {"127.0.0.1\\x", false},
      {"127.0 .0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"[::]", false},
      {"[::ffff:10.0.0.1]", false},
      {"[fe80::1%lo]", false},
      {"127.1", false},
      {"2130706433", false},
      {"0x7f000001", false},
  };
  // Quoting keeps the empty and the blank host apart in a failure message.
  for (const Case& c : cases) EXPECT_EQ(isLoopbackAuthority(c.host), c.ok) << "host " << core::Quote(c.host);
}

// Builds a request in memory, so the checks run without a socket. Headers are added one by one and
// not set, which keeps repeated names as separate values; the duplicate cases below depend on
// that. The host goes into its own field, not into the header list.
httpserver::Request request(std::string method, std::string path, std::string host,
                            std::vector<std::pair<std::string, std::string>> headers) {
  httpserver::Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Host = std::move(host);
  for (auto& [k, v] : headers) r.Headers.Add(k, v);
  return r;
}

TEST(Security, OriginFetchSiteAndContentTypeChecks) {
  const std::string host = "127.0.0.1:8080";
  struct OriginCase {
    std::vector<std::string> origins;
    bool ok;
  };
  // A missing Origin passes, but one that is present must match as a whole. Case and outer spaces
  // are forgiven, while a trailing slash, an empty "?" or "#", a user part, another scheme or a
  // missing port are not. Two Origin headers fail even when both are right.
  const OriginCase origins[] = {
      {{}, true},
      {{"http://127.0.0.1:8080"}, true},
      {{"HTTP://127.0.0.1:8080"}, true},
      {{" http://127.0.0.1:8080 "}, true},
      {{"http://localhost:8080"}, false},
      {{"http://127.0.0.1:8080/"}, false},
      {{"http://127.0.0.1:8080?x"}, false},
      {{"http://127.0.0.1:8080?"}, false},
      {{"http://127.0.0.1:8080#"}, false},
      {{"http://u@127.0.0.1:8080"}, false},
      {{"https://127.0.0.1:8080"}, false},
      {{"http://127.0.0.1:8081"}, false},
      {{"http://127.0.0.1"}, false},
      {{"null"}, false},
      {{""}, false},
      {{"127.0.0.1:8080"}, false},
      {{"http://127.0.0.1:8080", "http://127.0.0.1:8080"}, false},
  };
  for (const auto& c : origins) {
    std::vector<std::pair<std::string, std::string>> h;
    // One header is added per value. An empty list thus means that the header is absent, which
    // passes, while a list holding "" sends an empty header, which does not.
    for (const auto& o : c.origins) h.emplace_back("Origin", o);
    EXPECT_EQ(requestOriginMatches(request("POST", "/api/chat", host, h)), c.ok)
        << "origins " << (c.origins.empty() ? "(none)" : c.origins[0]) << " x" << c.origins.size();
  }

  struct SiteCase {
    std::vector<std::string> sites;
    bool ok;
  };
  // "same-site" is refused because browsers leave the port out of that notion: a page served from
  // another port of the same host would count as same-site. "none" stands for a request the user
  // started directly, and a missing header passes as well.
  const SiteCase sites[] = {
      {{}, true},
      {{"same-origin"}, true},
      {{"Same-Origin "}, true},
      {{"none"}, true},
      {{"same-site"}, false},
      {{"cross-site"}, false},
      {{""}, false},
      {{"same-origin", "same-origin"}, false},
  };
  for (const auto& c : sites) {
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& s : c.sites) h.emplace_back("Sec-Fetch-Site", s);
    EXPECT_EQ(requestFetchSiteSafe(request("PUT", "/api/x", host, h)), c.ok)
        << "site " << (c.sites.empty() ? "(none)" : c.sites[0]) << " x" << c.sites.size();
  }

  struct TypeCase {
    std::string path;
    std::vector<std::string> types;
    bool ok;
  };
  // The path decides the type: the upload route takes only multipart with a boundary that is not
  // blank, the chat route only JSON. Parameters are parsed too, so "charset" without a value
  // spoils an otherwise good JSON type. Unlike Origin, a missing Content-Type is refused.
  const TypeCase types[] = {
      {"/api/chat", {"application/json"}, true},
      {"/api/chat", {"Application/JSON; charset=utf-8"}, true},
      {"/api/chat", {"text/plain"}, false},
      {"/api/chat", {}, false},
      {"/api/chat", {""}, false},
      {"/api/chat", {"application/json", "application/json"}, false},
      {"/api/chat", {"application/json; charset"}, false},
      {"/api/chat", {"multipart/form-data; boundary=x"}, false},
      {"/api/upload", {"multipart/form-data; boundary=abc"}, true},
      {"/api/upload", {"Multipart/Form-Data; boundary=\"a b\""}, true},
      {"/api/upload", {"multipart/form-data"}, false},
      {"/api/upload", {"multipart/form-data; boundary=\" \""}, false},
      {"/api/upload", {"application/json"}, false},
  };
  for (const auto& c : types) {
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& t : c.types) h.emplace_back("Content-Type", t);
    EXPECT_EQ(validMutationMediaType(request("POST", c.path, host, h)), c.ok)
        << c.path << " " << (c.types.empty() ? "(none)" : c.types[0]) << " x" << c.types.size();
  }

  struct MutationCase {
    std::string method, path;
    bool mutation;
  };
  // A mutation needs both a changing method and a path that is /api or lies below it; "/apix"
  // merely shares the letters. Methods are compared with their case, so "post" is not POST here.
  const MutationCase mutations[] = {
      {"POST", "/api", true},         {"DELETE", "/api/docs/1", true}, {"PATCH", "/api/x", true},
      {"PUT", "/api/settings", true}, {"GET", "/api/status", false},   {"HEAD", "/api/status", false},
      {"OPTIONS", "/api/x", false},   {"post", "/api/x", false},       {"POST", "/apix", false},
      {"POST", "/", false},
  };
  for (const auto& c : mutations) {
    EXPECT_EQ(isAPIMutation(request(c.method, c.path, host, {})), c.mutation) << c.method << " " << c.path;
  }
}

// The expected policy is computed from the index page whatever the response was, so JSON answers,
// redirects and errors must carry the page's policy as well.
void expectSecurityHeaders(const testsupport::RawResponse& r, std::string_view what) {
  EXPECT_EQ(r.Headers.Get("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.Headers.Get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.Headers.Get("Content-Security-Policy"), pageContentSecurityPolicy(indexPage())) << what;
}

TEST(Security, PolicyAllowsInlineCodeOnlyByHash) {
  // The policy is cut where hashes may be inserted. The head ends inside style-src, so a style
  // hash can follow it directly, and the tail opens with the semicolon that ends script-src.
  const std::string head =
      "default-src 'self'; frame-ancestors 'none'; img-src 'self' data:; font-src 'self' data:; style-src 'self'";
  const std::string tail = "; object-src 'none'; base-uri 'none'; form-action 'self'";
  struct Case {
    std::string name, page, policy;
  };
  // A hash covers the text between the tags, and hashes appear in the order of the blocks on the
  // page. An empty script still gets one. A script with attributes or without a closing tag gets
  // none, so a browser applying the policy would not run it as inline code.
  const Case cases[] = {
      {"no inline code", "<p>hi</p>", head + "; script-src 'self'" + tail},
      {"scripts in page order, a style, an empty script",
       "<style>p{color:red}</style><script>alert(1)</script><p></p><script></script>",
       head + " 'sha256-p0bF+un5yUb9MBO6xRb8kPHlY2BdpHVtLiFkDrZPF64='; script-src 'self'" +
           " 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' "
           "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='" +
           tail},
      {"a script with attributes is not inline code of the page", "<script src=\"a.js\">alert(1)</script>",
       head + "; script-src 'self'" + tail},
      {"an unclosed script is not hashed", "<script>alert(1)", head + "; script-src 'self'" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(pageContentSecurityPolicy(c.page), c.policy) << c.name;
}

TEST(Security, PageRunsUnderItsOwnPolicy) {
  // The policy lists no 'unsafe-inline', so the page may hold inline code
  // only as bare <script> and <style> elements: an inline handler, a style
  // attribute or a script element with attributes would be blocked.
  const std::string_view page = indexPage();
  const std::string policy = pageContentSecurityPolicy(page);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  // These numbers belong to the page as it is now. They have to be changed together with the page
  // when a bare script or style block is added or removed.
  EXPECT_EQ(inlineBlocks(page, "script").size(), 3u);
  EXPECT_EQ(inlineBlocks(page, "style").size(), 1u);
  // Counts a literal, case-sensitive piece of text, moving one character past each hit before
  // searching again.
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = page.find(needle); at != std::string_view::npos; at = page.find(needle, at + 1)) n++;
    return n;
  };
  // The same totals as the inline blocks above: three opening tags and three hashed blocks mean
  // that no script on the page has attributes or lacks its end tag.
  EXPECT_EQ(count("<script"), 3u);
  EXPECT_EQ(count("<style"), 1u);
  // The leading space limits the match to an attribute of that exact name, so one that merely ends
  // in "style" is not counted.
  EXPECT_EQ(count(" style=\""), 0u);
  for (std::string_view handler : {" onclick=", " onload=", " onerror=", " oninput=", " onchange=", " onsubmit="}) {
    EXPECT_EQ(count(handler), 0u) << handler;
  }
  // With 'self' as the source, anything loaded from another host would be blocked, so the page
  // must not refer to absolute http or https addresses.
  EXPECT_EQ(count("src=\"http"), 0u);
  EXPECT_EQ(count("url(http"), 0u);
}

TEST(Security, LayersInOrderOverTheWire) {
  Harness h;
  // Each of these is a complete header line with its line end, so cases can join them freely or
  // send one twice.
  const std::string origin = "Origin: http://" + h.host() + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, method, target, host, headers;
    int status;
    std::string body;  // expected body prefix
  };
  // The cases follow a request through the layers: host first (403), then origin and fetch site
  // (403), then content type (415), then routing. POST /api/restart serves as the probe because
  // the harness has no restart to offer: its 503 proves that a request passed every layer, and
  // nothing is restarted.
  const Case cases[] = {
      {"page", "GET", "/", h.host(), "", 200, "<!doctype html>"},
      {"unknown path gets the page", "GET", "/no/such/page", h.host(), "", 200, "<!doctype html>"},
      {"foreign host", "GET", "/", "example.com", "", 403, "requests must use a loopback Host\n"},
      {"foreign host on the API", "GET", "/api/status", "evil.example:8080", "", 403,
       "requests must use a loopback Host\n"},
      {"host with at sign", "GET", "/", "127.0.0.1@evil", "", 403, "requests must use a loopback Host\n"},
      {"empty host", "GET", "/", "", "", 403, "requests must use a loopback Host\n"},
      {"localhost host", "GET", "/api/settings", "localhost:" + std::to_string(h.port), "", 200, "{"},
      {"cross-site mutation", "POST", "/api/restart", h.host(), "Origin: http://evil.example\r\n" + json, 403,
       "cross-site API mutations are not allowed\n"},
      {"origin by another loopback name", "POST", "/api/restart", h.host(),
       "Origin: http://localhost:" + std::to_string(h.port) + "\r\n" + json, 403,
       "cross-site API mutations are not allowed\n"},
      {"same-site fetch", "POST", "/api/restart", h.host(), origin + json + "Sec-Fetch-Site: same-site\r\n", 403,
       "cross-site API mutations are not allowed\n"},
      {"text/plain mutation", "POST", "/api/restart", h.host(), origin + "Content-Type: text/plain\r\n", 415,
       "unsupported mutation content type\n"},
      {"two content types", "POST", "/api/restart", h.host(), origin + json + json, 415,
       "unsupported mutation content type\n"},
      {"accepted mutation reaches its route", "POST", "/api/restart", h.host(),
       origin + "Content-Type: application/json; charset=utf-8\r\nSec-Fetch-Site: Same-Origin \r\n", 503,
       "Restart is unavailable"},
      {"no origin is accepted", "POST", "/api/restart", h.host(), json, 503, "Restart is unavailable"},
      {"cross-site POST outside the API reaches the table", "POST", "/somewhere", h.host(),
       "Origin: http://evil.example\r\n", 405, "Method Not Allowed\n"},
      {"wrong method on a page path", "POST", "/no/such/page", h.host(), origin + json, 405, "Method Not Allowed\n"},
      {"wrong method on an API route", "DELETE", "/api/status", h.host(), origin + json, 405, "Method Not Allowed\n"},
      {"encoded path", "GET", "/api/%73ettings", h.host(), "", 200, "{"},
      {"unclean path is redirected", "GET", "/api/../api/settings", h.host(), "", 301, ""},
      {"double slash is redirected", "GET", "//api/settings", h.host(), "", 301, ""},
  };
  for (const Case& c : cases) {
    auto r = h.raw(c.method, c.target, c.host, c.headers);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    // The redirect cases expect an empty prefix, which matches any body; their Location is checked
    // further down instead.
    EXPECT_TRUE(r->Body.starts_with(c.body)) << c.name << ": " << r->Body;
    // Runs for every case, so a refusal made before routing must carry the same headers as a page.
    expectSecurityHeaders(*r, c.name);
    // A 405 has to name the methods that would work. The exact list is pinned only for
    // /api/status, where HEAD comes along with GET.
    if (c.status == 405) {
      EXPECT_FALSE(r->Headers.Get("Allow").empty()) << c.name;
      if (c.target == "/api/status") {
        EXPECT_EQ(r->Headers.Get("Allow"), "GET, HEAD") << c.name;
      }
    }
    if (c.status == 301) {
      // Both unclean targets, "/api/../api/settings" and "//api/settings", clean up to the same
      // path.
      EXPECT_EQ(r->Headers.Get("Location"), "/api/settings") << c.name;
    }
    // Errors are sent as plain text with sniffing turned off, so a browser does not treat text
    // echoed in a message as HTML.
    if (c.status >= 400) {
      EXPECT_EQ(r->Headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r->Headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
  auto head = h.raw("HEAD", "/", h.host());
  ASSERT_OK(head);
  EXPECT_EQ(head->Status, 200);
  // HEAD gives the status and type of the page but no body.
  EXPECT_EQ(head->Body, "");
  EXPECT_EQ(head->Headers.Get("Content-Type"), "text/html; charset=utf-8");
  auto page = h.get("/");
  ASSERT_OK(page);
  // The table compared only the first characters; here the whole page must arrive unchanged.
  EXPECT_EQ(page->Body, indexPage());
  EXPECT_EQ(page->Headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(Security, DeclaredAndGrowingBodiesAreLimited) {
  Harness h;
  const std::string mut = "Origin: http://" + h.host() + "\r\n";
  struct Case {
    std::string name, method, target, headers;
    int64_t length;
    int status;
  };
  // Only the length is declared and no body byte is ever sent, so each 413 must come from
  // Content-Length alone. The limit itself is still allowed and one byte more is not. The last
  // case shows the order of the checks: at the limit, a missing boundary gets 415 before the body
  // matters.
  const Case cases[] = {
      {"status with a declared body of twice the JSON limit", "GET", "/api/status", "", 2 * maxJSONRequestBytes, 413},
      {"settings one byte over", "PUT", "/api/settings", mut + "Content-Type: application/json\r\n",
       maxJSONRequestBytes + 1, 413},
      {"upload one byte over", "POST", "/api/upload", mut + "Content-Type: multipart/form-data; boundary=b\r\n",
       maxUploadRequestBytes + 1, 413},
      // At the limit the upload route runs: the body then ends early (the
      // client closes its side), which the route answers 400.
      {"upload at the limit", "POST", "/api/upload", mut + "Content-Type: multipart/form-data; boundary=b\r\n",
       maxUploadRequestBytes, 400},
      {"upload without a boundary", "POST", "/api/upload", mut + "Content-Type: multipart/form-data\r\n",
       maxUploadRequestBytes, 415},
  };
  for (const Case& c : cases) {
    auto conn = testsupport::RawConn::Dial(h.port);
    ASSERT_OK(conn);
    std::string req = c.method + " " + c.target + " HTTP/1.1\r\nHost: " + h.host() + "\r\n" + c.headers +
                      "Content-Length: " + std::to_string(c.length) + "\r\n\r\n";
    ASSERT_OK(conn->Send(req));
    // Closing only the sending side tells the server that the body has ended, while the answer can
    // still be read. Without it the route would go on waiting for the declared bytes.
    if (c.status == 400) conn->ShutdownWrite();
    auto r = conn->ReadResponse();
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    if (c.status == 413) {
      EXPECT_EQ(r->Body, "request is too large\n") << c.name;
    }
  }

  // A chunked body that grows past 1 MiB is answered 413 as a declared
  // one is, on every JSON route whatever the route makes of a failed read,
  // then the connection closes; the saved settings stay.
  auto before = config::Load(h.srv->CfgPath);
  struct Chunked {
    std::string method, target;
  };
  // The routes differ in what they do with a body, but the limit has to win over each one's own
  // error answer.
  const Chunked routes[] = {{"PUT", "/api/settings"}, {"POST", "/api/chat"},   {"POST", "/api/ingest"},
                            {"POST", "/api/crawl"},   {"PUT", "/api/policy"},  {"POST", "/api/zu/chat"},
                            {"POST", "/api/backup"},  {"POST", "/api/models/pull"}};
  for (const Chunked& c : routes) {
    auto conn = testsupport::RawConn::Dial(h.port);
    ASSERT_OK(conn);
    ASSERT_OK(conn->Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: " + h.host() + "\r\n" + mut +
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // A string that never closes: a decoder keeps reading to the limit.
    std::string chunk = "{\"message\":\"" + std::string(64 * 1024 - 12, 'a');
    // The chunk size is in hex: 10000 is 65536 bytes, or 64 KiB. The first chunk fits it exactly,
    // as the opening {"message":" takes 12 bytes and the padding is 64 * 1024 - 12.
    std::string frame = "10000\r\n" + chunk + "\r\n";
    // Sixteen chunks make exactly 1 MiB, and the seventeenth goes past it. The closing zero chunk
    // is never sent, so the answer has to come while the body is still open.
    for (int i = 0; i < 17; ++i) {
      // A failed send ends the loop without failing the test, because the answer is still read and
      // checked below.
      if (conn->Send(frame)) break;  // the server may close before all is sent
      // Later chunks hold only padding and carry on the string that the first one opened.
      chunk = std::string(64 * 1024, 'a');
      frame = "10000\r\n" + chunk + "\r\n";
    }
    auto r = conn->ReadResponse();
    ASSERT_OK(r) << c.target;
    EXPECT_EQ(r->Status, 413) << c.method << " " << c.target << ": " << r->Body;
    EXPECT_EQ(r->Body, "request is too large\n") << c.target;
    // The rest of the body is unread, so the connection could not be used for another request.
    EXPECT_TRUE(conn->WaitClosed(5s)) << c.target;
  }
  EXPECT_EQ(config::Load(h.srv->CfgPath), before);

  // A chunked body within the limit reaches the route whole.
  auto conn = testsupport::RawConn::Dial(h.port);
  ASSERT_OK(conn);
  const std::string body = R"({"no_such_setting": 1})";
  // The 22-byte body is split into chunks of 17 and 5 bytes. The first stops right after the
  // letters of the key, before its closing quote, so neither chunk is valid JSON by itself.
  ASSERT_OK(conn->Send("PUT /api/settings HTTP/1.1\r\nHost: " + h.host() + "\r\n" + mut +
                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       fmt::format("{:x}\r\n", body.size() - 5) + body.substr(0, body.size() - 5) + "\r\n" +
                       fmt::format("{:x}\r\n", 5) + body.substr(body.size() - 5) + "\r\n0\r\n\r\n"));
  auto r = conn->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 400);
  // The full key in the message shows that the two chunks were joined before parsing.
  EXPECT_EQ(r->Body, "invalid settings: json: unknown field \"no_such_setting\"\n");
}

// Slow heads and bodies under shortened limits; the server's own refusal of
// a malformed head carries the security headers too.
TEST(Security, SlowHeadsAndBodiesAndRefusedHeads) {
  // Serving is put off so that the limits can be shortened first; Serve() must come after both
  // assignments for the connections below to meet them.
  Harness h({.standins = false, .serve = false});
  h.srv->httpLimits.ReadHeaderTimeout = 300ms;
  h.srv->httpLimits.ReadTimeout = 600ms;
  h.Serve();
  auto before = config::Load(h.srv->CfgPath);

  auto head = testsupport::RawConn::Dial(h.port);
  ASSERT_OK(head);
  // The blank line that ends a head is missing, so the server keeps waiting for more headers until
  // its header limit runs out.
  ASSERT_OK(head->Send("GET /api/status HTTP/1.1\r\nHost: " + h.host() + "\r\n"));  // never finished
  // Closed after the shortened 300 ms, not the default 10 s (the bound
  // leaves a loaded machine seconds).
  auto t = std::chrono::steady_clock::now();
  EXPECT_TRUE(head->WaitClosed(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 8s);

  auto body = testsupport::RawConn::Dial(h.port);
  ASSERT_OK(body);
  // The head is complete and promises 100 bytes, but only 12 follow. The client keeps its side
  // open, so the read ends by the 600 ms limit and not by an early end of the body.
  ASSERT_OK(body->Send("PUT /api/settings HTTP/1.1\r\nHost: " + h.host() + "\r\nOrigin: http://" + h.host() +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"gen_model\""));
  auto r = body->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_TRUE(r->Body.starts_with("invalid settings: ")) << r->Body;
  // The timeout reaches the client through the route's own 400 message, which tells it apart from
  // a plain JSON error.
  EXPECT_NE(r->Body.find("i/o timeout"), std::string::npos) << r->Body;
  // The missing 88 bytes could still arrive later and be taken for a new request, so the
  // connection is not kept.
  EXPECT_TRUE(body->WaitClosed(10s));
  // A body that was only partly read must not change the saved settings.
  EXPECT_EQ(config::Load(h.srv->CfgPath), before);

  auto bad = testsupport::RawConn::Dial(h.port);
  ASSERT_OK(bad);
  // HTTP/1.1 requires a Host line, so this head is refused with 400 while it is being read. A Host
  // that is present but not loopback gets 403 from the host check instead.
  ASSERT_OK(bad->Send("GET / HTTP/1.1\r\n\r\n"));  // no Host
  auto refused = bad->ReadResponse();
  ASSERT_OK(refused);
  EXPECT_EQ(refused->Status, 400);
  expectSecurityHeaders(*refused, "refused head");
}

}  // namespace
}  // namespace vemo::server
