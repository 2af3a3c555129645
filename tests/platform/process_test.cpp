#include "internal/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vemo::platform {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script) {
  Command c;
  c.Path = "/bin/sh";
  c.Args = {"sh", "-c", std::move(script)};
  return c;
}

TEST(Process, ExitStatusTexts) {
  struct Case {
    std::string name;
    std::string script;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"success", "exit 0", 0, ""},
      {"status 1", "exit 1", 1, "exit status 1"},
      {"status 255", "exit 255", 255, "exit status 255"},
      {"killed", "kill -KILL $$", -1, "signal: killed"},
      {"terminated", "kill -TERM $$", -1, "signal: terminated"},
  };
  for (const Case& c : cases) {
    RunResult r = platform::Run(core::Context(), shell(c.script));
    EXPECT_EQ(r.ExitCode, c.code) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(r.Err.ok()) << c.name << ": " << r.Err.message();
      continue;
    }
    EXPECT_EQ(r.Err.message(), c.err) << c.name;
    const ExitError* ee = r.Err.As<ExitError>();
    ASSERT_NE(ee, nullptr) << c.name;
    EXPECT_EQ(ee->ExitCode, c.code) << c.name;
  }
}

TEST(Process, StartFailuresReadLikeGo) {
  Command missing;
  missing.Path = "/nonexistent/prog";
  RunResult r = platform::Run(core::Context(), missing);
  EXPECT_EQ(r.Err.message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(r.Err.Is(core::ErrNotExist));

  Command badDir = shell("true");
  badDir.Dir = "/nonexistent-dir";
  r = platform::Run(core::Context(), badDir);
  EXPECT_EQ(r.Err.message(), "chdir /nonexistent-dir: no such file or directory");

  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  auto p = Process::Start(ctx, shell("true"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(core::ErrCanceled));
}

TEST(Process, CapturesBothStreamsAndFeedsStdin) {
  Command c = shell("cat; echo err >&2; pwd");
  c.Stdin = std::string("hello\n");
  c.Dir = "/tmp";
  RunResult r = platform::Run(core::Context(), c);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Stdout, "hello\n/tmp\n");
  EXPECT_EQ(r.Stderr, "err\n");

  // Without Stdin the child reads /dev/null and ends at once.
  r = platform::Run(core::Context(), shell("cat; echo done"));
  EXPECT_EQ(r.Stdout, "done\n");
}

TEST(Process, OutputBeyondTheLimitIsDrainedAndCounted) {
  // 100000 bytes on stdout, 5000 on stderr; the child must not block on a full pipe.
  Command c = shell("head -c 100000 /dev/zero; head -c 5000 /dev/zero >&2");
  c.MaxStdout = 1000;
  c.MaxStderr = 0;
  RunResult r = platform::Run(core::Context(), c);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Stdout.size(), 1000u);
  EXPECT_EQ(r.StdoutDropped, 99000u);
  EXPECT_EQ(r.Stderr.size(), 0u);
  EXPECT_EQ(r.StderrDropped, 5000u);
}

TEST(Process, ChildThatIgnoresStdinDoesNotKillUs) {
  // The write end sees EPIPE, not SIGPIPE.
  Command c = shell("exit 0");
  c.Stdin = std::string(4 << 20, 'x');
  RunResult r = platform::Run(core::Context(), c);
  EXPECT_TRUE(r.Err.ok()) << r.Err.message();
}

TEST(Process, EnvironmentIsExplicit) {
  Command c;
  c.Path = "/usr/bin/env";
  c.Env = std::vector<std::string>{"A=1", "B=2", "A=3"};
  RunResult r = platform::Run(core::Context(), c);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Stdout, "B=2\nA=3\n");

  c.Env = std::vector<std::string>{};
  r = platform::Run(core::Context(), c);
  EXPECT_EQ(r.Stdout, "");

  // nullopt inherits ours.
  c.Env.reset();
  r = platform::Run(core::Context(), c);
  EXPECT_NE(r.Stdout.find("PATH="), std::string::npos);
}

TEST(Process, DescriptorsDoNotLeakIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  RunResult r = platform::Run(core::Context(), shell("ls /proc/self/fd"));
  ::close(leaky);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(r.Stdout, "0\n1\n2\n3\n");
}

TEST(Process, WaitWaitsForAGrandchildHoldingThePipe) {
  // Go's Wait returns only after the output pipes close.
  RunResult r = platform::Run(core::Context(), shell("(sleep 0.2; echo late) & echo early"));
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Stdout, "early\nlate\n");
}

// Dead: no such process, or a zombie waiting for whoever adopted it.
bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, DeadlineKillsTheWholeGroupPromptly) {
  struct Case {
    std::string name;
    std::string script;
  };
  const Case cases[] = {
      // The child waits for its grandchild.
      {"child waits", "sleep 30 & echo $!; wait"},
      // The child is gone already; only the grandchild holds stdout.
      {"child exited", "sleep 30 & echo $!; exit 0"},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 150ms);
    auto start = std::chrono::steady_clock::now();
    RunResult r = platform::Run(ctx, shell(c.script));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s) << c.name;
    EXPECT_TRUE(ctx.Err().Is(core::ErrDeadlineExceeded)) << c.name;
    if (c.name == "child waits") {
      EXPECT_EQ(r.Err.message(), "signal: killed") << c.name;
    }
    pid_t grandchild = static_cast<pid_t>(std::stol(r.Stdout));
    EXPECT_TRUE(gone(grandchild)) << c.name;
  }
}

TEST(Process, KillAndDestructorEndTheChild) {
  auto p = Process::Start(core::Context(), shell("sleep 30"));
  ASSERT_TRUE(p) << p.error().message();
  (*p)->Kill();
  RunResult r = (*p)->Wait();
  EXPECT_EQ(r.Err.message(), "signal: killed");
  // A second Wait returns the same result.
  EXPECT_EQ((*p)->Wait().Err.message(), "signal: killed");

  auto q = Process::Start(core::Context(), shell("sleep 30"));
  ASSERT_TRUE(q);
  pid_t pid = (*q)->Pid();
  auto start = std::chrono::steady_clock::now();
  q->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace vemo::platform
