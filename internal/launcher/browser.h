// Showing the application in the person's browser, and the small HTTP probe
// that tells whether a local page or service answers.
//
// The page is handed to xdg-open (found on PATH), started without a shell,
// with its standard streams on /dev/null, in a session of its own, and
// reaped by a thread of browserReapers(); the launcher never waits for the
// browser itself. Without a graphical session (neither DISPLAY nor
// WAYLAND_DISPLAY set) the opener is not started: xdg-open would start a
// text browser in the person's terminal. Only an absolute http or https
// address, parsed and written back, reaches the opener.
//
// Every function is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/task_group.h"
#include "internal/core/time.h"
#include "internal/launcher/io.h"

namespace vemo::launcher {

// True when a GET of endpoint gets an answer with a status from 200 to 499
// within timeout (the whole exchange), on a client of its own with no proxy
// and no shared connection. The body is not read.
bool healthyURL(const core::Context& ctx, const std::string& endpoint, core::Duration timeout);

// What opening an address depends on.
struct browserHooks {
  // Finds a program on PATH (platform::LookPath).
  std::function<core::Result<std::string>(const std::string&)> lookPath;
  // Reads an environment variable (platform::Getenv).
  std::function<std::string(std::string_view)> getenv;
  // Starts program with argv (argv[0] included) and returns without waiting
  // for it; the host starts it as described above.
  std::function<core::Error(const std::string& program, const std::vector<std::string>& argv)> start;
  // True when a person started this program from a terminal (standard input
  // or output is one), where Ctrl+C stops it. Unset: false.
  std::function<bool()> inTerminal;
};
browserHooks defaultBrowserHooks();

// No graphical session to show a page in.
inline const core::Error errNoGraphicalSession =
    core::NewError("no graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set");

// The address as it is handed to the opener: target parsed and written
// back, when it is an absolute http or https address with a host; else
// "refusing to open <quoted target>: not an absolute http or https address".
core::Result<std::string> browserTarget(std::string_view target);

struct browserCommand {
  std::string program;
  std::vector<std::string> args;  // the arguments after the program name
};
// The command that opens target: xdg-open found on PATH and the address.
// errNoGraphicalSession without a display, the look-up's error when
// xdg-open is not found, browserTarget's refusal.
core::Result<browserCommand> browserInvocation(std::string_view target, const browserHooks& hooks);

// Starts that command and returns without waiting for it.
core::Error openBrowserURL(std::string_view target, const browserHooks& hooks);

// The threads that reap started openers; process-wide, joined at exit (an
// opener ends once it has handed the address to the desktop).
core::TaskGroup& browserReapers();

// Timing of the browser task; the probe's time-out is also the longest gap
// between probes of a page that cannot be reached.
struct browserTaskTiming {
  core::Duration probeTimeout = core::Second;
  // Short: the browser opens within a few milliseconds of the page answering.
  core::Duration retryPause = 20 * core::Millisecond;
};

// The browser task of a launcher cycle: probes appURL with one final slash
// until it answers (or ctx ends: then it returns with nothing opened,
// printed or signalled), opens appURL as configured, prints "VE MO opened at
// <url>" (or "Open <url> in your browser." when no browser could be
// started), calls opened when given, and says how to stop it: "Use the
// power control inside VE MO to stop it.", or in a terminal "Press Ctrl+C
// here or use the power control inside VE MO to stop it.".
void openBrowserWhenReadyAndSignal(const core::Context& ctx, const std::string& appURL, Writer& stdout,
                                   const std::function<void()>& opened, const browserHooks& hooks = defaultBrowserHooks(),
                                   const browserTaskTiming& timing = {});

}  // namespace vemo::launcher
