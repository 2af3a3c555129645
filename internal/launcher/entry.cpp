/*
 * Chooses by the command line between repeated launcher cycles and a single server run, and passes
 * the exit code back. Main settles the console hold before anything runs, then runThenClose calls
 * run and prompts afterwards if needed. The hold and the loop share one test of the arguments, so
 * they agree on what counts as a launcher start.
 */
#include "internal/launcher/entry.h"

#include <array>

#include "internal/launcher/cycle.h"
#include "internal/launcher/layout.h"
#include "internal/launcher/server_run.h"
#include "internal/launcher/version.h"
#include "internal/platform/stdio.h"

namespace vemo::launcher {

namespace {
bool launcherCommandLine(const std::vector<std::string>& args) {
  // The match is exact: {"--repair", "x"} is false, so run hands both arguments to runServer.
  return args.empty() || (args.size() == 1 && (args[0] == "--repair" || args[0] == "--repair-library"));
}
}  // namespace

consoleHoldConditions currentConsoleHoldConditions() {
  consoleHoldConditions c;
  c.installed = runningInstalled(baseDir());
  c.stdinIsTerminal = platform::IsCharDevice(platform::StdStream::In);
  // A terminal outlives the programs started in it.
  c.windowWillVanish = false;
  return c;
}

bool shouldHoldConsole(const std::vector<std::string>& args, const consoleHoldConditions& c) {
  return launcherCommandLine(args) && !c.installed && c.stdinIsTerminal && c.windowWillVanish;
}

bool shouldHoldConsole(const std::vector<std::string>& args) {
  return shouldHoldConsole(args, currentConsoleHoldConditions());
}

void holdConsoleForClose(Writer& output, Reader* input) {
  output.Write("\n");
  output.Write("Press Enter to close this window. ");
  if (input != nullptr) {
    // Reads through a buffer of 4096 bytes until a line break or the end.
    std::array<char, 4096> buf;
    for (;;) {
      auto n = input->Read(buf);
      if (!n || *n == 0) break;
      // Returns without the final line break, since a terminal echoes the person's Enter; a failed
      // or ended read breaks out and writes it.
      if (std::string_view(buf.data(), *n).find('\n') != std::string_view::npos) return;
    }
  }
  output.Write("\n");
}

int runThenClose(bool holdWindow, const std::function<int()>& run, Writer& output, Reader* input) {
  const int code = run();
  if (holdWindow) holdConsoleForClose(output, input);
  return code;
}

int run(const std::vector<std::string>& args) {
  if (launcherCommandLine(args)) {
    for (;;) {
      // Inputs are rebuilt for each cycle, while args stay the same, so a restart repeats the same
      // mode.
      const int code = runLauncherCycle(processCycleInputs(args));
      if (code != launcherRestart) return code;
    }
  }
  // No loop here: even launcherRestart would be returned as the exit code.
  return runServer(serverRunOptions{}, args, Stdout(), Stderr());
}

int Main(const std::vector<std::string>& args) {
  const bool hold = shouldHoldConsole(args);
  return runThenClose(hold, [&args] { return run(args); }, Stdout(), &Stdin());
}

}  // namespace vemo::launcher
