// The Ollama ownership record ".vemo-installer-ollama-owner.json" in the
// install folder: the one durable trace of an Ollama the installer started
// through its guardian. It is created exclusively, replaced atomically
// through a private stage, replaced or removed only by the holder of the
// same capability token, read as a coherent snapshot and validated whole
// every time. Also the capability values and proofs shared by the owner and
// the guardian, and the check of their three inputs. Stateless; safe from
// any thread (the processes sharing a record are kept apart by the rules
// above, not by locks).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::installer {

inline constexpr std::string_view ollamaOwnershipRecordName = ".vemo-installer-ollama-owner.json";
inline constexpr int64_t ollamaOwnershipRecordLimit = 4096;
inline constexpr int ollamaOwnershipRecordSchema = 1;
inline constexpr int ollamaOwnershipReadAttempts = 8;
inline constexpr auto ollamaStoppedRetryDelay = std::chrono::milliseconds(25);
inline constexpr auto ollamaGuardianCleanupTimeout = std::chrono::seconds(180);
inline constexpr size_t ollamaCleanupFailureLimit = 512;

struct ollamaOwnershipRecord {
  int Schema = 0;
  std::string Token;
  std::string Control;
  std::string Target;
  std::string Executable;
  std::string Host;
  std::string Phase;
  int64_t GuardianPID = 0;
  int64_t ChildPID = 0;
  std::string CleanupFailure;
};

// 32 random bytes as unpadded base64url (43 characters).
core::Result<std::string> newOllamaGuardianCapability();
// The 32 bytes of a capability value: the decoder's error, or "decoded
// length is %d, expected 32".
core::Result<std::string> decodeOllamaGuardianCapability(std::string_view value);
// HMAC-SHA256 under the token's bytes over the domain tag, role, command
// and the two nonces, each followed by a zero byte; as a capability value.
core::Result<std::string> ollamaGuardianProof(std::string_view token, std::string_view role, std::string_view command,
                                              std::string_view clientNonce, std::string_view serverNonce);
// Same length and bytes, every byte compared.
bool constantTimeStringEqual(std::string_view left, std::string_view right);

// The common check of target (a clean absolute folder that can be held),
// the executable path and the loopback host:port.
core::Error validateOllamaGuardianInputs(const std::string& target, const std::string& path, const std::string& host);

core::Error validateOllamaOwnershipRecord(const ollamaOwnershipRecord& record, const std::string& target);
bool sameOllamaOwnership(const ollamaOwnershipRecord& left, const ollamaOwnershipRecord& right);
core::Result<std::string> marshalOllamaOwnershipRecord(const ollamaOwnershipRecord& record);
std::string ollamaOwnershipRecordPath(const std::string& target);

struct ollamaRecordBytes {
  std::string bytes;
  std::optional<platform::FileInfo> info;
  bool exists = false;
  core::Error err;
};
using ollamaOwnershipRecordReadAttempt = std::function<ollamaRecordBytes(const std::string& target)>;
ollamaRecordBytes readOllamaOwnershipRecordBytesOnce(const std::string& target);

struct ollamaRecordRead {
  ollamaOwnershipRecord record;
  bool exists = false;
  core::Error err;
};
ollamaRecordRead readOllamaOwnershipRecordWithAttempt(const std::string& target,
                                                      const ollamaOwnershipRecordReadAttempt& attempt);
ollamaRecordRead readOllamaOwnershipRecord(const std::string& target);

core::Error createOllamaOwnershipRecord(const ollamaOwnershipRecord& record);
core::Error replaceOllamaOwnershipRecord(const ollamaOwnershipRecord& record);
core::Error removeOllamaOwnershipRecordWithRemove(const std::string& target, std::string_view token,
                                                  const std::function<core::Error(const std::string&)>& remove);
core::Error removeOllamaOwnershipRecord(const std::string& target, std::string_view token);

using ollamaTransition = std::function<core::Error(const ollamaOwnershipRecord&)>;
using ollamaWait = std::function<void(std::chrono::milliseconds)>;
using ollamaLogFailure = std::function<void(std::string_view line)>;

// "TERMINAL CLEANUP FAILURE: " and the one-line text, at most 512 bytes of
// valid UTF-8.
std::string boundedOllamaCleanupFailure(const core::Error& err);
// The line on standard error.
void logOllamaCleanupTerminalFailure(std::string_view message);
core::Error persistTerminalOllamaCleanupFailure(const ollamaOwnershipRecord& record, const core::Error& cause,
                                               const ollamaTransition& transition, const ollamaLogFailure& logFailure);
core::Error persistStoppedOllamaOwnershipUntil(const core::Context& cleanup, const ollamaOwnershipRecord& record,
                                               const ollamaTransition& transition, const ollamaWait& wait,
                                               const ollamaLogFailure& logFailure);
core::Error persistStoppedOllamaOwnership(const ollamaOwnershipRecord& record, const ollamaTransition& transition,
                                          const ollamaWait& wait);

// Run before the setup probes: clears an "intent" or "stopped" record, and
// one whose guardian and child are both gone (no process answers kill 0:
// nothing can run under it); refuses "cleanup-failed" at once and any other
// phase after waiting up to wait for an earlier guardian. Refusals name the
// record's path.
core::Error recoverInstallerOwnedOllama(const std::string& target,
                                        std::chrono::milliseconds wait = std::chrono::seconds(185));
// True as soon as no record exists; false when timeout passes first.
bool waitForOllamaOwnershipRecordRemoval(const std::string& target, std::chrono::milliseconds timeout);

}  // namespace vemo::installer
