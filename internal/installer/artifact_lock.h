// Lock files that keep installer runs which could touch the same files apart.
// The exclusion is an open-file-description lock on byte 0 of the file,
// which the kernel drops when the holder's descriptor is closed or its
// process ends; another descriptor of the same file closing does not drop
// it, and two holders in one process conflict like two processes. The
// holder also writes a heartbeat counter (unsigned 64-bit, big-endian, at
// offset 8) every heartbeat interval, so a waiter can tell a working holder
// from a frozen one: a waiter never breaks, deletes or takes over a lock; it
// gives up when the counter stood still for the whole stale timeout. The
// file is created private (0600) when missing and is never truncated or
// removed.
//
// A held lock has one heartbeat task; Release may be called from any thread
// and more than once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/platform/file.h"

namespace vemo::installer {

inline constexpr core::Duration artifactLockStaleTimeout = 30 * core::Second;
inline constexpr core::Duration artifactLockHeartbeatInterval = 500 * core::Millisecond;
inline constexpr core::Duration artifactLockWaitNoticeInterval = 10 * core::Second;
inline constexpr core::Duration artifactLockRetry = 20 * core::Millisecond;
inline constexpr int64_t artifactLockHeartbeatOffset = 8;
inline constexpr int64_t artifactLockHeartbeatSize = 8;

// The line a waiting run prints while another holder has the lock.
inline constexpr std::string_view artifactLockWaitNotice =
    "Waiting for another VE MO installer to finish (this can take a while)...";

// A held lock file.
class artifactLock {
 public:
  virtual ~artifactLock() = default;
  // Stops the heartbeat, unlocks and closes the file; the file stays on
  // disk. A second call succeeds and does nothing. Errors: "unlock: %w" and
  // the close error, joined; the lock counts as released either way.
  virtual core::Error Release() = 0;
};

// Receives each wait-notice line (without a line end).
using lockNoticeFunc = std::function<void(std::string_view line)>;

// acquireArtifactLockWithWaitNotice with a 500 ms heartbeat and a notice
// every 10 s on standard error.
core::Result<std::unique_ptr<artifactLock>> acquireArtifactLock(const std::string& lockPath,
                                                                 core::Duration staleTimeout);

// Takes the lock file at lockPath, waiting while another holder shows signs
// of life; notices go to noticeOutput (discarded when empty), the first at
// the first failed try. Errors: "artifact lock stale timeout must be
// positive", "artifact lock heartbeat interval must be positive", "artifact
// lock wait-notice interval must be positive", "open lock file: %w",
// "restrict lock file permissions: %w", "lock: %w", and "timed out: another
// artifact writer is holding the lock and has shown no sign of life for %s".
core::Result<std::unique_ptr<artifactLock>> acquireArtifactLockWithWaitNotice(const std::string& lockPath,
                                                                              core::Duration staleTimeout,
                                                                              core::Duration heartbeatInterval,
                                                                              core::Duration noticeInterval,
                                                                              lockNoticeFunc noticeOutput);

// Opens (creating when missing, mode 0600) the lock file without following a
// link and checks it is a regular file that the path still names. Errors:
// the link refusal, "open no-follow artifact lock %s: %w", "stat artifact
// lock %s: %w", "revalidate artifact lock %s: %w", "artifact lock %s is not
// a stable regular file".
core::Result<platform::File> openArtifactLockFile(const std::string& path);

// The heartbeat counter of an open lock file (0 for a file no holder wrote;
// a short or failed read gives zeros).
uint64_t readArtifactLockCounter(const platform::File& f);

}  // namespace vemo::installer
