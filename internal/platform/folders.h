// Well-known folders and facts about the running process.
//
// The Windows variable names (LOCALAPPDATA, ProgramFiles, USERPROFILE) are
// honoured when set, so a configured installation behaves the same
// everywhere; otherwise the nearest Linux (XDG) folder is answered. Every
// function reads the environment or the kernel afresh and is safe from any
// thread.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace vemo::platform {

// $HOME; error "$HOME is not defined" when unset or empty (Go's os.UserHomeDir).
core::Result<std::string> UserHomeDir();

// $USERPROFILE when set, else $HOME (same error as UserHomeDir).
core::Result<std::string> UserProfile();

// $LOCALAPPDATA when set, else $XDG_DATA_HOME when set to an absolute path,
// else $HOME/.local/share. Errors only when none of these can be formed.
core::Result<std::string> LocalAppData();

// $ProgramFiles when set, else /opt: the place where software that is not
// part of the distribution is installed on Linux.
std::string ProgramFiles();

// The temporary folder is TempDir() in internal/platform/file.h.

// The absolute path of the running program (readlink of /proc/self/exe).
core::Result<std::string> Executable();

// CPUs this process may run on (the sched_getaffinity mask); at least 1.
int NumCPU();

}  // namespace vemo::platform
