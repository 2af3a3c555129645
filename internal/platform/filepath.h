// The path functions of Go's path/filepath that ask the file system: the
// working directory, absolute forms, link resolution and globbing. The
// lexical ones (Clean, Join, Match, ...) are core::filepath. All are safe to
// call from any thread; Abs and Getwd read the working directory and $PWD,
// which the process must not change while they run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::platform {

// The current working directory, as Go's os.Getwd decides it: $PWD when that
// is absolute and names the same folder as ".", else getcwd(3). Errors:
// "stat .: …", "getwd: …".
core::Result<std::string> Getwd();

// An absolute form of path: Join(Getwd(), path), symbolic links untouched;
// an absolute path is only cleaned.
core::Result<std::string> Abs(std::string_view path);

// path with every symbolic link resolved, cleaned. Fails when a component is
// missing (the lstat error), when a non-directory has components after it
// ("not a directory"), or after 255 links ("EvalSymlinks: too many links").
core::Result<std::string> EvalSymlinks(std::string_view path);

// The names matching pattern (core::filepath::Match per element), sorted per
// directory level (so sorted overall by element). Unreadable directories are
// skipped silently; only a malformed pattern fails (core::filepath::ErrBadPattern).
core::Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace vemo::platform
