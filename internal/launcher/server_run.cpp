#include "internal/launcher/server_run.h"

#include <fmt/format.h>

#include "internal/core/flags.h"
#include "internal/core/strings.h"
#include "internal/launcher/layout.h"
#include "internal/launcher/server_serve.h"
#include "internal/launcher/version.h"
#include "internal/sources/pdf.h"

namespace vemo::launcher {

int runServer(const serverRunOptions& options, const std::vector<std::string>& args, Writer& stdout, Writer& stderr) {
  // 1-2. The command line. The parser prints its own error line and usage.
  core::FlagSet flags("vemo");
  flags.SetOutput([&stderr](std::string_view text) { stderr.Write(text); });
  bool backup = false, releaseInfo = false, serve = false;
  std::string restore;
  flags.BoolVar(&backup, "backup", false, "write a backup archive and exit");
  flags.StringVar(&restore, "restore", "",
                  "restore a backup archive and exit (VE MO must be stopped; its search index is started when not running)");
  flags.BoolVar(&releaseInfo, "release-info", false, "print non-secret release configuration and exit");
  // Accepted and changes nothing: the server runs whenever no task is given.
  flags.BoolVar(&serve, "serve", false, "run the VE MO server (used by the launcher)");
  // The launcher's own commands are read before this parser and only when
  // they stand alone, so they are no flags here; the help names them too.
  flags.Usage = [&flags] {
    flags.Output("Usage of vemo:\n");
    flags.PrintDefaults();
    flags.Output(
        "Commands that stand alone (no other argument):\n"
        "  --repair\n"
        "    \trepair the local AI's models and exit\n"
        "  --repair-library\n"
        "    \trepair the library's index and notes after an interrupted change and exit (VE MO must be stopped)\n");
  };
  if (core::Error err = flags.Parse(args)) return err.Is(core::ErrHelp) ? 0 : 2;

  // 3. The application folder.
  std::string appRoot(core::TrimSpace(options.appRoot));
  if (appRoot.empty()) appRoot = baseDir();

  // 4. The state folder; a direct run resolves it here.
  std::string stateRoot(core::TrimSpace(options.stateRoot));
  if (stateRoot.empty()) {
    launcherStartup startup = prepareLauncherStartup(appRoot, alwaysWritable);
    if (startup.failure) {
      Fprintf(stderr, "VE MO could not read a safe config.json: {}\n", startup.failure->err.message());
      return 1;
    }
    auto layout = resolveApplicationLayout(appRoot, defaultStateHooks(runningInstalled(appRoot)));
    if (!layout) {
      Fprintf(stderr, "VE MO could not choose a writable state folder: {}\n", layout.error().message());
      return 1;
    }
    if (core::Error err = initializeApplicationState(*layout)) {
      Fprintf(stderr, "VE MO could not prepare its writable state folder: {}\n", err.message());
      return 1;
    }
    stateRoot = layout->StateRoot;
    if (core::Error err = verifyWritableLocation(stateRoot)) {
      Fprintf(stderr, "VE MO state folder is not writable: {}\n", err.message());
      return 1;
    }
  }

  // 5. The PDF reader prefers the pdftotext shipped in the application folder.
  sources::SetApplicationRoot(appRoot);

  // 6. Release information.
  if (releaseInfo) {
    Fprintf(stdout, "version={}\n", version);
    return 0;
  }

  // 7 onwards: the server's assembly, the tasks and the life cycle.
  serverTasks tasks;
  tasks.backup = backup;
  tasks.restore = restore;
  tasks.args = args;
  return serveAssembled(options, tasks, appRoot, stateRoot, stdout, stderr);
}

}  // namespace vemo::launcher
