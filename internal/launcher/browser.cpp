/*
 * Waits for the application's page to answer, then hands its address to the desktop's opener. The
 * browser task probes with healthyURL until it succeeds, then openBrowserURL has browserInvocation
 * check the address, the display and the PATH before the start hook runs the command. Everything
 * that touches the system on that second leg goes through browserHooks, so it can be replaced as a
 * whole. The caller's context ends the waiting, but it is not passed to the opener.
 */
#include "internal/launcher/browser.h"

#include <unistd.h>

#include <fmt/format.h>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/url.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"
#include "internal/setup/setup.h"

namespace vemo::launcher {

namespace {
// Ends a probe's transfer once the status is known, so no body is read.
const core::Error errStatusSeen = core::NewError("status seen");
}  // namespace

// Returning errStatusSeen from OnResponse stops the transfer on purpose, so Stream then fails with
// that error and the status already captured is used. Another failure means no usable answer. A
// 404 still shows that a server is there and counts as healthy; a 503 does not.
bool healthyURL(const core::Context& ctx, const std::string& endpoint, core::Duration timeout) {
  if (!net::URL::Parse(endpoint)) return false;
  auto client = setup::NewLocalHTTPClient(timeout);
  httpclient::Request req;
  req.URL = endpoint;
  int status = 0;
  httpclient::StreamHandler handler;
  handler.OnResponse = [&status](const httpclient::Response& r) {
    status = r.StatusCode;
    return errStatusSeen;
  };
  handler.OnChunk = [](std::string_view) { return core::Error(); };
  auto resp = client->Stream(ctx, req, handler);
  if (resp) status = resp->StatusCode;
  else if (!resp.error().Is(errStatusSeen)) return false;
  return status >= 200 && status < 500;
}

core::TaskGroup& browserReapers() {
  static core::TaskGroup group;
  return group;
}

browserHooks defaultBrowserHooks() {
  browserHooks h;
  h.lookPath = [](const std::string& name) { return platform::LookPath(name); };
  h.getenv = [](std::string_view key) { return platform::Getenv(key); };
  h.start = [](const std::string& program, const std::vector<std::string>& argv) -> core::Error {
    platform::Command cmd;
    cmd.Path = program;
    cmd.Args = argv;
    cmd.DiscardOutput = true;
    cmd.NewSession = true;
    auto proc = platform::Process::Start(core::Context::Background(), std::move(cmd));
    if (!proc) return proc.error();
    // The opener's own exit status does not matter; it is only reaped.
    browserReapers().Start([p = std::shared_ptr<platform::Process>(std::move(*proc))] { (void)p->Wait(); });
    return {};
  };
  h.inTerminal = [] { return ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1; };
  return h;
}

core::Result<std::string> browserTarget(std::string_view target) {
  auto u = net::URL::Parse(target);
  // "http:page" has a permitted scheme but no host, and is refused. What passes starts with its
  // scheme, so the opener cannot take it for an option.
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty() || !u->Opaque.empty()) {
    return std::unexpected(
        core::NewError(fmt::format("refusing to open {}: not an absolute http or https address", core::Quote(target))));
  }
  return u->String();
}

core::Result<browserCommand> browserInvocation(std::string_view target, const browserHooks& hooks) {
  auto address = browserTarget(target);
  if (!address) return std::unexpected(address.error());
  // One of the two variables is enough; a value of only white space counts as unset.
  if (core::TrimSpace(hooks.getenv("DISPLAY")).empty() && core::TrimSpace(hooks.getenv("WAYLAND_DISPLAY")).empty()) {
    return std::unexpected(errNoGraphicalSession);
  }
  auto program = hooks.lookPath("xdg-open");
  if (!program) return std::unexpected(program.error());
  return browserCommand{*program, {*address}};
}

core::Error openBrowserURL(std::string_view target, const browserHooks& hooks) {
  auto cmd = browserInvocation(target, hooks);
  if (!cmd) return cmd.error();
  std::vector<std::string> argv{cmd->program};
  argv.insert(argv.end(), cmd->args.begin(), cmd->args.end());
  return hooks.start(cmd->program, argv);
}

void openBrowserWhenReadyAndSignal(const core::Context& ctx, const std::string& appURL, Writer& stdout,
                                   const std::function<void()>& opened, const browserHooks& hooks,
                                   const browserTaskTiming& timing) {
  std::string_view base = appURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string probe = std::string(base) + "/";
  for (;;) {
    if (ctx.Done()) return;
    if (healthyURL(ctx, probe, timing.probeTimeout)) break;
    if (core::Sleep(ctx, timing.retryPause.Chrono())) return;
  }
  // A true result is an error here, so this branch is the failure.
  if (openBrowserURL(appURL, hooks)) {
    // Nothing was opened: the person opens the page.
    Fprintf(stdout, "Open {} in your browser.\n", appURL);
  } else {
    Fprintf(stdout, "VE MO opened at {}\n", appURL);
  }
  // Called whether or not a browser could be started: it signals that the page answered and the
  // person was told.
  if (opened) opened();
  if (hooks.inTerminal && hooks.inTerminal()) {
    Fprintln(stdout, "Press Ctrl+C here or use the power control inside VE MO to stop it.");
  } else {
    Fprintln(stdout, "Use the power control inside VE MO to stop it.");
  }
}

}  // namespace vemo::launcher
