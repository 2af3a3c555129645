// A program's calls on its own process: waiting for stop signals with
// SIGTERM ignored or not, forks of it, a descendant that keeps its listening
// sockets after it ended, ending one thread or the whole process, and
// pausing it. Each runs in a forked child of the test, whose exit status
// says which step went wrong: they change the process they run in.
#include "internal/platform/own_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/proc.h"
#include "internal/platform/signals.h"
#include "internal/platform/tcp.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::platform {
namespace {

// Runs body in a forked child that ends with body's result, and returns the
// child's wait status; a child that has not ended within a minute is killed
// (its status then says SIGKILL).
int ownProcessChildStatus(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = -1;
  const bool ended = vemo::testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                              std::chrono::minutes(1));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return status;
}

// Each stop signal sent while blocked is taken by WaitStopSignal, which
// otherwise returns 0 once its time passed; once SIGTERM is ignored it is
// not taken (nor does it end the process), while SIGINT still is.
TEST(WaitStopSignal, TakesEachStopSignalAndNotAnIgnoredTermination) {
  const int status = ownProcessChildStatus([] {
    if (BlockStopSignals()) return 2;
    if (WaitStopSignal(std::chrono::milliseconds(20)) != 0) return 3;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      ::kill(::getpid(), sig);
      if (WaitStopSignal() != sig) return 4;
      ::kill(::getpid(), sig);
      if (WaitStopSignal(std::chrono::minutes(1)) != sig) return 5;
    }
    if (IgnoreTerminationSignal()) return 6;
    ::kill(::getpid(), SIGTERM);
    if (WaitStopSignal(std::chrono::milliseconds(20)) != 0) return 7;
    ::kill(::getpid(), SIGINT);
    if (WaitStopSignal() != SIGINT) return 8;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ForkProcess returns 0 in the child and its id in the parent; an idle
// child stays in the parent's group until a signal ends it.
TEST(OwnProcess, ForksAndAnIdleChildThatWaitsForASignal) {
  const int status = ownProcessChildStatus([] {
    auto forked = ForkProcess();
    if (!forked) return 2;
    if (*forked == 0) ::_exit(9);
    int st = 0;
    if (::waitpid(*forked, &st, 0) != *forked || !WIFEXITED(st) || WEXITSTATUS(st) != 9) return 3;

    auto idle = StartIdleChild();
    if (!idle || *idle <= 0) return 4;
    if (::getpgid(*idle) != ::getpgrp() || ::getsid(*idle) != ::getsid(0)) return 5;
    if (::waitpid(*idle, &st, WNOHANG) != 0) return 6;
    ::kill(*idle, SIGTERM);
    if (::waitpid(*idle, &st, 0) != *idle || !WIFSIGNALED(st) || WTERMSIG(st) != SIGTERM) return 7;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A process listens, starts a survivor and ends: the port still takes
// connections, each accepted and closed by the survivor, which runs in a
// session of its own; once it is killed, nothing holds the port.
TEST(StartListenerSurvivor, KeepsThePortAfterTheProcessEnded) {
  auto listener = TCPListener::Listen("127.0.0.1:0");
  ASSERT_OK(listener);
  const std::string addr = listener->Addr();
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const int status = ownProcessChildStatus([&] {
    ::close(said[0]);
    auto survivor = StartListenerSurvivor(std::chrono::seconds(120));
    if (!survivor) return 2;
    const pid_t pid = *survivor;
    return ::write(said[1], &pid, sizeof pid) == sizeof pid ? 0 : 3;
  });
  ::close(said[1]);
  ASSERT_OK(listener->Close());
  pid_t survivor = 0;
  const bool told = ::read(said[0], &survivor, sizeof survivor) == sizeof survivor;
  ::close(said[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(told);
  ASSERT_GT(survivor, 0);
  EXPECT_NE(::getsid(survivor), ::getsid(0));
  EXPECT_NE(::getpgid(survivor), ::getpgrp());

  for (int i = 0; i < 2; ++i) {
    auto conn = DialTCP(addr, std::chrono::seconds(30));
    ASSERT_OK(conn);
    conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    char byte;
    auto n = conn->Read({&byte, 1});
    EXPECT_TRUE(n.has_value() && *n == 0) << "the survivor did not close the connection it accepted";
  }
  ASSERT_EQ(::kill(survivor, SIGKILL), 0);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return !ProcessAlive(survivor); }, std::chrono::minutes(1)));
  EXPECT_FALSE(DialTCP(addr, std::chrono::seconds(30)).has_value()) << "the port is still held";
}

// EndCallingThread ends the main thread alone: another thread sees it a
// zombie and ends the whole process with its own status through ExitAtOnce,
// while a third thread still waits.
TEST(OwnProcess, EndingTheMainThreadLeavesTheOthersAndExitAtOnceEndsThemAll) {
  const int status = ownProcessChildStatus([]() -> int {
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    std::thread([] {
      const pid_t self = Getpid();
      for (;;) {
        auto st = ReadProcessStat(self);
        if (st && st->State == 'Z') ExitAtOnce(7);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }).detach();
    EndCallingThread();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// SuspendProcess stops the whole process until it is continued, and then
// returns.
TEST(OwnProcess, SuspendStopsTheProcessUntilContinued) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(SuspendProcess() ? 2 : 5);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP) << status;
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

}  // namespace
}  // namespace vemo::platform
