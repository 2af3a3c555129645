#include "internal/httpclient/proxy.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/httpclient/url_ref.h"
#include "internal/net/hostport.h"
#include "internal/platform/env.h"

namespace vemo::httpclient {

namespace {

std::optional<std::array<uint8_t, 16>> parseIP(const std::string& s) {
  std::array<uint8_t, 16> ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isMappedV4(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const std::array<uint8_t, 16>& ip) {
  if (isMappedV4(ip)) return ip[12] == 127;
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), one, 16) == 0;
}

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Go's parseProxy: a value that does not parse with a scheme and host is
// tried again with "http://" in front; an unusable value means no proxy.
std::optional<std::string> parseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = detail::ParseURLRef(value);
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    auto retry = detail::ParseURLRef("http://" + value);
    if (retry && !retry->Host.empty()) return retry->String();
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
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string p = lowerTrim(std::string_view(noProxy).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      all_ = true;
      return;
    }
    size_t slash = p.find('/');
    if (slash != std::string::npos) {
      auto ip = parseIP(p.substr(0, slash));
      std::string bitsText = p.substr(slash + 1);
      bool digits = !bitsText.empty() && bitsText.size() <= 3 &&
                    bitsText.find_first_not_of("0123456789") == std::string::npos;
      if (ip && digits) {
        int bits = std::stoi(bitsText);
        bool v4 = p.find(':') == std::string::npos;
        int maxBits = v4 ? 32 : 128;
        if (bits <= maxBits) {
          cidrs_.push_back({*ip, v4 ? bits + 96 : bits});
          continue;
        }
      }
    }
    std::string phost, pport;
    auto hp = net::SplitHostPort(p);
    if (hp) {
      phost = hp->host;
      pport = hp->port;
      if (phost.empty()) continue;
    } else {
      phost = p;
    }
    if (auto ip = parseIP(phost)) {
      ips_.push_back({*ip, pport});
      continue;
    }
    if (phost.empty()) continue;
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
  auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return false;
  if (all_) return false;
  if (ip) {
    for (const IPMatch& m : ips_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
    for (const CIDRMatch& m : cidrs_) {
      // A v4 range only holds v4 addresses: the mapped prefix is part of the 96 extra bits.
      int full = m.bits / 8, rem = m.bits % 8;
      bool in = std::memcmp(m.ip.data(), ip->data(), static_cast<size_t>(full)) == 0;
      if (in && rem != 0) {
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
        in = (m.ip[static_cast<size_t>(full)] & mask) == ((*ip)[static_cast<size_t>(full)] & mask);
      }
      if (in) return false;
    }
  }
  for (const DomainMatch& m : domains_) {
    if (host.ends_with(m.host) || (m.matchHost && host == std::string_view(m.host).substr(1))) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

std::optional<std::string> ProxyConfig::ProxyFor(std::string_view url) const {
  auto u = detail::ParseURLRef(url);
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
  if (!useProxy(u->Hostname(), u->PortOrDefault())) return std::nullopt;
  return **proxy;
}

}  // namespace vemo::httpclient

