/*
 * Checks which proxy, if any, a URL goes through, first as plain decisions and then with real
 * requests. ProxyConfig takes the proxy for http, the proxy for https and the exclusion list, and
 * ProxyFor answers with a proxy URL or with nullopt for a direct connection. FromEnvironment
 * builds the same config from variables, which ScopedEnv sets for the length of a test. The last
 * test lets one TestServer act as the proxy and another as a direct target, and uses a dial hook
 * to see which address the client would connect to.
 */
#include "internal/httpclient/proxy.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "internal/httpclient/httpclient.h"
#include "tests/httpclient/test_server.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"

namespace vemo::httpclient {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

TEST(ProxyConfig, GoRules) {
  // Two different proxies let a case show which of them was picked, not just that one was.
  const std::string P = "http://proxy:3128";
  const std::string S = "http://secure-proxy:3129";
  struct Case {
    std::string name;
    // A comma-separated list. Space around an entry is trimmed, and an entry that is empty or has
    // no host excludes nothing.
    std::string noProxy;
    std::string url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"http uses HTTP_PROXY", "", "http://example.com/", P},
      {"https uses HTTPS_PROXY", "", "https://example.com/", S},
      {"localhost never", "", "http://localhost:8080/", std::nullopt},
      {"localhost in capitals", "", "http://LOCALHOST/", std::nullopt},
      {"loopback v4", "", "http://127.0.0.1:11434/", std::nullopt},
      {"loopback v4 anywhere in 127/8", "", "http://127.9.9.9/", std::nullopt},
      {"loopback v6", "", "http://[::1]:6333/", std::nullopt},
      {"mapped loopback", "", "http://[::ffff:127.0.0.1]/", std::nullopt},
      {"private address is proxied", "", "http://10.0.0.1/", P},
      {"star", "*", "http://example.com/", std::nullopt},
      {"exact host", "example.com", "http://example.com/", std::nullopt},
      {"host covers subdomains", "example.com", "http://www.example.com/", std::nullopt},
      {"not a suffix of another name", "example.com", "http://notexample.com/", P},
      {"leading dot: subdomains only", ".example.com", "http://example.com/", P},
      {"leading dot matches subdomain", ".example.com", "http://a.example.com/", std::nullopt},
      {"star-dot form", "*.example.com", "http://a.example.com/", std::nullopt},
      {"star-dot form excludes the bare name", "*.example.com", "http://example.com/", P},
      {"case and spaces", " Example.COM , other", "http://EXAMPLE.com/", std::nullopt},
      {"every Unicode space is trimmed", "\vexample.com\f,\u00a0other.org\u00a0", "http://other.org/", std::nullopt},
      {"port must match", "example.com:8080", "http://example.com/", P},
      {"port matches", "example.com:8080", "http://example.com:8080/", std::nullopt},
      {"default port counts", "example.com:443", "https://example.com/", std::nullopt},
      {"ip", "10.1.2.3", "http://10.1.2.3/", std::nullopt},
      {"other ip", "10.1.2.3", "http://10.1.2.4/", P},
      {"ip with port", "10.1.2.3:80", "http://10.1.2.3/", std::nullopt},
      {"ip with other port", "10.1.2.3:81", "http://10.1.2.3/", P},
      {"cidr v4", "10.0.0.0/8", "http://10.200.3.4/", std::nullopt},
      {"cidr v4 outside", "10.0.0.0/8", "http://11.0.0.1/", P},
      {"cidr v4 odd prefix", "192.168.0.0/23", "http://192.168.1.7/", std::nullopt},
      {"cidr v4 odd prefix outside", "192.168.0.0/23", "http://192.168.2.7/", P},
      {"cidr v6", "fd00::/8", "http://[fd12::1]/", std::nullopt},
      {"ipv6 literal", "[fd00::1]:80", "http://[fd00::1]/", std::nullopt},
      {"cidr does not match names", "10.0.0.0/8", "http://ten.example/", P},
      {"empty entries ignored", ",,", "http://example.com/", P},
      {"entry without host ignored", ":80", "http://example.com/", P},
      {"other schemes go direct", "", "ftp://example.com/", std::nullopt},
  };
  for (const Case& c : cases) {
    ProxyConfig cfg(P, S, c.noProxy);
    EXPECT_EQ(cfg.ProxyFor(c.url), c.want) << c.name;
  }
}

TEST(ProxyConfig, ProxyValues) {
  struct Case {
    std::string value;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"proxy.local:3128", "http://proxy.local:3128"},
      {"http://user:pw@proxy:1", "http://user:pw@proxy:1"},
      {"socks5://proxy:1080", "socks5://proxy:1080"},
      {"https://proxy", "https://proxy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyConfig(c.value, "", "").ProxyFor("http://example.com/"), c.want) << c.value;
  }
}

using testsupport::ScopedEnv;

TEST(ProxyConfig, FromEnvironmentUpperCaseFirst) {
  ScopedEnv a("HTTP_PROXY", "http://upper:1");
  // Both spellings are set to different values, so the answer shows that the upper-case one wins.
  ScopedEnv b("http_proxy", "http://lower:1");
  ScopedEnv c("HTTPS_PROXY", nullptr);
  ScopedEnv d("https_proxy", "http://lower-secure:1");
  // An empty upper-case variable does not hide the lower-case one: skip.example below goes direct
  // only because no_proxy is still read.
  ScopedEnv e("NO_PROXY", "");
  ScopedEnv f("no_proxy", "skip.example");
  ScopedEnv g("ALL_PROXY", "http://curl-only:1");  // not one of Go's variables
  ProxyConfig cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.ProxyFor("http://example.com/"), "http://upper:1");
  EXPECT_EQ(cfg.ProxyFor("https://example.com/"), "http://lower-secure:1");
  EXPECT_EQ(cfg.ProxyFor("http://skip.example/"), std::nullopt);
}

TEST(Proxy, RequestsGoThroughTheEnvironmentsProxy) {
  // The test server plays the proxy: it sees the absolute-form target.
  TestServer proxy([](const RecordedRequest& req) {
    Reply r;
    r.Body = "via proxy " + req.Target;
    return r;
  });
  // Set before any client exists and kept to the end of the test, so the later client with default
  // options sees the same proxy.
  ScopedEnv a("HTTP_PROXY", proxy.url("").c_str());
  // Overrides exclusion lists from the machine running the test, which could otherwise send the
  // request past the proxy.
  ScopedEnv b("NO_PROXY", nullptr);
  ScopedEnv c("no_proxy", nullptr);
  Client client;
  Request req;
  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the proxy.
  req.URL = "http://vemo-test.invalid/page";
  auto resp = client.Do(core::Context(), req);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Body, "via proxy http://vemo-test.invalid/page");

  // Loopback targets bypass it.
  TestServer direct([](const RecordedRequest&) {
    Reply r;
    r.Body = "direct";
    return r;
  });
  req.URL = direct.url("/x");
  resp = client.Do(core::Context(), req);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Body, "direct");
  // Still the one request from before, so the loopback call did not pass through here.
  EXPECT_EQ(proxy.requests().size(), 1u);

  // A client without a proxy ignores the variables. The target is a
  // documentation address (192.0.2.0/24) that the dial hook refuses before
  // any socket exists, so nothing leaves the machine; with the proxy the hook
  // would have seen 127.0.0.1 instead.
  Options none;
  none.Proxy = ProxyMode::None;
  std::vector<std::string> dialled;
  // Records the address and then refuses it, which ends the call before a connection is made.
  none.Dial = [&](const DialAddress& a) -> core::Error {
    dialled.push_back(a.IP + ":" + std::to_string(a.Port));
    return core::NewError("no dialling in this test");
  };
  req.URL = "http://192.0.2.1:9/";
  auto refused = Client(none).Do(core::Context(), req);
  ASSERT_ERR(refused);
  EXPECT_EQ(dialled, std::vector<std::string>{"192.0.2.1:9"});
  // The hook's error is wrapped twice, first with the dialled address and then with the method and
  // URL.
  EXPECT_EQ(refused.error().message(), "Get \"http://192.0.2.1:9/\": dial tcp 192.0.2.1:9: no dialling in this test");

  Options env;
  // The same hook with the default proxy mode gives the contrast: the target is unchanged, but the
  // address dialled is now the proxy's.
  env.Dial = none.Dial;
  // The hook appends to this list by reference, so the entry from the first client must go before
  // the next comparison.
  dialled.clear();
  refused = Client(env).Do(core::Context(), req);
  ASSERT_ERR(refused);
  EXPECT_EQ(dialled, std::vector<std::string>{"127.0.0.1:" + std::to_string(proxy.port())});
  // The count has not moved, because the hook refused the connection to the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace vemo::httpclient
