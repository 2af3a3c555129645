// Writing and verifying service ownership records against live processes.
#include "internal/launcher/service_ownership.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/launcher/identity.h"
#include "internal/launcher/ownership.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::launcher {
namespace {

using testing::TempDir;

// A sleeping service started as the launcher starts one.
std::shared_ptr<platform::ServiceProcess> serviceOwnershipStartSleeper() {
  platform::ServiceCommand c;
  c.Path = "/bin/sleep";
  // The first argument is the program's own name, as argv expects; the path to run is given apart.
  // The 30 seconds bound the life of a sleeper that a failed ASSERT leaves behind, and every check
  // that needs it alive must come before they run out.
  c.Args = {"sleep", "30"};
  auto p = platform::ServiceProcess::Start(c);
  if (!p) return nullptr;
  std::shared_ptr<platform::ServiceProcess> proc(std::move(*p));
  // Until exec, the image is still ours (a loaded machine may take a while).
  for (int i = 0; i < 12000; ++i) {
    // 12000 looks 5 ms apart make about a minute. Writing a record compares the process's image
    // with the expected executable, so a test that went on before exec would meet the test
    // program's image instead of sleep's.
    auto id = launcherServiceIdentity(proc->Pid());
    // Only the end of the path is compared, because /bin can be a symbolic link and the image then
    // reads as /usr/bin/sleep.
    if (id && id->executable.ends_with("/sleep")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return proc;
}

// Wait reaps the killed child. Without it the pid would still name a zombie when a test goes on to
// check that the record of an ended process is stale.
void stop(const std::shared_ptr<platform::ServiceProcess>& p) {
  (void)p->SignalTree(SIGKILL);
  (void)p->Wait();
}

// Records hold the resolved path, so one built by hand needs it too, or it would differ in its
// executable as well as in the field under test. The result is dereferenced unchecked: /bin/sleep
// must exist.
std::string sleepExe() { return *canonicalServiceExecutable("/bin/sleep"); }

TEST(ServiceOwnership, WrittenRecordVerifiesAndStillMatches) {
  TempDir dir;
  const std::string path = dir / "data/vemo-qdrant.pid";
  ownedCommand owned;
  owned.process = serviceOwnershipStartSleeper();
  ASSERT_NE(owned.process, nullptr);
  // Besides the file, the write fills recordPath, record and recordRaw in owned;
  // launcherOwnedServiceStillMatches later holds these against what is on disk.
  ASSERT_OK(writeLauncherServiceRecord(path, "/bin/sleep", "qdrant-v1", owned));
  EXPECT_EQ(owned.recordPath, path);
  EXPECT_EQ(owned.record.PID, owned.process->Pid());
  EXPECT_EQ(owned.recordRaw, *platform::ReadFile(path));

  auto verified = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "qdrant-v1");
  ASSERT_OK(verified);
  ASSERT_TRUE(verified->has_value());
  EXPECT_EQ((*verified)->record, owned.record);
  EXPECT_EQ((*verified)->recordRaw, owned.recordRaw);
  auto matches = launcherOwnedServiceStillMatches(owned);
  ASSERT_OK(matches);
  EXPECT_TRUE(*matches);

  // Another profile or executable: refused, left in place.
  auto other = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "ollama-v1");
  ASSERT_ERR(other);
  // The outer message is the support code of the failed step; the reason in words is its first
  // cause.
  EXPECT_EQ(other.error().message(), "OWN-RECORD-PARSE");
  EXPECT_EQ(other.error().causes()[0].message(), "service ownership record belongs to a different executable or profile");
  EXPECT_TRUE(std::filesystem::exists(path));

  // A record rewritten since: no process may be signalled.
  std::filesystem::remove(path);
  // The old file had to go first, since writeServiceRecordAtomic refuses a name already taken.
  // Pid, executable and profile stay the same here, so the start time is the one difference that
  // must be noticed.
  ASSERT_OK(writeServiceRecordAtomic(path, launcherServiceRecord{owned.record.PID, owned.record.Executable,
                                                                 "linux-start-1", "qdrant-v1"}
                                               .marshal()));
  auto edited = launcherOwnedServiceStillMatches(owned);
  // A changed record is an error, while a deleted one below is a plain false: callers have to tell
  // the two apart.
  ASSERT_ERR(edited);
  EXPECT_EQ(edited.error().message(), "service ownership record changed; no process was signalled");
  // Deleted: simply not matching.
  std::filesystem::remove(path);
  auto deleted = launcherOwnedServiceStillMatches(owned);
  ASSERT_OK(deleted);
  EXPECT_FALSE(*deleted);
  stop(owned.process);
}

// A stale record yields success with an empty optional, not an error, and its file is removed.
// Each step relies on the removal before it, because the next record is published under the same
// name and publishing never replaces.
TEST(ServiceOwnership, StaleRecordsAreWithdrawnAndReadAsAbsent) {
  TempDir dir;
  const std::string path = dir / "vemo-ollama.pid";
  // Its process ended.
  auto p = serviceOwnershipStartSleeper();
  ASSERT_NE(p, nullptr);
  // The process must still be alive here, as its image is checked before anything is written; it
  // is stopped only afterwards.
  auto written = writeLauncherServiceRecordForPID(path, "/bin/sleep", "p", p->Pid());
  ASSERT_OK(written);
  stop(p);
  auto gone = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "p");
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Its id now names another incarnation (another start time).
  auto q = serviceOwnershipStartSleeper();
  ASSERT_NE(q, nullptr);
  // q is alive and runs the right executable, so a check of pid and image alone would accept this
  // record. Only the start time gives it away.
  ASSERT_OK(writeServiceRecordAtomic(path, launcherServiceRecord{q->Pid(), sleepExe(), "linux-start-1", "p"}.marshal()));
  auto reused = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "p");
  ASSERT_OK(reused);
  EXPECT_FALSE(reused->has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  // No record and no evidence: nothing owned; evidence: refused.
  auto none = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "p");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // The name is the record's own file name followed by ".detached-" and a suffix. The same call
  // that just reported nothing owned must now fail, although the record itself is still absent.
  dir.Write("vemo-ollama.pid.detached-00", "x");
  auto evidence = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "p");
  ASSERT_ERR(evidence);
  EXPECT_EQ(evidence.error().message(), "OWN-RECORD-SCAN");
  stop(q);
}

// A legacy file holds nothing but a pid, so the executable and profile can only come from the
// caller's arguments.
TEST(ServiceOwnership, LegacyRecords) {
  TempDir dir;
  const std::string path = dir / "vemo-qdrant.pid";
  auto p = serviceOwnershipStartSleeper();
  ASSERT_NE(p, nullptr);
  // A live process of the expected executable: adopted, the file not rewritten.
  const std::string legacy = "  " + std::to_string(p->Pid()) + "\n";
  dir.Write("vemo-qdrant.pid", legacy);
  auto adopted = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "q");
  ASSERT_OK(adopted);
  ASSERT_TRUE(adopted->has_value());
  EXPECT_EQ((*adopted)->record.PID, p->Pid());
  EXPECT_EQ((*adopted)->record.Profile, "q");
  // The raw bytes keep the leading spaces and the line feed instead of a newly marshalled form, so
  // they still equal the file's content.
  EXPECT_EQ((*adopted)->recordRaw, legacy);
  EXPECT_EQ(*platform::ReadFile(path), legacy);
  // A malformed record stays, refused.
  dir.Write("vemo-qdrant.pid", "VEMO_PROCESS_V1\r\npid=2\r\n");
  auto malformed = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "q");
  ASSERT_ERR(malformed);
  EXPECT_EQ(malformed.error().message(), "OWN-RECORD-PARSE");
  EXPECT_EQ(malformed.error().causes()[0].message(), "service ownership record is malformed; it was preserved");
  EXPECT_TRUE(std::filesystem::exists(path));
  // A legacy pid whose process ended: withdrawn.
  const pid_t ended = p->Pid();
  stop(p);
  dir.Write("vemo-qdrant.pid", std::to_string(ended));
  auto stale = loadVerifiedLauncherServiceRecord(path, "/bin/sleep", "q");
  ASSERT_OK(stale);
  EXPECT_FALSE(stale->has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServiceOwnership, WritingRefusesAnotherExecutableOrProcess) {
  TempDir dir;
  auto p = serviceOwnershipStartSleeper();
  ASSERT_NE(p, nullptr);
  // The process is alive but runs sleep, not true, so the refusal comes from comparing images.
  auto mismatch = writeLauncherServiceRecordForPID(dir / "r.pid", "/bin/true", "p", p->Pid());
  ASSERT_ERR(mismatch);
  EXPECT_EQ(mismatch.error().message(), "OWN-IMAGE-MISMATCH");
  // Pid 1 is refused at the step that opens the process, before any image mismatch is reported.
  // The record parser turns the same pid down.
  auto invalid = writeLauncherServiceRecordForPID(dir / "r.pid", "/bin/sleep", "p", 1);
  ASSERT_ERR(invalid);
  EXPECT_EQ(invalid.error().message(), "OWN-OPEN-PROCESS");
  EXPECT_FALSE(std::filesystem::exists(dir / "r.pid"));
  ownedCommand none;
  EXPECT_EQ(writeLauncherServiceRecord(dir / "r.pid", "/bin/sleep", "p", none).message(),
            "service process is unavailable");
  // Without a record, the exit queue decides.
  ownedCommand started;
  // recordPath stays empty, which makes this a command without a record. The sleeper runs until
  // the end of the test, so the change from true to false below comes from the queue and not from
  // the process.
  started.process = p;
  // Room for one value lets TrySend succeed with no receiver waiting.
  started.done = core::Chan<core::Error>(1);
  EXPECT_TRUE(*launcherOwnedServiceStillMatches(started));
  // An empty error, meaning a clean exit, counts as ended just as a failure would.
  ASSERT_TRUE(started.done->TrySend(core::Error()));
  EXPECT_FALSE(*launcherOwnedServiceStillMatches(started));
  EXPECT_FALSE(*launcherOwnedServiceStillMatches(ownedCommand{}));
  stop(p);
}

}  // namespace
}  // namespace vemo::launcher

namespace vemo::launcher {
namespace {

// Two handles name one process here: p, which started it and can reap it, and the adopted one,
// built from the record alone.
TEST(LoadLauncherOwnedService, AdoptsTheRecordedProcessReadyToBeStopped) {
  TempDir dir;
  const std::string path = dir / "vemo-qdrant.pid";
  auto p = serviceOwnershipStartSleeper();
  ASSERT_NE(p, nullptr);
  ASSERT_OK(writeLauncherServiceRecordForPID(path, "/bin/sleep", "q", p->Pid()));
  auto adopted = loadLauncherOwnedService(path, "/bin/sleep", "q");
  ASSERT_OK(adopted);
  ASSERT_TRUE(adopted->has_value());
  ownedCommand& owned = **adopted;
  ASSERT_NE(owned.process, nullptr);
  EXPECT_EQ(owned.process->Pid(), p->Pid());
  // An adopted service has no exit queue, so whether it still matches has to be decided through
  // its record.
  EXPECT_FALSE(owned.done.has_value());
  EXPECT_TRUE(*launcherOwnedServiceStillMatches(owned));
  // The handle signals the recorded process; its exit is seen through the record.
  ASSERT_OK(owned.stopTree(*owned.process, SIGKILL));
  // Reaping through p comes before the next look; "killed" shows that the adopted handle's SIGKILL
  // reached this very process. No stop(p) is needed after this.
  EXPECT_EQ(p->Wait().message(), "signal: killed");
  EXPECT_FALSE(*launcherOwnedServiceStillMatches(owned));
  EXPECT_FALSE(std::filesystem::exists(path));  // withdrawn as stale
  // Nothing recorded: nothing adopted.
  auto none = loadLauncherOwnedService(path, "/bin/sleep", "q");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vemo::launcher
