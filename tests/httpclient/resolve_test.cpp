/*
 * Tests that the resolver given in the options decides where the client connects: on the first
 * request, after redirects, on failure and for a proxy. TableResolver notes the names it is asked
 * for, while a dial hook notes the addresses the client is about to use. Comparing the two lists
 * with what the server saw shows whether a name was looked up, skipped or sent elsewhere. Tests
 * fill the table before the first request and read the records after the call returns.
 */
#include <netinet/in.h>

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/httpclient/httpclient.h"
#include "tests/httpclient/test_server.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"

// Options::Resolve. Every name here is answered by the test's own resolver;
// the only name used, "localhost", would not leave the machine even if the
// client looked it up itself.
namespace vemo::httpclient {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

Request resolveGet(std::string url) {
  Request r;
  r.URL = std::move(url);
  return r;
}

// Answers from a fixed table and records each question.
struct TableResolver {
  // Keys are compared exactly, so "localhost" and "LOCALHOST" are separate entries.
  std::map<std::string, std::vector<std::string>> table;
  std::mutex mu;
  std::vector<std::string> asked;

  // The returned function keeps a pointer to this object, so the object must outlive the clients
  // that use it.
  Resolver fn() {
    return [this](const core::Context&, const std::string& host) -> core::Result<std::vector<net::Addr>> {
      std::lock_guard lock(mu);
      asked.push_back(host);
      auto it = table.find(host);
      // An unknown name is an error and not an empty list, so an unexpected lookup shows up in the
      // test by name.
      if (it == table.end()) return std::unexpected(core::NewError("lookup " + host + ": not in the test table"));
      std::vector<net::Addr> out;
      // Table entries must be valid address text, because the parse result is used without a
      // check.
      for (const std::string& s : it->second) out.push_back(*net::ParseAddr(s));
      return out;
    };
  }
};

TEST(ClientResolve, ConnectsOnlyToTheResolvedAddresses) {
  TestServer server([](const RecordedRequest&) { return Reply{}; });
  // The system would give 127.0.0.1 for localhost; the resolver says 127.0.0.3,
  // where nothing listens, and the client must go there.
  TableResolver r;
  r.table["localhost"] = {"127.0.0.3"};
  std::vector<std::string> dialled;
  Options opts;
  opts.Resolve = r.fn();
  opts.Dial = [&](const DialAddress& a) -> core::Error {
    dialled.push_back(fmt::format("{}:{}", a.IP, a.Port));
    // Allows the connection, so the failure below comes from the connect itself and not from the
    // hook.
    return {};
  };
  Client client(opts);
  auto resp = client.Do(core::Context(), resolveGet(fmt::format("http://localhost:{}/x", server.port())));
  ASSERT_ERR(resp);
  // A single entry shows that the client did not fall back to the system's address for localhost
  // after the failure.
  EXPECT_EQ(dialled, std::vector<std::string>{fmt::format("127.0.0.3:{}", server.port())});
  EXPECT_EQ(r.asked, std::vector<std::string>{"localhost"});
  EXPECT_EQ(server.connections(), 0);
}

TEST(ClientResolve, EveryHopIsResolvedAndDialled) {
  // The handler needs the server's port, which is known only after construction. The pointer is
  // set before the first request, so it is not null when the handler runs.
  TestServer* self = nullptr;
  TestServer server([&](const RecordedRequest& req) {
    Reply rep;
    if (req.Target == "/a") {
      rep.Status = 302;
      rep.Headers = {{"Location", fmt::format("http://127.0.0.1:{}/b", self->port())}};
    } else if (req.Target == "/b") {
      rep.Status = 302;
      // The capitals must reach the resolver unchanged; the table has its own entry for this
      // spelling.
      rep.Headers = {{"Location", fmt::format("http://LOCALHOST:{}/c", self->port())}};
    } else {
      rep.Body = "done";
    }
    return rep;
  });
  self = &server;
  TableResolver r;
  r.table["localhost"] = {"::1", "127.0.0.1"};
  r.table["LOCALHOST"] = {"127.0.0.1"};
  std::vector<std::string> dialled;
  Options opts;
  opts.Resolve = r.fn();
  // Each hop must open a new connection. A reused one would not be dialled, and its address would
  // be missing from the list.
  opts.KeepAlive = false;
  opts.Dial = [&](const DialAddress& a) -> core::Error {
    dialled.push_back(a.IP);
    // Refusing ::1 makes the client go on to the second address of the same name.
    return a.IP == "::1" ? core::NewError("refused") : core::Error();
  };
  Client client(opts);
  auto resp = client.Do(core::Context(), resolveGet(fmt::format("http://localhost:{}/a", server.port())));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Body, "done");
  // The IP literal of the second hop is not looked up; both names are.
  EXPECT_EQ(r.asked, (std::vector<std::string>{"localhost", "LOCALHOST"}));
  EXPECT_EQ(dialled, (std::vector<std::string>{"::1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}));
  ASSERT_EQ(server.requests().size(), 3u);
  // The Host header keeps the name from the URL, not the address it was resolved to.
  EXPECT_EQ(server.requests()[0].Header("Host"), fmt::format("localhost:{}", server.port()));
}

TEST(ClientResolve, LookupFailures) {
  TestServer server([](const RecordedRequest&) { return Reply{}; });
  const core::Error boom = core::NewError("lookup localhost: boom");
  struct Case {
    const char* name;
    Resolver resolve;
    // The text expected after the method and URL, which the check below puts in front.
    const char* cause;
  } cases[] = {
      {"resolver error",
       [&](const core::Context&, const std::string&) -> core::Result<std::vector<net::Addr>> {
         return std::unexpected(boom);
       },
       "dial tcp: lookup localhost: boom"},
      {"no addresses",
       [](const core::Context&, const std::string&) -> core::Result<std::vector<net::Addr>> {
         return std::vector<net::Addr>{};
       },
       "dial tcp: lookup localhost: no usable addresses"},
      {"only a zoned address",
       [](const core::Context&, const std::string&) -> core::Result<std::vector<net::Addr>> {
         // An address with a zone does not count as usable, so this list of one ends in the same
         // error as an empty list.
         return std::vector<net::Addr>{*net::ParseAddr("fe80::1%1")};
       },
       "dial tcp: lookup localhost: no usable addresses"},
  };
  for (const Case& c : cases) {
    Options opts;
    opts.Resolve = c.resolve;
    Client client(opts);
    const std::string url = fmt::format("http://localhost:{}/", server.port());
    auto resp = client.Do(core::Context(), resolveGet(url));
    ASSERT_ERR(resp) << c.name;
    EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": {}", url, c.cause)) << c.name;
  }
  auto resp = Client([&] {
                Options o;
                o.Resolve = cases[0].resolve;
                return o;
              }())
                  .Do(core::Context(), resolveGet(fmt::format("http://localhost:{}/", server.port())));
  // Repeats the first case to check that the resolver's own error can be found inside the wrapped
  // one, beyond the matching text.
  EXPECT_ERR_IS(resp, boom);
  EXPECT_EQ(server.connections(), 0);
}

TEST(ClientResolve, ProxyNameIsResolvedNotTheTarget) {
  TestServer proxy([](const RecordedRequest&) {
    Reply r;
    r.Body = "via proxy";
    return r;
  });
  // The proxy is given by name, so that reaching it needs a lookup.
  const std::string proxyURL = fmt::format("http://localhost:{}", proxy.port());
  testsupport::ScopedEnv a("HTTP_PROXY", proxyURL.c_str());
  testsupport::ScopedEnv b("http_proxy", nullptr);
  testsupport::ScopedEnv c("NO_PROXY", nullptr);
  testsupport::ScopedEnv d("no_proxy", nullptr);
  TableResolver r;
  // The origin's name is left out on purpose: asking for it would fail the request.
  r.table["localhost"] = {"127.0.0.1"};
  Options opts;
  opts.Resolve = r.fn();
  Client client(opts);
  auto resp = client.Do(core::Context(), resolveGet("http://origin.invalid/page"));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Body, "via proxy");
  EXPECT_EQ(r.asked, std::vector<std::string>{"localhost"});
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy receives the whole URL, so finding the origin is left to it.
  EXPECT_EQ(proxy.requests()[0].Target, "http://origin.invalid/page");
}

}  // namespace
}  // namespace vemo::httpclient
