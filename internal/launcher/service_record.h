// Service ownership records: the small text file that names a process the
// launcher owns by its proven identity (process id, canonical executable,
// start token) and the profile it was started for. Built so far: the
// record, its exact bytes and their parsing; publication, which never
// replaces a record (a complete private temporary file given its name by a
// hard link); withdrawal, which deletes a record only while it still holds
// the bytes that were verified; and the check for detached copies that a
// withdrawal had to leave as evidence. Verification against the live
// process is in service_ownership.h.
//
// No lock is taken: exclusive creation, the link that fails on an existing
// name, the rename only one process can make and the byte comparison keep
// concurrent launchers safe. Every file step goes through persist::fileOps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/persist/persist.h"

namespace vemo::launcher {

// The first line of a version 1 record.
inline constexpr std::string_view serviceRecordHeader = "VEMO_PROCESS_V1";

struct launcherServiceRecord {
  int64_t PID = 0;
  std::string Executable;  // canonical path of the executable the launcher expected
  std::string Started;     // the start token of the process identity
  std::string Profile;     // the role and settings the process was started for

  // "VEMO_PROCESS_V1\npid=%d\nexecutable=%s\nstarted=%s\nprofile=%s\n".
  std::string marshal() const;
  friend bool operator==(const launcherServiceRecord&, const launcherServiceRecord&) = default;
};

// Parses a version 1 record. Errors, in the order checked:
// "unsupported or malformed service ownership record" (not five lines
// after one final line feed is dropped, or another first line),
// "malformed service ownership fields" (no '=', an empty value, an unknown
// or repeated key), "invalid service PID" (not a decimal integer above 1),
// "invalid service executable" (not absolute, or changed by lexical
// cleaning), "invalid service ownership fields" (a line break in started
// or profile).
core::Result<launcherServiceRecord> parseLauncherServiceRecord(std::string_view raw);

// Publishes raw at path: folder created (0755), "<path>.tmp-<token>" created
// exclusively (0600), written, flushed and closed, then linked to path and
// removed; the folder is flushed after the link. Each failure is staged
// (OWN-RECORD-DIRECTORY, -TOKEN, -OPEN, -WRITE, -SYNC, -CLOSE, -PUBLISH);
// an existing record fails with OWN-RECORD-PUBLISH and stays unchanged, and
// no temporary file is left in any case. A folder that cannot be flushed
// after the link fails with OWN-RECORD-PUBLISH around a
// persist::committedError: the record is in place.
core::Error writeServiceRecordAtomic(const std::string& path, std::string_view raw,
                                     const persist::fileOps& ops = persist::osFileOps());

// Gives the complete file at from the name to without ever replacing a file
// there: a hard link (false: from keeps its name too), or, where the file
// system refuses hard links (EPERM), renameat2 with RENAME_NOREPLACE (true:
// from is gone). An existing to fails with EEXIST either way.
core::Result<bool> publishWithoutReplacing(const std::string& from, const std::string& to,
                                           const persist::fileOps& ops);

// Flushes the folder holding path, so that a new or removed name in it is
// on disk: openDir's, Sync's or Close's failure.
core::Error syncRecordFolder(const std::string& path, const persist::fileOps& ops);

// Withdraws the record at path when it still holds exactly raw: moves it to
// "<path>.detached-<token>", deletes that copy when its bytes equal raw,
// else puts it back under path when nothing is there (or deletes it when a
// newer record is there); a copy that cannot be put back stays as
// evidence. Reports nothing.
void removeLauncherServiceRecordIfSame(const std::string& path, std::string_view raw,
                                       const persist::fileOps& ops = persist::osFileOps());

// "detached service ownership evidence must be reviewed" when the record's
// folder holds "<record name>.detached-…"; a listing failure is returned; a
// folder that does not exist passes.
core::Error ensureNoDetachedServiceRecord(const std::string& path,
                                          const persist::fileOps& ops = persist::osFileOps());

}  // namespace vemo::launcher
