/*
 * Tests the lock that keeps two artifact writers apart, both between threads of one process and
 * between processes. A holder keeps a file lock and advances a counter in the file; a waiter
 * reports that it is waiting and gives up once the holder has shown no sign of life for the stale
 * timeout. The in-process tests cover file contents, argument checks, links and release. The
 * fixture starts a child that already holds the lock, then lets it release, kills it or freezes
 * it. The two sides signal each other through marker files in a shared temporary folder.
 */
#include "internal/installer/artifact_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/core/strings.h"
#include "internal/installer/private_mode.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/nofollow.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough never to fire in a test that expects the lock to be taken.
constexpr core::Duration kPatient = 60 * core::Second;

// Collects wait notices from the waiter's thread.
class Notices {
 public:
  lockNoticeFunc sink() {
    // The returned function captures this, so a Notices object must outlive every acquire call
    // that may still report to it. The tests declare it before starting the waiter thread.
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      // Stores a copy, because a string_view does not keep its text alive after the call.
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Waits until at least n notices arrived; false when they did not come
  // within a minute (a broken waiter fails the test instead of hanging it).
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is checked under the mutex before sleeping and after each wake-up, so notices
    // that came earlier count and spurious wake-ups do not.
    return cv_.wait_for(lk, 60s, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    // Returns a copy, so the caller can read it without holding the mutex while more notices
    // arrive.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// True when some description holds the lock byte of path (a fresh try fails).
bool heldByAnyone(const std::string& path) {
  auto f = platform::OpenFile(path, O_RDWR, 0);
  if (!f) return false;
  auto taken = platform::TryLockExclusive(*f, 0, 1);
  // The probe must not keep the lock it was only testing for.
  if (taken && *taken) (void)platform::Unlock(*f, 0, 1);
  // True only when the try itself worked and was refused. A failure to open or to try also gives
  // false.
  return taken && !*taken;
}

void touch(const std::string& path) { std::ofstream(path).flush(); }

// Waits until path exists; false after a minute without it.
bool waitForFile(const std::string& path) {
  // A steady clock keeps the limit at one minute even if the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ArtifactLock, AFreshFileIsTakenAtOnceAndCarriesTheCounter) {
  testing::TempDir tmp;
  const std::string path = tmp / ".install-artifacts.lock";
  Notices notices;
  // After the path come the stale timeout, the heartbeat interval and the wait-notice interval:
  // here 60 s, 5 ms and 1 s.
  auto lock = acquireArtifactLockWithWaitNotice(path, kPatient, 5 * core::Millisecond, core::Second, notices.sink());
  ASSERT_OK(lock);
  EXPECT_TRUE(notices.lines().empty());
  EXPECT_EQ(platform::Lstat(path)->Perm(), 0600u);

  // The heartbeat advances a big-endian counter at offset 8 of a 16-byte file.
  auto reader = platform::OpenFile(path, O_RDONLY, 0);
  ASSERT_OK(reader);
  // Polls for up to 30000 steps of 2 ms, about a minute, although three beats at 5 ms should need
  // only some 15 ms.
  for (int i = 0; i < 30000 && readArtifactLockCounter(*reader) < 3; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(readArtifactLockCounter(*reader), 3u);
  EXPECT_EQ(platform::Lstat(path)->Size, 16);
  std::string raw = *platform::ReadFile(path);
  ASSERT_EQ(raw.size(), 16u);
  EXPECT_EQ(raw.substr(0, 8), std::string(8, '\0'));
  // The counter fills bytes 8 to 15, highest byte first, so a value of 3 sits in byte 15. Bytes 8
  // to 12 stay zero below 2^24, which at 5 ms a beat takes about 23 hours to reach.
  EXPECT_EQ(raw.substr(8, 5), std::string(5, '\0'));  // small counter: high bytes zero

  EXPECT_OK((*lock)->Release());
  const uint64_t after = readArtifactLockCounter(*reader);
  // Four heartbeat intervals, long enough for a beat that was still running to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readArtifactLockCounter(*reader), after) << "a heartbeat was written after Release";
  EXPECT_TRUE(fs::exists(path)) << "the lock file is never removed";
}

TEST(ArtifactLock, RefusesBadArguments) {
  testing::TempDir tmp;
  const std::string path = tmp / "x.lock";
  const core::Duration ms = core::Millisecond;
  // Each call has exactly one bad value, so the message shows which argument was refused. Zero is
  // refused as well as negative values.
  EXPECT_EQ(acquireArtifactLockWithWaitNotice(path, core::Duration(0), ms, ms, {}).error().message(),
            "artifact lock stale timeout must be positive");
  EXPECT_EQ(acquireArtifactLockWithWaitNotice(path, ms, core::Duration(-1), ms, {}).error().message(),
            "artifact lock heartbeat interval must be positive");
  EXPECT_EQ(acquireArtifactLockWithWaitNotice(path, ms, ms, core::Duration(0), {}).error().message(),
            "artifact lock wait-notice interval must be positive");
  EXPECT_FALSE(fs::exists(path)) << "nothing is opened for a bad argument";
}

TEST(ArtifactLock, ALinkOrAFolderIsNeverLocked) {
  testing::TempDir tmp;
  tmp.Write("real", "");
  fs::create_symlink(tmp / "real", tmp / "link.lock");
  fs::create_directory(tmp / "dir.lock");
  auto viaLink = acquireArtifactLock(tmp / "link.lock", kPatient);
  ASSERT_ERR(viaLink);
  EXPECT_EQ(viaLink.error().message(), "open lock file: " + (tmp / "link.lock") + " must not be a symbolic link");
  auto dir = acquireArtifactLock(tmp / "dir.lock", kPatient);
  ASSERT_ERR(dir);
  EXPECT_EQ(dir.error().message(), "open lock file: open no-follow artifact lock " + (tmp / "dir.lock") + ": open " +
                                       (tmp / "dir.lock") + ": is a directory");
  // Still empty, so no 16-byte counter was written through the link into its target.
  EXPECT_EQ(platform::Lstat(tmp / "real")->Size, 0);
}

TEST(ArtifactLock, TwoHoldersInOneProcessExcludeEachOther) {
  testing::TempDir tmp;
  const std::string path = tmp / "placement.lock";
  auto first = acquireArtifactLockWithWaitNotice(path, kPatient, 5 * core::Millisecond, core::Second, {});
  ASSERT_OK(first);

  Notices notices;
  std::atomic<bool> returned{false};
  // Starts as an error, so the check after the join cannot pass on a result the thread never
  // wrote.
  core::Result<std::unique_ptr<artifactLock>> second = std::unexpected(core::NewError("not run"));
  std::thread waiter([&] {
    second = acquireArtifactLockWithWaitNotice(path, kPatient, 5 * core::Millisecond, 30 * core::Millisecond,
                                               notices.sink());
    returned = true;
  });
  EXPECT_TRUE(notices.waitFor(3));  // the first at once, then one per notice interval
  // returned is atomic because it is read while the waiter runs. second is not, and may be read
  // only after the join.
  EXPECT_FALSE(returned.load()) << "the waiter got past a held lock";
  ASSERT_OK((*first)->Release());
  waiter.join();
  ASSERT_OK(second);
  for (const auto& line : notices.lines()) EXPECT_EQ(line, artifactLockWaitNotice);

  // A second Release of the first lock does not undo the second holder's.
  EXPECT_OK((*first)->Release());
  EXPECT_TRUE(heldByAnyone(path));
  EXPECT_OK((*second)->Release());
  EXPECT_FALSE(heldByAnyone(path));
}

TEST(ArtifactLock, StaysHeldWhenAnotherDescriptorIsMadePrivateAndClosed) {
  testing::TempDir tmp;
  const std::string path = tmp / "ai.lock";
  auto held = acquireArtifactLockWithWaitNotice(path, kPatient, 5 * core::Millisecond, core::Second, {});
  ASSERT_OK(held);
  {
    auto other = platform::OpenFile(path, O_RDWR, 0);
    ASSERT_OK(other);
    ASSERT_OK(setOpenFileMode(*other, 0600));
    // Closing this second descriptor is the point of the test: classic POSIX record locks belong
    // to the process and vanish when it closes any descriptor of the file.
    ASSERT_OK(other->Close());
  }
  EXPECT_TRUE(heldByAnyone(path));
  // A waiter that gives up (its own open, private mode and close) leaves the
  // lock held too; a stale timeout of 1 ns makes it give up at its first try.
  auto late = acquireArtifactLockWithWaitNotice(path, core::Duration(1), core::Second, core::Second, {});
  ASSERT_ERR(late);
  EXPECT_TRUE(heldByAnyone(path));
  EXPECT_OK((*held)->Release());
}

// A child process that holds the lock at arg "<lock>|<dir>": it writes
// <dir>/held once it holds the lock, releases when <dir>/release appears,
// then writes <dir>/released and waits to be killed.
const bool kHolderRegistered = testsupport::RegisterKillChild("lock-holder", [](std::string_view arg) {
  // Splits at the first bar, so the lock path itself must not contain one.
  const auto bar = arg.find('|');
  const std::string lockPath(arg.substr(0, bar)), dir(arg.substr(bar + 1));
  auto lock = acquireArtifactLockWithWaitNotice(lockPath, kPatient, 10 * core::Millisecond, core::Second, {});
  // _exit ends the child at once, without running exit handlers. The codes differ: 3 means the
  // lock was not taken, 4 that the release marker never came.
  if (!lock) ::_exit(3);
  touch(dir + "/held");
  if (!waitForFile(dir + "/release")) ::_exit(4);
  (void)(*lock)->Release();
  touch(dir + "/released");
  // pause returns after a handled signal, hence the loop. The child must stay alive until the
  // fixture kills it.
  for (;;) ::pause();
});

class LockAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    lockPath = tmp / ".vemo-installer-b2-VE-MO.lock";
    pid = testsupport::StartKillChild("lock-holder", lockPath + "|" + tmp.path());
    ASSERT_GT(pid, 0);
    // Every test body starts with the lock already held, so a waiter cannot win just by being
    // first.
    ASSERT_TRUE(waitForFile(tmp / "held")) << "the holder process never took the lock";
  }
  void TearDown() override {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    // The pid is -1 when the test has already dealt with the child.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::kill(pid, SIGCONT);
      (void)testsupport::EndedBySIGKILL(pid);
    }
  }
  testing::TempDir tmp;
  std::string lockPath;
  pid_t pid = -1;
};

TEST_F(LockAcrossProcesses, TakenAfterTheHolderReleases) {
  Notices notices;
  core::Result<std::unique_ptr<artifactLock>> got = std::unexpected(core::NewError("not run"));
  std::thread waiter([&] {
    got = acquireArtifactLockWithWaitNotice(lockPath, kPatient, 5 * core::Millisecond, 20 * core::Millisecond,
                                            notices.sink());
  });
  EXPECT_TRUE(notices.waitFor(2));
  // The waiter has reported twice and the child has not yet been told to release, so the waiting
  // was caused by a live holder.
  EXPECT_FALSE(fs::exists(tmp / "released"));
  touch(tmp / "release");
  waiter.join();
  ASSERT_OK(got);
  EXPECT_TRUE(fs::exists(tmp / "released"));
  EXPECT_OK((*got)->Release());
}

TEST_F(LockAcrossProcesses, TakenAfterTheHolderIsKilled) {
  Notices notices;
  core::Result<std::unique_ptr<artifactLock>> got = std::unexpected(core::NewError("not run"));
  std::thread waiter([&] {
    got = acquireArtifactLockWithWaitNotice(lockPath, kPatient, 5 * core::Millisecond, core::Second, notices.sink());
  });
  // The first notice proves the waiter met a held lock. Killing the child earlier could let it
  // take a free one and test nothing.
  EXPECT_TRUE(notices.waitFor(1));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testsupport::EndedBySIGKILL(pid));
  // Stops TearDown from signalling a process number that may by now belong to another process.
  pid = -1;
  waiter.join();
  ASSERT_OK(got);
  // Notices come a second apart, so a single one means the lock was taken over soon after the kill
  // and not after the 60 s stale timeout. The kernel drops a dead process's file locks.
  EXPECT_EQ(notices.lines().size(), 1u);
  EXPECT_OK((*got)->Release());
}

TEST_F(LockAcrossProcesses, AFrozenHolderTimesTheWaiterOut) {
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  int status = 0;
  // kill returns before the child has necessarily stopped. WUNTRACED makes waitpid report the
  // stop, so no later heartbeat can disturb the 150 ms measured below.
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  Notices notices;
  // The child beats every 10 ms, so 150 ms of silence spans about 15 missed beats.
  auto got = acquireArtifactLockWithWaitNotice(lockPath, 150 * core::Millisecond, 5 * core::Millisecond,
                                               core::Second, notices.sink());
  ASSERT_ERR(got);
  EXPECT_EQ(got.error().message(),
            "timed out: another artifact writer is holding the lock and has shown no sign of life for 150ms");
  // The first notice comes at once and the next would be due after 1 s, well past the timeout.
  EXPECT_EQ(notices.lines().size(), 1u);
  EXPECT_TRUE(heldByAnyone(lockPath)) << "the frozen holder keeps its lock";
}

}  // namespace
}  // namespace vemo::installer
