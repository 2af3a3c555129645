#include "internal/platform/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

core::Result<pid_t> spawnChildFromFile(const descriptorSpawn& plan, const std::string& path,
                                       std::vector<std::string> args,
                                       const std::optional<std::vector<std::string>>& env) {
  if (args.empty()) args.push_back(path);
  // Everything the child needs is built before the fork: between fork and
  // exec the child of a threaded program may only make plain system calls.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env ? MergeEnv(*env, {}) : std::vector<std::string>{};
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** envArg = env ? envp.data() : environ;
  const char* dir = plan.dir.empty() ? nullptr : plan.dir.c_str();
  const char* programPath = path.c_str();
  const pid_t parent = ::getpid();
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);

  // The child reports a failure before its exec through this pipe; a
  // successful exec closes it (O_CLOEXEC), which the parent reads as success.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(core::NewPathError("fork/exec", path, errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(core::NewPathError("fork/exec", path, e));
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.newSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail(errno);
    if (plan.killWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);
    }
    // Copies above 2 first, so that a source that is itself 0, 1 or 2 is not
    // overwritten before it is used.
    int source[3];
    for (int i = 0; i < 3; ++i) {
      source[i] = plan.stdio[i] >= 0 ? ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3)
                                     : ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (source[i] < 0) fail(errno);
    }
    for (int i = 0; i < 3; ++i) {
      if (::dup2(source[i], i) < 0) fail(errno);
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (plan.execFd >= 0) {
      ::syscall(SYS_execveat, plan.execFd, "", argv.data(), envArg, AT_EMPTY_PATH);
    } else {
      ::execve(programPath, argv.data(), envArg);
    }
    fail(errno);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(core::NewPathError("fork/exec", path, childErr));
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
