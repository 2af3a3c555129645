/*
 * Makes sure that one live process at a time owns a PID record, and lets a restarting parent pass
 * it to its child. writeOwnedPID takes a claim file beside the record, stages a complete copy,
 * publishes it while the claim still holds, and returns the record held open; clearOwnedPID
 * removes a record under the same kind of claim. The shared state lies on disk, so claims and
 * records are compared by their bytes just before a step that depends on them. waitForPIDSuccessor
 * is the parent's side and only reads.
 */
#include "internal/launcher/pid_record.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/launcher/identity.h"
#include "internal/launcher/ownership.h"
#include "internal/launcher/service_record.h"
#include "internal/platform/env.h"
#include "internal/platform/proc.h"

namespace vemo::launcher {

namespace {

std::unexpected<core::Error> fail(std::string text) { return std::unexpected(core::NewError(std::move(text))); }

// A decimal integer above 1, nothing else (no sign, no space).
std::optional<int64_t> decimalAboveOne(std::string_view s) {
  int64_t v = 0;
  // from_chars would take a leading minus by itself, so signs are refused first.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text: "42" gives 42, while "42x" stops at the x and gives
  // nothing. A number too large for int64_t is caught through ec. PID 1 is the init process, and 0
  // or less names no single process.
  if (ec != std::errc() || end != s.data() + s.size() || v <= 1) return std::nullopt;
  return v;
}

void sleepFor(core::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds())); }

// Whether the process recorded as pid with that executable is a live
// owner: it runs and still runs that executable (a replaced image, which
// the kernel shows with " (deleted)", still counts). An image that cannot
// be read while the process runs counts as the owner: better refuse a start
// than run two servers on one record.
bool liveOwner(int64_t pid, std::string_view executable) {
  if (!processAlive(pid)) return false;
  auto image = platform::ProcessImage(static_cast<pid_t>(pid));
  // Asked a second time because the process may have ended between the first check and the image
  // look-up; only a process still running counts as unreadable.
  if (!image) return processAlive(pid);
  std::string_view img = *image;
  // "/opt/vemo/app (deleted)" is compared as "/opt/vemo/app", so an owner whose file was replaced
  // by an update is still recognised.
  if (img.ends_with(" (deleted)")) img.remove_suffix(std::string_view(" (deleted)").size());
  return sameServiceExecutable(img, executable);
}

core::Result<core::Duration> ageOf(const std::string& path, const persist::fileOps& ops) {
  auto info = ops.stat(path);
  if (!info) return std::unexpected(info.error());
  // Measured on the wall clock, so a file dated in the future has a negative age and counts as
  // fresh.
  return core::Now().Sub(info->ModTime);
}

}  // namespace

std::string pidRecord::marshal() const {
  // parsePIDRecord expects this order of lines, and the published file is compared with this text
  // byte for byte, so a change here must be made in both places.
  return fmt::format("{}\npid={}\nexecutable={}\ngeneration={}\n", pidRecordHeader, PID, Executable, Generation);
}

core::Result<pidRecord> parsePIDRecord(std::string_view raw) {
  // Just one final newline is dropped, which leaves four lines of a marshalled record. A second
  // newline, or one inside the path, makes a fifth line and the record is refused.
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  const std::vector<std::string_view> lines = core::Split(raw, "\n");
  if (lines.size() != 4 || lines[0] != pidRecordHeader) return fail("unsupported or malformed PID record");
  if (!lines[1].starts_with("pid=") || !lines[2].starts_with("executable=") || !lines[3].starts_with("generation=")) {
    return fail("malformed PID record fields");
  }
  pidRecord r;
  // The offset 4 is the length of "pid="; the 11 used below fits both "executable=" and
  // "generation=".
  auto pid = decimalAboveOne(lines[1].substr(4));
  if (!pid) return fail("invalid PID");
  r.PID = *pid;
  const std::string_view exe = lines[2].substr(11);
  // Paths are later compared as plain text, so only the cleaned absolute form is accepted:
  // "/opt/../bin/app" is refused.
  if (exe.empty() || !core::filepath::IsAbs(exe) || core::filepath::Clean(exe) != exe) {
    return fail("invalid executable path");
  }
  const std::string_view gen = lines[3].substr(11);
  // newGeneration must yield this form, 32 hex digits, or a record just written could not be
  // parsed again.
  if (gen.size() != 32 || gen.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return fail("invalid process generation");
  }
  r.Executable = std::string(exe);
  r.Generation = std::string(gen);
  return r;
}

std::optional<int64_t> legacyPID(std::string_view raw) { return decimalAboveOne(core::TrimSpace(raw)); }

std::optional<int64_t> claimProcessID(std::string_view raw) {
  for (std::string_view line : core::Split(raw, "\n")) {
    // The first "pid=" line decides, even when its value is invalid.
    if (line.starts_with("pid=")) return decimalAboveOne(line.substr(4));
  }
  return std::nullopt;
}

core::Result<std::string> newGeneration() { return core::NewID(); }

core::Result<std::string> canonicalExecutable() {
  auto image = platform::ProcessImage(platform::Getpid());
  if (!image) return std::unexpected(image.error());
  return canonicalServiceExecutable(*image);
}

std::string claimBytes(std::string_view token, int64_t pid) {
  return fmt::format("{}\ntoken={}\npid={}\n", pidClaimHeader, token, pid);
}

bool pidClaim::owns() const {
  // The bytes hold a random token, so equality means this very claim and not just one by the same
  // PID.
  if (ops_ == nullptr) return false;
  auto got = ops_->readFile(path_);
  return got && *got == bytes_;
}

void pidClaim::release() const {
  if (ops_ == nullptr) return;
  // Moved aside before it is compared: reading and then removing the shared name could delete a
  // claim that another process created in between.
  auto detached = detachClaim(path_, *ops_);
  if (!detached) return;
  auto got = ops_->readFile(*detached);
  if (got && *got == bytes_) {
    (void)ops_->remove(*detached);
    return;
  }
  // The bytes were another holder's, so its claim is put back.
  restoreDetachedClaim(*detached, path_, *ops_);
}

core::Result<std::string> detachClaim(const std::string& claimPath, const persist::fileOps& ops) {
  auto token = newGeneration();
  if (!token) return std::unexpected(token.error());
  // The random suffix gives each caller its own target. When two detach the same claim, one rename
  // succeeds and the other finds the name gone.
  const std::string detached = claimPath + ".detached-" + *token;
  if (core::Error err = ops.rename(claimPath, detached)) return std::unexpected(err);
  return detached;
}

// When a newer claim already stands at the canonical name, the detached one is dropped. Its holder
// learns of it through owns, which then reads other bytes.
void restoreDetachedClaim(const std::string& detached, const std::string& canonical, const persist::fileOps& ops) {
  (void)publishWithoutReplacing(detached, canonical, ops);  // a new claim in place wins
  (void)ops.remove(detached);
}

void displaceStaleClaim(const std::string& claimPath, const persist::fileOps& ops, core::Duration staleAfter) {
  auto detached = detachClaim(claimPath, ops);
  if (!detached) return;
  // Measured again after the move, because the claim seen by the caller may have been replaced by
  // a fresh one before the rename.
  auto age = ageOf(*detached, ops);
  if (!age) return;
  if (*age >= staleAfter) {
    auto raw = ops.readFile(*detached);
    std::optional<int64_t> pid;
    if (raw) pid = claimProcessID(*raw);
    // Age alone is not enough: a slow holder that still runs gets its claim back. Contents that
    // cannot be read or name no valid PID count as abandoned.
    if (!raw || !pid || !processAlive(*pid)) {
      (void)ops.remove(*detached);
      return;
    }
  }
  restoreDetachedClaim(*detached, claimPath, ops);
}

core::Result<pidClaim> acquirePIDClaim(const std::string& recordPath, const persist::fileOps& ops,
                                       const pidClaimTiming& timing, pid_t self) {
  const std::string path = recordPath + ".claim";
  auto token = newGeneration();
  if (!token) return std::unexpected(token.error());
  const std::string bytes = claimBytes(*token, self != 0 ? self : platform::Getpid());
  const core::Time deadline = core::Now().Add(timing.timeout);
  persist::fileHandlePtr file;
  for (;;) {
    // Exclusive creation is the lock itself: when several processes try at once, one succeeds and
    // the others get ErrExist and wait.
    auto created = ops.createExclusive(path, 0600);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (!created.error().Is(core::ErrExist)) {
      return std::unexpected(core::Errorf("create PID ownership claim: {}", created.error()));
    }
    if (auto age = ageOf(path, ops); age && *age >= timing.staleAfter) displaceStaleClaim(path, ops, timing.staleAfter);
    // Checked after an attempt, so even a zero time-out tries once.
    if (!core::Now().Before(deadline)) return fail("another VE MO process is acquiring PID ownership");
    sleepFor(timing.poll);
  }
  core::Error writeErr = file->Write(bytes);
  if (!writeErr) writeErr = file->Sync();
  core::Error closeErr = file->Close();
  // A half-written claim is removed at once, or others would have to wait until it counts as
  // stale.
  if (writeErr || closeErr) {
    (void)ops.remove(path);
    return std::unexpected(core::Join(writeErr, closeErr));
  }
  // Reading back shows whether the claim was displaced between its creation and its write. On a
  // mismatch the file is left alone, since it may belong to someone else.
  auto back = ops.readFile(path);
  if (!back || *back != bytes) return fail("PID ownership claim changed during acquisition");
  return pidClaim(path, *token, bytes, ops);
}

core::Result<std::string> stageCompletePIDRecord(const std::string& dir, const pidRecord& record,
                                                 const persist::fileOps& ops) {
  // Staged in the record's own folder, because a rename or hard link cannot cross file systems.
  auto created = ops.createTmp(dir, ".vemo-pid-*");
  if (!created) return std::unexpected(created.error());
  persist::fileHandlePtr f = std::move(*created);
  const std::string name = f->Name();
  core::Error err = f->Chmod(0600);
  if (!err) err = f->Write(record.marshal());
  // Contents are flushed before the name is published, so a crash does not leave a record name
  // pointing to missing data.
  if (!err) err = f->Sync();
  // Closed even after a failed step; the earlier error is the one reported.
  core::Error closeErr = f->Close();
  if (err || closeErr) {
    (void)ops.remove(name);
    return std::unexpected(err ? err : closeErr);
  }
  return name;
}

core::Result<platform::File> openOwnershipRecordForHolding(const std::string& path) {
  // A NUL would end the path early in the system call and open a different file.
  if (path.find('\0') != std::string::npos) return fail("open " + path + ": invalid argument");
  return platform::OpenFile(path, O_RDONLY, 0);
}

core::Result<platform::File> holdPublishedPIDRecord(const std::string& path, const pidRecord& record) {
  auto held = openOwnershipRecordForHolding(path);
  if (!held) return std::unexpected(core::Errorf("hold the published PID ownership record open: {}", held.error()));
  auto got = held->ReadAll();
  if (!got) {
    (void)held->Close();
    return std::unexpected(core::Errorf("read back the published PID ownership record: {}", got.error()));
  }
  // Read through the held descriptor, so a match proves that this descriptor, and not just the
  // path, belongs to the record written here.
  if (*got != record.marshal()) {
    (void)held->Close();
    return fail("PID ownership changed before the record could be held open");
  }
  return std::move(*held);
}

void withdrawUnheldPIDRecord(const std::string& path, const pidRecord& record, const persist::fileOps& ops) {
  auto got = ops.readFile(path);
  // A record that someone else has put there in the meantime stays.
  if (got && *got == record.marshal()) (void)ops.remove(path);
}

core::Result<ownedPID> writeOwnedPID(const std::string& path, const persist::fileOps& ops,
                                     const pidClaimTiming& timing, pidProcessView view) {
  // Zero or empty fields are filled from the running process; a caller may set them to act for
  // another view.
  if (view.self == 0) view.self = platform::Getpid();
  if (view.parent == 0) view.parent = platform::Getppid();
  if (view.executable.empty()) {
    auto exe = canonicalExecutable();
    if (!exe) return std::unexpected(core::Errorf("locate executable: {}", exe.error()));
    view.executable = *exe;
  }
  auto generation = newGeneration();
  if (!generation) return std::unexpected(core::Errorf("create process generation: {}", generation.error()));
  // The fresh generation tells this run from an earlier one that had the same PID and executable.
  const pidRecord mine{view.self, view.executable, *generation};
  // The separate flag lets a caller state an empty generation on purpose without the environment
  // being read.
  if (!view.parentGenerationSet) {
    view.parentGeneration = std::string(core::TrimSpace(platform::Getenv(pidParentGenerationEnv)));
  }
  const std::string dir = core::filepath::Dir(path);
  // Must come before the claim, whose file lies in this folder.
  if (core::Error err = ops.mkdirAll(dir, 0700)) return std::unexpected(err);

  auto claim = acquirePIDClaim(path, ops, timing, view.self);
  if (!claim) return std::unexpected(claim.error());
  // Declared before stagedRemover and so run after it: the staged copy is gone before the claim is
  // let go.
  core::ScopeExit releaser([&c = *claim] { c.release(); });

  auto staged = stageCompletePIDRecord(dir, mine, ops);
  if (!staged) return std::unexpected(staged.error());
  // The staged copy goes on every way out until it becomes the record.
  core::ScopeExit stagedRemover([&ops, &name = *staged] { (void)ops.remove(name); });

  // The restart parent hands its record over: it is this process's parent,
  // not this process, runs the same executable and wrote the generation
  // this process was given.
  auto isRestartParent = [&](const pidRecord& r) {
    return r.PID == view.parent && r.PID != view.self && r.Executable == view.executable &&
           !view.parentGeneration.empty() && r.Generation == view.parentGeneration;
  };

  auto current = ops.readFile(path);
  if (!current && current.error().Is(core::ErrNotExist)) {
    // Asked right before publishing, since a claim held too long may have been displaced while the
    // copy was staged.
    if (!claim->owns()) return fail("PID ownership claim was lost");
    auto published = publishWithoutReplacing(*staged, path, ops);
    if (!published) return std::unexpected(core::Errorf("claim PID ownership: {}", published.error()));
    // Both outcomes take over the clean-up: after a rename the staged name no longer exists, and
    // after a link it is removed below, where a failure can be reported.
    stagedRemover.release();
    if (!*published) {  // linked: the staged name is a second name to drop
      if (core::Error err = ops.remove(*staged)) return std::unexpected(err);
    }
  } else if (!current) {
    return std::unexpected(core::Errorf("inspect existing PID ownership: {}", current.error()));
  } else {
    if (auto existing = parsePIDRecord(*current)) {
      // Records of a dead owner or of the restart parent pass this check and are replaced below.
      if (liveOwner(existing->PID, existing->Executable) && !isRestartParent(*existing)) {
        return fail(fmt::format("VE MO is already running as PID {}", existing->PID));
      }
    } else {
      auto legacy = legacyPID(*current);
      if (!legacy) return fail("existing PID ownership record is malformed and was preserved");
      // The old form holds no path, so the live process is compared with this program's
      // executable. One that runs something else has merely been given the old number.
      if (liveOwner(*legacy, view.executable)) {
        return fail(fmt::format("legacy PID record refers to live process {}", *legacy));
      }
    }
    if (!claim->owns()) return fail("PID ownership claim was lost");
    // The decision above rests on the bytes read earlier; if they differ now, the rename would
    // overwrite a record that was not judged.
    auto again = ops.readFile(path);
    if (!again || *again != *current) return fail("PID ownership changed during acquisition");
    // The rename swaps the record in one step, so readers find either the old or the new one.
    if (core::Error err = ops.rename(*staged, path)) return std::unexpected(err);
    stagedRemover.release();
  }
  // The record is in place; a folder that cannot be flushed only risks a
  // stale record after a power loss, which the next run replaces.
  (void)syncRecordFolder(path, ops);

  auto held = holdPublishedPIDRecord(path, mine);
  if (!held) {
    // Without this, a failed start would leave a record naming this process, which would refuse
    // other starts for as long as it lives.
    withdrawUnheldPIDRecord(path, mine, ops);
    return std::unexpected(held.error());
  }
  return ownedPID{std::move(*held), mine};
}

core::Error clearOwnedPID(const std::string& path, const pidRecord& owner, const persist::fileOps& ops,
                          const pidClaimTiming& timing) {
  // Taken so that the comparison and the removal below cannot interleave with another process
  // publishing under its own claim.
  auto claim = acquirePIDClaim(path, ops, timing);
  if (!claim) return claim.error();
  core::ScopeExit releaser([&c = *claim] { c.release(); });
  auto current = ops.readFile(path);
  // A missing record is success, as there is nothing left to clear.
  if (!current) return current.error().Is(core::ErrNotExist) ? core::Error() : current.error();
  auto record = parsePIDRecord(*current);
  // PID, executable and generation must match the owner's. A successor's record, or one that
  // cannot be parsed, is left in place without an error.
  if (!record || *record != owner) return {};
  if (core::Error err = ops.remove(path); err && !err.Is(core::ErrNotExist)) return err;
  return {};
}

core::Error waitForPIDSuccessor(const std::string& path, const pidRecord& parent, int64_t childPID,
                                core::Duration timeout, const persist::fileOps& ops, core::Duration poll) {
  const core::Time deadline = core::Now().Add(timeout);
  for (;;) {
    // A missing or unreadable record is no failure here; the next round reads again.
    if (auto raw = ops.readFile(path)) {
      auto r = parsePIDRecord(*raw);
      // The generation must differ from the parent's, which shows that the child published a
      // record of its own.
      if (r && r->PID == childPID && r->Executable == parent.Executable && r->Generation != parent.Generation) {
        return {};
      }
    }
    // Checked after the read, so the record gets a last look once the time is up.
    if (!core::Now().Before(deadline)) {
      return core::NewError(fmt::format("restart child {} did not claim the PID record", childPID));
    }
    sleepFor(poll);
  }
}

}  // namespace vemo::launcher
