// The program's version and the source commit it was built from, shown by
// -release-info, in the launcher log's banner and compared with the install
// stamp. Constants; safe from any thread.
#pragma once

#include <string_view>

namespace vemo::buildinfo {
// The first 12 lower-case hex digits of the source commit, written by the
// build (cmake/vemo.cmake) into a generated source; "" when the build could
// not read it, which every check treats as invalid.
extern const std::string_view appCommit;
}  // namespace vemo::buildinfo

namespace vemo::launcher {

inline constexpr std::string_view version = "0.13.0";

// buildinfo::appCommit, under the launcher's name.
inline std::string_view appCommit() { return buildinfo::appCommit; }

// The exit code with which a launcher cycle asks to be run again.
inline constexpr int launcherRestart = 75;

}  // namespace vemo::launcher
