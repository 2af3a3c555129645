/*
 * Tests how the client follows redirects: how a Location is resolved, what ends the chain, and
 * what happens to the method, body and headers on the way. Most tests use the chain handler, which
 * works out its answer from the request target alone, so the URL chooses the number of hops or the
 * status. They then compare the response with the requests the server recorded. That record is in
 * order of arrival and grows for the life of the server, so a second call in the same test adds to
 * the earlier count.
 */
#include <gtest/gtest.h>

#include "internal/httpclient/httpclient.h"
#include "tests/httpclient/test_server.h"
#include "tests/support/assertions.h"

namespace vemo::httpclient {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// Builds a redirect that carries a body of its own, so a test can tell a returned redirect from a
// followed one. The location is sent exactly as given, relative or absolute.
Reply redirect(int status, std::string location) {
  Reply r;
  r.Status = status;
  r.Reason = "Redirect";
  r.Headers = {{"Location", std::move(location)}};
  r.Body = "redirect body";
  return r;
}

// /hop/N redirects to /hop/N+1 (relative Location) until N reaches the
// number in /hop/N?to=M; /code/S answers status S to /final; /final answers.
Reply chain(const RecordedRequest& req) {
  int n = 0, to = 0, code = 0;
  // Both numbers must be read for a match: "/hop/0?to=3" gives n = 0 and to = 3. Once n reaches
  // to, control falls through to the final answer.
  if (std::sscanf(req.Target.c_str(), "/hop/%d?to=%d", &n, &to) == 2) {
    // The Location has no leading slash, so it replaces only the last path segment: "1?to=3"
    // received from /hop/0 leads to /hop/1?to=3.
    if (n < to) return redirect(302, fmt::format("{}?to={}", n + 1, to));
  } else if (std::sscanf(req.Target.c_str(), "/code/%d", &code) == 1) {
    return redirect(code, "/final");
  }
  // Also the answer for any target that matches neither pattern. The body repeats the target,
  // which shows where the client ended up.
  Reply r;
  r.Body = "final:" + req.Target;
  return r;
}

// Sets only the URL; the method is left at its default, which goes out as GET.
Request redirectGet(std::string url) {
  Request r;
  r.URL = std::move(url);
  return r;
}

TEST(Redirect, FollowsRelativeLocationsAndReportsTheFinalURL) {
  TestServer server(chain);
  auto resp = Client().Do(core::Context(), redirectGet(server.url("/hop/0?to=3")));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Body, "final:/hop/3?to=3");
  EXPECT_EQ(resp->URL, server.url("/hop/3?to=3"));
  auto reqs = server.requests();
  // Hops 0, 1 and 2 redirect and hop 3 answers, which makes four requests.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Target, "/hop/1?to=3");
  // Go sets the Referer to the previous address.
  EXPECT_EQ(reqs[1].Header("Referer"), server.url("/hop/0?to=3"));
}

TEST(Redirect, DefaultPolicyStopsAtTheTenthRedirect) {
  TestServer server(chain);
  // Nine redirects are followed: ten requests in all.
  auto nine = Client().Do(core::Context(), redirectGet(server.url("/hop/0?to=9")));
  ASSERT_OK(nine);
  EXPECT_EQ(nine->Body, "final:/hop/9?to=9");
  EXPECT_EQ(server.requests().size(), 10u);

  // The tenth redirect response ends the call; its target is never asked
  // for, and the error names the Location as given.
  auto ten = Client().Do(core::Context(), redirectGet(server.url("/hop/0?to=10")));
  ASSERT_ERR(ten);
  EXPECT_EQ(ten.error().message(), "Get \"10?to=10\": stopped after 10 redirects");
  // The server is shared with the first call, so its ten requests are counted again beside the new
  // ones for hops 0 to 9.
  EXPECT_EQ(server.requests().size(), 10u + 10u);
}

TEST(Redirect, PolicySeesNextRequestAndVia) {
  TestServer server(chain);
  std::vector<std::string> calls;
  Options opts;
  // The policy runs before the next request is sent. Its second argument holds the requests
  // already made, oldest first: one entry at the first redirect, two at the second.
  opts.CheckRedirect = [&](const RedirectRequest& next, std::span<const RedirectRequest> via) -> core::Error {
    std::string line = next.Method + " " + next.URL + " via";
    for (const RedirectRequest& r : via) line += " " + r.URL;
    calls.push_back(line);
    return {};
  };
  Client client(opts);
  ASSERT_OK(client.Do(core::Context(), redirectGet(server.url("/hop/0?to=2"))));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "GET " + server.url("/hop/1?to=2") + " via " + server.url("/hop/0?to=2"),
                       "GET " + server.url("/hop/2?to=2") + " via " + server.url("/hop/0?to=2") + " " +
                           server.url("/hop/1?to=2"),
                   }));
}

TEST(Redirect, StopReturnsTheRedirectResponse) {
  TestServer server(chain);
  Options opts;
  // This value is a signal and not a failure: the call succeeds with the 302 itself, headers and
  // body included, and the next hop is not requested.
  opts.CheckRedirect = [](const RedirectRequest&, std::span<const RedirectRequest>) { return ErrUseLastResponse; };
  auto resp = Client(opts).Do(core::Context(), redirectGet(server.url("/hop/0?to=5")));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Headers.Get("Location"), "1?to=5");
  EXPECT_EQ(resp->Body, "redirect body");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Redirect, RefusalFailsWithThePolicyError) {
  TestServer server(chain);
  const core::Error errLeft = core::NewError("redirect left the site");
  Options opts;
  opts.CheckRedirect = [&](const RedirectRequest&, std::span<const RedirectRequest> via) -> core::Error {
    // At the first redirect via holds one entry and the hop is allowed; at the second it holds two
    // and is refused. The server has then seen hops 0 and 1 only, and the message carries the
    // Location of the refused hop as it was sent.
    return via.size() >= 2 ? errLeft : core::Error();
  };
  auto resp = Client(opts).Do(core::Context(), redirectGet(server.url("/hop/0?to=5")));
  ASSERT_ERR(resp);
  EXPECT_ERR_IS(resp, errLeft);
  EXPECT_EQ(resp.error().message(), "Get \"2?to=5\": redirect left the site");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Redirect, MethodAndBodyPerStatus) {
  TestServer server(chain);
  struct Case {
    std::string method;
    int status;
    std::string wantMethod;
    bool bodyKept;
  };
  // For 301, 302 and 303 a POST becomes a GET without a body, and 303 does the same to a PUT. HEAD
  // stays HEAD. Both 307 and 308 repeat the method and the body.
  const Case cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},  {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},  {"HEAD", 302, "HEAD", false}, {"POST", 307, "POST", true},
      {"POST", 308, "POST", true}, {"PUT", 307, "PUT", true},
  };
  Client client;
  for (const Case& c : cases) {
    Request req = redirectGet(server.url(fmt::format("/code/{}", c.status)));
    req.Method = c.method;
    if (c.method != "HEAD") req.Body = std::string("payload");
    auto resp = client.Do(core::Context(), req);
    std::string name = fmt::format("{} {}", c.method, c.status);
    ASSERT_OK(resp) << name;
    // All cases share one server, so only the newest record belongs to this case.
    RecordedRequest last = server.requests().back();
    EXPECT_EQ(last.Target, "/final") << name;
    EXPECT_EQ(last.Method, c.wantMethod) << name;
    EXPECT_EQ(last.Body, c.bodyKept ? "payload" : "") << name;
    // A dropped body must take its Content-Length along; the header is absent, not zero.
    EXPECT_EQ(last.HasHeader("Content-Length"), c.bodyKept) << name;
  }
}

TEST(Redirect, StreamedBodyIsResentOnlyWhenRewindable) {
  TestServer server(chain);
  auto data = std::make_shared<std::string>("streamed");
  // Shared between Read and Rewind, so that copies of the body source still move one common
  // position.
  auto pos = std::make_shared<size_t>(0);
  auto source = [&](bool rewindable) {
    *pos = 0;
    BodySource src;
    src.Read = [data, pos](std::span<char> buf) -> core::Result<size_t> {
      // Gives at most what is left, and 0 once all 8 bytes have been read.
      size_t n = std::min(buf.size(), data->size() - *pos);
      std::copy_n(data->data() + *pos, n, buf.data());
      *pos += n;
      return n;
    };
    src.Length = data->size();
    if (rewindable)
      src.Rewind = [pos]() -> core::Error {
        *pos = 0;
        return {};
      };
    return src;
  };
  Request req = redirectGet(server.url("/code/307"));
  req.Method = "POST";
  req.Body = source(false);
  // The first send uses up the source, and with no Rewind the body can't be sent again, so the 307
  // is not followed.
  auto kept = Client().Do(core::Context(), req);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->StatusCode, 307);  // returned as is, as Go does without GetBody

  req.Body = source(true);
  // Rewind puts the position back to 0 before the second send. Without that, /final would find the
  // source already used up.
  auto followed = Client().Do(core::Context(), req);
  ASSERT_OK(followed);
  EXPECT_EQ(followed->StatusCode, 200);
  EXPECT_EQ(server.requests().back().Body, "streamed");
}

TEST(Redirect, CredentialsStayWithTheHost) {
  // 127.0.0.1 and localhost are different hosts on the same server.
  TestServer server([&](const RecordedRequest& req) -> Reply {
    if (req.Target == "/same") return redirect(302, "/other-host");
    if (req.Target == "/other-host") return redirect(302, fmt::format("http://localhost:{}/there", server.port()));
    if (req.Target == "/there") return redirect(302, fmt::format("http://127.0.0.1:{}/back", server.port()));
    return Reply{};
  });
  Options opts;
  // Reach localhost over IPv4 only; the test server listens on 127.0.0.1.
  opts.Dial = [](const DialAddress& a) -> core::Error {
    // Refusing one address lets the client try the next, so a leading ::1 for localhost does not
    // fail the call.
    return a.Family == AF_INET ? core::Error() : core::NewError("IPv4 only in this test");
  };
  Request req = redirectGet(server.url("/same"));
  req.Headers.Set("Authorization", "Bearer t");
  req.Headers.Set("Cookie", "c=1");
  // An ordinary header as a control: it must survive the change of host that removes the
  // credentials.
  req.Headers.Set("X-Other", "kept");
  auto resp = Client(opts).Do(core::Context(), req);
  ASSERT_OK(resp);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Target, "/other-host");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t");  // same host
  EXPECT_EQ(reqs[1].Header("Cookie"), "c=1");
  EXPECT_EQ(reqs[2].Target, "/there");
  EXPECT_FALSE(reqs[2].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[2].HasHeader("Cookie"));
  EXPECT_EQ(reqs[2].Header("X-Other"), "kept");
  // Once dropped they stay dropped, even back on the first host.
  EXPECT_FALSE(reqs[3].HasHeader("Authorization"));
}

TEST(Redirect, OnlyHttpAndHttps) {
  TestServer server([](const RecordedRequest&) { return redirect(302, "ftp://127.0.0.1/file"); });
  auto resp = Client().Do(core::Context(), redirectGet(server.url("/x")));
  ASSERT_ERR(resp);
  // The error names the redirect target, not the address first asked for.
  EXPECT_EQ(resp.error().message(), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

TEST(Redirect, WithoutLocationIsTheAnswer) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    r.Status = 302;
    r.Body = "no location";
    return r;
  });
  // With no Location there is nowhere to go, so the 302 is returned as a normal response and not
  // as an error.
  auto resp = Client().Do(core::Context(), redirectGet(server.url()));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Body, "no location");
}

TEST(Redirect, BeforeSendSeesEveryHop) {
  TestServer server(chain);
  const core::Error budget = core::NewError("request budget spent");
  int sent = 0;
  Options opts;
  opts.BeforeSend = [&](const core::Context&, const RedirectRequest& r) -> core::Error {
    // The hook runs for the first request as well as for redirects. Hops 0, 1 and 2 pass, and the
    // fourth call, for hop 3, is refused before it reaches the server.
    if (++sent > 3) return budget;
    EXPECT_TRUE(r.URL.starts_with(server.url("/hop/")));
    return {};
  };
  auto resp = Client(opts).Do(core::Context(), redirectGet(server.url("/hop/0?to=9")));
  ASSERT_ERR(resp);
  EXPECT_ERR_IS(resp, budget);
  // Here the message has the full URL of the hop, unlike a refusal by CheckRedirect, which shows
  // the raw Location.
  EXPECT_EQ(resp.error().message(), "Get \"" + server.url("/hop/3?to=9") + "\": request budget spent");
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace vemo::httpclient
