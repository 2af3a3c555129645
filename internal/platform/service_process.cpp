#include "internal/platform/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/env.h"
#include "internal/platform/process.h"

extern char** environ;

namespace vemo::platform {

namespace {

// waitid's id type for a pidfd (Linux 5.4), which the C library's enum
// does not name.
constexpr idtype_t idPidfd = static_cast<idtype_t>(3);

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
};

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

core::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(ServiceCommand cmd) {
  if (!cmd.Dir.empty()) {
    struct stat st {};
    if (::stat(cmd.Dir.c_str(), &st) != 0) return std::unexpected(core::NewPathError("chdir", cmd.Dir, errno));
  }
  spawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  const std::pair<int, int> outputs[] = {{cmd.StdoutFd, 1}, {cmd.StderrFd, 2}};
  for (const auto& [from, to] : outputs) {
    if (from < 0) {
      posix_spawn_file_actions_addopen(&setup.actions, to, "/dev/null", O_WRONLY, 0);
    } else if (from != to) {
      posix_spawn_file_actions_adddup2(&setup.actions, from, to);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.Dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  if (cmd.Args.empty()) cmd.Args.push_back(cmd.Path);
  std::vector<char*> argv;
  for (std::string& a : cmd.Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (cmd.Env) {
    envStore = MergeEnv(*cmd.Env, {});
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, cmd.Path.c_str(), &setup.actions, &setup.attr, argv.data(), envArg); rc != 0) {
    return std::unexpected(core::NewPathError("fork/exec", cmd.Path, rc));
  }
  // The child is ours and unreaped, so its id cannot be reused before the
  // pidfd holds it.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(core::NewSyscallError("pidfd_open", e));
  }
  ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, static_cast<int>(pidfd), true));
}

core::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Adopt(pid_t pid) {
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return std::unexpected(core::NewSyscallError("pidfd_open", errno));
  ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, static_cast<int>(pidfd), false));
}

ServiceProcess::~ServiceProcess() {
  if (child_ && !reaped_) {
    siginfo_t info{};
    ::waitid(idPidfd, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  }
  ::close(pidfd_);
}

core::Error ServiceProcess::Wait() {
  if (!child_) return core::NewSyscallError("waitid", ECHILD);
  siginfo_t info{};
  while (::waitid(idPidfd, static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
    if (errno != EINTR) return core::NewSyscallError("waitid", errno);
  }
  reaped_ = true;
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return {};
    return core::NewTypedError(ExitError{info.si_status, 0}, "exit status " + std::to_string(info.si_status));
  }
  std::string text = "signal: " + signalText(info.si_status);
  if (info.si_code == CLD_DUMPED) text += " (core dumped)";
  return core::NewTypedError(ExitError{-1, info.si_status}, std::move(text));
}

core::Error ServiceProcess::Signal(int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) != 0) {
    return core::NewSyscallError("pidfd_send_signal", errno);
  }
  return {};
}

core::Error ServiceProcess::SignalTree(int sig) {
  core::Error first;
  // The group is the child's own only while the child leads it; once the
  // child is gone (or its id reused) the group is not touched.
  if (::getpgid(pid_) == pid_ && Signal(0).ok()) {
    if (::kill(-pid_, sig) != 0) first = core::NewSyscallError("kill", errno);
  }
  core::Error direct = Signal(sig);
  return first ? first : direct;
}

}  // namespace vemo::platform
