/*
 * Covers the crawler's rule of connecting to public addresses only, at each stage where it
 * applies. The prefix tables and the address classifier come first, then the seed check, which
 * judges a host before the crawl, and the dial check, which judges the numeric address at
 * connection time. Resolvers are replaced by lambdas handed over in crawlNetwork, so host names
 * get scripted answers. The transport tests join the parts: a real client sends to a loopback
 * server, which it can reach only when crawlNetwork's second member holds that server's exact
 * address and port.
 */
#include "internal/sources/crawl_guard.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/sources/crawl_scope.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"
#include "internal/demo/scripted_server.h"

// Public, private and link-local answers go only to disallowedCrawlIP, the
// seed check and the dial check called directly; whatever connects is given
// loopback addresses only.
namespace vemo::sources {
namespace {

using namespace std::chrono_literals;

// A bad literal is recorded as a test failure but still yields a default, invalid address, so a
// table loop can carry on with its remaining rows.
net::Addr addr(std::string_view s) {
  auto a = net::ParseAddr(s);
  EXPECT_OK(a) << s;
  return a ? *a : net::Addr();
}

// The returned lambda owns its copy of the answers but keeps only the raw pointer to asked, so
// that vector must outlive every look-up. Each host gets the same answers, whatever its name.
crawlResolver fixedResolver(std::vector<std::string> answers, std::vector<std::string>* asked = nullptr) {
  return [answers, asked](const core::Context&, const std::string& host) -> core::Result<std::vector<net::Addr>> {
    if (asked != nullptr) asked->push_back(host);
    std::vector<net::Addr> out;
    // The parse result is dereferenced unchecked, so answers must be valid address literals. A
    // zone suffix is fine, as in "fe80::1%2".
    for (const std::string& a : answers) out.push_back(*net::ParseAddr(a));
    return out;
  };
}

httpclient::DialAddress dial(int family, std::string ip, uint16_t port) {
  httpclient::DialAddress d;
  d.Family = family;
  d.IP = std::move(ip);
  d.Port = port;
  return d;
}

// Parsing goes through parseCrawlSeed, so table rows reach the check in the same form as a real
// seed. An unparsable one is reported and becomes an empty URL.
net::URL seed(std::string_view raw) {
  auto u = parseCrawlSeed(raw);
  EXPECT_OK(u) << raw;
  return u ? *u : net::URL{};
}

// The sizes are pinned so that a row added to or lost from either table has to be matched by a
// deliberate change here.
TEST(CrawlGuardTables, SizesAndMasking) {
  EXPECT_EQ(publicCrawlPrefixes().size(), 45u);
  EXPECT_EQ(refusedCrawlNetworks().size(), 18u);
  const std::string_view unmasked[] = {"10.1.2.3/8"};
  auto masked = mustParseCrawlCIDRs(unmasked);
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked[0].String(), "10.0.0.0/8");
}

// "1.2.3/8" has three octets and cannot parse. EXPECT_DEATH runs each call in a child process and
// matches its stderr, so both parsers can be tested in one body although each ends the program.
TEST(CrawlGuardTablesDeathTest, BrokenTextStopsTheProgram) {
  const std::string_view broken[] = {"1.2.3/8"};
  EXPECT_DEATH(mustParseCrawlPrefixes(broken), "crawler public prefix 1.2.3/8: ");
  EXPECT_DEATH(mustParseCrawlCIDRs(broken), "crawler guard CIDR 1.2.3/8: ");
}

TEST(CompatIPv4, Table) {
  struct Case {
    const char* in;
    const char* want;  // null: none
  } cases[] = {
      {"::8.8.8.8", "8.8.8.8"}, {"::", "0.0.0.0"},           {"::1", "0.0.0.1"},
      {"8.8.8.8", nullptr},     {"::ffff:8.8.8.8", nullptr}, {"2001:db8::1", nullptr},
  };
  for (const Case& c : cases) {
    auto got = compatIPv4(addr(c.in));
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      // Fatal on purpose: the next line dereferences got, which must hold a value by then.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(got->String(), c.want) << c.in;
    }
  }
  EXPECT_FALSE(compatIPv4(net::Addr()).has_value());
}

TEST(DisallowedCrawlIP, Table) {
  struct Case {
    const char* ip;
    bool refused;
  } cases[] = {
      {"8.8.8.8", false},
      {"2a00:1450::1", false},
      {"1.1.1.1", false},
      {"223.255.255.254", false},
      {"::ffff:8.8.8.8", false},
      {"2606:4700::1111", false},
      {"127.0.0.1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"192.168.1.1", true},
      {"169.254.1.1", true},
      {"100.64.0.1", true},
      {"0.1.2.3", true},
      {"198.18.0.1", true},
      {"192.0.2.5", true},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"192.88.99.1", true},
      {"224.0.0.1", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"::", true},
      {"::8.8.8.8", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fec0::1", true},
      {"2001:db8::1", true},
      {"2001::1", true},
      {"2002:0808:0808::1", true},
      {"64:ff9b::808:808", true},
      {"3000::1", true},
      {"ff02::1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(disallowedCrawlIP(addr(c.ip)), c.refused) << c.ip;
  // An address that never parsed has to count as refused; otherwise a failed conversion could slip
  // past the callers of this check.
  EXPECT_TRUE(disallowedCrawlIP(net::Addr())) << "invalid address";
}

TEST(ValidatePublicCrawlSeed, Table) {
  const std::string reason = "; VE MO only crawls public websites";
  struct Case {
    const char* seed;
    std::vector<std::string> answers;
    std::string want;  // "" = allowed
    bool looksUp;
  } cases[] = {
      {"https://8.8.8.8/", {}, "", false},
      {"https://[2a00:1450::1]/", {}, "", false},
      {"https://127.0.0.1/",
       {},
       "the address \"127.0.0.1\" is on a private or internal network or is otherwise not publicly routable" + reason,
       false},
      {"https://[::1]:8443/",
       {},
       "the address \"::1\" is on a private or internal network or is otherwise not publicly routable" + reason,
       false},
      {"https://[::ffff:10.0.0.1]/",
       {},
       "the address \"::ffff:10.0.0.1\" is on a private or internal network or is otherwise not publicly routable" +
           reason,
       false},
      {"https://example.test/", {"93.184.215.14", "2606:2800:21f:cb07::1"}, "", true},
      {"https://mixed.test/",
       {"93.184.215.14", "10.0.0.5"},
       "the website address \"mixed.test\" points to a private or internal network or otherwise non-public address "
       "(10.0.0.5)" +
           reason,
       true},
      {"https://ll.test/",
       {"fe80::1%2"},
       "the website address \"ll.test\" points to a private or internal network or otherwise non-public address "
       "(fe80::1%2)" +
           reason,
       true},
      {"https://empty.test/",
       {},
       "the website address \"empty.test\" did not resolve to a publicly routable unicast address" + reason,
       true},
      // Numeric spellings that the system resolver turns into an address are
      // judged by that address, never by their spelling.
      {"http://2130706433/",
       {"127.0.0.1"},
       "the website address \"2130706433\" points to a private or internal network or otherwise non-public address "
       "(127.0.0.1)" +
           reason,
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    // The empty second member means no loopback allowance, so these rows meet the normal rules.
    crawlNetwork network{fixedResolver(c.answers, &asked), std::nullopt};
    core::Error err = validatePublicCrawlSeed(core::Context(), seed(c.seed), network);
    if (c.want.empty()) {
      EXPECT_OK(err) << c.seed;
    } else {
      ASSERT_ERR(err) << c.seed;
      EXPECT_EQ(err.message(), c.want) << c.seed;
    }
    EXPECT_EQ(asked.size(), c.looksUp ? 1u : 0u) << c.seed;
  }
}

// The resolver's error must stay identifiable inside the returned one, so that callers can test
// for the cause. The message lacks the public-websites ending, because no address was judged.
TEST(ValidatePublicCrawlSeed, LookupFailureStaysInTheChain) {
  const core::Error nxdomain = core::NewError("lookup gone.test: no such host");
  crawlNetwork network;
  network.resolve = [&](const core::Context&, const std::string&) -> core::Result<std::vector<net::Addr>> {
    return std::unexpected(nxdomain);
  };
  core::Error err = validatePublicCrawlSeed(core::Context(), seed("https://gone.test/"), network);
  EXPECT_ERR_IS(err, nxdomain);
  EXPECT_EQ(err.message(), "the website address \"gone.test\" could not be looked up: lookup gone.test: no such host");
}

TEST(ValidatePublicCrawlSeed, CancelledContext) {
  // Already ended: the context's own error, no look-up.
  {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    cancel();
    std::vector<std::string> asked;
    // The resolver would give a public answer, so only the ended context can make this fail. The
    // empty asked list shows that the context is tested before the look-up.
    core::Error err =
        validatePublicCrawlSeed(ctx, seed("https://x.test/"), {fixedResolver({"8.8.8.8"}, &asked), std::nullopt});
    EXPECT_EQ(err, core::ErrCanceled);
    EXPECT_TRUE(asked.empty());
  }
  // Ended during a look-up that blocks until its context ends.
  {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    crawlNetwork network;
    network.resolve = [](const core::Context& c, const std::string&) -> core::Result<std::vector<net::Addr>> {
      return std::unexpected(c.Wait());
    };
    // The short sleep gives the check time to enter the look-up. Should the cancel come earlier,
    // the expected error is the same, so the test does not hang on timing.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    core::Error err = validatePublicCrawlSeed(ctx, seed("https://slow.test/"), network);
    // Join before asserting: destroying a std::thread that is still joinable terminates the
    // program.
    canceller.join();
    EXPECT_ERR_IS(err, core::ErrCanceled);
  }
}

// This entry point takes no crawlNetwork, so both seeds are ones that can be decided without a
// resolver: the first fails on its scheme, the second is an IP literal.
TEST(ValidateCrawlSeed, BadSeedIsRefusedBeforeAnyLookup) {
  core::Error err = ValidateCrawlSeed(core::Context(), "ftp://host/");
  EXPECT_EQ(err.message(), "invalid seed url \"ftp://host/\"");
  err = ValidateCrawlSeed(core::Context(), "http://10.0.0.1/");
  EXPECT_EQ(err.message(),
            "the address \"10.0.0.1\" is on a private or internal network or is otherwise not publicly routable; VE MO "
            "only crawls public websites");
}

TEST(CrawlDialControl, Table) {
  struct Case {
    httpclient::DialAddress dial;
    std::string want;
  } cases[] = {
      {dial(AF_INET, "8.8.8.8", 443), ""},
      {dial(AF_INET6, "2a00:1450::1", 443), ""},
      {dial(AF_INET, "10.0.0.5", 80),
       "refusing to connect to the private, internal, or otherwise non-public address 10.0.0.5; VE MO only crawls "
       "public websites"},
      {dial(AF_INET6, "fe80::1%2", 80),
       "refusing to connect to the private, internal, or otherwise non-public address fe80::1%2; VE MO only crawls "
       "public websites"},
      {dial(AF_INET6, "::ffff:127.0.0.1", 80),
       "refusing to connect to the private, internal, or otherwise non-public address ::ffff:127.0.0.1; VE MO only "
       "crawls public websites"},
      {dial(0, "", 0), "refusing to connect to unrecognized address \"\"; VE MO only crawls public websites"},
  };
  // Built without arguments, the check has no test allowance and refuses loopback along with the
  // other non-public ranges.
  auto check = crawlDialControl();
  for (const Case& c : cases) {
    core::Error err = check(c.dial);
    if (c.want.empty()) {
      EXPECT_OK(err) << c.dial.IP;
    } else {
      EXPECT_EQ(err.message(), c.want) << c.dial.IP;
    }
  }
  // The test allowance passes exactly one address and port.
  auto allowed = crawlDialControl({nullptr, net::AddrPort{addr("127.0.0.1"), 8080}});
  EXPECT_OK(allowed(dial(AF_INET, "127.0.0.1", 8080)));
  EXPECT_ERR(allowed(dial(AF_INET, "127.0.0.1", 8081)));
  EXPECT_ERR(allowed(dial(AF_INET, "127.0.0.2", 8080)));
}

// Requests through the guarded client options against a loopback server.
class GuardedTransport : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use server without a null
  // check.
  void SetUp() override {
    auto s = demo::ScriptedServer::Start();
    ASSERT_OK(s);
    server = std::move(*s);
    ASSERT_OK(server->Route("GET /", demo::Reply::Text("hello")));
  }
  // Joins any host spelling with the server's real port, so a connection wrongly let through could
  // reach this server and show up in its request list.
  std::string url(std::string_view host) const { return fmt::format("http://{}:{}/", host, server->Port()); }
  std::unique_ptr<demo::ScriptedServer> server;
};

TEST_F(GuardedTransport, NameThatResolvesToARefusedAddressFailsAtDialTime) {
  // The seed check would have seen a public answer; at connection time the
  // name answers with loopback addresses the guard refuses.
  for (const char* answer : {"127.0.0.2", "::1", "127.0.0.1"}) {
    crawlNetwork network{fixedResolver({answer}), std::nullopt};
    httpclient::Client client(newGuardedCrawlTransport(network));
    httpclient::Request req;
    req.URL = url("rebound.test");
    auto resp = client.Do(core::Context(), req);
    ASSERT_ERR(resp) << answer;
    // Searches for the refusal as a substring, which leaves the client free to put its own context
    // around it.
    EXPECT_NE(resp.error().message().find(fmt::format(
                  "refusing to connect to the private, internal, or otherwise non-public address {}; VE MO only "
                  "crawls public websites",
                  answer)),
              std::string::npos)
        << resp.error().message();
  }
  EXPECT_EQ(server->Requests().size(), 0u);
}

// The resolver has no answers to give, so "2130706433" may fail as a name without addresses or as
// a refused address. That is why only the failure is asserted and not its text.
TEST_F(GuardedTransport, IPLiteralsAreDialChecked) {
  httpclient::Client client(newGuardedCrawlTransport({fixedResolver({}), std::nullopt}));
  for (const char* host : {"127.0.0.1", "[::1]", "2130706433"}) {
    httpclient::Request req;
    req.URL = url(host);
    auto resp = client.Do(core::Context(), req);
    EXPECT_ERR(resp) << host;
  }
  EXPECT_EQ(server->Requests().size(), 0u);
}

TEST_F(GuardedTransport, NeverUsesAProxy) {
  auto recorder = demo::ScriptedServer::Start();
  ASSERT_OK(recorder);
  ASSERT_OK((*recorder)->Route("GET /", demo::Reply::Text("proxied")));
  // Both spellings are set because programs differ in which they read. The exclusion variables are
  // overridden too, since an inherited entry could exempt the host and let the test pass without
  // proving anything. The guards are named objects, so they last through the request.
  testsupport::ScopedEnv a("HTTP_PROXY", (*recorder)->URL().c_str());
  testsupport::ScopedEnv b("http_proxy", (*recorder)->URL().c_str());
  testsupport::ScopedEnv c("ALL_PROXY", (*recorder)->URL().c_str());
  testsupport::ScopedEnv d("NO_PROXY", nullptr);
  testsupport::ScopedEnv e("no_proxy", nullptr);
  // The name resolves to loopback, and the allowance matches the server's address and port;
  // without it the dial check would refuse the connection.
  crawlNetwork network{fixedResolver({"127.0.0.1"}), net::AddrPort{addr("127.0.0.1"), server->Port()}};
  httpclient::Client client(newGuardedCrawlTransport(network));
  httpclient::Request req;
  req.URL = url("site.test");
  auto resp = client.Do(core::Context(), req);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Body, "hello");
  EXPECT_EQ((*recorder)->Requests().size(), 0u);
  ASSERT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(server->Requests()[0].Headers.Get("Host"), fmt::format("site.test:{}", server->Port()));
}

}  // namespace
}  // namespace vemo::sources
