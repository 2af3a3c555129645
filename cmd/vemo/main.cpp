// vemo, the desktop program: the launcher and the server in one process.
#include <string>
#include <vector>

#include "internal/launcher/entry.h"
#include "internal/platform/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts: the stop signals are blocked everywhere and
  // read by one watcher thread, which ends the current signal context.
  (void)vemo::platform::BlockStopSignals();
  int code = 0;
  {
    vemo::platform::StopSignalWatcher watcher;
    code = vemo::launcher::Main(std::vector<std::string>(argv + 1, argv + argc));
  }
  return code;
}
