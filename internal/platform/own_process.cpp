#include "internal/platform/own_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vemo::platform {

namespace {

int64_t monotonicMillis() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The survivor's life after the fork. alive reads end of file once the
// starter is gone; a byte on settled tells the starter that this process has
// left its group and session.
[[noreturn]] void runSurvivor(int alive, int settled, int64_t holdMillis) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  pollfd listeners[8];
  nfds_t n = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd == alive || fd == settled) continue;
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (n < 8 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting != 0) {
      listeners[n++] = {fd, POLLIN, 0};
    } else {
      ::close(fd);
    }
  }
  const char one = 1;
  [[maybe_unused]] ssize_t said = ::write(settled, &one, 1);
  ::close(settled);
  char byte;
  while (::read(alive, &byte, 1) != 0) {
  }
  ::close(alive);
  const int64_t end = monotonicMillis() + holdMillis;
  for (;;) {
    const int64_t left = end - monotonicMillis();
    if (left <= 0) ::_exit(0);
    if (::poll(listeners, n, static_cast<int>(left)) <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if ((listeners[i].revents & POLLIN) == 0) continue;
      const int c = ::accept(listeners[i].fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
}

}  // namespace

core::Result<pid_t> ForkProcess() {
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(core::NewSyscallError("fork", errno));
  return pid;
}

core::Result<pid_t> StartIdleChild() {
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(core::NewSyscallError("fork", errno));
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

core::Result<pid_t> StartListenerSurvivor(std::chrono::seconds hold) {
  // The descendant reads the end of this pipe: end of file once this
  // process is gone, however it ends. The write end stays open until then.
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) return std::unexpected(core::NewSyscallError("pipe2", errno));
  // Until the descendant has left this process's group and session, a stop
  // sent to the group would end it too; on a busy machine it may not have
  // run at all before the caller is stopped.
  int settled[2];
  if (::pipe2(settled, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(alive[0]);
    ::close(alive[1]);
    return std::unexpected(core::NewSyscallError("pipe2", err));
  }
  const pid_t pid = ::fork();
  if (pid == 0) runSurvivor(alive[0], settled[1], static_cast<int64_t>(hold.count()) * 1000);
  const int forkErr = errno;
  ::close(alive[0]);
  ::close(settled[1]);
  if (pid > 0) {
    // A byte once the descendant is on its own; end of file if it died.
    char byte;
    while (::read(settled[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(settled[0]);
  if (pid < 0) {
    ::close(alive[1]);
    return std::unexpected(core::NewSyscallError("fork", forkErr));
  }
  return pid;
}

void EndCallingThread() {
  for (;;) ::syscall(SYS_exit, 0);
}

void ExitAtOnce(int code) { ::_exit(code); }

core::Error SuspendProcess() {
  if (::kill(::getpid(), SIGSTOP) != 0) return core::NewSyscallError("kill", errno);
  return {};
}

}  // namespace vemo::platform
