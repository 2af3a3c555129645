// Process and listener identity.
#include "internal/launcher/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/launcher/ownership.h"
#include "internal/launcher/port_probe.h"
#include "internal/platform/folders.h"
#include "tests/launcher/child.h"
#include "tests/launcher/service_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::launcher {
namespace {

// Uses the test's own process, which surely runs and whose program path is known from another
// source.
TEST(LauncherServiceIdentity, OwnProcessAndRefusedIds) {
  auto self = launcherServiceIdentity(::getpid());
  ASSERT_OK(self);
  auto exe = platform::Executable();
  ASSERT_OK(exe);
  // The expected path is canonicalised too, so a symbolic link on the way to the test program
  // cannot make the two sides differ.
  EXPECT_EQ(self->executable, *canonicalServiceExecutable(*exe));
  EXPECT_TRUE(self->started.starts_with("linux-start-")) << self->started;
  // Two readings of one live process must compare equal, or a stored identity could not be matched
  // against a later one.
  auto again = launcherServiceIdentity(::getpid());
  ASSERT_OK(again);
  EXPECT_EQ(*self, *again);

  // The edges of the accepted range: 0, 1 and negatives below it, maxServicePID + 1 just above it.
  // 1 << 32 would become 0 if it were cut to 32 bits, so the range has to be checked on the full
  // 64-bit value.
  for (int64_t pid : {int64_t{0}, int64_t{1}, int64_t{-5}, maxServicePID + 1, int64_t{1} << 32}) {
    auto got = launcherServiceIdentity(pid);
    ASSERT_ERR(got) << pid;
    EXPECT_EQ(got.error().message(), "OWN-OPEN-PROCESS") << pid;
    EXPECT_EQ(got.error().causes()[0].message(), "invalid process identifier");
  }
}

TEST(LauncherServiceIdentity, AnotherProcessTwiceAndAfterItEnded) {
  launchertest::Child c = launchertest::startChild({"/bin/sleep", "30"});
  ASSERT_GT(c.pid, 0);
  // Wait until the child runs sleep (the image changes at exec).
  processIdentity first;
  // The reading that passes is kept in first, so the comparison below uses a reading taken after
  // exec and not one of the forked test program.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto id = launcherServiceIdentity(c.pid);
    if (id) first = *id;
    return id && first.executable.ends_with("/sleep");
  }));
  // Compared as files rather than as text, because /bin is a link to /usr/bin on many systems and
  // the process then reports the resolved path.
  EXPECT_TRUE(sameServiceExecutable(first.executable, "/bin/sleep"));
  auto second = launcherServiceIdentity(c.pid);
  ASSERT_OK(second);
  EXPECT_EQ(first, *second);
  EXPECT_TRUE(processAlive(c.pid));

  ::kill(c.pid, SIGKILL);
  // Not yet reaped: a zombie is not running.
  EXPECT_TRUE(testing::WaitUntil([&] { return !processAlive(c.pid); }));
  // The process id still exists here, yet the lookup must fail. The message has no OS error,
  // unlike the one after the child is reaped.
  auto zombie = launcherServiceIdentity(c.pid);
  ASSERT_ERR(zombie);
  EXPECT_EQ(zombie.error().message(), "OWN-OPEN-PROCESS");
  // Once the child is reaped its id names nothing, so the next lookup fails with error 2 (ENOENT).
  launchertest::finish(c);
  auto gone = launcherServiceIdentity(c.pid);
  ASSERT_ERR(gone);
  EXPECT_EQ(gone.error().message(), "OWN-OPEN-PROCESS / OS error 2");
  EXPECT_FALSE(processAlive(c.pid));
}

// A service whose main thread ended first while its other threads still
// serve (the vemo-standins "slow-exit" fault): running and exiting as its
// record names it, its port still open, until its last thread ends; then
// gone, although its zombie is not yet reaped.
TEST(ProcessAlive, AZombieMainThreadWithLiveThreadsIsStillRunning) {
  testing::TempDir dir;
  const std::string exe = launchertest::linkStandin(dir / "bin", "qdrant");
  const uint16_t port = launchertest::freePort();
  // Only the path is made here. The file must not exist until the exiting state has been checked,
  // since creating it is what lets the remaining threads end.
  const std::string release = dir / "release";
  launchertest::Child c =
      launchertest::startChild({exe}, std::vector<std::string>{"QDRANT__SERVICE__HTTP_PORT=" + std::to_string(port),
                                                               "VEMO_STANDIN_FAULTS=slow-exit=" + release});
  launchertest::childGuard end(c);
  ASSERT_GT(c.pid, 0);
  const std::string url = launchertest::loopbackURL(port);
  // An error while the service is still starting counts as "not yet", so the wait goes on until
  // this very process holds the port.
  ASSERT_TRUE(testing::WaitUntil([&] { return launcherProcessOwnsListener(c.pid, url).value_or(false); },
                                 std::chrono::seconds(30)));
  // The start mark has to be read now: after SIGTERM the identity lookup fails for this process,
  // and the later state checks need the mark.
  auto id = launcherServiceIdentity(c.pid);
  ASSERT_OK(id);
  EXPECT_EQ(recordedProcessState(c.pid, id->started), recordedProcess::running);
  // The same process id with another start mark is gone, not running. This keeps a reused id from
  // being taken for the recorded service.
  EXPECT_EQ(recordedProcessState(c.pid, "linux-start-1"), recordedProcess::gone);

  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return recordedProcessState(c.pid, id->started) == recordedProcess::exiting; },
                                 std::chrono::seconds(30)));
  EXPECT_TRUE(processAlive(c.pid));
  // Identity and liveness part ways here: the identity can no longer be read, while processAlive
  // stays true because threads still run.
  EXPECT_ERR(launcherServiceIdentity(c.pid));
  EXPECT_TRUE(qdrantPortListening(core::Context::Background(), url).value_or(false));
  // The tests' own look at what runs sees it too.
  EXPECT_EQ(launchertest::processesOf(exe), std::vector<pid_t>{c.pid});

  // Opening the stream creates the empty file, and the temporary closes it at the end of the
  // statement.
  std::ofstream(release) << "";
  // The child is reaped only by finish below, so a false answer here comes from its last thread
  // ending, not from its id disappearing.
  EXPECT_TRUE(testing::WaitUntil([&] { return !processAlive(c.pid); }, std::chrono::seconds(30)));
  EXPECT_EQ(recordedProcessState(c.pid, id->started), recordedProcess::gone);
  // Nothing of it is left to hold the port.
  EXPECT_EQ(launchertest::processesOf(exe), std::vector<pid_t>{});
  EXPECT_EQ(launchertest::finish(c).exitCode, 0);
}

// Process 1 exists on a running Linux system, so false for it means the id is refused, not that
// nothing runs there.
TEST(ProcessAlive, Ids) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(1));
  EXPECT_FALSE(processAlive(maxServicePID + 1));
  EXPECT_TRUE(processAlive(::getpid()));
}

TEST(SameServiceExecutable, TextLinksAndFiles) {
  testing::TempDir dir;
  const std::string exe = dir.Write("bin/qdrant", "x", 0755);
  ASSERT_EQ(::symlink((dir / "bin").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(sameServiceExecutable(exe, exe));
  EXPECT_TRUE(sameServiceExecutable(dir / "link/qdrant", exe));
  EXPECT_TRUE(sameServiceExecutable(dir / "bin/../bin/qdrant", exe));
  EXPECT_FALSE(sameServiceExecutable(dir / "bin/QDRANT", exe));  // letter case counts here
  // A hard link has its own path that no link resolution turns into the other, so only comparing
  // the files themselves can match them.
  ASSERT_EQ(::link(exe.c_str(), (dir / "hard").c_str()), 0);
  EXPECT_TRUE(sameServiceExecutable(dir / "hard", exe));  // the same file under another name
  EXPECT_TRUE(serviceExecutableFileIdentityMatches(dir / "hard", exe));
  EXPECT_FALSE(serviceExecutableFileIdentityMatches(dir / "missing", exe));
  // Same content as the first file but a separate file, so equal bytes must not be enough.
  dir.Write("other", "x");
  EXPECT_FALSE(sameServiceExecutable(dir / "other", exe));
  // The link resolves to bin and the dot drops out, which gives the path of bin/qdrant.
  auto canonical = canonicalServiceExecutable(dir / "link/./qdrant");
  ASSERT_OK(canonical);
  EXPECT_EQ(*canonical, exe);
  // A path that cannot be resolved stays as written, cleaned.
  auto missing = canonicalServiceExecutable(dir / "nowhere/../x");
  // nowhere does not exist, so nowhere/.. is cancelled as text, leaving x in the temporary folder.
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, dir / "x");
  EXPECT_EQ(launcherCallError(0).message(), "system call failed without an error number");
  EXPECT_EQ(launcherCallError(EACCES).errnum(), EACCES);
}

TEST(LauncherServiceEndpoint, HostsAndPorts) {
  struct Case {
    std::string url, host;
    uint16_t port;
    // Empty marks a row that must be accepted; otherwise it is the exact error message.
    std::string err;
  };
  const Case cases[] = {
      {"http://LOCALHOST:6333", "127.0.0.1", 6333, ""},
      {" http://127.0.0.1:80 ", "127.0.0.1", 80, ""},
      {"http://[::1]:11434", "::1", 11434, ""},
      {"http://0.0.0.0:6333", "", 0, "service listener is not an explicit loopback address"},
      {"http://127.0.0.2:6333", "", 0, "service listener is not an explicit loopback address"},
      {"http://example.com:6333", "", 0, "service listener is not an explicit loopback address"},
      {"http://127.0.0.1", "", 0, "address 127.0.0.1: missing port in address"},
      {"http://127.0.0.1:0", "", 0, "invalid local service port"},
      {"http://127.0.0.1:65536", "", 0, "invalid local service port"},
  };
  for (const Case& c : cases) {
    auto got = launcherServiceEndpoint(c.url);
    if (c.err.empty()) {
      ASSERT_OK(got) << c.url;
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_ERR(got) << c.url;
      EXPECT_EQ(got.error().message(), c.err) << c.url;
    }
  }
}

using listener = testsupport::Listener;

// Reports an error as a test failure before turning it into false, so an EXPECT_FALSE on the
// result cannot pass merely because the lookup failed.
bool owns(int64_t pid, const std::string& url) {
  auto r = launcherProcessOwnsListener(pid, url);
  EXPECT_OK(r) << url;
  return r.value_or(false);
}

TEST(LauncherProcessOwnsListener, OnlyTheExactLoopbackSocketOfThatProcess) {
  const int64_t self = ::getpid();
  listener v4("127.0.0.1");
  ASSERT_GT(v4.port, 0);
  const std::string p4 = std::to_string(v4.port);
  EXPECT_TRUE(owns(self, "http://127.0.0.1:" + p4));
  EXPECT_TRUE(owns(self, "http://localhost:" + p4));
  // The port number alone does not decide: the same number on the other address family is a
  // different socket.
  EXPECT_FALSE(owns(self, "http://[::1]:" + p4));
  listener any("0.0.0.0");
  ASSERT_GT(any.port, 0);
  EXPECT_FALSE(owns(self, "http://127.0.0.1:" + std::to_string(any.port)));
  listener v6("::1");
  // A machine without IPv6 leaves the port at 0, and these checks are then skipped.
  if (v6.port != 0) {
    EXPECT_TRUE(owns(self, "http://[::1]:" + std::to_string(v6.port)));
    EXPECT_FALSE(owns(self, "http://127.0.0.1:" + std::to_string(v6.port)));
  }
  // Another process's listener answers false, without an error.
  launchertest::Child c = launchertest::startChild({"/bin/sleep", "30"});
  ASSERT_GT(c.pid, 0);
  // Until it runs sleep, the forked child still holds our descriptors.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto id = launcherServiceIdentity(c.pid);
    return id && id->executable.ends_with("/sleep");
  }));
  EXPECT_FALSE(owns(c.pid, "http://127.0.0.1:" + p4));
  ::kill(c.pid, SIGKILL);
  launchertest::finish(c);
  // A socket held only by a forked child is the child's.
  int pipefd[2];
  // The pipe keeps the forked child alive: its read blocks until the parent closes the write end.
  // The child closes its own copy of that end first, or it would never see the end of input.
  ASSERT_EQ(::pipe(pipefd), 0);
  listener handed("127.0.0.1");
  const std::string url = "http://127.0.0.1:" + std::to_string(handed.port);
  // Forked after the listener was opened, so the child inherits the socket and keeps it open when
  // the parent closes its copy.
  const pid_t child = ::fork();
  if (child == 0) {
    char b;
    ::close(pipefd[1]);
    (void)::read(pipefd[0], &b, 1);
    ::_exit(0);
  }
  ::close(pipefd[0]);
  ::close(handed.fd);
  // The descriptor was closed by hand, so the listener must not keep a number the system may give
  // out again.
  handed.fd = -1;
  EXPECT_FALSE(owns(self, url));
  EXPECT_TRUE(owns(child, url));
  ::close(pipefd[1]);
  ::waitpid(child, nullptr, 0);
  // A bad address is an error, not an answer.
  EXPECT_ERR(launcherProcessOwnsListener(self, "http://0.0.0.0:80"));
}

}  // namespace
}  // namespace vemo::launcher
