/*
 * Starts service processes, or takes hold of ones already running, and keeps each behind a pidfd
 * through which it is polled, waited for and signalled. Start picks a spawn route from the
 * command's options, opens the pidfd while the child is still unreaped, and hands any hold
 * descriptors to the ServiceProcess. From there Release lets a held child go on, Wait collects the
 * exit, and the destructor reaps what has ended without blocking. The handle remembers whether the
 * process is a child, since an adopted one can be signalled but not reaped.
 */
#include "internal/platform/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/platform/process.h"
#include "internal/platform/spawn.h"

namespace vemo::platform {

namespace {

// waitid's id type for a pidfd (Linux 5.4), which the C library's enum
// does not name.
constexpr idtype_t idPidfd = static_cast<idtype_t>(3);

// The plain route: file actions run in the child in the order they are added here. Args is moved
// out of cmd, while Path stays intact because Start still reads it afterwards.
core::Result<pid_t> spawnByPath(ServiceCommand& cmd) {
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
  // Has to follow the copies above: with StdoutFd 7, descriptor 7 is first duplicated onto 1 and
  // only then closed with everything else from 3 up.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.Dir.c_str());
  setCleanSignalsAndGroup(setup, true);
  return spawnChild(setup, cmd.Path, std::move(cmd.Args), cmd.Env);
}

}  // namespace

core::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(ServiceCommand cmd) {
  // Checked up front because a failed spawn yields a single errno that does not say which step
  // failed; this way a missing folder is reported under its own name.
  if (!cmd.Dir.empty()) {
    struct stat st {};
    if (::stat(cmd.Dir.c_str(), &st) != 0) return std::unexpected(core::NewPathError("chdir", cmd.Dir, errno));
  }
  core::Result<pid_t> spawned;
  heldChild held;
  // Held is tested first and carries the other options along in its plan, so a held child may also
  // use ExecFd, GroupOnly or KillWithParent. A command with none of these takes the plain route.
  if (cmd.Held) {
    descriptorSpawn plan;
    plan.execFd = cmd.ExecFd;
    plan.stdio[1] = cmd.StdoutFd;
    plan.stdio[2] = cmd.StderrFd;
    plan.dir = cmd.Dir;
    plan.newSession = !cmd.GroupOnly;
    plan.killWithParent = cmd.KillWithParent;
    auto child = spawnHeldChildFromFile(plan, cmd.Path, std::move(cmd.Args), cmd.Env);
    if (!child) return std::unexpected(child.error());
    held = *child;
    spawned = held.pid;
  } else if (cmd.ExecFd >= 0 || cmd.GroupOnly || cmd.KillWithParent) {
    descriptorSpawn plan;
    plan.execFd = cmd.ExecFd;
    plan.stdio[1] = cmd.StdoutFd;
    plan.stdio[2] = cmd.StderrFd;
    plan.dir = cmd.Dir;
    plan.newSession = !cmd.GroupOnly;
    plan.killWithParent = cmd.KillWithParent;
    spawned = spawnChildFromFile(plan, cmd.Path, std::move(cmd.Args), cmd.Env);
  } else {
    spawned = spawnByPath(cmd);
  }
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  // The child is ours and unreaped, so its id cannot be reused before the
  // pidfd holds it.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    // Saved before the cleanup, whose own system calls may overwrite errno.
    const int e = errno;
    abandonHeldChild(held);
    ::kill(pid, SIGKILL);
    // Without a handle nobody else would collect this child, so it is reaped here; an interrupted
    // waitpid is retried so that no zombie stays behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(core::NewSyscallError("pidfd_open", e));
  }
  ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
  std::unique_ptr<ServiceProcess> process(new ServiceProcess(pid, static_cast<int>(pidfd), true));
  // The hold's descriptors now belong to the handle, which gives them up in Release or in its
  // destructor.
  process->releaseFd_ = held.releaseFd;
  process->reportFd_ = held.reportFd;
  process->path_ = cmd.Path;
  return process;
}

core::Error ServiceProcess::Release() {
  // Both members become -1 before the call, so whatever its outcome Held() is false afterwards, a
  // second Release has no hold left to end, and the destructor does not pass on the same
  // descriptors.
  heldChild held{pid_, std::exchange(releaseFd_, -1), std::exchange(reportFd_, -1)};
  return releaseHeldChild(held, path_);
}

// The pidfd binds to whichever process has this id at the time of the call; only from then on does
// reuse of the id not matter. The false passed below makes Wait refuse and the destructor skip
// reaping.
core::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Adopt(pid_t pid) {
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return std::unexpected(core::NewSyscallError("pidfd_open", errno));
  ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, static_cast<int>(pidfd), false));
}

ServiceProcess::~ServiceProcess() {
  heldChild held{pid_, releaseFd_, reportFd_};
  // Comes before the reaping: a child still waiting for its Release must not outlive the handle,
  // unlike one that is already running its program.
  abandonHeldChild(held);
  if (child_ && !reaped_) {
    siginfo_t info{};
    ::waitid(idPidfd, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  }
  ::close(pidfd_);
}

core::Error ServiceProcess::Wait() {
  if (!child_) return core::NewSyscallError("waitid", ECHILD);
  siginfo_t info{};
  // WEXITED alone means that a stopped or continued child does not end the wait.
  while (::waitid(idPidfd, static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
    if (errno != EINTR) return core::NewSyscallError("waitid", errno);
  }
  reaped_ = true;
  // si_status holds the exit code after a normal exit and the signal number otherwise: exit(3)
  // gives ExitError{3, 0}, death by SIGKILL gives ExitError{-1, 9}.
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return {};
    return core::NewTypedError(ExitError{info.si_status, 0}, "exit status " + std::to_string(info.si_status));
  }
  std::string text = "signal: " + signalText(info.si_status);
  if (info.si_code == CLD_DUMPED) text += " (core dumped)";
  return core::NewTypedError(ExitError{-1, info.si_status}, std::move(text));
}

bool ServiceProcess::ExitedWithin(std::chrono::milliseconds wait) const {
  // A fixed deadline keeps interruptions from stretching the wait: with 500 ms asked and a signal
  // after 200, the next poll gets at most 300.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    // Clamped at 0 because poll takes a negative timeout as "wait forever"; a wait of 0 is thus a
    // single check.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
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
  // Sent even when the group signal failed. When it succeeded, the child is signalled a second
  // time, so a handler for sig may run twice.
  core::Error direct = Signal(sig);
  return first ? first : direct;
}

}  // namespace vemo::platform
