#include "internal/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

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
      EXPECT_OK(r.Err) << c.name;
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
  EXPECT_ERR_IS(r.Err, core::ErrNotExist);

  Command badDir = shell("true");
  badDir.Dir = "/nonexistent-dir";
  r = platform::Run(core::Context(), badDir);
  EXPECT_EQ(r.Err.message(), "chdir /nonexistent-dir: no such file or directory");

  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  auto p = Process::Start(ctx, shell("true"));
  ASSERT_ERR(p);
  EXPECT_ERR_IS(p, core::ErrCanceled);
}

TEST(Process, CapturesBothStreamsAndFeedsStdin) {
  Command c = shell("cat; echo err >&2; pwd");
  c.Stdin = std::string("hello\n");
  c.Dir = "/tmp";
  RunResult r = platform::Run(core::Context(), c);
  ASSERT_OK(r.Err);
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
  ASSERT_OK(r.Err);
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
  EXPECT_OK(r.Err);
}

TEST(Process, EnvironmentIsExplicit) {
  Command c;
  c.Path = "/usr/bin/env";
  c.Env = std::vector<std::string>{"A=1", "B=2", "A=3"};
  RunResult r = platform::Run(core::Context(), c);
  ASSERT_OK(r.Err);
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
  ASSERT_OK(r.Err);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(r.Stdout, "0\n1\n2\n3\n");
}

TEST(Process, WaitWaitsForAGrandchildHoldingThePipe) {
  // Go's Wait returns only after the output pipes close.
  RunResult r = platform::Run(core::Context(), shell("(sleep 0.2; echo late) & echo early"));
  ASSERT_OK(r.Err);
  EXPECT_EQ(r.Stdout, "early\nlate\n");
}

// Dead: no such process, or a zombie waiting for whoever adopted it. Polls
// for up to ten seconds, so a loaded machine has time to deliver the signal.
bool gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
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

// The decimal number on the first line of out, or nullopt.
std::optional<pid_t> firstPid(const std::string& out) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), pid);
  if (ec != std::errc() || end == out.data() || pid <= 0) return std::nullopt;
  return pid;
}

// The grandchild sleeps for 30 s, so a run that ends well before that was
// cut short by the deadline; the bound leaves room for a loaded machine.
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
    // On a busy machine the deadline may pass before the shell has printed
    // the grandchild's id; then try again with a longer one.
    bool checked = false;
    for (auto deadline : {150ms, 1000ms, 5000ms}) {
      auto [ctx, cancel] = core::WithTimeout(core::Context(), deadline);
      auto start = std::chrono::steady_clock::now();
      RunResult r = platform::Run(ctx, shell(c.script));
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, deadline + 15s) << c.name;
      EXPECT_ERR_IS(ctx.Err(), core::ErrDeadlineExceeded) << c.name;
      if (c.name == "child waits") {
        EXPECT_EQ(r.Err.message(), "signal: killed") << c.name;
      }
      std::optional<pid_t> grandchild = firstPid(r.Stdout);
      if (!grandchild) continue;
      EXPECT_TRUE(gone(*grandchild)) << c.name;
      checked = true;
      break;
    }
    EXPECT_TRUE(checked) << c.name << ": the shell never printed its child's id";
  }
}

TEST(Process, KillAndDestructorEndTheChild) {
  auto p = Process::Start(core::Context(), shell("sleep 30"));
  ASSERT_OK(p);
  (*p)->Kill();
  RunResult r = (*p)->Wait();
  EXPECT_EQ(r.Err.message(), "signal: killed");
  // A second Wait returns the same result.
  EXPECT_EQ((*p)->Wait().Err.message(), "signal: killed");

  auto q = Process::Start(core::Context(), shell("sleep 30"));
  ASSERT_OK(q);
  pid_t pid = (*q)->Pid();
  auto start = std::chrono::steady_clock::now();
  q->reset();
  // Far below the child's 30 s: the destructor killed it rather than waited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace vemo::platform

namespace vemo::platform {
namespace {

TEST(Process, CloseAtLimitStopsAWriterThatNeverEnds) {
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(30));
  core::CancelScope release(cancel);
  Command cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"sh", "-c", "yes"};
  cmd.MaxStdout = 1000;
  cmd.CloseAtLimit = true;
  RunResult r = platform::Run(ctx, cmd);
  EXPECT_OK(ctx.Err()) << "the child was only stopped by the deadline";
  EXPECT_EQ(r.Stdout.size(), 1000u);
  EXPECT_GT(r.StdoutDropped, 0u);
  // The child ends on the broken pipe.
  EXPECT_ERR(r.Err);
}

}  // namespace
}  // namespace vemo::platform

namespace vemo::platform {
namespace {

TEST(Process, NewSessionWithOutputDiscardedAndACleanSignalMask) {
  // The child reports into a file: its session and own id, and its blocked
  // and ignored signal sets, while this thread blocks SIGTERM. The sets are
  // read by the shell's own process after an exec: a shell blocks every
  // signal for a moment while it forks a command, so a command reading the
  // shell's sets from outside may see that moment.
  char tmpl[] = "/tmp/vemo-process-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  Command c = shell(std::string("echo to-nowhere; echo to-nowhere >&2; "
                                "awk '{print $6}' /proc/$$/stat > ") + tmpl + "; echo $$ >> " + tmpl +
                    "; exec grep -E '^Sig(Blk|Ign)' /proc/self/status >> " + tmpl);
  c.DiscardOutput = true;
  c.NewSession = true;
  RunResult r = platform::Run(core::Context(), c);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_OK(r.Err);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  std::ifstream in(tmpl);
  std::string sid, pid, blocked, ignored;
  std::getline(in, sid);
  std::getline(in, pid);
  std::getline(in, blocked);
  std::getline(in, ignored);
  ::unlink(tmpl);
  EXPECT_EQ(sid, pid);
  // Of the classic signals (1-31) none is blocked or ignored; SIGPIPE,
  // which Start ignores in this process, included. (32 and 33 belong to
  // the C library.)
  auto classic = [](const std::string& line) {
    uint64_t v = 0;
    const std::string hex = line.substr(line.find('\t') + 1);
    std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    return v & 0x7fffffffu;
  };
  EXPECT_EQ(classic(blocked), 0u) << blocked;
  EXPECT_EQ(classic(ignored), 0u) << ignored;
}

}  // namespace
}  // namespace vemo::platform

namespace vemo::platform {
namespace {

// A copy of /bin/sh held open, then its name taken by another program: the
// start from the descriptor runs the held file, not what the name now holds,
// with argv[0] as given, both streams in one capture in write order.
TEST(Process, StartFromAnOpenFileRunsThatFile) {
  char tmpl[] = "/tmp/vemo-execfd-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string prog = dir + "/prog";
  {
    std::ifstream in("/bin/sh", std::ios::binary);
    std::ofstream out(prog, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(::chmod(prog.c_str(), 0700), 0);
  const int held = ::open(prog.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(held, 0);
  {
    std::ofstream other(dir + "/other", std::ios::binary);
    other << "#!/bin/sh\necho replaced\n";
  }
  ASSERT_EQ(::chmod((dir + "/other").c_str(), 0700), 0);
  ASSERT_EQ(::rename((dir + "/other").c_str(), prog.c_str()), 0);

  Command c;
  c.Path = prog;
  c.Args = {prog, "-c", "echo \"$0\"; echo err >&2; echo out"};
  c.ExecFd = held;
  c.CombinedOutput = true;
  RunResult r = platform::Run(core::Context::Background(), c);
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Stdout, prog + "\nerr\nout\n");
  EXPECT_EQ(r.Stderr, "");

  // A held file without an execute bit fails in the child, named by Path.
  const std::string data = dir + "/data";
  std::ofstream(data) << "not a program";
  const int dataFd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
  Command d;
  d.Path = data;
  d.ExecFd = dataFd;
  RunResult failed = platform::Run(core::Context::Background(), d);
  EXPECT_EQ(failed.Err.message(), "fork/exec " + data + ": permission denied");
  ::close(dataFd);
  ::close(held);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vemo::platform
