// The server run: the one routine that assembles the desktop program's
// components and drives the server until it stops, restarts or fails.
// The launcher cycle calls it in launcher mode; any command line other than
// none or exactly --repair calls it directly, when it parses the options,
// resolves the state folder itself and may do one task instead
// (-release-info; -backup and -restore come with the server's assembly).
//
// Built so far: parsing, the state folder of a direct run, the application
// root for the PDF reader, and -release-info. Past that point the run ends
// with 1 and one line saying that the server's assembly is not built yet.
//
// runServer is called from one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/launcher/io.h"

namespace vemo::server {
class FirstRunSetup;
}

namespace vemo::launcher {

// How the server run and the web server stop the services the launcher
// owns. prepare stops them once; later calls return the first outcome.
class qdrantShutdownController {
 public:
  virtual ~qdrantShutdownController() = default;
  // True once prepare has been called.
  virtual bool attemptedBeforeAppShutdown() = 0;
  struct prepareResult {
    std::string state;  // "stopped" when the owned services were stopped
    core::Error err;
  };
  virtual prepareResult prepare(const core::Context& ctx) = 0;
};

// What runServer receives; in a direct run every field is empty.
struct serverRunOptions {
  bool launcherMode = false;
  // The launcher's stop controller for the services it owns.
  qdrantShutdownController* qdrantShutdown = nullptr;
  // The configuration the launcher read strictly from the state folder.
  const config::Config* launcherConfig = nullptr;
  // The parent of the server's run context.
  const core::Context* runContext = nullptr;
  std::string appRoot;
  std::string stateRoot;
  // The first-run progress record shared with the web server.
  server::FirstRunSetup* firstRun = nullptr;
};

// The line a run prints, on standard error, where it reaches the part of
// the server run that is not built yet.
inline constexpr std::string_view serverAssemblyNotBuilt =
    "VE MO server: assembling and running the server is not built yet; nothing was started.\n";

// Runs the server with the command-line arguments after the program name;
// returns the process exit code (0 help or a task done, 1 a refusal or
// failure, 2 a command line that does not parse).
int runServer(const serverRunOptions& options, const std::vector<std::string>& args, Writer& stdout, Writer& stderr);

}  // namespace vemo::launcher
