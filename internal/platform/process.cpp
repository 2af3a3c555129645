/*
 * Runs a child program and gathers its output and exit status in one poll loop, on the thread that
 * calls Wait. Start prepares the pipes and the spawn actions, spawns the child, then ties
 * killGroup to the context. Nothing is read or fed before Wait, so a child that fills a pipe
 * stalls until then. The loop serves the streams and watches for the leader's exit; the child is
 * reaped after it, and the status becomes the result. A kill from another thread meets the loop
 * through the mutex, the killed flag and an eventfd.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "internal/platform/env.h"
#include "internal/platform/spawn.h"

namespace vemo::platform {

namespace {

// Writes to a pipe whose reader is gone must fail with EPIPE, not end the
// program. Installed once, only over the default disposition.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

// Sole owner of a descriptor, -1 when it holds none. A move leaves the source at -1, so a
// descriptor is closed once, and an early return from Start closes the pipes made so far.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec is set as the pipe is made, so a child spawned meanwhile by another thread cannot
// inherit an end and hold off end of stream. The copies that dup2 makes at 0, 1 and 2 do not carry
// the flag.
core::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(core::NewSyscallError("pipe2", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Applied to our pipe ends alone. The two ends have separate status flags, so the child's own
// reads and writes still block as it expects.
void setNonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

constexpr auto kKilledGrace = std::chrono::milliseconds(200);

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  Fd pidfd;
  Fd wakeFd;  // written by killGroup so that Wait notices a kill at once
  Fd stdinFd, stdoutFd, stderrFd;
  std::string stdinData;
  size_t stdinOff = 0;
  size_t maxStdout = 0, maxStderr = 0;
  bool closeAtLimit = false;
  core::DoneRegistration reg;

  std::mutex mu;        // guards reaped against a concurrent kill
  bool reaped = false;  // once reaped the pid may be reused: never signal it
  // Set under mu, but read by run without it, hence atomic.
  std::atomic<bool> killed{false};

  bool waited = false;
  RunResult result;

  std::function<void(int, std::string_view)> onOutput;

  void killGroup() {
    std::lock_guard lock(mu);
    if (reaped) return;
    killed.store(true);
    // The leader stays a zombie until reaped, so its group id cannot be reused.
    ::kill(-pid, SIGKILL);
    // After the leader's exit, a descendant outside the group may keep a pipe open and silent;
    // without this write, poll would then sleep on and the grace period would never start.
    if (wakeFd) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd.get(), &one, sizeof one);
    }
  }

  // Reads until the pipe is empty for now (EAGAIN) or ended, which resets fd and so takes it out
  // of the loop. With max 10, 8 bytes held and 5 read, room is 2: 2 bytes are kept and dropped
  // grows by 3.
  void drain(Fd& fd, std::string& out, uint64_t& dropped, size_t max, int stream) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        if (onOutput) onOutput(stream, std::string_view(buf, static_cast<size_t>(n)));
        size_t room = out.size() < max ? max - out.size() : 0;
        size_t keep = std::min(room, static_cast<size_t>(n));
        out.append(buf, keep);
        dropped += static_cast<size_t>(n) - keep;
        // Output of exactly max bytes leaves dropped at 0, so the stream closes only on the first
        // byte beyond the limit.
        if (dropped > 0 && closeAtLimit) {
          fd.reset();
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // end of stream or a read error
      return;
    }
  }

  // Writes what the pipe takes and resumes from stdinOff at the next POLLOUT. The final reset is
  // what gives the child its end of input.
  void feedStdin() {
    while (stdinOff < stdinData.size()) {
      ssize_t n = ::write(stdinFd.get(), stdinData.data() + stdinOff, stdinData.size() - stdinOff);
      if (n > 0) {
        stdinOff += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      break;  // EPIPE: the child stopped reading, which is its business
    }
    stdinFd.reset();
  }

  // True once the leader has exited (not reaped).
  bool checkExited() {
    siginfo_t info{};
    info.si_pid = 0;
    // WNOWAIT leaves the zombie in place for the waitpid in run. With WNOHANG a child still
    // running also returns 0, told apart by si_pid staying 0. ECHILD counts as exited, or the loop
    // would wait for a child that is no longer there.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid != 0;
  }

  void run() {
    bool exited = false;
    std::optional<core::Clock::time_point> graceEnd;
    // The leader's exit alone does not end the loop: without a kill, it goes on until each stream
    // has closed too, however long a descendant holds one.
    while (stdoutFd || stderrFd || stdinFd || !exited) {
      if (exited && killed.load()) {
        // A descendant that left the group may still hold a pipe: stop
        // waiting for it shortly after the kill, as Go's WaitDelay does.
        if (!graceEnd) graceEnd = core::Clock::now() + kKilledGrace;
        if (core::Clock::now() >= *graceEnd) break;
      }
      std::array<pollfd, 5> fds{};
      size_t n = 0;
      int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1, wakeIdx = -1;
      if (wakeFd) {
        wakeIdx = static_cast<int>(n);
        fds[n++] = {wakeFd.get(), POLLIN, 0};
      }
      if (stdoutFd) {
        outIdx = static_cast<int>(n);
        fds[n++] = {stdoutFd.get(), POLLIN, 0};
      }
      if (stderrFd) {
        errIdx = static_cast<int>(n);
        fds[n++] = {stderrFd.get(), POLLIN, 0};
      }
      if (stdinFd) {
        inIdx = static_cast<int>(n);
        fds[n++] = {stdinFd.get(), POLLOUT, 0};
      }
      if (!exited && pidfd) {
        pidIdx = static_cast<int>(n);
        fds[n++] = {pidfd.get(), POLLIN, 0};
      }
      int timeout = -1;
      if (!exited && !pidfd) timeout = 10;  // no pidfd: look at the child now and then
      if (!exited && killed.load()) timeout = 10;
      if (graceEnd) {
        // The cast truncates, so 0.4 ms left becomes 0; the added 1 makes poll sleep past the
        // deadline instead of spinning up to it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*graceEnd - core::Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(left, 0) + 1);
      }
      int rc = ::poll(fds.data(), n, timeout);
      if (rc < 0 && errno != EINTR) break;
      if (rc > 0) {
        // Any event counts, POLLHUP included: the read then returns 0 and closes the stream, where
        // testing POLLIN alone would leave poll returning at once forever.
        if (outIdx >= 0 && fds[outIdx].revents) drain(stdoutFd, result.Stdout, result.StdoutDropped, maxStdout, 1);
        if (errIdx >= 0 && fds[errIdx].revents) drain(stderrFd, result.Stderr, result.StderrDropped, maxStderr, 2);
        if (inIdx >= 0 && fds[inIdx].revents) feedStdin();
        if (wakeIdx >= 0 && fds[wakeIdx].revents) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(wakeFd.get(), &v, sizeof v);
        }
      }
      // Without a pidfd, pidIdx stays -1 and the child is looked at on every round, at most about
      // 10 ms apart.
      if (!exited && (pidIdx < 0 || (rc > 0 && fds[pidIdx].revents) || killed.load())) exited = checkExited();
    }
    stdinFd.reset();
    stdoutFd.reset();
    stderrFd.reset();

    reg.Stop();
    int status = 0;
    {
      // Reaping and setting reaped are one step under mu, so a concurrent killGroup either signals
      // before the id is released or sees reaped and does nothing.
      std::lock_guard lock(mu);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    // A signal leaves ExitCode at its initial -1, and any status but 0 also fills Err.
    if (WIFEXITED(status)) {
      result.ExitCode = WEXITSTATUS(status);
      if (result.ExitCode != 0) {
        result.Err =
            core::NewTypedError(ExitError{result.ExitCode, 0}, "exit status " + std::to_string(result.ExitCode));
      }
    } else if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      std::string text = "signal: " + signalText(sig);
      if (WCOREDUMP(status)) text += " (core dumped)";
      result.Err = core::NewTypedError(ExitError{-1, sig}, std::move(text));
    }
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Killing first keeps the destructor from waiting for a child that would run on; Wait then reaps
// it, so no zombie is left.
Process::~Process() {
  if (impl_ && !impl_->waited) {
    impl_->killGroup();
    Wait();
  }
}

pid_t Process::Pid() const { return impl_->pid; }

void Process::Kill() { impl_->killGroup(); }

RunResult Process::Wait() {
  if (!impl_->waited) {
    impl_->waited = true;
    impl_->run();
  }
  return impl_->result;
}

core::Result<std::unique_ptr<Process>> Process::Start(const core::Context& ctx, Command cmd) {
  if (core::Error err = ctx.Err()) return std::unexpected(err);
  ignoreSigpipe();

  if (!cmd.Dir.empty()) {
    // Checked before any pipe exists, so that a missing folder is reported as a chdir error naming
    // it. The child itself changes folder through the spawn action added below.
    struct stat st {};
    if (::stat(cmd.Dir.c_str(), &st) != 0) return std::unexpected(core::NewPathError("chdir", cmd.Dir, errno));
  }

  spawnSetup setup;
  auto impl = std::make_unique<Impl>();
  impl->maxStdout = cmd.MaxStdout;
  impl->maxStderr = cmd.MaxStderr;
  impl->closeAtLimit = cmd.CloseAtLimit;
  impl->onOutput = std::move(cmd.OnOutput);

  Fd childIn;
  if (cmd.Stdin) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    childIn = std::move(p->read);
    impl->stdinFd = std::move(p->write);
    impl->stdinData = std::move(*cmd.Stdin);
    posix_spawn_file_actions_adddup2(&setup.actions, childIn.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  Pipe outPipe, errPipe;
  if (cmd.DiscardOutput) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    auto out = makePipe();
    if (!out) return std::unexpected(out.error());
    auto err = makePipe();
    if (!err) return std::unexpected(err.error());
    outPipe = std::move(*out);
    errPipe = std::move(*err);
    posix_spawn_file_actions_adddup2(&setup.actions, outPipe.write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errPipe.write.get(), 2);
  }
  // Descriptors opened elsewhere without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.Dir.c_str());

  // Own process group or session; default signal dispositions and an empty
  // mask, so the child does not inherit our ignored SIGPIPE or our blocked
  // signals.
  setCleanSignalsAndGroup(setup, cmd.NewSession);
  auto spawned = spawnChild(setup, cmd.Path, std::move(cmd.Args), cmd.Env);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  impl->pid = pid;

  // Our copies of the child's ends must go: an open write end here would keep stdout and stderr
  // from ever reaching end of stream, and an open read end would hide EPIPE from feedStdin.
  childIn.reset();
  outPipe.write.reset();
  errPipe.write.reset();
  impl->stdoutFd = std::move(outPipe.read);
  impl->stderrFd = std::move(errPipe.read);
  if (impl->stdoutFd) setNonblock(impl->stdoutFd.get());
  if (impl->stderrFd) setNonblock(impl->stderrFd.get());
  if (impl->stdinFd) {
    setNonblock(impl->stdinFd.get());
    // Empty input closes the pipe now, so the child reads end of input without waiting for Wait.
    if (impl->stdinData.empty()) impl->stdinFd.reset();
  }
  // The child is not reaped yet, so pid still names it. On failure pidfd stays empty and run falls
  // back to timed checks.
  long pfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pfd >= 0) {
    impl->pidfd = Fd(static_cast<int>(pfd));
    ::fcntl(impl->pidfd.get(), F_SETFD, FD_CLOEXEC);
  }

  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd >= 0) impl->wakeFd = Fd(efd);

  // The pointer stays valid when impl moves into the Process, since the Impl itself does not move.
  // Registration comes after pid and wakeFd are set because killGroup uses both: with the initial
  // pid of -1, its target -pid would be process 1.
  Impl* raw = impl.get();
  impl->reg = ctx.OnDone([raw] { raw->killGroup(); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

RunResult Run(const core::Context& ctx, Command cmd) {
  auto p = Process::Start(ctx, std::move(cmd));
  if (!p) {
    RunResult r;
    r.Err = p.error();
    return r;
  }
  return (*p)->Wait();
}

}  // namespace vemo::platform
