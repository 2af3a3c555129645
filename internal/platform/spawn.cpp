#include "internal/platform/spawn.h"

#include <signal.h>
#include <string.h>

#include "internal/platform/env.h"

extern char** environ;

namespace vemo::platform {

void setCleanSignalsAndGroup(spawnSetup& setup, bool newSession) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A new session also makes the child the leader of a new process group
  // (setpgid on a session leader would fail, so only one of the two).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&setup.attr, flags);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
}

core::Result<pid_t> spawnChild(spawnSetup& setup, const std::string& path, std::vector<std::string> args,
                               const std::optional<std::vector<std::string>>& env) {
  if (args.empty()) args.push_back(path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (env) {
    envStore = MergeEnv(*env, {});
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envArg); rc != 0) {
    return std::unexpected(core::NewPathError("fork/exec", path, rc));
  }
  return pid;
}

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace vemo::platform
