// The processes of this machine that still run (zombies left out) and whose
// command line a test picks, read from /proc. A process may end while it is
// read: its files then read as empty or fail, and it is left out; nothing
// here throws. Header-only.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/platform/file.h"

namespace vemo::testsupport {

// argv holds the process's arguments joined by NUL bytes, as
// /proc/<pid>/cmdline gives them; argv0 is the first.
using ProcessPick = std::function<bool(std::string_view argv0, std::string_view argv)>;

inline std::vector<pid_t> LiveProcesses(const ProcessPick& pick) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = platform::ReadFile(it->path() / "cmdline");
    if (!cmdline || cmdline->empty()) continue;
    const std::string_view argv = *cmdline;
    if (!pick(argv.substr(0, argv.find('\0')), argv)) continue;
    // The state follows the command name's closing parenthesis.
    auto stat = platform::ReadFile(it->path() / "stat");
    if (!stat) continue;
    const size_t paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
  }
  return out;
}

}  // namespace vemo::testsupport
