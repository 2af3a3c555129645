// Proxy selection from the environment with the rules of Go's
// net/http.ProxyFromEnvironment.
//
// https requests use HTTPS_PROXY (or https_proxy), http requests HTTP_PROXY
// (or http_proxy); NO_PROXY (or no_proxy) lists hosts, domain suffixes, IP
// addresses and CIDR ranges to reach directly, or "*" for all; localhost and
// loopback addresses never go through a proxy. A ProxyConfig is immutable
// after construction and may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/net/netip.h"

namespace vemo::httpclient {

class ProxyConfig {
 public:
  ProxyConfig() = default;
  // Values as the variables would hold them.
  ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy);
  // Reads the variables now (upper-case name first, then lower-case).
  static ProxyConfig FromEnvironment();

  // The proxy URL for a request to url ("http://proxy:3128"), or nullopt to
  // connect directly. A proxy value without a scheme is read as http://.
  // url must be absolute; anything not http or https goes direct.
  std::optional<std::string> ProxyFor(std::string_view url) const;

 private:
  struct IPMatch {
    net::Addr ip;
    std::string port;  // "" matches any port
  };
  struct DomainMatch {
    std::string host;  // always begins with '.'
    std::string port;
    bool matchHost;  // the bare name matches too
  };

  bool useProxy(const std::string& host, const std::string& port) const;

  std::optional<std::string> http_, https_;
  bool all_ = false;
  std::vector<IPMatch> ips_;
  std::vector<net::Prefix> cidrs_;
  std::vector<DomainMatch> domains_;
};

}  // namespace vemo::httpclient
