// The server's process record: a small text file ("VEMO_PID_V1") naming the
// running server by process id, canonical executable and a per-run
// generation, so that a second server does not start over a live one, a
// server that restarts itself can hand the record to its own child, and a
// run removes the record at its end only while it still names that run.
//
// Every change of the record happens under a claim: "<record>.claim",
// created exclusively and holding "VEMO_PID_CLAIM_V1", a token and the
// holder's pid. A claim at least pidClaimTiming::staleAfter old naming no
// running process may be displaced. Claims and records are only deleted
// after a byte comparison, and a claim only through a rename to a unique
// name first, so no process deletes what another has just created.
//
// A recorded pid counts as a live owner only when that process still runs
// the recorded executable: a pid the kernel gave to another program after a
// crash does not block every later start.
//
// Every file step goes through persist::fileOps; the held record is an
// ordinary read-only descriptor (no lock: others may read, replace or
// delete the file). One publication or clearing at a time per thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"

namespace vemo::launcher {

inline constexpr std::string_view pidRecordHeader = "VEMO_PID_V1";
inline constexpr std::string_view pidClaimHeader = "VEMO_PID_CLAIM_V1";
inline constexpr std::string_view pidFileEnv = "VEMO_PID_FILE";
inline constexpr std::string_view pidParentGenerationEnv = "VEMO_PID_PARENT_GENERATION";

struct pidRecord {
  int64_t PID = 0;
  std::string Executable;  // canonical absolute path
  std::string Generation;  // 32 hexadecimal digits, unique to one run

  // "VEMO_PID_V1\npid=%d\nexecutable=%s\ngeneration=%s\n".
  std::string marshal() const;
  friend bool operator==(const pidRecord&, const pidRecord&) = default;
};

// The waits of the claim: a claim this old may be displaced; the claim must
// be taken within timeout; poll between attempts. Tests shorten them.
struct pidClaimTiming {
  core::Duration staleAfter = 2 * core::Second;
  core::Duration timeout = 5 * core::Second;
  core::Duration poll = 25 * core::Millisecond;
};

// What the record code asks of this process; tests replace the parts.
struct pidProcessView {
  pid_t self = 0;           // 0: platform::Getpid()
  pid_t parent = 0;         // 0: platform::Getppid()
  std::string executable;   // "": canonicalExecutable()
  std::string parentGeneration;  // the trimmed VEMO_PID_PARENT_GENERATION
  bool parentGenerationSet = false;  // false: read from the environment
};

// Checks in order: "unsupported or malformed PID record" (not four lines
// once one final line feed is dropped, or another first line), "malformed
// PID record fields" (pid=, executable=, generation= in this order),
// "invalid PID" (decimal above 1), "invalid executable path" (empty,
// relative or uncleaned), "invalid process generation" (32 hex digits).
core::Result<pidRecord> parsePIDRecord(std::string_view raw);
// A legacy record: the trimmed text as a decimal integer above 1.
std::optional<int64_t> legacyPID(std::string_view raw);
// The first line beginning "pid=" whose rest is a decimal integer above 1.
std::optional<int64_t> claimProcessID(std::string_view raw);

// 16 random bytes as 32 lower-case hexadecimal digits.
core::Result<std::string> newGeneration();
// This program's executable, canonical (absolute, links resolved, clean).
core::Result<std::string> canonicalExecutable();

class pidClaim {
 public:
  pidClaim() = default;
  pidClaim(std::string path, std::string token, std::string bytes, const persist::fileOps& ops)
      : path_(std::move(path)), token_(std::move(token)), bytes_(std::move(bytes)), ops_(&ops) {}
  const std::string& path() const { return path_; }
  const std::string& token() const { return token_; }
  const std::string& bytes() const { return bytes_; }
  // The claim file holds exactly this holder's bytes.
  bool owns() const;
  // Deletes the claim when it is still this holder's (through a rename to a
  // unique name and a byte comparison); someone else's claim is put back.
  void release() const;

 private:
  std::string path_, token_, bytes_;
  const persist::fileOps* ops_ = nullptr;
};

// "VEMO_PID_CLAIM_V1\ntoken=<token>\npid=<pid>\n".
std::string claimBytes(std::string_view token, int64_t pid);

// Takes "<record>.claim". Errors: "create PID ownership claim: %w",
// "another VE MO process is acquiring PID ownership", the write, flush and
// close failures joined, "PID ownership claim changed during acquisition",
// the random source's failure.
core::Result<pidClaim> acquirePIDClaim(const std::string& recordPath, const persist::fileOps& ops = persist::osFileOps(),
                                       const pidClaimTiming& timing = {}, pid_t self = 0);

// Moves claimPath aside to "<claimPath>.detached-<token>"; the new path.
core::Result<std::string> detachClaim(const std::string& claimPath, const persist::fileOps& ops);
// Links detached back to canonical (ignored when a claim is there) and
// removes the detached name.
void restoreDetachedClaim(const std::string& detached, const std::string& canonical, const persist::fileOps& ops);
// Removes the claim at claimPath when it is at least staleAfter old and
// names no running process (or none, or cannot be read); else puts it back.
void displaceStaleClaim(const std::string& claimPath, const persist::fileOps& ops, core::Duration staleAfter);

// Stages the record in "<dir>/.vemo-pid-*" (0600, written, flushed,
// closed); on failure nothing is left.
core::Result<std::string> stageCompletePIDRecord(const std::string& dir, const pidRecord& record,
                                                 const persist::fileOps& ops);
// The record opened read-only for holding: "open <path>: …".
core::Result<platform::File> openOwnershipRecordForHolding(const std::string& path);
// Opens the record, reads it through the handle and checks it holds record.
core::Result<platform::File> holdPublishedPIDRecord(const std::string& path, const pidRecord& record);
// Deletes path only when it holds exactly record's bytes.
void withdrawUnheldPIDRecord(const std::string& path, const pidRecord& record, const persist::fileOps& ops);

struct ownedPID {
  platform::File held;  // keep open until clearOwnedPID
  pidRecord record;
};

// Publishes this run's record at path (see the header comment). Errors
// include "locate executable: %w", "create process generation: %w",
// "VE MO is already running as PID %d", "existing PID ownership record is
// malformed and was preserved", "legacy PID record refers to live process
// %d", "PID ownership claim was lost", "claim PID ownership: %w",
// "inspect existing PID ownership: %w", "PID ownership changed during
// acquisition", "hold the published PID ownership record open: %w",
// "read back the published PID ownership record: %w", "PID ownership
// changed before the record could be held open".
core::Result<ownedPID> writeOwnedPID(const std::string& path, const persist::fileOps& ops = persist::osFileOps(),
                                     const pidClaimTiming& timing = {}, pidProcessView view = {});

// Removes the record at path when it still names owner (under the claim).
core::Error clearOwnedPID(const std::string& path, const pidRecord& owner,
                          const persist::fileOps& ops = persist::osFileOps(), const pidClaimTiming& timing = {});

// Waits until the record names childPID with parent's executable and a new
// generation; "restart child %d did not claim the PID record". The record
// is read at least once.
core::Error waitForPIDSuccessor(const std::string& path, const pidRecord& parent, int64_t childPID,
                                core::Duration timeout, const persist::fileOps& ops = persist::osFileOps(),
                                core::Duration poll = 25 * core::Millisecond);

}  // namespace vemo::launcher
