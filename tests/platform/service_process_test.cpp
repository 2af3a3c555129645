#include "internal/platform/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/platform/file.h"
#include "internal/platform/proc.h"
#include "internal/platform/process.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::platform {
namespace {

ServiceCommand script(std::string s) {
  ServiceCommand c;
  c.Path = "/bin/sh";
  c.Args = {"sh", "-c", std::move(s)};
  return c;
}

// Running, not a zombie waiting for its new parent to reap it.
bool exists(pid_t pid) { return ProcessAlive(pid); }

TEST(ServiceProcess, OutputToGivenFilesEnvironmentAndExitStatus) {
  // Started by path, and from /bin/sh held open (execveat): the same child.
  const int shell = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(shell, 0);
  for (int execFd : {-1, shell}) {
    SCOPED_TRACE(execFd < 0 ? "by path" : "from an open file");
    testing::TempDir dir;
    auto log = OpenFile(dir / "service.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_OK(log);
    ServiceCommand c = script("echo out; echo err >&2; echo \"$VEMO_X\"; pwd; awk '{print $6}' /proc/$$/stat; "
                              "echo $$; read line; echo \"read:$line\"; exit 3");
    c.Env = std::vector<std::string>{"VEMO_X=set"};
    c.Dir = dir.path();
    c.StdoutFd = log->fd();
    c.StderrFd = log->fd();
    c.ExecFd = execFd;
    auto p = ServiceProcess::Start(c);
    ASSERT_OK(p);
    core::Error err = (*p)->Wait();
    ASSERT_ERR(err);
    EXPECT_EQ(err.message(), "exit status 3");
    ASSERT_NE(err.As<ExitError>(), nullptr);
    EXPECT_EQ(err.As<ExitError>()->ExitCode, 3);
    auto text = ReadFile(dir / "service.log");
    ASSERT_OK(text);
    const std::string pid = std::to_string((*p)->Pid());
    // Its own session, standard input at its end at once (/dev/null).
    EXPECT_EQ(*text, "out\nerr\nset\n" + dir.path() + "\n" + pid + "\n" + pid + "\nread:\n");
  }
  ::close(shell);
  auto ok = ServiceProcess::Start(script("true"));
  ASSERT_OK(ok);
  EXPECT_OK((*ok)->Wait());
}

TEST(ServiceProcess, StartFailures) {
  ServiceCommand missing;
  missing.Path = "/nonexistent/vemo-service";
  auto p = ServiceProcess::Start(missing);
  ASSERT_ERR(p);
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/vemo-service: no such file or directory");
  ServiceCommand badDir = script("true");
  badDir.Dir = "/nonexistent-dir";
  EXPECT_ERR_IS(ServiceProcess::Start(badDir), core::ErrNotExist);
}

// A starter whose standard input and output are closed gets its own pipe and
// socket ends as descriptors 0 and 1: a missing program is still reported as
// a failed start, for each way a service is started from a descriptor plan
// (held then released, killed with its starter, from an open file), and a
// program that starts has its own 0 and 1 open. Run in a forked child of the
// test, whose exit status says which start went wrong.
TEST(ServiceProcess, AMissingProgramFailsWithStandardDescriptorsClosed) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    {
      // A program that starts has its standard input and output open
      // (/dev/null here). First, while nothing else of ours holds 0 or 1.
      ServiceCommand open = script("[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/1 ] || exit 3");
      open.KillWithParent = true;
      auto p = ServiceProcess::Start(open);
      if (!p.has_value()) ::_exit(13);
      if (!(*p)->Wait().ok()) ::_exit(14);
    }
    ServiceCommand held;
    held.Path = "/nonexistent/vemo-service";
    held.Held = true;
    auto h = ServiceProcess::Start(held);
    if (h.has_value() && (*h)->Release().ok()) ::_exit(10);
    ServiceCommand killed;
    killed.Path = "/nonexistent/vemo-service";
    killed.KillWithParent = true;
    if (ServiceProcess::Start(killed).has_value()) ::_exit(11);
    // A descriptor that is no program fails its exec from the file too.
    ServiceCommand fromFile;
    fromFile.Path = "/nonexistent/vemo-service";
    fromFile.ExecFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (ServiceProcess::Start(fromFile).has_value()) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: held, 11: killed with its starter, 12: from an open file, 13-14: its "
                                       "standard input or output missing";
}

// A held child runs nothing of its program until Release: a handle closed
// first, or a starting thread that ends first, ends it without its exec.
// After Release it is the program; a failed exec is told by Release.
TEST(ServiceProcess, AHeldChildRunsItsProgramOnlyOnceReleased) {
  testing::TempDir dir;
  const std::string mark = dir / "ran";
  auto held = [&] {
    ServiceCommand c = script("echo ran > " + mark);
    c.Held = true;
    return c;
  };

  // Released: the program runs, in the same process as before.
  auto p = ServiceProcess::Start(held());
  ASSERT_OK(p);
  EXPECT_TRUE((*p)->Held());
  const auto before = ReadProcessStat((*p)->Pid());
  ASSERT_OK(before);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ReadFile(mark).has_value()) << "the program ran before its release";
  ASSERT_OK((*p)->Release());
  EXPECT_FALSE((*p)->Held());
  EXPECT_OK((*p)->Wait());
  EXPECT_EQ(ReadFile(mark).value_or(""), "ran\n");
  ASSERT_OK(Remove(mark));

  // The handle closed before the release: the child ends without its exec.
  pid_t dropped = 0;
  {
    auto q = ServiceProcess::Start(held());
    ASSERT_OK(q);
    dropped = (*q)->Pid();
  }
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return !exists(dropped); }, std::chrono::seconds(30)));

  // The starting thread ends while the child is held (its handle kept):
  // the child is killed.
  std::unique_ptr<ServiceProcess> orphan;
  std::thread([&] {
    auto r = ServiceProcess::Start(held());
    ASSERT_OK(r);
    orphan = std::move(*r);
  }).join();
  ASSERT_NE(orphan, nullptr);
  core::Error err = orphan->Wait();
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_FALSE(ReadFile(mark).has_value());

  // A program that cannot run: Release fails as a start would.
  ServiceCommand missing;
  missing.Path = "/nonexistent/vemo-service";
  missing.Held = true;
  auto m = ServiceProcess::Start(missing);
  ASSERT_OK(m);
  core::Error rel = (*m)->Release();
  EXPECT_EQ(rel.message(), "fork/exec /nonexistent/vemo-service: no such file or directory");
  EXPECT_ERR((*m)->Wait());
}

TEST(ServiceProcess, SignalTreeReachesTheGroupAndNotAfterTheExit) {
  testing::TempDir dir;
  // A child that starts a grandchild in its group and records its id.
  auto p = ServiceProcess::Start(script("sleep 30 & echo $! > " + (dir / "grandchild") + "; wait"));
  ASSERT_OK(p);
  pid_t grandchild = 0;
  (void)vemo::testing::WaitUntil(
      [&] {
        std::ifstream in(dir / "grandchild");
        in >> grandchild;
        return grandchild > 0;
      },
      std::chrono::seconds(30));
  ASSERT_GT(grandchild, 0);
  ASSERT_OK((*p)->SignalTree(SIGTERM));
  core::Error err = (*p)->Wait();
  EXPECT_EQ(err.message(), "signal: terminated");
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return !exists(grandchild); }, std::chrono::seconds(30)));
  // The process is gone: signalling it fails with ESRCH and reaches nobody.
  core::Error after = (*p)->SignalTree(SIGKILL);
  ASSERT_ERR(after);
  EXPECT_EQ(after.errnum(), ESRCH);
}

TEST(ServiceProcess, AChildIgnoringTerminationEndsAtKill) {
  testing::TempDir dir;
  // The termination comes once the shell has set its trap, which it says.
  const std::string trapped = dir / "trapped";
  auto p = ServiceProcess::Start(script("trap '' TERM; : > " + trapped + "; while :; do sleep 0.05; done"));
  ASSERT_OK(p);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return ReadFile(trapped).has_value(); }, std::chrono::seconds(30)));
  ASSERT_OK((*p)->Signal(SIGTERM));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(exists((*p)->Pid()));
  ASSERT_OK((*p)->SignalTree(SIGKILL));
  EXPECT_EQ((*p)->Wait().message(), "signal: killed");
}

// An adopted process (held by its pidfd only) is seen to have exited once
// it ended, without reaping it: a listener it held is closed by then.
TEST(ServiceProcess, AnAdoptedProcessIsSeenToExit) {
  auto p = ServiceProcess::Start(script("while :; do sleep 0.05; done"));
  ASSERT_OK(p);
  auto adopted = ServiceProcess::Adopt((*p)->Pid());
  ASSERT_OK(adopted);
  EXPECT_FALSE((*adopted)->ExitedWithin(std::chrono::milliseconds(50)));
  ASSERT_OK((*adopted)->Signal(SIGKILL));
  EXPECT_TRUE((*adopted)->ExitedWithin(std::chrono::seconds(30)));
  EXPECT_EQ((*p)->Wait().message(), "signal: killed");
}

}  // namespace
}  // namespace vemo::platform
