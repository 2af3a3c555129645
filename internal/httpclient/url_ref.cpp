/*
 * Splits a URL reference into its parts, resolves one reference against another and writes the
 * result back as text, leaving percent escapes undecoded throughout. ParseURLRef cuts off
 * fragment, scheme, query and authority in that order and keeps what remains as the path. The text
 * forms share build and differ in user part, fragment and escaping.
 */
#include "internal/httpclient/url_ref.h"

#include <fmt/format.h>

#include "internal/platform/quote.h"

namespace vemo::httpclient::detail {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Go's resolvePath: merge then remove dot segments; a final "." or ".."
// leaves a trailing slash.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    // What follows the base's last slash is replaced: base "/a/b" with ref "../c" merges to
    // "/a/../c", which the loop below reduces to "/c".
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::vector<std::string_view> out;
  std::string_view rest = full;
  bool trailingSlash = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (elem == ".") {
      if (last) trailingSlash = true;
    } else if (elem == "..") {
      // A leading slash makes the first element empty; it stays as the root, so ".." cannot climb
      // above it and "/../x" gives "/x".
      if (out.size() > 1 || (out.size() == 1 && !out[0].empty())) out.pop_back();
      if (last) trailingSlash = true;
    } else {
      out.push_back(elem);
      if (last) trailingSlash = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string dst;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) dst += '/';
    dst += out[i];
  }
  if (trailingSlash) dst += '/';
  while (!dst.empty() && dst[0] == '/') dst.erase(0, 1);
  // Leading slashes were stripped, so exactly one comes back: "//x" gives "/x", and a relative
  // path becomes absolute.
  return "/" + dst;
}

void escapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    // '%' lies in the range that passes through, so existing escapes are not escaped twice. A
    // space becomes "%20".
    if (b <= 0x20 || b >= 0x7f) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string URLRef::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    // The closing bracket's index less one is the length between the brackets: in "[::1]:80" it is
    // 4, leaving the 3 characters "::1".
    return lower(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return lower(h);
}

std::string URLRef::Port() const {
  size_t colon = Host.rfind(':');
  if (colon == std::string::npos) return "";
  size_t close = Host.rfind(']');
  // A last colon inside the brackets belongs to the address, so "[::1]" has no port while
  // "[::1]:80" has "80".
  if (close != std::string::npos && close > colon) return "";
  return Host.substr(colon + 1);
}

std::string URLRef::PortOrDefault() const {
  std::string p = Port();
  if (!p.empty()) return p;
  return Scheme == "https" ? "443" : "80";
}

namespace {

std::string build(const URLRef& u, std::string_view user, bool fragment, bool wire) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (!u.Scheme.empty() || !u.Host.empty() || u.HasUser) {
    out += "//";
    if (u.HasUser && !user.empty()) out += std::string(user) + "@";
    out += u.Host;
  }
  // Without this slash, host "h" and path "x" would run together as "hx".
  if (!u.Path.empty() && u.Path[0] != '/' && !u.Host.empty()) out += '/';
  if (wire) {
    escapeInto(out, u.Path);
  } else {
    out += u.Path;
  }
  // ForceQuery preserves a bare "?" that an empty RawQuery alone would lose.
  if (u.ForceQuery || !u.RawQuery.empty()) {
    out += '?';
    if (wire) {
      escapeInto(out, u.RawQuery);
    } else {
      out += u.RawQuery;
    }
  }
  if (fragment && u.HasFragment) out += "#" + u.Fragment;
  return out;
}

}  // namespace

std::string URLRef::String() const { return build(*this, UserInfo, true, false); }

std::string URLRef::Redacted() const {
  // The first colon ends the user name, so a password containing colons is replaced whole: "u:p:q"
  // becomes "u:xxxxx".
  size_t colon = UserInfo.find(':');
  if (colon == std::string::npos) return String();
  return build(*this, UserInfo.substr(0, colon) + ":xxxxx", true, false);
}

std::string URLRef::WithoutUser() const { return build(*this, "", false, false); }

// Only path and query are escaped; the fragment is left off because HTTP does not send it in a
// request.
std::string URLRef::WireForm() const { return build(*this, UserInfo, false, true); }

core::Result<URLRef> ParseURLRef(std::string_view raw) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(core::NewError(fmt::format("parse {}: {}", platform::quoteGo(raw), reason)));
  };
  for (char c : raw) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail("net/url: invalid control character in URL");
  }
  URLRef u;
  std::string_view rest = raw;
  // The fragment goes first because it may hold '?', ':' or '/', which the later steps would take
  // for delimiters. The query is cut before the authority for the same reason.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  if (!rest.empty() && isAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    // Without a ':' right after these characters there is no scheme, and rest stays whole: "a/b"
    // is a relative path.
    if (i < rest.size() && rest[i] == ':') {
      u.Scheme = lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return fail("missing protocol scheme");
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.RawQuery = rest.substr(q + 1);
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' separates the user part, so "a@b@h" gives user "a@b" and host "h".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.HasUser = true;
      u.UserInfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    u.Host = authority;
    // Port() reads u.Host, which must be set by now. An empty port, as in "h:", passes the digit
    // check.
    std::string port = u.Port();
    for (char c : port) {
      if (!isDigit(c)) return fail(fmt::format("invalid port {} after host", platform::quoteGo(":" + port)));
    }
  } else if (u.Scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // A colon is accepted only after a slash: "1a:b" fails, "x/1:b" is a valid path.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  u.Path = rest;
  return u;
}

URLRef ResolveReference(const URLRef& base, const URLRef& ref) {
  URLRef url = ref;
  if (ref.Scheme.empty()) url.Scheme = base.Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.HasUser) {
    // A reference with its own scheme or authority takes no path from the base; this call only
    // removes its dot segments.
    url.Path = resolvePath(ref.Path, "");
    return url;
  }
  // "#x" alone keeps the base's query, whereas a bare "?" has ForceQuery set and so replaces it
  // with an empty one.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = base.RawQuery;
    url.ForceQuery = base.ForceQuery;
    if (!ref.HasFragment) {
      url.Fragment = base.Fragment;
      url.HasFragment = base.HasFragment;
    }
  }
  url.Host = base.Host;
  url.HasUser = base.HasUser;
  url.UserInfo = base.UserInfo;
  // With an empty reference path this yields the base path, its dot segments removed.
  url.Path = resolvePath(base.Path, ref.Path);
  return url;
}

}  // namespace vemo::httpclient::detail
