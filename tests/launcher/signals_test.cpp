// Stop signals as the program receives them: blocked in every thread,
// read by one watcher, turned into the end of the registered context.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/launcher/child.h"

namespace vemo::launchertest {
namespace {

TEST(StopSignals, EachEndsTheContextAndASecondChangesNothing) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(sig));
    Child c = startChild({SIGNAL_CHILD, "registered"});
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(readLine(c.out), "ready");
    ASSERT_EQ(::kill(c.pid, sig), 0);
    EXPECT_EQ(readLine(c.out), "ended");
    // The context has ended already; a second signal must neither end the
    // process nor do anything else.
    ASSERT_EQ(::kill(c.pid, sig), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ChildRun r = finish(c);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

TEST(StopSignals, WithNothingRegisteredTheProcessEndsByTheSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(sig));
    Child c = startChild({SIGNAL_CHILD, "unregistered"});
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(readLine(c.out), "ready");
    ASSERT_EQ(::kill(c.pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    ::close(c.in);
    ::close(c.out);
    ::close(c.err);
  }
}

}  // namespace
}  // namespace vemo::launchertest
