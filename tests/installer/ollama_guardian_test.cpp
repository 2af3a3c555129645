// The ownership guardian as a real process: this test program re-executes
// itself as the guardian (OllamaGuardianHelper.Run, selected by
// VEMO_INTERNAL_OLLAMA_GUARDIAN=1), and vemo-standins copied in as
// bin/ollama is the Ollama it starts. Covered: a start, probe and stop; the
// owner vanishing; the guardian killed (its Ollama dies with it, and the
// record it leaves is cleared by the next recovery); Ollama exiting by
// itself; a foreign user's connection first; silent owners and bad proofs
// (bounds shortened); the setup sequence over a faulted Ollama it started.
// After each: no bin/ollama and no guardian left.
#include "internal/installer/ollama_guardian.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/core/encoding.h"
#include "internal/core/strings.h"
#include "internal/installer/ollama_setup.h"
#include "internal/installer/ollama_start.h"
#include "internal/platform/env.h"
#include "internal/platform/folders.h"
#include "internal/platform/proc.h"
#include "internal/platform/service_process.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/listener.h"
#include "tests/support/live_processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The guardian's body when this program runs as one; its bounds come from
// VEMO_TEST_GUARDIAN_BOUNDS ("adoption,command,cleanup" in ms).
TEST(OllamaGuardianHelper, Run) {
  if (!ollamaGuardianModeRequested()) GTEST_SKIP() << "only as a guardian";
  ollamaGuardianBounds bounds;
  // Split returns views: the value they point into is kept for as long.
  const std::string given = platform::Getenv("VEMO_TEST_GUARDIAN_BOUNDS");
  auto parts = core::Split(given, ",");
  if (parts.size() == 3) {
    bounds.AdoptionLimit = std::chrono::milliseconds(std::stol(std::string(parts[0])));
    bounds.CommandTimeout = std::chrono::milliseconds(std::stol(std::string(parts[1])));
    bounds.CleanupTimeout = std::chrono::milliseconds(std::stol(std::string(parts[2])));
  }
  ::_exit(runOllamaOwnershipGuardianFromEnvironment(bounds));
}

// The pids whose argv[0] is path.
std::vector<int> processesOf(const std::string& path) {
  auto pids = testsupport::LiveProcesses([&](std::string_view argv0, std::string_view) { return argv0 == path; });
  return {pids.begin(), pids.end()};
}

// A port the guardian's Ollama binds later: reserved among the tests and
// below the ephemeral range, so no other test's connection or listener
// takes it in between.
uint16_t freePort() { return testsupport::FreeLoopbackPort(); }

class OllamaGuardian : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp.Err());
    target = tmp / "VE MO";
    fs::create_directories(target + "/bin");
    ::chmod(target.c_str(), 0700);
    ollama = target + "/bin/ollama";
    fs::copy_file(VEMO_STANDINS_BIN, ollama);
    ::chmod(ollama.c_str(), 0700);
    port = freePort();
    host = "127.0.0.1:" + std::to_string(port);
    auto self = platform::Executable();
    ASSERT_OK(self);
    options.GuardianExecutable = *self;
    options.GuardianArgs = {"--gtest_filter=OllamaGuardianHelper.Run"};
    options.GuardianEnv = {"VEMO_TEST_GUARDIAN_BOUNDS=5000,2000,5000"};
    options.CleanupTimeout = std::chrono::seconds(10);
  }
  void TearDown() override {
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return processesOf(ollama).empty(); })) << "an Ollama was left running";
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return guardians().empty(); })) << "a guardian was left running";
  }
  // Guardians of this test: processes of this program with the helper filter.
  std::vector<int> guardians() {
    auto pids = testsupport::LiveProcesses([&](std::string_view argv0, std::string_view argv) {
      return argv0 == options.GuardianExecutable && argv.find("OllamaGuardianHelper.Run") != std::string_view::npos;
    });
    return {pids.begin(), pids.end()};
  }
  std::string recordPath() const { return target + "/.vemo-installer-ollama-owner.json"; }

  testing::TempDir tmp;
  std::string target, ollama, host;
  uint16_t port = 0;
  ollamaStartOptions options;
};

TEST_F(OllamaGuardian, AStartedOllamaAnswersAndStopsOnRequest) {
  auto started = startOllama(target, ollama, host, options);
  ASSERT_OK(started);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return bool(probeOllama("http://" + host)); }));
  auto probe = probeOllama("http://" + host);
  ASSERT_OK(probe);
  EXPECT_EQ(probe->Version, "0.32.0");
  auto record = readOllamaOwnershipRecord(target);
  ASSERT_OK(record.err);
  EXPECT_EQ(record.record.Phase, "running");
  EXPECT_EQ(processesOf(ollama).size(), 1u);
  EXPECT_OK((*started)->Stop());
  EXPECT_OK((*started)->Stop());  // once; the same result
  auto done = (*started)->Done().Recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_OK(*done);
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_TRUE(processesOf(ollama).empty());
}

TEST_F(OllamaGuardian, OllamaExitingByItselfIsReportedAndCleared) {
  options.GuardianEnv.push_back("VEMO_STANDIN_FAULTS=exit");
  auto started = startOllama(target, ollama, host, options);
  if (!started) {
    // The child may end before "started" is confirmed; then the start fails.
    EXPECT_FALSE(fs::exists(recordPath()));
    return;
  }
  auto done = (*started)->Done().RecvFor(std::chrono::seconds(10));
  ASSERT_OK(done);
  EXPECT_THAT(done->message(), HasSubstr("exit status 1"));
  EXPECT_THAT((*started)->Stop().message(), HasSubstr("exit status 1"));  // sends nothing, the completion
  EXPECT_FALSE(fs::exists(recordPath()));
}

// The owner starts Ollama and dies at once; the guardian stops Ollama.
const bool kOwnerRegistered = testsupport::RegisterKillChild("ollama-owner", [](std::string_view arg) {
  // The guardian this child starts must run as a guardian, not as this child.
  ::unsetenv(testsupport::kKillChildEnv);
  auto parts = core::Split(arg, "|");
  ollamaStartOptions o;
  o.GuardianExecutable = std::string(parts[3]);
  o.GuardianArgs = {"--gtest_filter=OllamaGuardianHelper.Run"};
  o.GuardianEnv = {"VEMO_TEST_GUARDIAN_BOUNDS=5000,2000,5000"};
  auto started = startOllama(std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), o);
  if (!started) ::_exit(3);
  ::kill(::getpid(), SIGKILL);
});

TEST_F(OllamaGuardian, AVanishedOwnerEndsTheOllamaItStarted) {
  const pid_t owner = testsupport::StartKillChild("ollama-owner", target + "|" + ollama + "|" + host + "|" +
                                                                      options.GuardianExecutable);
  ASSERT_GT(owner, 0);
  ASSERT_TRUE(testsupport::EndedBySIGKILL(owner));
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return !fs::exists(recordPath()); }));
}

TEST_F(OllamaGuardian, AKilledGuardianTakesItsOllamaAlongAndTheRecordIsCleared) {
  auto started = startOllama(target, ollama, host, options);
  ASSERT_OK(started);
  auto record = readOllamaOwnershipRecord(target);
  ASSERT_OK(record.err);
  ASSERT_EQ(record.record.Phase, "running");
  ASSERT_EQ(::kill(static_cast<pid_t>(record.record.GuardianPID), SIGKILL), 0);
  auto done = (*started)->Done().RecvFor(std::chrono::seconds(10));
  ASSERT_OK(done);
  EXPECT_ERR(*done);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return processesOf(ollama).empty(); }));
  // A killed process counts as running until all its threads are gone: the
  // guardian's and Ollama's both (Ollama leaves the list above by its
  // command line, which an exiting process no longer shows, before its last
  // thread has ended).
  ASSERT_TRUE(
      vemo::testing::WaitUntil([&] { return !platform::ProcessAlive(static_cast<pid_t>(record.record.GuardianPID)); },
                               std::chrono::seconds(60)));
  ASSERT_TRUE(
      vemo::testing::WaitUntil([&] { return !platform::ProcessAlive(static_cast<pid_t>(record.record.ChildPID)); },
                               std::chrono::seconds(60)));
  // The record still says "running", but nothing runs under it.
  ASSERT_TRUE(fs::exists(recordPath()));
  EXPECT_OK(recoverInstallerOwnedOllama(target, std::chrono::milliseconds(0)));
  EXPECT_FALSE(fs::exists(recordPath()));
}

// The starter writes the intent, starts a guardian with a long adoption
// bound and is killed (by the test) before it ever connects.
const bool kStarterRegistered = testsupport::RegisterKillChild("guardian-starter", [](std::string_view arg) {
  ::unsetenv(testsupport::kKillChildEnv);
  auto parts = core::Split(arg, "|");
  ollamaOwnershipRecord record;
  record.Schema = 1;
  record.Token = *newOllamaGuardianCapability();
  record.Target = std::string(parts[0]);
  record.Executable = std::string(parts[1]);
  record.Host = std::string(parts[2]);
  record.Phase = "intent";
  if (createOllamaOwnershipRecord(record)) ::_exit(3);
  platform::ServiceCommand cmd;
  cmd.Path = std::string(parts[3]);
  cmd.Args = {cmd.Path, "--gtest_filter=OllamaGuardianHelper.Run"};
  auto env = platform::Environ();
  env.push_back("VEMO_TEST_GUARDIAN_BOUNDS=60000,2000,5000");
  cmd.Env = ollamaGuardianProcessEnvironment(env, record);
  cmd.Env->push_back(std::string(ollamaGuardianStarterEnv) + "=" + std::to_string(::getpid()));
  auto g = platform::ServiceProcess::Start(cmd);
  if (!g) ::_exit(4);
  for (;;) ::pause();
});

// Killed before it connects, the starter can never become the owner: its
// guardian ends long before its 60 s adoption bound and takes the record
// along, so the next run finds nothing to wait for.
TEST_F(OllamaGuardian, AStarterKilledBeforeItConnectsReleasesItsGuardian) {
  const pid_t starter = testsupport::StartKillChild("guardian-starter", target + "|" + ollama + "|" + host + "|" +
                                                                            options.GuardianExecutable);
  ASSERT_GT(starter, 0);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] {
    auto r = readOllamaOwnershipRecord(target);
    return r.exists && r.record.Phase == "awaiting-owner";
  }));
  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  ASSERT_TRUE(testsupport::EndedBySIGKILL(starter));
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return !fs::exists(recordPath()); }));
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return guardians().empty(); }));
  EXPECT_TRUE(processesOf(ollama).empty());
}

// A guardian started by hand on an intent written here, for the channel's
// refusals.
class OllamaGuardianChannel : public OllamaGuardian {
 protected:
  // The command bound ends a handshake that stalls; only tests of such a
  // handshake make it short, since a busy machine can hold a good one that long.
  void startGuardian(std::chrono::milliseconds commandBound = std::chrono::seconds(5)) {
    record = {};
    record.Schema = 1;
    record.Token = *newOllamaGuardianCapability();
    record.Target = target;
    record.Executable = ollama;
    record.Host = host;
    record.Phase = "intent";
    ASSERT_OK(createOllamaOwnershipRecord(record));
    platform::ServiceCommand cmd;
    cmd.Path = options.GuardianExecutable;
    cmd.Args = {cmd.Path, options.GuardianArgs[0]};
    auto env = platform::Environ();
    env.push_back("VEMO_TEST_GUARDIAN_BOUNDS=5000," + std::to_string(commandBound.count()) + ",5000");
    cmd.Env = ollamaGuardianProcessEnvironment(env, record);
    auto g = platform::ServiceProcess::Start(cmd);
    ASSERT_OK(g);
    guardian = std::move(*g);
    ASSERT_TRUE(vemo::testing::WaitUntil([&] {
      auto r = readOllamaOwnershipRecord(target);
      return r.exists && r.record.Phase == "awaiting-owner";
    }));
    record = readOllamaOwnershipRecord(target).record;
  }
  // The guardian's exit status.
  int guardianExit() {
    core::Error err = guardian->Wait();
    return err ? 1 : 0;
  }
  ollamaOwnershipRecord record;
  std::unique_ptr<platform::ServiceProcess> guardian;
};

TEST_F(OllamaGuardianChannel, AForeignUsersConnectionIsClosedAndTheOwnerStillGetsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  startGuardian();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t foreign = ::fork();
  if (foreign == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto c = platform::DialTCP(record.Control, std::chrono::seconds(2));
    if (!c) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    char b;
    auto n = c->Read(std::span<char>(&b, 1));  // the guardian closes it
    ::_exit(n && *n == 0 ? 0 : 4);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(foreign, &status, 0), foreign);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto owner = connectOllamaGuardianOwner(record, std::chrono::seconds(5));
  ASSERT_OK(owner);
  ASSERT_OK(writeOllamaGuardianRequest(*owner->conn, {"stop", "", "", ""}));
  ollamaGuardianResponse completion;
  ASSERT_OK(owner->reader->Read(completion));
  EXPECT_EQ(completion.Status, "stopped");
  EXPECT_EQ(guardianExit(), 0);
  EXPECT_FALSE(fs::exists(recordPath()));
}

TEST_F(OllamaGuardianChannel, ASilentOwnerOrABadHandshakeStartsNothing) {
  struct row {
    std::string name;
    std::function<void(platform::TCPConn&)> talk;
  };
  const std::vector<row> rows = {
      {"silent", [](platform::TCPConn&) {}},
      {"stop-first", [](platform::TCPConn& c) { (void)writeOllamaGuardianRequest(c, {"stop", "", "", ""}); }},
      {"short-nonce",
       [](platform::TCPConn& c) {
         (void)writeOllamaGuardianRequest(c, {"start", core::Base64RawURLEncoding.EncodeToString(std::string(31, 'n')), "", ""});
       }},
      {"wrong-proof",
       [&](platform::TCPConn& c) {
         const std::string nonce = *newOllamaGuardianCapability();
         (void)writeOllamaGuardianRequest(c, {"start", nonce, "", ""});
         ollamaChannelReader r(c, 16384);
         ollamaGuardianResponse challenge;
         if (r.Read(challenge)) return;
         (void)writeOllamaGuardianRequest(c, {"start", nonce, challenge.ServerNonce, *newOllamaGuardianCapability()});
         ollamaGuardianResponse after;
         (void)r.Read(after);  // the guardian closes the connection
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    startGuardian(std::chrono::milliseconds(500));
    auto c = platform::DialTCP(record.Control, std::chrono::seconds(2));
    ASSERT_OK(c);
    r.talk(*c);
    EXPECT_EQ(guardianExit(), 1);
    EXPECT_FALSE(fs::exists(recordPath()));
    EXPECT_TRUE(processesOf(ollama).empty());
  }
}

// After "started" the owner's connection is the lease: closed in order
// without a request, the guardian stops Ollama, removes the record and exits
// 0; reset, it stops Ollama and removes the record too but exits 1, since a
// reset is a failure to report.
TEST_F(OllamaGuardianChannel, TheOwnersConnectionEndingStopsOllamaAndAResetIsAFailure) {
  struct row {
    std::string name;
    bool reset;
    int exit;
  };
  for (const row& r : {row{"orderly close", false, 0}, row{"reset", true, 1}}) {
    SCOPED_TRACE(r.name);
    startGuardian();
    auto owner = connectOllamaGuardianOwner(record, std::chrono::seconds(5));
    ASSERT_OK(owner);
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return processesOf(ollama).size() == 1; }));
    EXPECT_EQ(readOllamaOwnershipRecord(target).record.Phase, "running");
    EXPECT_OK(r.reset ? owner->conn->Abort() : owner->conn->Close());
    EXPECT_EQ(guardianExit(), r.exit);
    EXPECT_FALSE(fs::exists(recordPath()));
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return processesOf(ollama).empty(); }));
  }
}

TEST_F(OllamaGuardianChannel, AnOwnerThatCannotProveTheTokenIsRefusedBeforeItProves) {
  startGuardian();
  ollamaOwnershipRecord impostor = record;
  impostor.Token = *newOllamaGuardianCapability();
  auto owner = connectOllamaGuardianOwner(impostor, std::chrono::seconds(2));
  ASSERT_ERR(owner);
  EXPECT_EQ(owner.error().message(), "Ollama ownership guardian was not authenticated");
  EXPECT_EQ(guardianExit(), 1);
  EXPECT_FALSE(fs::exists(recordPath()));
}

// The guardian's stop of its child within one cleanup bound, with the
// process layer replaced: the kill is a function and the child's wait result
// a channel, so a child that outlives SIGKILL (as one in uninterruptible
// sleep does) can be played. Without a wait result in the bound the record
// ends in its terminal "cleanup-failed" phase naming why, which the next
// run's recovery refuses at once, naming the record.
TEST(OllamaGuardianCleanup, AChildWithoutAWaitResultLeavesATerminalRecordWithinTheBound) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    int killErrno;        // what the kill answers: 0 for success
    int childResult;      // -1: no result in the bound; 0: killed; 1: the waiter closes without one
    bool durablyStopped;
    std::string phase;    // the record's phase afterwards
    std::string error;    // a part of the returned error; empty: none
  };
  const std::vector<Case> cases = {
      {"reaped", 0, 0, true, "stopped", ""},
      {"already gone", ESRCH, 0, true, "stopped", ""},
      {"kill refused, then reaped", EPERM, 0, true, "stopped", "signal: killed"},
      {"never reaped", 0, -1, false, "cleanup-failed", "post-kill child wait exceeded the 300ms total cleanup bound"},
      {"waiter closed", 0, 1, false, "cleanup-failed", "post-kill exact-child Wait completed without an observable result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    ASSERT_OK(tmp.Err());
    ::chmod(tmp.path().c_str(), 0700);
    ollamaOwnershipRecord record;
    record.Schema = 1;
    record.Token = *newOllamaGuardianCapability();
    record.Target = tmp.path();
    record.Executable = "/opt/ollama/bin/ollama";
    record.Host = "127.0.0.1:11434";
    record.Phase = "intent";
    ASSERT_OK(createOllamaOwnershipRecord(record));
    record.Phase = "stopping";
    record.Control = "127.0.0.1:5000";
    record.GuardianPID = ::getpid();
    record.ChildPID = ::getpid();
    ASSERT_OK(replaceOllamaOwnershipRecord(record));

    core::Chan<core::Error> childDone(1);
    int kills = 0;
    auto kill = [&]() -> core::Error {
      ++kills;
      return c.killErrno == 0 ? core::Error() : core::NewSyscallError("pidfd_send_signal", c.killErrno);
    };
    if (c.childResult == 0) childDone.TrySend(core::NewError("signal: killed"));
    if (c.childResult == 1) childDone.Close();
    const auto began = std::chrono::steady_clock::now();
    ollamaChildStopOutcome out = stopOwnedOllamaChild(kill, childDone, record, replaceOllamaOwnershipRecord, 300ms);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(kills, 1);
    EXPECT_EQ(out.durablyStopped, c.durablyStopped);
    if (c.error.empty()) {
      EXPECT_OK(out.err);
    } else {
      ASSERT_ERR(out.err);
      EXPECT_THAT(out.err.message(), HasSubstr(c.error));
    }
    if (c.childResult == -1) {
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 10s);
    }
    auto after = readOllamaOwnershipRecord(tmp.path());
    ASSERT_OK(after.err);
    ASSERT_TRUE(after.exists);
    EXPECT_EQ(after.record.Phase, c.phase);
    if (c.phase == "cleanup-failed") {
      EXPECT_THAT(after.record.CleanupFailure, HasSubstr(c.error));
      core::Error refused = recoverInstallerOwnedOllama(tmp.path(), 200ms);
      ASSERT_ERR(refused);
      EXPECT_THAT(refused.message(), HasSubstr("prior installer-owned Ollama cleanup reached a terminal failure: "));
      EXPECT_THAT(refused.message(), HasSubstr(ollamaOwnershipRecordPath(tmp.path())));
      EXPECT_TRUE(fs::exists(ollamaOwnershipRecordPath(tmp.path())));
    }
  }
}

TEST(OllamaGuardianEnvironment, TheGuardianAndOllamaGetTheirOwnSettings) {
  ollamaOwnershipRecord r;
  r.Target = "/t";
  r.Executable = "/t/bin/ollama";
  r.Host = "127.0.0.1:11434";
  r.Token = "tok";
  auto g = ollamaGuardianProcessEnvironment({"PATH=/bin", "VEMO_INTERNAL_OLLAMA_GUARDIAN=0",
                                             "VEMO_INTERNAL_OLLAMA_GUARDIAN_TOKEN=old", "vemo_internal_ollama_guardian=x"},
                                            r);
  EXPECT_EQ(g, (std::vector<std::string>{"PATH=/bin", "vemo_internal_ollama_guardian=x", "VEMO_INTERNAL_OLLAMA_GUARDIAN=1",
                                         "VEMO_INTERNAL_OLLAMA_GUARDIAN_TARGET=/t",
                                         "VEMO_INTERNAL_OLLAMA_GUARDIAN_PATH=/t/bin/ollama",
                                         "VEMO_INTERNAL_OLLAMA_GUARDIAN_HOST=127.0.0.1:11434",
                                         "VEMO_INTERNAL_OLLAMA_GUARDIAN_TOKEN=tok"}));
  auto o = controlledOllamaEnvironment({"OLLAMA_HOST=0.0.0.0", "ollama_keep_alive=5m", "OLLAMA_MODELS=/m",
                                        "VEMO_INTERNAL_OLLAMA_GUARDIAN_TOKEN=tok"},
                                       "127.0.0.1:11434");
  EXPECT_EQ(o, (std::vector<std::string>{"OLLAMA_MODELS=/m", "OLLAMA_HOST=127.0.0.1:11434", "OLLAMA_KEEP_ALIVE=30m",
                                         "OLLAMA_MAX_LOADED_MODELS=2", "OLLAMA_NUM_PARALLEL=1",
                                         "OLLAMA_FLASH_ATTENTION=1", "OLLAMA_KV_CACHE_TYPE=q8_0"}));
}

// The setup sequence with the real start (guardian and all), the real
// probe and the real --version read, over a stand-in Ollama faulted per
// row. Nothing answers before the start, so each row starts one; its
// answers then fail the service check, keep the startup wait polling to its
// bound (the last probe failure shows which fault held it), or end with the
// Ollama exiting by itself. Every row leaves the started Ollama stopped, no
// guardian and no ownership record.
TEST_F(OllamaGuardian, TheSetupStopsTheOllamaItStartedWhenItsServiceFails) {
  const std::string tooOld = ", older than required 0.32.0; stop or update that separately installed service, then rerun";
  const std::string unanswered = "Ollama stopped during startup: Ollama did not answer within 3s";
  struct row {
    std::string faults;
    std::string error;      // the setup's error
    std::string lastProbe;  // the last probe's error; empty: it answered
    bool stopped;           // the stop confirmed it (an Ollama that exited reports its exit)
    // What the last probe may also end with: one made after the Ollama
    // exited, before the guardian's report of it was seen, finds nothing
    // (and one cut by the exit ends with EOF).
    std::string orAfterExit = "";
  };
  const std::vector<row> rows = {
      {"version=0.31.9", "the running Ollama service is 0.31.9" + tooOld, "", true},
      {"version=0.32.0-rc1", "the running Ollama service is 0.32.0-rc1" + tooOld, "", true},
      {"version=garbage", unanswered, "Ollama API returned an invalid version", true},
      {"models-null", unanswered, "Ollama models response is missing its models array", true},
      {"version-twice", unanswered, "probe Ollama version: response contains a second JSON value", true},
      {"version-redirect", unanswered, "probe Ollama version: Get \"/\": Ollama probe redirects are not allowed", true},
      {"status=503,exit-after=400",
       "Ollama stopped during startup: installer-started Ollama ownership guardian stopped during setup: "
       "exit status 1\n"
       "stop installer-started Ollama after setup failure: exit status 1",
       "read Ollama models: HTTP 503", false, "connect: connection refused"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.faults);
    host = "127.0.0.1:" + std::to_string(freePort());
    ollamaStartOptions started = options;
    started.GuardianEnv.push_back("VEMO_STANDIN_FAULTS=" + r.faults);
    core::Error lastProbe;
    int probes = 0;
    ollamaSetupHooks hooks;
    hooks.LoadConfig = [&](const std::string&) -> core::Result<ollamaSetupConfig> {
      ollamaSetupConfig c;
      c.URL = "http://" + host;
      c.Host = host;
      return c;
    };
    hooks.Locate = [&]() -> core::Result<std::string> { return ollama; };
    hooks.ReadVersion = [](const std::string& path) { return readOllamaCLIVersion(path); };
    hooks.Probe = [&](const std::string& endpoint) {
      auto got = probeOllama(endpoint);
      lastProbe = got ? core::Error() : got.error();
      ++probes;
      return got;
    };
    hooks.Start = [&](const std::string& path, const std::string& listen) {
      return startOllama(target, path, listen, started);
    };
    hooks.StartupDelay = std::chrono::milliseconds(50);
    hooks.StartupLimit = std::chrono::seconds(3);  // room for a slow start under load

    auto out = configureOllamaWithHooks(target, {}, {}, hooks);
    EXPECT_EQ(out.Err.message(), r.error);
    const std::string last = lastProbe ? lastProbe.message() : "";
    // A probe under way while the Ollama exits sees its connection end
    // without a reply, or reset when the exit finds its request unread.
    const bool cutByTheExit = !r.orAfterExit.empty() &&
                              (last.ends_with("\": EOF") || last.ends_with(": connection reset by peer"));
    if (!cutByTheExit && (r.orAfterExit.empty() || !last.ends_with(r.orAfterExit))) {
      EXPECT_EQ(last, r.lastProbe);
    }
    EXPECT_GE(probes, 2);  // the one before the start found nothing
    EXPECT_EQ(out.Result.Path, ollama);
    EXPECT_EQ(out.Result.Version, "0.32.0");  // the executable's; the service's was never accepted
    EXPECT_TRUE(out.Result.Started);
    EXPECT_FALSE(out.Result.ServiceVerified);
    const installerOllamaStopState stop = installerOllamaStopStateOf(out.Result);
    EXPECT_TRUE(stop.Attempted);
    EXPECT_EQ(stop.Stopped, r.stopped);
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return processesOf(ollama).empty(); })) << "an Ollama was left running";
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return guardians().empty(); })) << "a guardian was left running";
    EXPECT_FALSE(fs::exists(recordPath()));
  }
}

}  // namespace
}  // namespace vemo::installer
