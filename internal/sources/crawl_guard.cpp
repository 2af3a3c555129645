#include "internal/sources/crawl_guard.h"

#include <cstdio>
#include <cstdlib>

#include "internal/core/quote.h"
#include "internal/platform/lookup.h"
#include "internal/sources/crawl_scope.h"

namespace vemo::sources {

namespace {

constexpr std::string_view kPublicPrefixes[] = {
    "1.0.0.0/8",      "2.0.0.0/7",      "4.0.0.0/6",      "8.0.0.0/5",      "16.0.0.0/4",     "32.0.0.0/3",
    "64.0.0.0/2",     "128.0.0.0/2",    "192.0.0.0/3",    "2001::/23",      "2001:200::/23",  "2001:400::/23",
    "2001:600::/23",  "2001:800::/22",  "2001:c00::/23",  "2001:e00::/23",  "2001:1200::/23", "2001:1400::/22",
    "2001:1800::/23", "2001:1a00::/23", "2001:1c00::/22", "2001:2000::/19", "2001:4000::/23", "2001:4200::/23",
    "2001:4400::/23", "2001:4600::/23", "2001:4800::/23", "2001:4a00::/23", "2001:4c00::/23", "2001:5000::/20",
    "2001:8000::/19", "2001:a000::/20", "2001:b000::/20", "2002::/16",      "2003::/18",      "2400::/12",
    "2410::/12",      "2600::/12",      "2610::/23",      "2620::/23",      "2630::/12",      "2800::/12",
    "2a00::/12",      "2a10::/12",      "2c00::/12",
};

constexpr std::string_view kRefusedNetworks[] = {
    "0.0.0.0/8",      "100.64.0.0/10",   "192.0.0.0/24",  "192.0.2.0/24",    "192.31.196.0/24", "192.52.193.0/24",
    "192.88.99.0/24", "192.175.48.0/24", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",  "64:ff9b::/96",
    "64:ff9b:1::/48", "2001::/23",       "2001:2::/48",   "2001:db8::/32",   "2002::/16",       "fec0::/10",
};

std::vector<net::Prefix> mustParse(std::span<const std::string_view> texts, std::string_view what) {
  std::vector<net::Prefix> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    auto p = net::ParsePrefix(text);
    if (!p) {
      std::fprintf(stderr, "%.*s %.*s: %s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()),
                   text.data(), p.error().message().c_str());
      std::abort();
    }
    out.push_back(p->Masked());
  }
  return out;
}

}  // namespace

std::vector<net::Prefix> mustParseCrawlPrefixes(std::span<const std::string_view> texts) {
  return mustParse(texts, "crawler public prefix");
}

std::vector<net::Prefix> mustParseCrawlCIDRs(std::span<const std::string_view> texts) {
  return mustParse(texts, "crawler guard CIDR");
}

const std::vector<net::Prefix>& publicCrawlPrefixes() {
  static const std::vector<net::Prefix> table = mustParseCrawlPrefixes(kPublicPrefixes);
  return table;
}

const std::vector<net::Prefix>& refusedCrawlNetworks() {
  static const std::vector<net::Prefix> table = mustParseCrawlCIDRs(kRefusedNetworks);
  return table;
}

std::optional<net::Addr> compatIPv4(const net::Addr& ip) {
  if (!ip.Is6() || ip.Is4In6()) return std::nullopt;
  const auto& b = ip.As16();
  for (int i = 0; i < 12; ++i) {
    if (b[i] != 0) return std::nullopt;
  }
  return net::Addr::From4({b[12], b[13], b[14], b[15]});
}

bool disallowedCrawlIP(const net::Addr& given) {
  if (!given.IsValid() || compatIPv4(given)) return true;
  const net::Addr ip = given.Unmap();
  bool allocated = false;
  for (const net::Prefix& p : publicCrawlPrefixes()) {
    if (p.Contains(ip)) {
      allocated = ip.IsGlobalUnicast();
      break;
    }
  }
  if (!allocated || ip.IsPrivate()) return true;
  for (const net::Prefix& p : refusedCrawlNetworks()) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

crawlResolver systemCrawlResolver() {
  return [](const core::Context& ctx, const std::string& host) -> core::Result<std::vector<net::Addr>> {
    auto texts = platform::LookupHost(ctx, host);
    if (!texts) return std::unexpected(texts.error());
    std::vector<net::Addr> out;
    for (const std::string& t : *texts) {
      // getnameinfo writes zones as numbers, which ParseAddr keeps.
      if (auto a = net::ParseAddr(t)) out.push_back(*a);
    }
    return out;
  };
}

const crawlResolver& crawlNetwork::resolver() const {
  static const crawlResolver system = systemCrawlResolver();
  return resolve ? resolve : system;
}

bool crawlNetwork::refuses(const net::Addr& ip, std::optional<uint16_t> port) const {
  if (allowForTest && ip == allowForTest->addr && (!port || *port == allowForTest->port)) return false;
  return disallowedCrawlIP(ip);
}

core::Error ValidateCrawlSeed(const core::Context& ctx, std::string_view raw) {
  auto seed = parseCrawlSeed(raw);
  if (!seed) return seed.error();
  return validatePublicCrawlSeed(ctx, *seed);
}

core::Error validatePublicCrawlSeed(const core::Context& ctx, const net::URL& seed, const crawlNetwork& network) {
  if (core::Error err = ctx.Err()) return err;
  const std::string host = seed.Hostname();
  if (auto literal = net::ParseIP(host)) {
    if (!network.refuses(*literal, std::nullopt)) return {};
    return core::Errorf("the address {} is on a private or internal network or is otherwise not publicly routable; {}",
                        core::Quote(host), crawlGuardReason);
  }
  auto addrs = network.resolver()(ctx, host);
  if (!addrs)
    return core::Errorf("the website address {} could not be looked up: {}", core::Quote(host), addrs.error());
  if (addrs->empty()) {
    return core::Errorf("the website address {} did not resolve to a publicly routable unicast address; {}",
                        core::Quote(host), crawlGuardReason);
  }
  for (const net::Addr& a : *addrs) {
    if (network.refuses(a, std::nullopt)) {
      return core::Errorf(
          "the website address {} points to a private or internal network or otherwise non-public address ({}); {}",
          core::Quote(host), a.String(), crawlGuardReason);
    }
  }
  return {};
}

httpclient::DialHook crawlDialControl(crawlNetwork network) {
  return [network = std::move(network)](const httpclient::DialAddress& d) -> core::Error {
    if (d.IP.empty()) {
      return core::Errorf("refusing to connect to unrecognized address {}; {}", core::Quote(d.IP), crawlGuardReason);
    }
    net::Addr ip = net::ParseAddr(d.IP).value_or(net::Addr());
    if (network.refuses(ip, d.Port)) {
      return core::Errorf("refusing to connect to the private, internal, or otherwise non-public address {}; {}", d.IP,
                          crawlGuardReason);
    }
    return {};
  };
}

httpclient::Options newGuardedCrawlTransport(const crawlNetwork& network) {
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  o.ConnectTimeout = std::chrono::seconds(30);
  o.Resolve = network.resolver();
  o.Dial = crawlDialControl(network);
  o.KeepAlive = true;
  return o;
}

}  // namespace vemo::sources
