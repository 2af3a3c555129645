// Crawl seeds and scopes for website imports: the typed seed text becomes a
// canonical http(s) address, seed and scope mode become a crawlScope that
// answers whether a later address lies inside it, and the octet
// normalisation here is how scope tests, the crawler's visited set and the
// robots.txt policy compare paths and queries.
// Pure functions and plain values: nothing is fetched, resolved or stored; a
// built scope is only read and may be shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/net/url.h"

namespace vemo::sources {

// The scope of a website import, as text: "page" (the seed page only),
// "path" (the seed's path and everything below it; the default) or "site"
// (every path of the seed's origin). Kept as text because it arrives as
// text from the import API and is checked when the scope is built.
using CrawlScopeMode = std::string;
inline constexpr std::string_view CrawlScopePage = "page";
inline constexpr std::string_view CrawlScopePath = "path";
inline constexpr std::string_view CrawlScopeSite = "site";

// The most percent-decoding passes a path may need before it stops changing.
inline constexpr int maxCrawlPathDecodePasses = 8;

// Trims and lower-cases raw: "" gives "path"; "page", "path", "site" give
// themselves; anything else fails with "crawl scope must be page, path, or site".
core::Result<CrawlScopeMode> ParseCrawlScopeMode(std::string_view raw);

// The canonical seed: raw trimmed and parsed; the scheme lower-cased and
// http or https; a host name present and no user information; the host
// replaced by canonicalCrawlHost; the fragment cleared (path and query stay
// as written). Any failure is "invalid seed url %q" quoting raw as given.
core::Result<net::URL> parseCrawlSeed(std::string_view raw);

// The lower-cased host name with its port, without :80 for http and :443
// for https; an IPv6 host in brackets ("[2001:db8::1]:8443").
std::string canonicalCrawlHost(const net::URL& u);

// Same scheme (http or https, case ignored) and the same canonical host;
// false when either side carries user information.
bool sameCrawlOrigin(const net::URL& left, const net::URL& right);

// True when escaped holds %2F or %5C (either case). After any '%' the next
// two characters are skipped; a '%' among the last two is not examined.
bool containsEscapedCrawlSeparator(std::string_view escaped);

// Percent-decodes an escaped path until it stops changing, at most
// maxCrawlPathDecodePasses times; nullopt when an encoded separator shows up
// at any pass, an escape is invalid, or it never settles.
std::optional<std::string> fullyDecodeCrawlScopePath(std::string_view escaped);

// The fully decoded path of u ("/" when empty), rooted and lexically
// cleaned ("/a/%2E%2E/b" gives "/b"); nullopt when it cannot be decoded.
std::optional<std::string> normalizedCrawlScopePath(const net::URL& u);

// Octet normalisation of a path, query or robots.txt pattern: escapes of
// unreserved bytes are decoded, other escapes written with upper-case hex,
// bytes of 0x80 and above escaped; outside pattern mode '*' and '$' are
// escaped too (%2A, %24). nullopt for a '%' without two hex digits after it.
std::optional<std::string> normalizeRobotsOctets(std::string_view value, bool patternMode);

// The escaped path ("/" when empty) in normalised octet form; the escaped
// path unchanged when it cannot be normalised.
std::string normalizedCrawlEscapedPath(const net::URL& u);

// The raw query in normalised octet form (ordinary mode).
std::optional<std::string> normalizedCrawlQuery(const net::URL& u);

// The crawler's visited-set key: scheme, "://", canonical host, the
// normalised escaped path, and "?" with the normalised query when the URL
// has a query or ends in "?". Two addresses with the same key are one page.
std::string canon(const net::URL& u);

// Which addresses a crawl may visit. Built once per crawl, then only read.
struct crawlScope {
  net::URL seed;            // canonical seed
  std::string root;         // normalised decoded seed path; "/" in site mode
  std::string query;        // the seed's normalised raw query
  bool forceQuery = false;  // the seed ended in "?"
  CrawlScopeMode mode;

  // Same origin as the seed and a path that normalises, and then: page mode,
  // the same path, query and force-query flag; site mode, any path; path
  // mode, root itself or a path below it ("/docs" holds "/docs/a", not
  // "/docs2"). An address that cannot be judged is outside.
  bool contains(const net::URL& candidate) const;
  // "https://host/docs"; in page mode with a query "https://host/item?id=7".
  std::string label() const;
  // "page only at ", "entire website at " or "path and descendants at " + label().
  std::string description() const;
};

// The scope of a crawl from seed (a parseCrawlSeed result) in the given
// mode. Errors: ParseCrawlScopeMode's; "crawl seed path contains an encoded
// path separator" for any seed path that cannot be normalised; "crawl seed
// query contains invalid percent-encoding".
core::Result<crawlScope> newCrawlScope(const net::URL& seed, std::string_view mode);

}  // namespace vemo::sources
