// One launcher cycle: what starting the program without arguments (or with
// exactly --repair) does. The process entry runs cycles for as long as one
// returns launcherRestart.
//
// A cycle checks the application folder and chooses, seeds and checks the
// state folder, accepts or completes the install stamp, takes the folder's
// single-owner record, starts the private Qdrant, runs the server and,
// beside it, opens the page and then prepares Ollama and the models (or,
// in install-verify mode, runs the bounded probe). Its clean-up stops what
// it started, Ollama before Qdrant.
//
// A cycle runs on one thread; its writers may be shared with its tasks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/chan.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/launcher/io.h"
#include "internal/launcher/layout.h"

namespace vemo::server {
class FirstRunSetup;
class LocalAIReadiness;
}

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

class launcherServicesController;

// The window-first setup of a normal cycle: once the page was opened
// (windowOpened receives or is closed), prepares Ollama, hands a started one
// to services and tells localAI (when given) that it is ready, completes a
// packaged first setup when packagedSetup, then pulls the missing models.
// Failures go to stderr and into progress (localAI then hears that the
// launcher gave up); the end of ctx ends it quietly.
void runWindowsSetupAfterWindow(const core::Context& ctx, const core::Chan<std::monostate>& windowOpened,
                                const std::string& appRoot, const std::string& stateRoot, bool packagedSetup,
                                launcherServicesController& services, const config::Config& cfg,
                                server::FirstRunSetup* progress, server::LocalAIReadiness* localAI, Writer& stdout,
                                Writer& stderr);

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
