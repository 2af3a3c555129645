// What the launcher's service tests share: a free loopback port, an
// application folder whose bin/qdrant is the vemo-standins program, an
// "ollama" link to it, the stand-ins' record file, and waits on processes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/core/strings.h"
#include "internal/launcher/identity.h"
#include "internal/platform/file.h"
#include "tests/support/listener.h"
#include "tests/support/live_processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {

// A port nothing listens on right now: reserved among the test processes and
// below the ephemeral range, so no other test's listener or connection takes
// it before the test uses it.
inline uint16_t freePort() { return testsupport::FreeLoopbackPort(); }

inline std::string loopbackURL(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// dir (made with mode 0755) holding name as a link to vemo-standins.
inline std::string linkStandin(const std::string& dir, const std::string& name) {
  ::mkdir(dir.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  ::symlink(VEMO_STANDINS_BIN, path.c_str());
  return path;
}

// The blocks the stand-ins appended to a record file.
struct standinInvocation {
  int64_t pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string envValue(std::string_view key) const {
    for (const std::string& e : env) {
      if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
        return e.substr(key.size() + 1);
      }
    }
    return "";
  }
};
inline std::vector<standinInvocation> readInvocations(const std::string& path) {
  std::vector<standinInvocation> out;
  auto text = platform::ReadFile(path);
  if (!text) return out;
  for (std::string_view line : core::Split(*text, "\n")) {
    if (line.starts_with("--- pid ")) {
      out.emplace_back();
      out.back().pid = std::stoll(std::string(line.substr(8)));
    } else if (!out.empty() && line.starts_with("arg ")) {
      out.back().args.emplace_back(line.substr(4));
    } else if (!out.empty() && line.starts_with("env ")) {
      out.back().env.emplace_back(line.substr(4));
    }
  }
  return out;
}
// The pid after "<label> " in a record file (grandchild, server-child), or 0.
inline int64_t recordedPID(const std::string& path, std::string_view label) {
  auto text = platform::ReadFile(path);
  if (!text) return 0;
  for (std::string_view line : core::Split(*text, "\n")) {
    if (line.starts_with(label) && line.size() > label.size() && line[label.size()] == ' ') {
      return std::stoll(std::string(line.substr(label.size() + 1)));
    }
  }
  return 0;
}

inline bool exists(const std::string& path) { return platform::Lstat(path).has_value(); }

// The running processes started as exe (a stand-in's link), with whatever
// they forked: whether anything of a service still runs, told by its
// processes, since its port, once let go, may be another test's.
inline std::vector<pid_t> processesOf(const std::string& exe) {
  return testsupport::LiveProcesses([&](std::string_view argv0, std::string_view) { return argv0 == exe; });
}

// Waits until pid no longer runs.
inline bool waitGone(int64_t pid) {
  return testing::WaitUntil([pid] { return !launcher::processAlive(pid); });
}

}  // namespace vemo::launchertest
