// Service ownership records: the small text file that names a process the
// launcher owns by its proven identity (process id, canonical executable,
// start token) and the profile it was started for. Built so far: the
// record, its exact bytes and their parsing. Publication, verification and
// withdrawal come next.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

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

}  // namespace vemo::launcher
