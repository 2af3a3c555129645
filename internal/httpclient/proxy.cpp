/*
 * Decides whether a request goes through a proxy, and through which one. The constructor turns the
 * three settings into two optional proxy URLs and a set of bypass rules: a match-all flag, single
 * addresses, ranges and domain suffixes. ProxyFor picks the proxy by the URL's scheme and lets
 * useProxy test host and port against those rules; one match is enough for a direct connection.
 */
#include "internal/httpclient/proxy.h"

#include "internal/core/strings.h"
#include "internal/net/hostport.h"
#include "internal/net/url.h"
#include "internal/platform/env.h"

namespace vemo::httpclient {

namespace {

// Go's strings.ToLower(strings.TrimSpace(s)): Unicode spaces trimmed.
std::string lowerTrim(std::string_view s) { return core::ToLower(core::TrimSpace(s)); }

// Go's parseProxy: a value that does not parse with a scheme and host is
// tried again with "http://" in front; an unusable value means no proxy.
std::optional<std::string> parseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = net::URL::Parse(value);
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    auto retry = net::URL::Parse("http://" + value);
    if (retry) return retry->String();
    return std::nullopt;
  }
  return u->String();
}

std::string firstSet(const char* upper, const char* lowerName) {
  std::string v = platform::Getenv(upper);
  if (!v.empty()) return v;
  return platform::Getenv(lowerName);
}

}  // namespace

ProxyConfig::ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : http_(parseProxy(httpProxy)), https_(parseProxy(httpsProxy)) {
  size_t start = 0;
  // Setting start to size + 1 ends the loop after the last entry: "a,b" has size 3, the comma at 1
  // gives start 2, and then no comma gives 4.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string p = lowerTrim(
        std::string_view(noProxy).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      all_ = true;
      return;
    }
    // Go's net.ParseCIDR: no zone, the network masked.
    if (p.find('%') == std::string::npos) {
      if (auto prefix = net::ParsePrefix(p)) {
        cidrs_.push_back(prefix->Masked());
        continue;
      }
    }
    std::string phost, pport;
    if (auto hp = net::SplitHostPort(p)) {
      phost = hp->host;
      pport = hp->port;
      // An entry such as ":8080" names no host and is skipped.
      if (phost.empty()) continue;
    } else {
      phost = p;
    }
    if (auto ip = net::ParseIP(phost)) {
      ips_.push_back({*ip, pport});
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" becomes ".example.com", which matches subdomains only. A plain "example.com"
    // gains the dot below and sets matchHost, so it matches itself too.
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    domains_.push_back({phost, pport, matchHost});
  }
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig(firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
                     firstSet("NO_PROXY", "no_proxy"));
}

bool ProxyConfig::useProxy(const std::string& rawHost, const std::string& port) const {
  std::string host = lowerTrim(rawHost);
  if (host == "localhost") return false;
  std::optional<net::Addr> ip = net::ParseIP(host);
  if (ip && ip->IsLoopback()) return false;
  if (all_) return false;
  if (ip) {
    for (const IPMatch& m : ips_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
    // Ranges carry no port, so a match exempts the address on every port.
    for (const net::Prefix& m : cidrs_) {
      if (m.Contains(*ip)) return false;
    }
  }
  for (const DomainMatch& m : domains_) {
    // The leading dot keeps the match on a label border: ".example.com" fits "a.example.com" but
    // not "myexample.com".
    if (host.ends_with(m.host) || (m.matchHost && host == std::string_view(m.host).substr(1))) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

std::optional<std::string> ProxyConfig::ProxyFor(std::string_view url) const {
  auto u = net::URL::Parse(url);
  if (!u) return std::nullopt;
  const std::optional<std::string>* proxy = nullptr;
  if (u->Scheme == "https") {
    proxy = &https_;
  } else if (u->Scheme == "http") {
    proxy = &http_;
  } else {
    return std::nullopt;
  }
  if (!*proxy) return std::nullopt;
  std::string port = u->Port();
  // Rules compare ports as text, so the implied port must be filled in for "example.com:443" to
  // match an https URL without one.
  if (port.empty()) port = u->Scheme == "https" ? "443" : "80";
  if (!useProxy(u->Hostname(), port)) return std::nullopt;
  return **proxy;
}

}  // namespace vemo::httpclient
