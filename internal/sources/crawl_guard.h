// The public-address guard of website reading: which IP addresses count as
// public, the check of a seed's host before anything is fetched (an IP
// literal directly, a name through a look-up of all its addresses), and the
// HTTP client settings whose every connection is checked again at dial time,
// after resolution, so that a name which later resolves to a private
// address is still refused.
// The address tables are built once and only read; every function here may
// run on any number of threads at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/netip.h"
#include "internal/net/url.h"

namespace vemo::sources {

// The sentence that ends every refusal.
inline constexpr std::string_view crawlGuardReason = "VE MO only crawls public websites";

// Looks up a host name's IP addresses (each with an optional zone).
using crawlResolver = httpclient::Resolver;

// The system's look-up (platform::LookupHost), which returns when the
// context ends even if the system is still waiting for an answer.
crawlResolver systemCrawlResolver();

// How a crawl or fetch reaches the network. The defaults are the product's:
// the system resolver and no exception to the guard.
struct crawlNetwork {
  // Null: systemCrawlResolver(). Used for the seed check and by the client,
  // which then never looks a name up itself.
  crawlResolver resolve;
  // Tests only: the one address (and, at dial time, the one port) that the
  // guard lets through although it is not public: a loopback stand-in.
  std::optional<net::AddrPort> allowForTest;

  const crawlResolver& resolver() const;
  // disallowedCrawlIP, except for the test address (and port when given).
  bool refuses(const net::Addr& ip, std::optional<uint16_t> port) const;
};

// Prefixes from their texts, each masked to its length. A text that does
// not parse ends the program with "crawler public prefix <text>: <error>"
// (or "crawler guard CIDR <text>: <error>"): the tables are fixed, so this
// only guards against a broken build.
std::vector<net::Prefix> mustParseCrawlPrefixes(std::span<const std::string_view> texts);
std::vector<net::Prefix> mustParseCrawlCIDRs(std::span<const std::string_view> texts);

// The address ranges allocated for public use (IPv4 1/8 to 223/8 and the
// allocated IPv6 blocks), and the networks refused even inside them
// (shared, documentation, benchmarking, 6to4, ...), in table order.
const std::vector<net::Prefix>& publicCrawlPrefixes();
const std::vector<net::Prefix>& refusedCrawlNetworks();

// The IPv4 address inside a deprecated IPv4-compatible IPv6 address
// (::a.b.c.d, including :: and ::1); nullopt for IPv4, IPv4-mapped and
// every other address.
std::optional<net::Addr> compatIPv4(const net::Addr& ip);

// True when ip must not be contacted: invalid, IPv4-compatible, outside the
// public prefixes or not global unicast, private, or inside a refused
// network. An IPv4-mapped address is judged as its IPv4 address.
bool disallowedCrawlIP(const net::Addr& ip);

// parseCrawlSeed(raw) (its error as is), then validatePublicCrawlSeed with
// the system resolver.
core::Error ValidateCrawlSeed(const core::Context& ctx, std::string_view raw);

// Checks that seed's host is public: an IP literal directly, a name by
// looking up all its addresses, each of which must pass. Errors: the
// context's own when it has ended; "the address %q is on a private or
// internal network or is otherwise not publicly routable; <reason>"; "the
// website address %q could not be looked up: %w"; "the website address %q
// did not resolve to a publicly routable unicast address; <reason>"; "the
// website address %q points to a private or internal network or otherwise
// non-public address (<ip>); <reason>".
core::Error validatePublicCrawlSeed(const core::Context& ctx, const net::URL& seed, const crawlNetwork& network = {});

// The dial-time check: refuses every connection to an address that
// network.refuses, with "refusing to connect to the private, internal, or
// otherwise non-public address <ip>; <reason>" (or "refusing to connect to
// unrecognized address %q; <reason>" when the address cannot be read).
httpclient::DialHook crawlDialControl(crawlNetwork network = {});

// Client options for one crawl or fetch (each builds a fresh Client): no
// proxy whatever the environment says, names resolved only through the
// network's resolver, every address checked by crawlDialControl, 30-second
// connect time-out, connections kept alive for reuse, gzip decoded (body
// limits then count decompressed bytes). Callers add their time-out,
// redirect rule and body limit.
httpclient::Options newGuardedCrawlTransport(const crawlNetwork& network = {});

}  // namespace vemo::sources
