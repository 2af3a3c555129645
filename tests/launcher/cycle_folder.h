// An application folder for whole launcher cycles of the built vemo as
// processes: bin/qdrant and Ollama (VEMO_OLLAMA_PATH) are vemo-standins
// under those names, and a fake xdg-open records the pages it is asked to
// open. When the folder goes, no program it started may still run.
//
// That a program of the folder ended is told by its processes, never by its
// port: once a program let its port go, another test may bind the same
// port, so a listener there proves nothing about this folder.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/launcher/port_probe.h"
#include "internal/platform/dial.h"
#include "internal/platform/file.h"
#include "tests/launcher/app_folder.h"
#include "tests/support/live_processes.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {

inline std::string readAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "";
}

// Whether something accepts connections on port: a look that a program
// serves there, never proof that one ended (see above).
inline bool listeningOn(uint16_t port) {
  return !platform::ProbeTCP(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(300));
}

// Whether the page of the VE MO run whose status said instance is gone from
// port: the port refuses connections, or what answers GET /api/status there
// is not that run (another program, or another run of VE MO, a restart's
// included). A port that accepts but gives no answer proves nothing, so
// false: the caller looks again.
inline bool pageOfRunGone(uint16_t port, std::string_view instance) {
  const core::Error probe = platform::ProbeTCP(fmt::format("127.0.0.1:{}", port), std::chrono::seconds(2));
  if (probe) return launcher::connectionRefused(probe);
  auto r = pageRequest(port, "GET", "/api/status");
  if (!r) return false;
  const nlohmann::json status = nlohmann::json::parse(r->Body, nullptr, false);
  if (r->StatusCode != 200 || !status.is_object() || !status.contains("instance")) return true;
  return !status["instance"].is_string() || status["instance"].get<std::string>() != instance;
}

// The "instance" GET /api/status of the page on port names; "" when it
// does not answer as VE MO.
inline std::string pageInstance(uint16_t port) {
  auto r = pageRequest(port, "GET", "/api/status");
  if (!r || r->StatusCode != 200) return "";
  const nlohmann::json status = nlohmann::json::parse(r->Body, nullptr, false);
  return status.is_object() && status.contains("instance") && status["instance"].is_string()
             ? status["instance"].get<std::string>()
             : "";
}

// "pid argv0, ..." for a failure message; "none" for no process.
inline std::string describeProcesses(const std::vector<pid_t>& pids) {
  std::string out;
  for (const pid_t pid : pids) {
    std::string argv0 = readAll(fmt::format("/proc/{}/cmdline", pid));
    argv0 = argv0.substr(0, argv0.find('\0'));
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", pid, argv0);
  }
  return out.empty() ? "none" : out;
}

// An application folder set up for whole launcher cycles.
class CycleFolder {
 public:
  CycleFolder()
      : port(freeLoopbackPort()),
        qdrantPort(freeLoopbackPort()),
        ollamaPort(freeLoopbackPort()),
        app_(VEMO_PROGRAM, vemoConfig(port, fmt::format("http://127.0.0.1:{}", ollamaPort),
                                      fmt::format("http://127.0.0.1:{}", qdrantPort))) {
    std::filesystem::copy_file(VEMO_STANDINS_BIN, app_.path("app/bin/qdrant"));
    std::filesystem::copy_file(VEMO_STANDINS_BIN, app_.path("app/bin/ollama"));
    std::filesystem::create_directories(app_.path("fakebin"));
    const std::string opener = app_.path("fakebin/xdg-open");
    std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> " << app_.path("opened") << "\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }
  ~CycleFolder() {
    // Nothing this case started may outlive it: every program of the folder
    // (the stand-ins, and any process they forked) has ended once no process
    // runs from app/bin. The wait is for that end, not for a port: a port
    // can be taken again by another test as soon as its stand-in let it go.
    // The bound only ends a stop that hangs; what outlives it is named and
    // ended.
    const bool ended = testing::WaitUntil([&] { return folderProcesses().empty(); }, std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "a program of the folder is still running: " << describeProcesses(folderProcesses());
    for (const pid_t pid : folderProcesses()) ::kill(pid, SIGKILL);
  }
  // The live processes started from this folder's programs.
  std::vector<pid_t> folderProcesses() const {
    const std::string bin = app_.path("app/bin/");
    return testsupport::LiveProcesses(
        [&](std::string_view argv0, std::string_view) { return argv0.starts_with(bin); });
  }
  // The live processes of one program of the folder, app/bin/<name>
  // ("vemo", "qdrant", "ollama"), with any process they forked (a fork keeps
  // its parent's command line); started by its path as given or resolved.
  std::vector<pid_t> programProcesses(std::string_view name) const {
    const std::string program = app_.path("app/bin/" + std::string(name));
    std::error_code ec;
    const std::string resolved = std::filesystem::weakly_canonical(program, ec).string();
    return testsupport::LiveProcesses([&](std::string_view argv0, std::string_view) {
      return argv0 == program || (!resolved.empty() && argv0 == resolved);
    });
  }

  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> e = {"PATH=" + app_.path("fakebin") + ":/usr/bin:/bin", "DISPLAY=:0",
                                  "VEMO_OLLAMA_PATH=" + app_.path("app/bin/ollama"), "VEMO_LAUNCHER_PATH_ONLY=1"};
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  // Entries every program of this folder is started with (e.g. a TMPDIR
  // of the case's own).
  std::vector<std::string> extraEnv;
  Child start(const std::vector<std::string>& more = {}) const { return app_.start({}, env(more)); }
  ChildRun run(const std::vector<std::string>& more = {}) const { return app_.run({}, env(more)); }
  ChildRun runArgs(const std::vector<std::string>& args) const { return app_.run(args, env()); }
  ChildRun runArgsWithEnv(const std::vector<std::string>& args, const std::vector<std::string>& e) const {
    return app_.run(args, e);
  }
  Child startArgs(const std::vector<std::string>& args, const std::vector<std::string>& more = {}) const {
    return app_.start(args, env(more));
  }
  std::string path(std::string_view rel) const { return app_.path(rel); }
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::string all = readAll(app_.path("opened"));
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }

  const uint16_t port, qdrantPort, ollamaPort;

 private:
  AppFolder app_;
};

// The pid of the search index the folder's ownership record names; 0 when
// there is none.
inline pid_t pausedIndexPID(const CycleFolder& f) {
  const std::string raw = readAll(f.path("app/data/vemo-qdrant.pid"));
  const size_t at = raw.find("pid=");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(raw.substr(at + 4)));
}

// The state letter /proc gives the process ('T' stopped), 0 when gone.
inline char processStateOf(pid_t pid) {
  const std::string stat = readAll(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

inline std::string setupPhase(uint16_t port) {
  auto r = pageRequest(port, "GET", "/api/status");
  if (!r) return "";
  auto at = r->Body.find(R"("phase":")");
  if (at == std::string::npos) return "";
  at += 9;
  return r->Body.substr(at, r->Body.find('"', at) - at);
}

}  // namespace vemo::launchertest
