/*
 * Looks up the one host curl will connect to for a request and writes it as a resolve entry.
 * pinnedResolveEntries chooses between target and proxy and settles the port; addEntry does the
 * look-up and appends at most one entry. An empty list without an error means there was no name to
 * look up.
 */
#include "internal/httpclient/resolve.h"

#include "internal/net/netip.h"

namespace vemo::httpclient {

namespace {

core::Error addEntry(const core::Context& ctx, const Resolver& resolve, const std::string& host,
                     const std::string& port, std::vector<std::string>& out) {
  if (host.empty() || net::ParseAddr(host)) return {};
  auto addrs = resolve(ctx, host);
  if (!addrs) return addrs.error();
  std::string list;
  for (const net::Addr& a : *addrs) {
    if (!a.IsValid() || !a.Zone().empty()) continue;
    if (!list.empty()) list += ',';
    list += a.Is6() ? "[" + a.String() + "]" : a.String();
  }
  // Checked after filtering, so a reply holding only zoned addresses fails just like an empty one.
  if (list.empty()) return core::NewError("lookup " + host + ": no usable addresses");
  out.push_back(host + ":" + port + ":" + list);
  return {};
}

std::string portOf(const net::URL& u, std::string_view fallback) {
  std::string port = u.Port();
  return port.empty() ? std::string(fallback) : port;
}

}  // namespace

core::Result<std::vector<std::string>> pinnedResolveEntries(const core::Context& ctx, const Resolver& resolve,
                                                            const net::URL& target, std::string_view proxyURL) {
  std::vector<std::string> out;
  if (proxyURL.empty()) {
    std::string port = portOf(target, target.Scheme == "https" ? "443" : "80");
    if (core::Error err = addEntry(ctx, resolve, target.Hostname(), port, out)) return std::unexpected(err);
    return out;
  }
  // Through a proxy only the proxy's name is looked up here; the proxy
  // resolves the target.
  auto proxy = net::URL::Parse(proxyURL);
  if (!proxy) return std::unexpected(proxy.error());
  // curl's own default ports for a proxy without one.
  std::string port = portOf(*proxy, proxy->Scheme == "https" ? "443" : "1080");
  if (core::Error err = addEntry(ctx, resolve, proxy->Hostname(), port, out)) return std::unexpected(err);
  return out;
}

}  // namespace vemo::httpclient
