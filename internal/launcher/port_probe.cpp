/*
 * Turns a configured service URL into host and port, dials it once per probe and sorts the outcome
 * into accepting, refused or unknown. The plain entry points bind platform::ProbeTCP to the
 * WithDialer forms, which hold the logic. The proof of a closed port loops over the single probe
 * and counts refusals in a row, so an outcome that proves neither state leaves as an error instead
 * of counting as closed.
 */
#include "internal/launcher/port_probe.h"

#include <cerrno>

#include "internal/core/quote.h"
#include "internal/launcher/service_command.h"
#include "internal/net/hostport.h"
#include "internal/net/url.h"
#include "internal/platform/dial.h"

namespace vemo::launcher {

core::Result<std::string> qdrantPortAddress(std::string_view address) {
  auto u = net::URL::Parse(address);
  if (!u) return std::unexpected(core::Errorf("parse configured Qdrant URL: {}", u.error()));
  if (u->Scheme != "http" && u->Scheme != "https") {
    return std::unexpected(core::Errorf("parse configured Qdrant URL: unsupported scheme {}", core::Quote(u->Scheme)));
  }
  std::string host = u->Hostname();
  if (host.empty()) return std::unexpected(core::NewError("parse configured Qdrant URL: missing host"));
  std::string port = u->Port();
  if (port.empty()) port = u->Scheme == "http" ? "80" : "443";
  return net::JoinHostPort(host, port);
}

namespace {

// Walks the error and its causes depth first, since the errno may sit beneath several layers of
// wrapping; an empty error matches nothing.
bool hasErrno(const core::Error& err, int errnum) {
  if (!err) return false;
  if (err.errnum() == errnum) return true;
  for (const core::Error& cause : err.causes()) {
    if (hasErrno(cause, errnum)) return true;
  }
  return false;
}

}  // namespace

bool connectionRefused(const core::Error& err) { return hasErrno(err, ECONNREFUSED); }

core::Result<bool> qdrantPortListeningWithDialer(const core::Context& ctx, std::string_view address,
                                                 const portDialer& dial) {
  auto hostPort = qdrantPortAddress(address);
  if (!hostPort) return std::unexpected(hostPort.error());
  core::Error err = dial(*hostPort, portProbeTimeout);
  if (!err) return true;
  // The context is asked before the errno, so a refusal that arrives after the cycle ended comes
  // back as the context's error and not as a free port.
  if (core::Error ended = ctx.Err()) return std::unexpected(ended);
  if (connectionRefused(err)) return false;
  // A reset answers a connection a listener had taken into its queue and
  // then dropped as it closed: something held the port a moment ago, and
  // the next probe tells whether it is gone.
  if (hasErrno(err, ECONNRESET)) return true;
  return std::unexpected(core::Errorf("verify configured Qdrant port {}: {}", *hostPort, err));
}

core::Result<bool> qdrantPortListening(const core::Context& ctx, std::string_view address) {
  return qdrantPortListeningWithDialer(
      ctx, address, [](const std::string& a, std::chrono::milliseconds t) { return platform::ProbeTCP(a, t); });
}

core::Result<bool> verifyQdrantPortClosedWithDialer(const core::Context& ctx, std::string_view address,
                                                    bool waitForClose, const portDialer& dial) {
  // Refusals in a row. The sequence refused, accepted, refused, refused gives true at the fourth
  // probe with waitForClose set, and false at the second without it.
  int closed = 0;
  for (;;) {
    auto listening = qdrantPortListeningWithDialer(ctx, address, dial);
    if (!listening) return std::unexpected(listening.error());
    if (*listening) {
      if (!waitForClose) return false;
      closed = 0;
    } else if (++closed >= 2) {
      return true;
    }
    if (core::Error err = waitContext(ctx, closedProbePause)) return std::unexpected(err);
  }
}

core::Result<bool> verifyQdrantPortClosed(const core::Context& ctx, std::string_view address, bool waitForClose) {
  return verifyQdrantPortClosedWithDialer(
      ctx, address, waitForClose,
      [](const std::string& a, std::chrono::milliseconds t) { return platform::ProbeTCP(a, t); });
}

}  // namespace vemo::launcher
