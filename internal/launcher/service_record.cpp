/*
 * Turns a service ownership record into text and back, and puts that text on disk or withdraws it
 * without overwriting a record already at the path. Writing goes through a private temporary file
 * that publishWithoutReplacing gives its final name; withdrawal first moves the record aside, then
 * compares its bytes, and uses the same publishing step to put a foreign record back. Both end by
 * flushing the folder through syncRecordFolder. A withdrawal that cannot finish may leave a
 * detached copy, which ensureNoDetachedServiceRecord reports.
 */
#include "internal/launcher/service_record.h"

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/crypto.h"
#include "internal/core/strings.h"
#include "internal/launcher/ownership.h"
#include "internal/platform/file.h"

namespace vemo::launcher {

// Values are written unescaped, so an empty one or one holding a line feed gives text that
// parseLauncherServiceRecord refuses.
std::string launcherServiceRecord::marshal() const {
  return fmt::format("{}\npid={}\nexecutable={}\nstarted={}\nprofile={}\n", serviceRecordHeader, PID, Executable,
                     Started, Profile);
}

core::Result<launcherServiceRecord> parseLauncherServiceRecord(std::string_view raw) {
  auto fail = [](std::string_view text) { return std::unexpected(core::NewError(std::string(text))); };
  // Drops one line feed only: a second one leaves an empty sixth line, which the count below
  // refuses.
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  const std::vector<std::string_view> lines = core::Split(raw, "\n");
  if (lines.size() != 5 || lines[0] != serviceRecordHeader) {
    return fail("unsupported or malformed service ownership record");
  }
  std::string_view pid, executable, started, profile;
  // Four lines, four known keys and no repeats mean that each view is set once the loop ends, in
  // whatever order the lines came.
  bool seen[4] = {false, false, false, false};
  for (size_t i = 1; i < lines.size(); ++i) {
    // Splits at the first '=', so "profile=a=b" gives the value "a=b", while "pid=" is refused as
    // empty.
    const size_t eq = lines[i].find('=');
    if (eq == std::string_view::npos || eq + 1 == lines[i].size()) return fail("malformed service ownership fields");
    const std::string_view key = lines[i].substr(0, eq), value = lines[i].substr(eq + 1);
    const std::pair<std::string_view, std::string_view*> fields[] = {
        {"pid", &pid}, {"executable", &executable}, {"started", &started}, {"profile", &profile}};
    bool known = false;
    for (size_t k = 0; k < 4; ++k) {
      if (key != fields[k].first) continue;
      if (seen[k]) return fail("malformed service ownership fields");
      seen[k] = true;
      *fields[k].second = value;
      known = true;
    }
    if (!known) return fail("malformed service ownership fields");
  }
  launcherServiceRecord r;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), r.PID);
  // from_chars stops at the first non-digit, so "12x" parses as 12 and is caught by the end check.
  // It does accept a minus sign, which the lower bound refuses.
  if (ec != std::errc() || end != pid.data() + pid.size() || pid.starts_with('+') || r.PID <= 1) {
    return fail("invalid service PID");
  }
  if (!core::filepath::IsAbs(executable) || core::filepath::Clean(executable) != executable) {
    return fail("invalid service executable");
  }
  for (std::string_view v : {started, profile}) {
    if (v.find_first_of("\r\n") != std::string_view::npos) return fail("invalid service ownership fields");
  }
  // The views point into raw, so the record takes its own copies before returning.
  r.Executable = std::string(executable);
  r.Started = std::string(started);
  r.Profile = std::string(profile);
  return r;
}

core::Error syncRecordFolder(const std::string& path, const persist::fileOps& ops) {
  auto dir = ops.openDir(core::filepath::Dir(path));
  if (!dir) return dir.error();
  core::Error err = (*dir)->Sync();
  // Close runs even after a failed Sync, so the handle is given back; the Sync error takes
  // precedence.
  core::Error closeErr = (*dir)->Close();
  return err ? err : closeErr;
}

core::Result<bool> publishWithoutReplacing(const std::string& from, const std::string& to,
                                           const persist::fileOps& ops) {
  core::Error linkErr = ops.link(from, to);
  if (!linkErr) return false;
  // Only EPERM leads to the rename. Any other failure, an existing target included, goes back to
  // the caller.
  if (ownershipOSError(linkErr) != EPERM) return std::unexpected(linkErr);
  if (core::Error err = platform::RenameNoReplace(from, to)) return std::unexpected(err);
  return true;
}

core::Error writeServiceRecordAtomic(const std::string& path, std::string_view raw, const persist::fileOps& ops) {
  if (core::Error err = ops.mkdirAll(core::filepath::Dir(path), 0700)) {
    return stageLauncherOwnership(ownStage::RecordDirectory, err);
  }
  // The token gives each writer its own temporary name, and the exclusive create fails rather than
  // share a file.
  auto token = core::NewID();
  if (!token) return stageLauncherOwnership(ownStage::RecordToken, token.error());
  const std::string tmp = path + ".tmp-" + *token;
  auto f = ops.createExclusive(tmp, 0600);
  if (!f) return stageLauncherOwnership(ownStage::RecordOpen, f.error());
  core::Error writeErr;
  if (core::Error err = (*f)->Write(raw)) {
    writeErr = stageLauncherOwnership(ownStage::RecordWrite, err);
  } else if (core::Error syncErr = (*f)->Sync()) {
    writeErr = stageLauncherOwnership(ownStage::RecordSync, syncErr);
  }
  // Closed after a failed write or flush too; both errors are joined, and nothing is published
  // unless both are empty.
  core::Error closeErr = stageLauncherOwnership(ownStage::RecordClose, (*f)->Close());
  if (writeErr || closeErr) {
    (void)ops.remove(tmp);
    return core::Join(writeErr, closeErr);
  }
  auto moved = publishWithoutReplacing(tmp, path, ops);
  // After a hard link the temporary name still exists and goes here, as it does after a failure.
  // After a rename it is already gone.
  if (!moved || !*moved) (void)ops.remove(tmp);
  if (!moved) return stageLauncherOwnership(ownStage::RecordPublish, moved.error());
  // The record is in place even when its folder cannot be flushed: the
  // failure says so (persist::IsCommitted) so that the caller keeps it.
  if (core::Error err = syncRecordFolder(path, ops)) {
    return stageLauncherOwnership(ownStage::RecordPublish,
                                  core::NewTypedError(persist::committedError{err}, err.message(), {err}));
  }
  return {};
}

// The move comes before the read so that the bytes compared are those of the file deleted: a
// record published at path in between is not touched.
void removeLauncherServiceRecordIfSame(const std::string& path, std::string_view raw, const persist::fileOps& ops) {
  auto token = core::NewID();
  if (!token) return;
  const std::string detached = path + ".detached-" + *token;
  if (ops.rename(path, detached)) return;  // no record, or it cannot be moved
  // A copy that cannot be read counts as not matching and takes the put-back route below.
  auto got = ops.readFile(detached);
  if (got && *got == raw) {
    (void)ops.remove(detached);
    (void)syncRecordFolder(path, ops);
    return;
  }
  // Not the record that was verified: put it back unless a newer one is there.
  auto now = ops.stat(path);
  if (!now && now.error().Is(core::ErrNotExist)) {
    // Still refuses to replace, since a new record may appear after the stat; the detached copy
    // then stays.
    auto moved = publishWithoutReplacing(detached, path, ops);
    if (moved) {
      if (!*moved) (void)ops.remove(detached);
      (void)syncRecordFolder(path, ops);
    }
    return;
  }
  // Another record holds the path, so the copy moved aside is dropped.
  if (now) (void)ops.remove(detached);
  // A path that cannot be inspected leaves the detached copy as evidence.
}

core::Error ensureNoDetachedServiceRecord(const std::string& path, const persist::fileOps& ops) {
  auto names = ops.readDir(core::filepath::Dir(path));
  if (!names) {
    if (names.error().Is(core::ErrNotExist)) return {};
    return names.error();
  }
  // For a record named "svc" the prefix is "svc.detached-", so the record itself and its ".tmp-"
  // files do not match.
  const std::string prefix = core::filepath::Base(path) + ".detached-";
  for (const std::string& name : *names) {
    if (name.starts_with(prefix)) return core::NewError("detached service ownership evidence must be reviewed");
  }
  return {};
}

}  // namespace vemo::launcher
