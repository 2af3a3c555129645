// One launcher cycle: what starting the program without arguments (or with
// exactly --repair) does. The process entry runs cycles for as long as one
// returns launcherRestart.
//
// Built so far: the strict check of the application folder's config.json,
// the choice of the state folder, the launcher log, the seeding of the
// state folder, the strict check of the state folder's config.json and a
// writability probe, and the report of a start-up failure (exit code 1).
// A cycle that passes those checks ends with 1 and one line saying that
// the install-stamp check and the service start are not built yet.
//
// A cycle runs on one thread; its writers may be shared with its tasks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/launcher/io.h"
#include "internal/launcher/layout.h"

namespace vemo::launcher {

// What a cycle reads from the process, replaceable in tests.
struct launcherCycleInputs {
  std::string appRoot;             // baseDir()
  std::vector<std::string> args;   // the arguments after the program name
  bool installed = false;          // runningInstalled(appRoot)
  std::function<std::string(std::string_view)> getenv;  // platform::Getenv
  Writer* stdout = nullptr;        // Stdout()
  Writer* stderr = nullptr;        // Stderr()
};
// The inputs of this process.
launcherCycleInputs processCycleInputs(const std::vector<std::string>& args);

// The line a cycle prints, on its standard-error writer, once the start-up
// checks passed.
inline constexpr std::string_view launcherServicesNotBuilt =
    "VE MO launcher: the install-stamp check and the start of the services are not built yet; nothing was started.\n";

// The message a start-up failure prints, by its stage:
//   config:      "VE MO could not read a safe config.json: <err>\n"
//   service URL: "VE MO launcher requires <key> to stay on this computer: <err>\n"
//   writable:    "VE MO cannot start from this read-only location. Copy the VE MO folder to your
//                 computer first, then open it from the copy.\n" + cleanLauncherDiagnostic(err) + "\n"
std::string launcherStartupFailureText(const launcherStartupFailure& failure);

// An error as one clean line: carriage returns, line feeds and tabs become
// spaces, runs of spaces one space, no space at either end; "unknown" for
// no error.
std::string cleanLauncherDiagnostic(const core::Error& err);

// One cycle; returns the exit code.
int runLauncherCycle(const launcherCycleInputs& inputs);

}  // namespace vemo::launcher
