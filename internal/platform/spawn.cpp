#include "internal/platform/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

namespace {

// Moves fd above the standard descriptors (close-on-exec kept). A starter
// whose descriptors 0, 1 or 2 are closed gets its new pipe and socket ends
// there, where the child's copies of its standard input and output would
// replace them before its exec.
bool aboveStdio(int& fd) {
  if (fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

// Reads the child's exec report: nothing (end of file) when the exec
// succeeded, else its errno, after which the child is reaped when reap.
core::Error readExecReport(pid_t pid, int reportFd, const std::string& path, bool reap) {
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(reportFd, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(reportFd);
  if (n != static_cast<ssize_t>(sizeof childErr)) return {};
  if (reap) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return core::NewPathError("fork/exec", path, childErr);
}

// The fork and the child's side of both starts. With hold, the child waits
// before its exec for one byte on its end of a socket pair whose other end
// only the starter keeps (heldChild::releaseFd): the child closes its copy
// of that end at once.
core::Result<heldChild> forkChild(const descriptorSpawn& plan, const std::string& path, std::vector<std::string> args,
                                  const std::optional<std::vector<std::string>>& env, bool hold) {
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
  // The hold: a socket pair, so that the parent's release never raises
  // SIGPIPE when the child is already gone (MSG_NOSIGNAL).
  int holdPair[2] = {-1, -1};
  if (hold && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, holdPair) != 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(core::NewPathError("fork/exec", path, e));
  }
  if (!aboveStdio(report[0]) || !aboveStdio(report[1]) ||
      (hold && (!aboveStdio(holdPair[0]) || !aboveStdio(holdPair[1])))) {
    const int e = errno;
    for (int fd : {report[0], report[1], holdPair[0], holdPair[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected(core::NewPathError("fork/exec", path, e));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (hold) {
      ::close(holdPair[0]);
      ::close(holdPair[1]);
    }
    return std::unexpected(core::NewPathError("fork/exec", path, e));
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (hold) ::close(holdPair[0]);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.newSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail(errno);
    // A held child ends with its starter: SIGKILL when the thread that
    // forked it ends, and a starter already gone ends it at once.
    if (plan.killWithParent || hold) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);
    }
    // The starter waits for this byte, so the signal is armed while the
    // starting thread still runs.
    if (hold) {
      const char armed = 1;
      if (::send(holdPair[1], &armed, 1, MSG_NOSIGNAL) != 1) fail(errno);
    }
    // Copies above 2 first, so that a source that is itself 0, 1 or 2 is not
    // overwritten before it is used. /dev/null too: opened where 0, 1 or 2
    // is closed, it would land on its own target, whose dup2 then keeps the
    // close-on-exec flag, and the program would start without it.
    int source[3];
    for (int i = 0; i < 3; ++i) {
      if (plan.stdio[i] >= 0) {
        source[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
      } else {
        const int null = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (null < 0) fail(errno);
        source[i] = ::fcntl(null, F_DUPFD_CLOEXEC, 3);
        ::close(null);
      }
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
    if (hold) {
      // Held until the starter sends its one byte; the end of the stream
      // (the starter closed it, or ended) ends the child without its exec.
      char go = 0;
      ssize_t n;
      do {
        n = ::read(holdPair[1], &go, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) ::_exit(127);
      if (!plan.killWithParent && ::prctl(PR_SET_PDEATHSIG, 0) != 0) fail(errno);
    }
    if (plan.execFd >= 0) {
      ::syscall(SYS_execveat, plan.execFd, "", argv.data(), envArg, AT_EMPTY_PATH);
    } else {
      ::execve(programPath, argv.data(), envArg);
    }
    fail(errno);
  }
  ::close(report[1]);
  if (!hold) return heldChild{pid, -1, report[0]};
  ::close(holdPair[1]);
  // The child arms its end with the starter before anything else; a child
  // that failed before reports through the pipe instead.
  char armed = 0;
  ssize_t n;
  do {
    n = ::read(holdPair[0], &armed, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    ::close(holdPair[0]);
    core::Error err = readExecReport(pid, report[0], path, true);
    if (!err) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      err = core::NewPathError("fork/exec", path, ECHILD);
    }
    return std::unexpected(err);
  }
  return heldChild{pid, holdPair[0], report[0]};
}

}  // namespace

core::Result<pid_t> spawnChildFromFile(const descriptorSpawn& plan, const std::string& path,
                                       std::vector<std::string> args,
                                       const std::optional<std::vector<std::string>>& env) {
  auto child = forkChild(plan, path, std::move(args), env, false);
  if (!child) return std::unexpected(child.error());
  if (core::Error err = readExecReport(child->pid, child->reportFd, path, true)) return std::unexpected(err);
  return child->pid;
}

core::Result<heldChild> spawnHeldChildFromFile(const descriptorSpawn& plan, const std::string& path,
                                               std::vector<std::string> args,
                                               const std::optional<std::vector<std::string>>& env) {
  return forkChild(plan, path, std::move(args), env, true);
}

core::Error releaseHeldChild(heldChild& child, const std::string& path) {
  if (child.releaseFd < 0) return {};
  const char go = 1;
  ssize_t n;
  do {
    n = ::send(child.releaseFd, &go, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int sendErr = n == 1 ? 0 : errno;
  ::close(child.releaseFd);
  child.releaseFd = -1;
  const int reportFd = std::exchange(child.reportFd, -1);
  core::Error report = readExecReport(child.pid, reportFd, path, false);
  if (report) return report;
  if (sendErr != 0) return core::NewPathError("fork/exec", path, sendErr);
  return {};
}

void abandonHeldChild(heldChild& child) {
  if (child.releaseFd >= 0) ::close(std::exchange(child.releaseFd, -1));
  if (child.reportFd >= 0) ::close(std::exchange(child.reportFd, -1));
}

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace vemo::platform
