/*
 * Turns a typed seed into a crawl scope, tests later addresses against it and builds the text keys
 * that identify pages. A seed goes through parseCrawlSeed and then newCrawlScope, and contains
 * compares each candidate with the stored normalised parts. Paths are normalised in two ways:
 * scope tests decode a path until it settles and then clean it, so "%2E%2E" counts as "..", while
 * canon and the query comparison make one octet pass that leaves reserved bytes escaped.
 */
#include "internal/sources/crawl_scope.h"

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"

namespace vemo::sources {

namespace {

// Gives -1 for a non-hex character, so callers test both digits before combining them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// b is unsigned so that both nibbles index kHex within 0 to 15: 0x2F gives digits 2 and 15, "%2F".
void appendEscaped(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

std::string escapedPathOrRoot(const net::URL& u) {
  std::string p = u.EscapedPath();
  return p.empty() ? "/" : p;
}

}  // namespace

core::Result<CrawlScopeMode> ParseCrawlScopeMode(std::string_view raw) {
  std::string mode = core::ToLower(core::TrimSpace(raw));
  if (mode.empty()) return CrawlScopeMode(CrawlScopePath);
  if (mode == CrawlScopePage || mode == CrawlScopePath || mode == CrawlScopeSite) return mode;
  return std::unexpected(core::NewError("crawl scope must be page, path, or site"));
}

std::string canonicalCrawlHost(const net::URL& u) {
  std::string host = core::ToLower(u.Hostname());
  std::string port = u.Port();
  // Only the scheme's own default port is dropped: "http" with port 443 keeps ":443".
  if ((core::EqualFoldASCII(u.Scheme, "http") && port == "80") ||
      (core::EqualFoldASCII(u.Scheme, "https") && port == "443")) {
    port.clear();
  }
  // A colon inside the name means IPv6; without brackets the port appended below could not be told
  // from the address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (port.empty()) return host;
  return host + ":" + port;
}

bool sameCrawlOrigin(const net::URL& left, const net::URL& right) {
  if (left.User || right.User) return false;
  std::string ls = core::ToLower(left.Scheme);
  if (ls != "http" && ls != "https") return false;
  // Equality with ls also limits the right side to http or https.
  if (ls != core::ToLower(right.Scheme)) return false;
  return core::EqualFoldASCII(canonicalCrawlHost(left), canonicalCrawlHost(right));
}

core::Result<net::URL> parseCrawlSeed(std::string_view raw) {
  auto invalid = [&] { return std::unexpected(core::NewError("invalid seed url " + core::Quote(raw))); };
  auto parsed = net::URL::Parse(core::TrimSpace(raw));
  if (!parsed || parsed->Hostname().empty() || parsed->User) return invalid();
  net::URL u = std::move(*parsed);
  u.Scheme = core::ToLower(u.Scheme);
  if (u.Scheme != "http" && u.Scheme != "https") return invalid();
  u.Host = canonicalCrawlHost(u);
  u.Fragment.clear();
  u.RawFragment.clear();
  return u;
}

bool containsEscapedCrawlSeparator(std::string_view escaped) {
  // Written as i + 2 < size because size - 2 would wrap around for strings shorter than two
  // characters.
  for (size_t i = 0; i + 2 < escaped.size(); ++i) {
    if (escaped[i] != '%') continue;
    int hi = hexValue(escaped[i + 1]);
    int lo = hexValue(escaped[i + 2]);
    if (hi >= 0 && lo >= 0) {
      int b = hi << 4 | lo;
      if (b == '/' || b == '\\') return true;
    }
    // Steps over the escape just read. In "%252F" the first escape is 0x25, so nothing is found
    // until a decoding pass has turned it into "%2F".
    i += 2;
  }
  return false;
}

std::optional<std::string> fullyDecodeCrawlScopePath(std::string_view escaped) {
  std::string current(escaped);
  for (int pass = 0; pass < maxCrawlPathDecodePasses; ++pass) {
    // Must run before each decode, since a decoded "%2F" looks like a real segment separator.
    // "/a%252Fb" passes here once, becomes "/a%2Fb" and is refused on the second pass.
    if (containsEscapedCrawlSeparator(current)) return std::nullopt;
    auto decoded = net::PathUnescape(current);
    if (!decoded) return std::nullopt;
    // The only successful exit: one pass has to confirm that nothing changes, so "/a%20b" takes
    // two passes and a path still changing on the last one is refused.
    if (*decoded == current) return current;
    current = std::move(*decoded);
  }
  return std::nullopt;
}

std::optional<std::string> normalizedCrawlScopePath(const net::URL& u) {
  auto decoded = fullyDecodeCrawlScopePath(escapedPathOrRoot(u));
  if (!decoded) return std::nullopt;
  std::string_view rest = *decoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return core::filepath::Clean("/" + std::string(rest));
}

std::optional<std::string> normalizeRobotsOctets(std::string_view value, bool patternMode) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '%') {
      if (i + 2 >= value.size()) return std::nullopt;
      int hi = hexValue(value[i + 1]);
      int lo = hexValue(value[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      unsigned char b = static_cast<unsigned char>(hi << 4 | lo);
      // The result is not scanned again: "%7E" becomes "~", but "%2541" stays "%2541" because '%'
      // is reserved, so normalising twice changes nothing more.
      if (isUnreserved(b)) {
        out.push_back(static_cast<char>(b));
      } else {
        appendEscaped(out, b);
      }
      i += 2;
    } else if (c >= 0x80 || (!patternMode && (c == '*' || c == '$'))) {
      // A literal '*' thus equals an escaped "%2A", while in pattern mode a bare '*' or '$' stays
      // distinct from its escaped form.
      appendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string normalizedCrawlEscapedPath(const net::URL& u) {
  std::string escaped = escapedPathOrRoot(u);
  auto normalized = normalizeRobotsOctets(escaped, false);
  return normalized ? std::move(*normalized) : escaped;
}

std::optional<std::string> normalizedCrawlQuery(const net::URL& u) { return normalizeRobotsOctets(u.RawQuery, false); }

// Query parameters keep their order, so "?a=1&b=2" and "?b=2&a=1" are different keys; the fragment
// is left out.
std::string canon(const net::URL& u) {
  std::string key = core::ToLower(u.Scheme) + "://" + canonicalCrawlHost(u) + normalizedCrawlEscapedPath(u);
  if (!u.RawQuery.empty() || u.ForceQuery) {
    auto q = normalizedCrawlQuery(u);
    key += "?" + (q ? *q : u.RawQuery);
  }
  return key;
}

core::Result<crawlScope> newCrawlScope(const net::URL& seed, std::string_view mode) {
  auto parsedMode = ParseCrawlScopeMode(mode);
  if (!parsedMode) return std::unexpected(parsedMode.error());
  // Checked in every mode, so a seed path that cannot be normalised fails even for site mode,
  // where root becomes "/".
  auto root = normalizedCrawlScopePath(seed);
  if (!root) return std::unexpected(core::NewError("crawl seed path contains an encoded path separator"));
  auto query = normalizedCrawlQuery(seed);
  if (!query) return std::unexpected(core::NewError("crawl seed query contains invalid percent-encoding"));
  crawlScope s;
  s.seed = seed;
  s.root = *parsedMode == CrawlScopeSite ? "/" : std::move(*root);
  s.query = std::move(*query);
  s.forceQuery = seed.ForceQuery;
  // Moved last because the choice of root above still reads the mode.
  s.mode = std::move(*parsedMode);
  return s;
}

bool crawlScope::contains(const net::URL& candidate) const {
  if (candidate.User || !sameCrawlOrigin(seed, candidate)) return false;
  // Comes before the mode tests, so site mode also refuses a path such as "/a%2Fb".
  auto path = normalizedCrawlScopePath(candidate);
  if (!path) return false;
  if (mode == CrawlScopePage) {
    if (*path != root || candidate.ForceQuery != forceQuery) return false;
    auto q = normalizedCrawlQuery(candidate);
    return q && *q == query;
  }
  if (mode == CrawlScopeSite) return true;
  // Root "/" needs its own test, as the character after it in "/docs" is 'd', not '/'. For root
  // "/docs", index 5 is '/' in "/docs/a" but '2' in "/docs2".
  return *path == root || root == "/" ||
         (path->starts_with(root) && path->size() > root.size() && (*path)[root.size()] == '/');
}

std::string crawlScope::label() const {
  // root is the decoded path, so "%20" shows as a space: the label is text to read, not an address
  // to request.
  std::string l = core::ToLower(seed.Scheme) + "://" + canonicalCrawlHost(seed) + root;
  if (mode == CrawlScopePage && (!query.empty() || forceQuery)) l += "?" + query;
  return l;
}

std::string crawlScope::description() const {
  if (mode == CrawlScopePage) return "page only at " + label();
  if (mode == CrawlScopeSite) return "entire website at " + label();
  return "path and descendants at " + label();
}

}  // namespace vemo::sources
