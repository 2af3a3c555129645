// The child-process start shared by process.cpp and service_process.cpp;
// nothing outside internal/platform uses it. Functions are safe from any
// thread; a spawnSetup belongs to one start.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vemo::platform {

// The file actions and attributes of one posix_spawn, released on every
// way out.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

// The child starts with an empty signal mask and default dispositions
// (none of our blocked or ignored signals), in a new session or, without
// one, a new process group of its own.
void setCleanSignalsAndGroup(spawnSetup& setup, bool newSession);

// posix_spawn of path with args (empty: {path}) and env ("KEY=value",
// duplicates merged; nullopt: ours). "fork/exec <path>: …".
core::Result<pid_t> spawnChild(spawnSetup& setup, const std::string& path, std::vector<std::string> args,
                               const std::optional<std::vector<std::string>>& env);

// Go's text of a signal: the C library's description, first letter
// lower-cased ("killed", "terminated").
std::string signalText(int sig);

}  // namespace vemo::platform
