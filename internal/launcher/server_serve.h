// The server run past the choice of the state folder: the working
// configuration, the data folder, the backup and restore tasks, the server
// process record, the assembly of every component, the server's life cycle,
// the stop of the owned Qdrant and the restart.
//
// Called by runServer on its own thread.
#pragma once

#include <string>
#include <vector>

#include "internal/launcher/io.h"
#include "internal/launcher/server_run.h"

namespace vemo::launcher {

// The one task a direct run may do instead of serving; the arguments are
// kept for the copy a direct restart starts.
struct serverTasks {
  bool backup = false;
  std::string restore;
  std::vector<std::string> args;
};

// The hint after a data folder that cannot be created.
inline constexpr std::string_view readOnlyDataDirHint =
    "VE MO is running from a read-only folder. Copy the VE MO folder to a folder you can write to, then open it "
    "from there.";

// The environment of a direct restart's copy: base with every
// "VEMO_PID_PARENT_GENERATION=" entry removed and that variable set to
// generation, last.
std::vector<std::string> restartChildEnv(const std::vector<std::string>& base, const std::string& generation);

// Steps 7 onwards of the server run; the exit code.
int serveAssembled(const serverRunOptions& options, const serverTasks& tasks, const std::string& appRoot,
                   const std::string& stateRoot, Writer& stdout, Writer& stderr);

}  // namespace vemo::launcher
