// The server run: the one routine that assembles the desktop program's
// components and drives the server until it stops, restarts or fails.
// The launcher cycle calls it in launcher mode; any command line other than
// none or exactly --repair calls it directly, when it parses the options,
// resolves the state folder itself and may do one task instead
// (-release-info; -backup and -restore come with the server's assembly).
//
// The assembly, the tasks and the life cycle (everything after the choice
// of the state folder) live in server_serve.cpp.
//
// runServer is called from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/launcher/io.h"

namespace vemo::store {
class IndexWatch;
}

namespace vemo::server {
class FirstRunSetup;
class LocalAIReadiness;
class SearchIndexRestarts;
}

namespace vemo::launcher {

class manifestPreload;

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

// The terminal's last line when a stop signal ended a start before VE MO
// served its page (the cycle's wait for its search index, or the server
// run's steps before serving).
inline constexpr std::string_view stoppedBeforeServingLine =
    "VE MO was stopped while it was starting, before it served its page. Nothing is broken: open VE MO again and it "
    "carries on from where it got to.";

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
  std::shared_ptr<server::FirstRunSetup> firstRun;
  // The launcher's word that its own local AI answers (server::Server::
  // LocalAI); null in a direct run.
  std::shared_ptr<server::LocalAIReadiness> localAI;
  // The launcher's word on the search index it started and starts again
  // when it ends (server::Server::SearchIndex, and what a failed search
  // tells the person); null in a direct run.
  std::shared_ptr<server::SearchIndexRestarts> searchIndex;
  // What the served clients know of that search index together (whether it
  // holds their requests without answering), shared with the launcher's
  // watch of the process, which stops one that stays silent so that it is
  // started again; null: the run makes its own.
  std::shared_ptr<store::IndexWatch> indexWatch;
  // The server process record's path. The launcher passes it here instead
  // of setting VEMO_PID_FILE in its own environment (a setenv would race
  // with the getenv of threads already running); a direct run reads
  // VEMO_PID_FILE.
  std::string pidFile;
  // The demo-services banner the status route reports as "demo_services";
  // a direct run reads VEMO_DEMO_SERVICES.
  std::string demoServices;
  // The manifest the launcher read while the search index started; the run
  // takes it when no library repair runs first and it read the run's own
  // data folder, else it reads the manifest itself.
  manifestPreload* preloadedManifest = nullptr;
};

// Runs the server with the command-line arguments after the program name;
// returns the process exit code (0 help, a task done or the server stopped,
// 1 a refusal or failure, 2 a command line that does not parse,
// launcherRestart in launcher mode after a restart request).
int runServer(const serverRunOptions& options, const std::vector<std::string>& args, Writer& stdout, Writer& stderr);

}  // namespace vemo::launcher
