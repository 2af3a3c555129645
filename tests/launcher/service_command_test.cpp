// The small operations the service commands share.
#include "internal/launcher/service_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/launcher/identity.h"
#include "internal/launcher/launcher_log.h"
#include "internal/platform/file.h"
#include "tests/launcher/recording_writer.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::launcher {
namespace {

TEST(WithEnvironment, ReplacesExactNamesAndKeepsTheRest) {
  const std::vector<std::string> env = {"PATH=x", "OLLAMA_HOST=old", "Ollama_Host=keep", "OLLAMA_HOSTX=y",
                                        "OLLAMA_HOST"};
  const auto got = withEnvironment(env, {{"OLLAMA_HOST", "127.0.0.1:11434"}});
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=x", "Ollama_Host=keep", "OLLAMA_HOSTX=y", "OLLAMA_HOST",
                                           "OLLAMA_HOST=127.0.0.1:11434"}));
  EXPECT_EQ(env.size(), 5u);  // the input is unchanged
  EXPECT_EQ(withEnvironment({"A=1"}, {}), std::vector<std::string>{"A=1"});
}

TEST(WaitContext, TheDelayOrTheContextFirst) {
  EXPECT_OK(waitContext(core::Context(), core::Millisecond));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_ERR_IS(waitContext(ctx, 60 * core::Second), core::ErrCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  t.join();
}

TEST(ConsoleOnly, TheTeesConsoleNeverTheLog) {
  testing::TempDir state;
  launchertest::RecordingWriter out, err;
  launcherWriters w = launcherDiagnosticWriters(state.path(), out, err);
  consoleOnly(*w.out).Write("service line\n");
  EXPECT_EQ(out.text(), "service line\n");
  w.close();
  auto log = platform::ReadFile(state / "logs/launcher.log");
  ASSERT_OK(log);
  EXPECT_EQ(log->find("service line"), std::string::npos);
  // A tee without a console discards; any other writer is itself.
  auto file = openLauncherLog(state.path());
  ASSERT_OK(file);
  launcherTee noConsole(nullptr, *file);
  EXPECT_EQ(consoleOnly(noConsole).Write("x").n, 1u);
  EXPECT_EQ(&consoleOnly(out), static_cast<Writer*>(&out));
}

}  // namespace
}  // namespace vemo::launcher

namespace vemo::launcher {
namespace {

platform::ServiceCommand shell(std::string script) {
  platform::ServiceCommand c;
  c.Path = "/bin/sh";
  c.Args = {"sh", "-c", std::move(script)};
  return c;
}

// Waits until the file holds a line (a child's report that it is ready),
// for up to a minute: a loaded machine may start a child slowly.
std::string awaitFile(const std::string& path) {
  for (int i = 0; i < 12000; ++i) {
    auto text = platform::ReadFile(path);
    if (text && text->ends_with("\n")) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

TEST(StartOwnedCommand, TheWatcherDeliversTheExitOnceAndCloses) {
  auto owned = startOwnedCommand(shell("exit 3"));
  ASSERT_OK(owned);
  ASSERT_TRUE(owned->done.has_value());
  auto result = owned->done->Recv();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message(), "exit status 3");
  EXPECT_FALSE(owned->done->Recv().has_value());  // closed
  EXPECT_TRUE(*ownedCommandExited(*owned));
  platform::ServiceCommand absent;
  absent.Path = "/nonexistent/vemo-service";
  auto missing = startOwnedCommand(absent);
  ASSERT_ERR(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/vemo-service: no such file or directory");
}

TEST(StopOwnedCommand, TerminationEndsTheTreeInOnePassAndWithdrawsTheRecord) {
  testing::TempDir dir;
  auto owned = startOwnedCommand(shell("sleep 30 & echo $! > " + (dir / "grandchild") + "; wait"));
  ASSERT_OK(owned);
  ASSERT_OK(writeLauncherServiceRecord(dir / "vemo-qdrant.pid", "/bin/sh", "q", *owned));
  const pid_t grandchild = std::stoi(awaitFile(dir / "grandchild"));
  ASSERT_OK(stopOwnedCommand(core::Context(), &*owned));
  // The stop sees the process gone by its own check; the watcher's report
  // of the exit follows on its thread, which a loaded machine can delay.
  EXPECT_TRUE(testing::WaitUntil([&] { return owned->done->Closed() || owned->done->Len() > 0; }));
  // The grandchild is reaped by whoever adopted it, which a loaded machine can delay.
  EXPECT_TRUE(testing::WaitUntil([&] { return !processAlive(grandchild); }));
  EXPECT_FALSE(std::filesystem::exists(dir / "vemo-qdrant.pid"));
  // Stopping what has already exited needs nothing and reports nothing.
  EXPECT_OK(stopOwnedCommand(core::Context(), &*owned));
  EXPECT_OK(stopOwnedCommand(core::Context(), nullptr));
}

TEST(StopOwnedCommand, AProcessIgnoringTerminationIsKilledInTheSecondPass) {
  testing::TempDir dir;
  auto owned = startOwnedCommand(shell("trap '' TERM; echo ready > " + (dir / "ready") + "; while :; do sleep 0.05; done"));
  ASSERT_OK(owned);
  awaitFile(dir / "ready");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_OK(stopOwnedCommand(core::Context(), &*owned, {200 * core::Millisecond, 10 * core::Millisecond}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(owned->done->Recv()->message(), "signal: killed");
}

TEST(StopOwnedCommand, AProcessEndingJustBeforeTheSignalIsStopped) {
  auto owned = startOwnedCommand(shell("while :; do sleep 0.05; done"));
  ASSERT_OK(owned);
  core::Error treeErr;
  // The process ends between the ownership check and the tree signal.
  owned->stopTree = [&treeErr, done = *owned->done](platform::ServiceProcess& p, int sig) {
    (void)p.Signal(SIGKILL);
    (void)done.Recv();  // the watcher has reaped it
    treeErr = ownedProcessTreeStopper()(p, sig);
    return treeErr;
  };
  EXPECT_OK(stopOwnedCommand(core::Context(), &*owned));
  ASSERT_ERR(treeErr);
  EXPECT_TRUE(treeErr.message().starts_with("stop process tree " + std::to_string(owned->process->Pid()) + ": "))
      << treeErr.message();
}

// A failed tree signal is reported however the process's end is seen: by
// the first pass, or only after it (an empty first pass here, as a first pass
// cut short by the caller's context leaves it).
TEST(StopOwnedCommand, AFailedTreeSignalIsReportedWhenTheEndIsSeenAfterTheFirstPass) {
  for (core::Duration firstPass : {2 * core::Second, core::Duration()}) {
    auto owned = startOwnedCommand(shell("exec sleep 30"));
    ASSERT_OK(owned);
    int passes = 0;
    owned->stopTree = [&passes, done = *owned->done](platform::ServiceProcess& p, int) {
      ++passes;
      (void)p.Signal(SIGKILL);
      // Its result, then the watcher's close: only then does the stop's
      // next look see the process gone.
      (void)done.Recv();
      (void)done.Recv();
      return core::NewError("signal refused");
    };
    core::Error err = stopOwnedCommand(core::Context(), &*owned, {firstPass, 10 * core::Millisecond});
    ASSERT_ERR(err) << "first pass " << firstPass.Chrono().count();
    EXPECT_EQ(err.message(), "signal refused");
    EXPECT_EQ(passes, 1) << "a process already gone gets no second pass";
  }
}

TEST(StopOwnedCommand, AChangedRecordIsNeverSignalled) {
  testing::TempDir dir;
  auto owned = startOwnedCommand(shell("echo ready > " + (dir / "ready") + "; while :; do sleep 0.05; done"));
  ASSERT_OK(owned);
  awaitFile(dir / "ready");
  ASSERT_OK(writeLauncherServiceRecord(dir / "vemo-ollama.pid", "/bin/sh", "o", *owned));
  owned->recordRaw = "other bytes";  // as if another launcher had rewritten the file
  core::Error err = stopOwnedCommand(core::Context(), &*owned);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "service ownership record changed; no process was signalled");
  EXPECT_EQ(owned->done->Len(), 0u);
  EXPECT_TRUE(processAlive(owned->process->Pid()));
  owned->recordPath.clear();
  ASSERT_OK(stopOwnedCommand(core::Context(), &*owned));
}

TEST(StopOwnedCommand, AContextEndingCutsTheFirstPassShortAndIsReturned) {
  testing::TempDir dir;
  auto owned = startOwnedCommand(shell("trap '' TERM; echo ready > " + (dir / "ready") + "; while :; do sleep 0.05; done"));
  ASSERT_OK(owned);
  awaitFile(dir / "ready");
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::milliseconds(100));
  int passes = 0;
  owned->stopTree = [&passes](platform::ServiceProcess& p, int sig) {
    ++passes;
    return ownedProcessTreeStopper()(p, sig);
  };
  const auto start = std::chrono::steady_clock::now();
  core::Error err = stopOwnedCommand(ctx, &*owned, {60 * core::Second, 10 * core::Millisecond});
  // The ended context cut the 60 s first pass short and the second pass ran.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(passes, 2);
  // After the second pass the stop polls for the exit before it looks at the
  // context: SIGKILL usually has not been reaped yet at that first poll, and
  // then the stop returns the context's error; when the exit is already seen
  // it reports the process stopped. Either way it never waits past the
  // context.
  if (err) {
    EXPECT_ERR_IS(err, core::ErrDeadlineExceeded);
  }
  EXPECT_EQ(owned->done->Recv()->message(), "signal: killed");
  cancel();
  // After a failed start: both errors, one per line.
  auto other = startOwnedCommand(shell("sleep 30"));
  ASSERT_OK(other);
  core::Error joined = stopOwnedCommandAfterFailure(&*other, core::NewError("model server did not answer"));
  EXPECT_EQ(joined.message(), "model server did not answer");
}

}  // namespace
}  // namespace vemo::launcher
