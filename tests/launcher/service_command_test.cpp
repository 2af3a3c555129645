// The small operations the service commands share.
#include "internal/launcher/service_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/launcher/launcher_log.h"
#include "tests/launcher/recording_writer.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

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
