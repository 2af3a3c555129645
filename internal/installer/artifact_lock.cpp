/*
 * Takes the installer's lock file and keeps it visibly alive while it is held. Acquiring opens and
 * checks the file, then alternates a non-blocking lock attempt with a look at the heartbeat
 * counter, and each change in the counter pushes the give-up deadline back. On success the open
 * file moves into a lock object whose thread keeps raising the counter until Release. Holder and
 * waiters share nothing but the file: the locked byte decides who owns it, and the counter bytes
 * beside it show progress.
 */
#include "internal/installer/artifact_lock.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/installer/file_safety.h"
#include "internal/installer/private_mode.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer {

namespace {

// The locked range ends before the counter at offset 8, so the counter stays outside the lock.
constexpr int64_t lockedByteOffset = 0;
constexpr int64_t lockedByteLength = 1;

// Fills from the last byte back: 258 puts 2 in out[7] and 1 in out[6], and the rest stay 0.
std::array<char, 8> bigEndian(uint64_t v) {
  std::array<char, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

void writeCounter(const platform::File& f, uint64_t v) {
  auto bytes = bigEndian(v);
  // A failed write only looks like a missed beat to a waiter.
  (void)platform::WriteAt(f, std::string_view(bytes.data(), bytes.size()), artifactLockHeartbeatOffset);
}

std::array<char, 8> readCounterBytes(const platform::File& f) {
  std::array<char, 8> buf{};
  auto n = platform::ReadAt(f, std::span<char>(buf.data(), buf.size()), artifactLockHeartbeatOffset);
  // A failed read gives the same bytes as a counter at zero, so a waiter needs no separate error
  // path.
  if (!n) buf.fill(0);
  return buf;
}

class fileArtifactLock final : public artifactLock {
 public:
  // The caller must already hold the lock on the file. The count restarts at 1 for each holder,
  // written before the thread starts so that the two writes cannot cross.
  fileArtifactLock(platform::File file, core::Duration heartbeatInterval) : file_(std::move(file)) {
    writeCounter(file_, 1);
    heartbeat_ = std::thread([this, heartbeatInterval] { heartbeatLoop(heartbeatInterval); });
  }
  ~fileArtifactLock() override { (void)Release(); }

  core::Error Release() override {
    // Held to the end, so a second caller arriving during a release waits for it to finish before
    // it gets its empty result.
    std::lock_guard<std::mutex> hold(mutex_);
    if (released_) return {};
    released_ = true;
    {
      // Setting the flag under the mutex keeps the thread from missing the wake-up between its
      // check and its sleep. The inner scope gives the mutex back before the join, because the
      // thread needs it to leave its wait.
      std::lock_guard<std::mutex> lk(stopMutex_);
      stop_ = true;
    }
    stopCV_.notify_all();
    // No heartbeat write may follow the unlock.
    if (heartbeat_.joinable()) heartbeat_.join();
    core::Error unlockErr;
    // A failed unlock is kept and the close still runs.
    if (auto err = platform::Unlock(file_, lockedByteOffset, lockedByteLength)) unlockErr = core::Errorf("unlock: {}", err);
    core::Error closeErr = file_.Close();
    return core::Join(unlockErr, closeErr);
  }

 private:
  void heartbeatLoop(core::Duration interval) {
    // Continues from the 1 the constructor wrote, so the first beat here writes 2, one interval
    // later.
    uint64_t counter = 1;
    std::unique_lock<std::mutex> lk(stopMutex_);
    auto next = std::chrono::steady_clock::now() + interval.Chrono();
    for (;;) {
      // Returns true as soon as stop_ is set, without sitting out the interval; false means the
      // beat is due.
      if (stopCV_.wait_until(lk, next, [this] { return stop_; })) return;
      ++counter;
      writeCounter(file_, counter);
      // Counted from the planned time and not from now, so slow writes do not stretch the rhythm.
      next += interval.Chrono();
    }
  }

  std::mutex mutex_;  // serialises Release
  platform::File file_;
  bool released_ = false;
  std::mutex stopMutex_;
  std::condition_variable stopCV_;
  bool stop_ = false;
  std::thread heartbeat_;
};

}  // namespace

core::Result<platform::File> openArtifactLockFile(const std::string& path) {
  auto f = platform::OpenOrCreateNoFollow(path, 0600);
  if (!f) {
    if (f.error().errnum() == ELOOP) return std::unexpected(symbolicLinkRefusal(path));
    return std::unexpected(core::Errorf("open no-follow artifact lock {}: {}", path, f.error()));
  }
  if (auto err = rejectPlatformReparseHandle(*f, path)) return std::unexpected(err);
  auto held = platform::Fstat(*f);
  if (!held) return std::unexpected(core::Errorf("stat artifact lock {}: {}", path, held.error()));
  // Fstat describes the file that was opened, Lstat what the path names now. If the path was
  // swapped in between, two runs could each lock a different file and both go ahead.
  auto now = platform::Lstat(path);
  if (!now) return std::unexpected(core::Errorf("revalidate artifact lock {}: {}", path, now.error()));
  if (!held->IsRegular() || now->IsSymlink() || !held->SameFile(*now))
    return std::unexpected(core::Errorf("artifact lock {} is not a stable regular file", path));
  return std::move(*f);
}

uint64_t readArtifactLockCounter(const platform::File& f) {
  auto b = readCounterBytes(f);
  uint64_t v = 0;
  // Without the cast a byte such as 0xFF could be sign-extended where char is signed and would
  // overwrite the higher bytes.
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

core::Result<std::unique_ptr<artifactLock>> acquireArtifactLock(const std::string& lockPath,
                                                                 core::Duration staleTimeout) {
  return acquireArtifactLockWithWaitNotice(lockPath, staleTimeout, artifactLockHeartbeatInterval,
                                           artifactLockWaitNoticeInterval,
                                           [](std::string_view line) { fmt::print(stderr, "{}\n", line); });
}

core::Result<std::unique_ptr<artifactLock>> acquireArtifactLockWithWaitNotice(const std::string& lockPath,
                                                                              core::Duration staleTimeout,
                                                                              core::Duration heartbeatInterval,
                                                                              core::Duration noticeInterval,
                                                                              lockNoticeFunc noticeOutput) {
  if (staleTimeout < core::Nanosecond) return std::unexpected(core::NewError("artifact lock stale timeout must be positive"));
  if (heartbeatInterval < core::Nanosecond)
    return std::unexpected(core::NewError("artifact lock heartbeat interval must be positive"));
  if (noticeInterval < core::Nanosecond)
    return std::unexpected(core::NewError("artifact lock wait-notice interval must be positive"));
  auto f = openArtifactLockFile(lockPath);
  if (!f) return std::unexpected(core::Errorf("open lock file: {}", f.error()));
  // The mode given at open applies to a newly created file, so one that already existed is
  // narrowed here.
  if (auto err = setOpenFileMode(*f, 0600)) {
    (void)f->Close();
    return std::unexpected(core::Errorf("restrict lock file permissions: {}", err));
  }
  using clock = std::chrono::steady_clock;
  // The starting value is just a baseline: a number left by an earlier holder is no sign of life
  // until it changes.
  auto lastSeen = readCounterBytes(*f);
  auto deadline = clock::now() + staleTimeout.Chrono();
  bool noticed = false;
  clock::time_point lastNotice;
  for (;;) {
    // Trying comes before the deadline check, so a free lock is taken even with a tiny timeout,
    // and one more try follows the last sleep.
    auto taken = platform::TryLockExclusive(*f, lockedByteOffset, lockedByteLength);
    if (!taken) {
      (void)f->Close();
      return std::unexpected(core::Errorf("lock: {}", taken.error()));
    }
    if (*taken) return std::unique_ptr<artifactLock>(new fileArtifactLock(std::move(*f), heartbeatInterval));
    const auto now = clock::now();
    if (!noticed || now - lastNotice >= noticeInterval.Chrono()) {
      if (noticeOutput) noticeOutput(artifactLockWaitNotice);
      noticed = true;
      lastNotice = now;
    }
    auto seen = readCounterBytes(*f);
    // Any difference counts, also a drop: a new holder restarting at 1 after 57 renews the full
    // timeout. The total wait therefore has no upper limit while holders keep beating.
    if (seen != lastSeen) {
      lastSeen = seen;
      deadline = clock::now() + staleTimeout.Chrono();
    }
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) break;
    // Sleeps no longer than the time left: with 5 ms to go it sleeps 5 ms, not the usual 20.
    std::this_thread::sleep_for(std::min<clock::duration>(left, artifactLockRetry.Chrono()));
  }
  (void)f->Close();
  return std::unexpected(core::Errorf(
      "timed out: another artifact writer is holding the lock and has shown no sign of life for {}", staleTimeout));
}

}  // namespace vemo::installer
