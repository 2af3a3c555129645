// Small pure helpers shared by the whole installer: the per-user default
// install folder, a Windows path joiner, the comparison that decides whether
// two written forms name the same install folder, and the two functions that
// turn any error text into one printable line. None touches a file; only
// DefaultInstallRoot reads the environment, and only through the lookups it
// is given. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::installer {

// Name of an environment variable in, its value out ("" when unset).
using getenvFunc = std::function<std::string(std::string_view name)>;
// The user's home folder, or why it is unknown.
using userHomeDirFunc = std::function<core::Result<std::string>()>;

// The per-user default install folder for the operating system goos
// ("windows", "darwin", "linux"). Empty lookups mean the process environment
// and platform::UserHomeDir. Errors: "LOCALAPPDATA is not set",
// "LOCALAPPDATA is not absolute: %q", "XDG_DATA_HOME is not absolute: %q",
// the requiredHome errors, "no default install location for operating
// system %q".
//   linux: $XDG_DATA_HOME/VE MO, else <home>/.local/share/VE MO
core::Result<std::string> DefaultInstallRoot(std::string_view goos, getenvFunc getenv = {},
                                             userHomeDirFunc userHomeDir = {});

// The lexically cleaned absolute home folder. Errors: "resolve home
// directory: %w", "home directory is empty", "home directory is not
// absolute: %q".
core::Result<std::string> requiredHome(userHomeDirFunc userHomeDir = {});

// Joins Windows path parts with single backslashes: the first part keeps its
// leading separators (a UNC prefix survives) and loses its trailing ones;
// later parts lose both, and empty ones are skipped. Nothing else changes.
std::string joinWindows(const std::vector<std::string_view>& parts);

// True when left and right name the same install folder: for "windows" after
// Windows cleaning, backslashes and simple lower-casing; otherwise after
// lexical cleaning, compared exactly.
bool sameInstallTarget(std::string_view left, std::string_view right, std::string_view goos);

// One printable line: trimmed, CR, LF and tab as spaces, runs of spaces as
// one; "unknown" when nothing is left.
std::string cleanDiagnostic(std::string_view value);

// cleanDiagnostic of the trimmed value ("unknown" when empty).
std::string plainOrUnknown(std::string_view value);

}  // namespace vemo::installer
