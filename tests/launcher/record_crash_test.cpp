// The records under a process killed with SIGKILL at each of its file
// steps, a launcher killed while it records a service it started (the next
// start must find nothing of ours running unrecorded), two launchers
// publishing one service record at once, and a process id reused by a new
// process.
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/launcher/identity.h"
#include "internal/launcher/ollama_service.h"
#include "internal/launcher/qdrant_service.h"
#include "internal/launcher/service_command.h"
#include "internal/launcher/pid_record.h"
#include "internal/launcher/service_ownership.h"
#include "internal/launcher/service_record.h"
#include "internal/platform/file.h"
#include "internal/platform/proc.h"
#include "internal/server/first_run.h"
#include "tests/launcher/child.h"
#include "tests/launcher/recording_writer.h"
#include "tests/launcher/service_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/kill_points.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::launcher {
namespace {

using testing::TempDir;

std::string serviceRaw(pid_t pid) {
  return launcherServiceRecord{pid, *canonicalServiceExecutable("/bin/sleep"), "linux-start-1", "qdrant-v1"}.marshal();
}

// Splits "<n>:<path>".
std::pair<int, std::string> killArg(std::string_view arg) {
  const size_t colon = arg.find(':');
  return {std::atoi(std::string(arg.substr(0, colon)).c_str()), std::string(arg.substr(colon + 1))};
}

// Publishes a service record and withdraws it, killed before file step n.
const bool kServiceSteps = testsupport::RegisterKillChild("service-record-steps", [](std::string_view arg) {
  auto [n, path] = killArg(arg);
  const persist::fileOps ops = testsupport::KillAtFileStep({}, n, std::make_shared<std::atomic<int>>(0));
  const std::string raw = serviceRaw(::getpid());
  if (writeServiceRecordAtomic(path, raw, ops)) ::_exit(2);
  removeLauncherServiceRecordIfSame(path, raw, ops);
});

// Publishes the server record and clears it, killed before file step n.
const bool kPIDSteps = testsupport::RegisterKillChild("pid-record-steps", [](std::string_view arg) {
  auto [n, path] = killArg(arg);
  const persist::fileOps ops = testsupport::KillAtFileStep({}, n, std::make_shared<std::atomic<int>>(0));
  auto owned = writeOwnedPID(path, ops);
  if (!owned) ::_exit(2);
  if (clearOwnedPID(path, owned->record, ops)) ::_exit(3);
});

// Runs child name for n = 1, 2, … until it is no longer killed (it ran
// past its last step), calling check after each kill.
template <class Check>
int eachKillPoint(const std::string& name, const std::string& path, Check check) {
  int n = 1;
  for (; n < 60; ++n) {
    const pid_t pid = testsupport::StartKillChild(name, fmt::format("{}:{}", n, path));
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << n;
      return n - 1;
    }
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    SCOPED_TRACE(fmt::format("killed before step {}", n));
    check(n, pid);
  }
  return -1;
}

TEST(ServiceRecordCrash, KilledAtEachFileStepLeavesAWholeRecordOrNone) {
  TempDir dir;
  const std::string path = dir / "data/vemo-qdrant.pid";
  int scans = 0;
  const int steps = eachKillPoint("service-record-steps", path, [&](int, pid_t pid) {
    if (auto raw = platform::ReadFile(path)) {
      EXPECT_EQ(*raw, serviceRaw(pid));
    }
    auto verified = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "qdrant-v1");
    std::error_code ec;
    bool detached = false;
    for (const auto& e : std::filesystem::directory_iterator(dir / "data", ec)) {
      detached |= e.path().filename().string().starts_with("vemo-qdrant.pid.detached-");
    }
    if (detached && !std::filesystem::exists(path)) {
      ASSERT_ERR(verified);
      EXPECT_EQ(verified.error().message(), "OWN-RECORD-SCAN");
      ++scans;
    } else {
      ASSERT_OK(verified);
      EXPECT_FALSE(verified->has_value());  // the child is dead: withdrawn
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    std::filesystem::remove_all(dir / "data");
  });
  EXPECT_GT(steps, 5);
  EXPECT_GE(scans, 1);  // killed between detaching and deleting the copy
}

TEST(PIDRecordCrash, KilledAtEachFileStepTheNextRunStarts) {
  TempDir dir;
  const std::string path = dir / "data/vemo.pid";
  const pidClaimTiming recovery{50 * core::Millisecond, 3 * core::Second, 5 * core::Millisecond};
  const int steps = eachKillPoint("pid-record-steps", path, [&](int, pid_t pid) {
    if (auto raw = platform::ReadFile(path)) {
      auto r = parsePIDRecord(*raw);
      ASSERT_OK(r);  // never a partial record
      EXPECT_EQ(r->PID, pid);
    }
    // A claim left by the dead child is displaced once old enough.
    auto next = writeOwnedPID(path, persist::osFileOps(), recovery);
    ASSERT_OK(next);
    EXPECT_EQ(*platform::ReadFile(path), next->record.marshal());
    EXPECT_OK(clearOwnedPID(path, next->record, persist::osFileOps(), recovery));
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::remove_all(dir / "data");
  });
  EXPECT_GT(steps, 8);
}

// A service start under a launcher that kills itself before step n of the
// service record's publication. arg: "<n>|<service>|<app>|<state>|<url>|<exe>".
// A start that gets past every step leaves its service running and
// recorded, as a launcher killed after the start would.
const bool kServiceStart = testsupport::RegisterKillChild("service-start-record-steps", [](std::string_view arg) {
  std::vector<std::string> f;
  for (std::string_view part : core::Split(arg, "|")) f.emplace_back(part);
  if (f.size() != 6) ::_exit(3);
  const int n = std::atoi(f[0].c_str());
  const persist::fileOps ops = testsupport::KillAtFileStep({}, n, std::make_shared<std::atomic<int>>(0));
  launchertest::RecordingWriter out, err;
  if (f[1] == "qdrant") {
    qdrantStartTiming t;
    t.readiness = 10 * core::Second;
    t.poll = 20 * core::Millisecond;
    t.recordOps = ops;
    auto c = startNativeQdrant(core::Context::Background(), f[2], f[3], f[4], out, t);
    if (!c) ::_exit(2);
    (void)c->release();  // no stop: the service outlives this launcher
    return;
  }
  ollamaOptions o;
  o.readiness = 10 * core::Second;
  o.readyPoll = 20 * core::Millisecond;
  o.recordOps = ops;
  server::FirstRunSetup progress;
  auto owned = ensureOllamaRunning(core::Context::Background(), f[2], f[3], f[5], &progress, f[4], out, err, o);
  if (!owned || !owned->has_value()) ::_exit(2);
});

// A launcher killed at any step of recording a service it started leaves
// nothing that the next start cannot prove and stop: the next start starts
// its own service (never "another search index is already using the
// port", never adopting an unrecorded Ollama), and every service process
// of the killed launcher is gone once the next one is stopped.
TEST(ServiceStartCrash, KilledWhileRecordingTheServiceTheNextStartOwnsThePort) {
  for (const std::string service : {"qdrant", "ollama"}) {
    SCOPED_TRACE(service);
    TempDir app, state, scratch;
    ::chmod(app.path().c_str(), 0755);
    const std::string exe = launchertest::linkStandin(app / "bin", service);
    const std::string url = launchertest::loopbackURL(launchertest::freePort());
    testsupport::ScopedEnv faults("VEMO_STANDIN_FAULTS", ("record=" + (scratch / "calls")).c_str());
    const std::string record = state / (service == "qdrant" ? "data/vemo-qdrant.pid" : "data/vemo-ollama.pid");

    // The next start, in this process: its own service on the port, stopped
    // again with every process a killed start left.
    auto nextStartOwnsThePort = [&] {
      launchertest::RecordingWriter out, err;
      ownedCommand mine;
      if (service == "qdrant") {
        qdrantStartTiming t;
        t.readiness = 10 * core::Second;
        t.poll = 20 * core::Millisecond;
        auto c = startNativeQdrant(core::Context::Background(), app.path(), state.path(), url, out, t);
        ASSERT_OK(c) << out.text();
        mine = (*c)->process();
        EXPECT_EQ((*c)->prepare(core::Context::Background()).state, "stopped");
      } else {
        ollamaOptions o;
        o.readiness = 10 * core::Second;
        o.readyPoll = 20 * core::Millisecond;
        server::FirstRunSetup progress;
        auto owned = ensureOllamaRunning(core::Context::Background(), app.path(), state.path(), exe, &progress, url,
                                         out, err, o);
        ASSERT_OK(owned) << out.text();
        ASSERT_TRUE(owned->has_value()) << "an unrecorded Ollama was adopted: " << out.text();
        mine = **owned;
        EXPECT_OK(stopOwnedCommand(core::Context::Background(), &mine));
      }
      EXPECT_TRUE(core::Contains(out.text(), "Starting")) << out.text();
      EXPECT_FALSE(launchertest::exists(record));
      for (const auto& call : launchertest::readInvocations(scratch / "calls")) {
        EXPECT_TRUE(launchertest::waitGone(call.pid)) << "service process " << call.pid << " outlived the stops";
      }
    };

    int n = 1;
    for (; n < 40; ++n) {
      SCOPED_TRACE(fmt::format("killed before record step {}", n));
      const pid_t pid = testsupport::StartKillChild(
          "service-start-record-steps", fmt::format("{}|{}|{}|{}|{}|{}", n, service, app.path(), state.path(), url, exe));
      ASSERT_GT(pid, 0);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        break;  // past the last step: its service runs, recorded
      }
      ASSERT_EQ(WTERMSIG(status), SIGKILL);
      nextStartOwnsThePort();
    }
    EXPECT_GT(n, 3) << "the record's publication has several file steps";
    // The completed start's recorded service is stopped by the next start.
    nextStartOwnsThePort();
  }
}

// Waits for a start file, then publishes its own record;// Waits for a start file, then publishes its own record; writes "ok" or
// the support code and the bytes then at the path to <path>.result-<pid>.
const bool kPublisher = testsupport::RegisterKillChild("service-record-publisher", [](std::string_view arg) {
  const std::string path(arg);
  while (!std::filesystem::exists(path + ".go")) ::usleep(200);
  core::Error err = writeServiceRecordAtomic(path, serviceRaw(::getpid()));
  std::string result = "ok";
  if (err) result = err.message() + "\n" + platform::ReadFile(path).value_or("unreadable");
  std::ofstream(fmt::format("{}.result-{}", path, ::getpid())) << result;
});

TEST(ServiceRecordRace, TwoPublishersOneWins) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string path = dir / "vemo-qdrant.pid";
    const pid_t a = testsupport::StartKillChild("service-record-publisher", path);
    const pid_t b = testsupport::StartKillChild("service-record-publisher", path);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ::usleep(20000);
    dir.Write("vemo-qdrant.pid.go", "");
    ::waitpid(a, nullptr, 0);
    ::waitpid(b, nullptr, 0);
    const std::string ra = *platform::ReadFile(fmt::format("{}.result-{}", path, a));
    const std::string rb = *platform::ReadFile(fmt::format("{}.result-{}", path, b));
    ASSERT_EQ((ra == "ok") + (rb == "ok"), 1) << ra << " / " << rb;
    const pid_t winner = ra == "ok" ? a : b;
    EXPECT_EQ(*platform::ReadFile(path), serviceRaw(winner));
    EXPECT_EQ(ra == "ok" ? rb : ra, "OWN-RECORD-PUBLISH / OS error 17\n" + serviceRaw(winner));
    size_t names = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names += !e.path().filename().string().starts_with("vemo-qdrant.pid.result-");
    EXPECT_EQ(names, 2u);  // the record and the start file; no temporary left
  }
}

// Starts /bin/sleep as a new process with exactly that id (clone3 set_tid).
pid_t startSleepWithPID(pid_t pid, int& err) {
  struct clone_args args {};
  pid_t tid = pid;
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&tid);
  args.set_tid_size = 1;
  const long r = ::syscall(SYS_clone3, &args, sizeof(args));
  if (r == 0) {
    char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  err = r < 0 ? errno : 0;
  return static_cast<pid_t>(r);
}

TEST(LauncherServiceIdentity, AReusedPIDIsAnotherProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "choosing a process id (clone3 set_tid) needs root";
  launchertest::Child first = launchertest::startChild({"/bin/sleep", "30"});
  ASSERT_GT(first.pid, 0);
  processIdentity before;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto id = launcherServiceIdentity(first.pid);
    if (id && id->executable.ends_with("/sleep")) before = *id;
    return !before.executable.empty();
  }));
  ::kill(first.pid, SIGKILL);
  (void)launchertest::finish(first);
  // The start time counts in clock ticks: let one pass.
  ::usleep(30000);
  int err = 0;
  const pid_t again = startSleepWithPID(first.pid, err);
  if (again < 0 && (err == EPERM || err == ENOSYS)) GTEST_SKIP() << "clone3 set_tid refused: " << std::strerror(err);
  ASSERT_EQ(again, first.pid) << std::strerror(err);
  processIdentity after;
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto id = launcherServiceIdentity(again);
    if (id && id->executable.ends_with("/sleep")) after = *id;
    return !after.executable.empty();
  }));
  EXPECT_EQ(after.executable, before.executable);
  EXPECT_NE(after.started, before.started);
  ::kill(again, SIGKILL);
  ::waitpid(again, nullptr, 0);
}

}  // namespace
}  // namespace vemo::launcher
