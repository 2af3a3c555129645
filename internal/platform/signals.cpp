/*
 * Turns stop signals into cancelled contexts. NotifyContext puts a cancel function into a
 * process-wide registry guarded by a mutex; the watcher's thread reads signals from a signalfd and
 * has deliver call the registered functions, or end the process when there are none.
 * WaitStopSignal bypasses the registry and takes a signal directly on its caller's thread. Both
 * ways need BlockStopSignals to have run first, because only a blocked signal stays pending until
 * it is read.
 */
#include "internal/platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vemo::platform {

namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The contexts that a stop signal ends, by registration number.
struct registry {
  std::mutex mu;
  // Only grows, so a stop called late cannot erase another context's entry.
  uint64_t next = 0;
  std::map<uint64_t, core::CancelFunc> contexts;
};

registry& signalRegistry() {
  static registry r;
  return r;
}

// A stop signal with nothing registered: end the process by that signal,
// as its default action would have.
[[noreturn]] void endBySignal(int sig) {
  // The default action has to be restored first: if the signal was being ignored, as nohup does
  // with SIGHUP, raising it would have no effect.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  // The calling thread has the signal blocked, so without this unblocking raise would merely leave
  // it pending.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of a stop signal ends the process
}

// Entries are not removed here, so until its stop runs a cancelled context still counts as
// registered: a second SIGINT cancels again, without effect, and does not end the process.
void deliver(int sig) {
  registry& r = signalRegistry();
  std::unique_lock lock(r.mu);
  if (r.contexts.empty()) {
    lock.unlock();
    endBySignal(sig);
  }
  std::vector<core::CancelFunc> cancels;
  for (auto& [id, cancel] : r.contexts) cancels.push_back(cancel);
  lock.unlock();
  // Outside the lock: a cancellation may run callbacks that call stop.
  for (const core::CancelFunc& cancel : cancels) cancel();
}

}  // namespace

core::Error BlockStopSignals() {
  sigset_t set = stopSignalSet();
  // pthread_sigmask returns its error code and does not set errno, hence rc goes into the error.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return core::NewSyscallError("pthread_sigmask", rc);
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) return core::NewSyscallError("sigaction", errno);
  return {};
}

struct StopSignalWatcher::Impl {
  int sigFd = -1;
  int wakeFd = -1;
  std::thread thread;

  ~Impl() {
    if (sigFd >= 0) ::close(sigFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is looked at before the signal, so a signal arriving together with the
      // shutdown is left unread and stays pending.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info{};
      ssize_t n = ::read(sigFd, &info, sizeof info);
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      deliver(static_cast<int>(info.ssi_signo));
    }
  }
};

// An early return leaves the thread unstarted, which the destructor detects with joinable; a
// descriptor already opened is closed by Impl.
StopSignalWatcher::StopSignalWatcher() : impl_(std::make_unique<Impl>()) {
  sigset_t set = stopSignalSet();
  impl_->sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (impl_->sigFd < 0) {
    err_ = core::NewSyscallError("signalfd", errno);
    return;
  }
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wakeFd < 0) {
    err_ = core::NewSyscallError("eventfd", errno);
    return;
  }
  // The thread uses the heap object, whose address is stable, and the destructor joins the thread
  // before impl_ is freed.
  Impl* raw = impl_.get();
  impl_->thread = std::thread([raw] {
    // The signals stay blocked here too: they are read, never delivered.
    sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    raw->run();
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    // An eventfd takes writes of 8 bytes; a nonzero count makes it readable, which ends the poll
    // in run.
    [[maybe_unused]] ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
    impl_->thread.join();
  }
}

int WaitStopSignal(std::optional<std::chrono::milliseconds> within) {
  sigset_t set = stopSignalSet();
  struct sigaction term {};
  // On Linux a blocked signal can become pending even while ignored, and sigwait would then return
  // it. The action is read once per call, so a change during a wait is not noticed.
  if (::sigaction(SIGTERM, nullptr, &term) == 0 && term.sa_handler == SIG_IGN) sigdelset(&set, SIGTERM);
  if (!within) {
    int sig = 0;
    return ::sigwait(&set, &sig) == 0 ? sig : 0;
  }
  const auto until = std::chrono::steady_clock::now() + *within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
    // A within of zero or less returns 0 here without looking for a pending signal.
    if (left.count() <= 0) return 0;
    timespec ts{};
    // 1.5 s left becomes tv_sec 1 and tv_nsec 500000000.
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    if (const int sig = ::sigtimedwait(&set, nullptr, &ts); sig >= 0) return sig;
    // EAGAIN means the time ran out; after an interruption the loop waits for what is left.
    if (errno == EAGAIN) return 0;
  }
}

core::Error IgnoreTerminationSignal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  // The ignored action is itself the flag that WaitStopSignal looks up; no other state is kept.
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) return core::NewSyscallError("sigaction", errno);
  return {};
}

// The end of the parent does not unregister the child: the entry stays until stop is called, and
// while it stays a stop signal will not end the process.
NotifyContextResult NotifyContext(const core::Context& parent) {
  core::WithCancelResult child = core::WithCancel(parent);
  registry& r = signalRegistry();
  uint64_t id = 0;
  {
    std::lock_guard lock(r.mu);
    id = r.next++;
    r.contexts.emplace(id, child.cancel);
  }
  core::CancelFunc cancel = child.cancel;
  auto stop = [id, cancel] {
    {
      registry& reg = signalRegistry();
      std::lock_guard lock(reg.mu);
      reg.contexts.erase(id);
    }
    // Called after the lock is released, since a cancellation may run callbacks that call another
    // stop, which takes the same mutex. Repeating it is harmless, as erasing a missing id does
    // nothing.
    cancel();
  };
  return {std::move(child.ctx), std::move(stop)};
}

}  // namespace vemo::platform
