// Pinned name resolution for a client with Options::Resolve: the host names
// of one request (and of its proxy) looked up through the caller's resolver
// and written as curl's CURLOPT_RESOLVE entries, so that curl connects only
// to those addresses and never looks a name up itself.
// Pure apart from the resolver it calls; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/url.h"

namespace vemo::httpclient {

// The "host:port:addr1,addr2" entry for target's host, or, when proxyURL is
// not empty, for the proxy's host only (the proxy resolves the target);
// none for an IP-literal host. IPv6 addresses
// are bracketed; an address with a zone is left out, since curl cannot pin
// one. Errors: the resolver's, and "lookup <host>: no usable addresses".
core::Result<std::vector<std::string>> pinnedResolveEntries(const core::Context& ctx, const Resolver& resolve,
                                                            const net::URL& target, std::string_view proxyURL);

}  // namespace vemo::httpclient
