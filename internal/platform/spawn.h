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

// A start of the program held open by a descriptor instead of one named by a
// path, so that the file that runs is the file the caller opened (and, for
// instance, hashed): fork, then execveat(execFd, "", AT_EMPTY_PATH) in the
// child. stdio[i] becomes the child's descriptor i (-1: /dev/null); every
// other descriptor is closed at the exec. Signals and group as
// setCleanSignalsAndGroup; dir (when set) is the child's working folder.
struct descriptorSpawn {
  int execFd = -1;
  int stdio[3] = {-1, -1, -1};
  std::string dir;
  bool newSession = false;
  // SIGKILL reaches the child when the thread that forked it ends
  // (PR_SET_PDEATHSIG); a parent already gone before the child armed it
  // ends the child at once.
  bool killWithParent = false;
};
// With execFd negative the program at path is executed instead.
// argv[0] is args[0] (empty args: {path}); path names the program in errors
// ("fork/exec <path>: …", the child's exec failure included).
core::Result<pid_t> spawnChildFromFile(const descriptorSpawn& plan, const std::string& path,
                                       std::vector<std::string> args,
                                       const std::optional<std::vector<std::string>>& env);

// A child started held: forked and prepared, waiting before its exec until
// it is released. releaseFd is the starter's end of the hold (the only
// one); reportFd reads the exec's outcome.
struct heldChild {
  pid_t pid = -1;
  int releaseFd = -1;
  int reportFd = -1;
};
// spawnChildFromFile's start, except that the child does not exec yet: it
// waits until releaseHeldChild, and ends without its exec (status 127) when
// the hold is closed first (abandonHeldChild, or the starter ended). While
// it waits, SIGKILL reaches it when the thread that forked it ends, so a
// killed starter never leaves it behind.
core::Result<heldChild> spawnHeldChildFromFile(const descriptorSpawn& plan, const std::string& path,
                                               std::vector<std::string> args,
                                               const std::optional<std::vector<std::string>>& env);
// Lets the held child exec and waits for the outcome: "fork/exec <path>: …"
// when the exec failed or the child was gone (it has then ended; it is not
// reaped here). Nothing to do once released or abandoned.
core::Error releaseHeldChild(heldChild& child, const std::string& path);
// Closes the hold: a child still waiting ends without its exec.
void abandonHeldChild(heldChild& child);

// Go's text of a signal: the C library's description, first letter
// lower-cased ("killed", "terminated").
std::string signalText(int sig);

}  // namespace vemo::platform
