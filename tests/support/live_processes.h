// The processes of this machine that still run and whose command line a
// test picks, read from /proc. A process runs while any thread of it runs:
// one whose main thread ended (a zombie leader) while other threads still
// serve is running, and its command line is read through such a thread; a
// process of zombies only is left out. A process may end while it is read:
// its files then read as empty or fail, and it is left out; nothing here
// throws. Header-only.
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

// The state letter of a /proc stat file ('Z' zombie), 0 when unreadable;
// it follows the command name's closing parenthesis.
inline char ProcStatState(const std::filesystem::path& stat) {
  auto text = platform::ReadFile(stat);
  if (!text) return 0;
  const size_t paren = text->rfind(')');
  return paren == std::string::npos || paren + 2 >= text->size() ? 0 : (*text)[paren + 2];
}

// The command line of process dir (/proc/<pid>) as one of its running
// threads reads it; empty when no thread of it runs.
inline std::string RunningCommandLine(const std::filesystem::path& dir) {
  const char state = ProcStatState(dir / "stat");
  if (state != 0 && state != 'Z') {
    auto cmdline = platform::ReadFile(dir / "cmdline");
    return cmdline ? *cmdline : "";
  }
  // The main thread ended: the process runs on while another thread does.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir / "task", ec), end; !ec && it != end; it.increment(ec)) {
    const char threadState = ProcStatState(it->path() / "stat");
    if (threadState == 0 || threadState == 'Z') continue;
    auto cmdline = platform::ReadFile(it->path() / "cmdline");
    if (cmdline && !cmdline->empty()) return *cmdline;
  }
  return "";
}

inline std::vector<pid_t> LiveProcesses(const ProcessPick& pick) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = RunningCommandLine(it->path());
    if (cmdline.empty()) continue;
    const std::string_view argv = cmdline;
    if (!pick(argv.substr(0, argv.find('\0')), argv)) continue;
    out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
  }
  return out;
}

}  // namespace vemo::testsupport
