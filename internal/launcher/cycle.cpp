#include "internal/launcher/cycle.h"

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/launcher/launcher_log.h"
#include "internal/platform/env.h"

namespace vemo::launcher {

launcherCycleInputs processCycleInputs(const std::vector<std::string>& args) {
  launcherCycleInputs in;
  in.appRoot = baseDir();
  in.args = args;
  in.installed = runningInstalled(in.appRoot);
  in.getenv = [](std::string_view key) { return platform::Getenv(key); };
  in.stdout = &Stdout();
  in.stderr = &Stderr();
  return in;
}

std::string cleanLauncherDiagnostic(const core::Error& err) {
  if (!err) return "unknown";
  std::string s = err.message();
  for (char& c : s) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return std::string(core::TrimSpace(out));
}

std::string launcherStartupFailureText(const launcherStartupFailure& failure) {
  using enum launcherStartupStage;
  switch (failure.stage) {
    case launcherStartupConfig:
      return fmt::format("VE MO could not read a safe config.json: {}\n", failure.err.message());
    case launcherStartupServiceURL:
      return fmt::format("VE MO launcher requires {} to stay on this computer: {}\n", failure.service,
                         failure.err.message());
    case launcherStartupWritable:
      break;
  }
  return "VE MO cannot start from this read-only location. Copy the VE MO folder to your computer first, then open "
         "it from the copy.\n" +
         cleanLauncherDiagnostic(failure.err) + "\n";
}

int runLauncherCycle(const launcherCycleInputs& in) {
  Writer& plainOut = *in.stdout;
  Writer& plainErr = *in.stderr;
  // 1. The modes this cycle runs in. Both change only steps not built yet.
  [[maybe_unused]] const bool installVerify = in.getenv("VEMO_INSTALL_VERIFY") == "1";
  [[maybe_unused]] const bool repair = in.args.size() == 1 && in.args[0] == "--repair";

  auto report = [](Writer& err, const launcherStartupFailure& failure) {
    err.Write(launcherStartupFailureText(failure));
    return 1;
  };

  // 2. The application folder's own config.json, strictly.
  launcherStartup appStartup = prepareLauncherStartup(in.appRoot, alwaysWritable);
  if (appStartup.failure) return report(plainErr, *appStartup.failure);

  // 3. The state folder.
  stateHooks hooks = defaultStateHooks(in.installed);
  hooks.getenv = in.getenv;
  auto layout = resolveApplicationLayout(in.appRoot, hooks);
  if (!layout) {
    return report(plainErr, {launcherStartupStage::launcherStartupWritable, "", layout.error()});
  }

  // 4. The launcher log; closed last on every way out.
  launcherWriters writers = launcherDiagnosticWriters(layout->StateRoot, plainOut, plainErr);
  struct closeLog {
    std::function<void()> f;
    ~closeLog() { f(); }
  } closeAtEnd{writers.close};
  Writer& err = *writers.err;

  // 5. Seeding of a separate state folder.
  if (core::Error e = initializeApplicationState(*layout)) {
    return report(err, {launcherStartupStage::launcherStartupWritable, "", e});
  }

  // 6. The state folder's config.json (seeded or the person's) and a probe.
  launcherStartup stateStartup = prepareLauncherStartup(layout->StateRoot, verifyWritableLocation);
  if (stateStartup.failure) return report(err, *stateStartup.failure);

  // 9 onwards: the install stamp, the ownership record, the services, the
  // server and the browser.
  err.Write(launcherServicesNotBuilt);
  return 1;
}

}  // namespace vemo::launcher
