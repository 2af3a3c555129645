// The checks of the protective layers: which hosts, origins, fetch sites
// and content types a request may carry, and whether its caller is this
// computer's own user.
#include <any>

#include "internal/core/strings.h"
#include "internal/net/hostport.h"
#include "internal/net/mime.h"
#include "internal/net/netip.h"
#include "internal/net/url.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

bool isLoopbackIP(std::string_view host) {
  auto addr = net::ParseAddr(host);
  if (!addr) return false;
  // Zones belong to link-local addresses; a zoned loopback is not one.
  if (!addr->Zone().empty()) return false;
  return addr->Unmap().IsLoopback();
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

bool isLoopbackAuthority(std::string_view authority) {
  authority = core::TrimSpace(authority);
  if (authority.empty() || authority.find_first_of("\t\r\n /\\@") != std::string_view::npos) return false;
  std::string host;
  if (authority.front() == '[' && authority.back() == ']') {
    host = std::string(authority.substr(1, authority.size() - 2));
  } else if (authority.find(':') != std::string_view::npos) {
    auto hp = net::SplitHostPort(authority);
    if (!hp || !validPort(hp->port)) return false;
    host = hp->host;
  } else {
    host = std::string(authority);
  }
  if (core::EqualFoldASCII(host, "localhost")) return true;
  return isLoopbackIP(host);
}

bool requestOriginMatches(const httpserver::Request& r) {
  auto origins = r.Headers.Values("Origin");
  if (origins.empty()) return true;
  if (origins.size() > 1) return false;
  std::string_view origin = core::TrimSpace(origins[0]);
  if (origin.empty()) return false;
  auto u = net::URL::Parse(origin);
  if (!u) return false;
  if (u->Scheme.empty() || u->Host.empty() || u->User || !u->Opaque.empty()) return false;
  if (!u->Path.empty() || !u->RawPath.empty() || !u->RawQuery.empty() || u->ForceQuery) return false;
  if (!u->Fragment.empty() || origin.find('#') != std::string_view::npos) return false;
  // The server speaks plain HTTP only.
  return core::EqualFold(origin, "http://" + r.Host);
}

bool requestFetchSiteSafe(const httpserver::Request& r) {
  auto sites = r.Headers.Values("Sec-Fetch-Site");
  if (sites.empty()) return true;
  if (sites.size() > 1) return false;
  std::string site = core::ToLower(core::TrimSpace(sites[0]));
  return site == "same-origin" || site == "none";
}

bool validMutationMediaType(const httpserver::Request& r) {
  auto types = r.Headers.Values("Content-Type");
  if (types.size() != 1) return false;
  net::MediaType mt = net::ParseMediaType(types[0]);
  if (mt.err) return false;
  if (r.Path == "/api/upload") {
    if (!core::EqualFoldASCII(mt.mediaType, "multipart/form-data")) return false;
    auto b = mt.params.find("boundary");
    return b != mt.params.end() && !core::TrimSpace(b->second).empty();
  }
  return core::EqualFoldASCII(mt.mediaType, "application/json");
}

bool isAPIMutation(const httpserver::Request& r) {
  if (r.Path != "/api" && !r.Path.starts_with("/api/")) return false;
  return r.Method == "PUT" || r.Method == "POST" || r.Method == "PATCH" || r.Method == "DELETE";
}

bool peerIsSameUser(const httpserver::Request& r) {
  const auto* p = std::any_cast<PeerOwner>(&r.ConnValue);
  return p && p->sameUser;
}

bool isLoopbackRequest(const httpserver::Request& r) {
  auto hp = net::SplitHostPort(r.RemoteAddr);
  if (!hp) return false;
  auto addr = net::ParseAddr(hp->host);
  if (!addr || !addr->Unmap().IsLoopback()) return false;
  return peerIsSameUser(r);
}

bool requireLoopback(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (isLoopbackRequest(r)) return true;
  httpserver::Error(
      w, "Connected AI is available only from this computer's local VE MO session. Keep the API key private.", 403);
  return false;
}

net::Header securityHeaders() {
  net::Header h;
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Content-Security-Policy", pageContentSecurityPolicy(indexPage()));
  return h;
}

void setSecurityHeaders(httpserver::ResponseWriter& w) {
  static const net::Header fixed = securityHeaders();
  for (const auto& [k, v] : fixed.Fields()) w.Headers().Set(k, v);
}

}  // namespace vemo::server
