// A temporary application folder for process tests of the built vemo: the
// program copied to app/bin/vemo, app/config.json pointing at given service
// addresses and a free loopback port, XDG_DATA_HOME and HOME inside the test
// folder. The private application folder is its own state folder. A started
// vemo is driven line by line and stopped by its process id.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/httpclient/httpclient.h"
#include "tests/launcher/child.h"
#include "tests/support/listener.h"
#include "tests/support/temp_dir.h"

namespace vemo::launchertest {

// A folder keeps its ports while its programs stop and start again: they
// lie below the kernel's ephemeral range, where no other test's connection
// or port-0 listener takes them while the programs are down.
inline uint16_t freeLoopbackPort() { return testsupport::FreeLoopbackPort(); }

inline std::string vemoConfig(uint16_t port, const std::string& ollamaURL, const std::string& qdrantURL,
                              const std::string& extra = "") {
  return fmt::format(
      R"({{"listen_addr":"127.0.0.1:{}","ollama_url":"{}","qdrant_url":"{}","embed_model":"bge-m3",)"
      R"("gen_model":"qwen2.5:3b","data_dir":"data","policy_path":"policy.json","vector_dim":1024{}}})",
      port, ollamaURL, qdrantURL, extra);
}

class AppFolder {
 public:
  AppFolder(const std::string& program, const std::string& config) {
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_ / "app/bin");
    std::filesystem::copy_file(program, dir_ / "app/bin/vemo");
    ::chmod((dir_ / "app").c_str(), 0700);
    dir_.Write("app/config.json", config);
    std::filesystem::create_directories(dir_ / "xdg");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "work");
  }
  std::string path(std::string_view rel) const { return dir_ / rel; }
  std::string write(std::string_view rel, std::string_view bytes) const { return dir_.Write(rel, bytes); }
  // The base environment with more's entries replacing those of the same
  // name (a program reads the first of duplicates).
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> e;
    auto overridden = [&more](const std::string& entry) {
      const std::string key = entry.substr(0, entry.find('=') + 1);
      for (const std::string& m : more) {
        if (m.starts_with(key)) return true;
      }
      return false;
    };
    for (const std::string& base :
         std::vector<std::string>{"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + (dir_ / "xdg"), "HOME=" + (dir_ / "home")}) {
      if (!overridden(base)) e.push_back(base);
    }
    for (const std::string& m : more) {
      bool later = false;
      const std::string key = m.substr(0, m.find('=') + 1);
      for (size_t i = &m - more.data() + 1; i < more.size(); ++i) later = later || more[i].starts_with(key);
      if (!later) e.push_back(m);
    }
    return e;
  }
  // Runs vemo to its end, from the folder work/ (not the state folder).
  ChildRun run(std::vector<std::string> args, const std::vector<std::string>& moreEnv = {}) const {
    args.insert(args.begin(), dir_ / "app/bin/vemo");
    return runChild(args, env(moreEnv), dir_ / "work");
  }
  Child start(std::vector<std::string> args, const std::vector<std::string>& moreEnv = {}) const {
    args.insert(args.begin(), dir_ / "app/bin/vemo");
    return startChild(args, env(moreEnv), dir_ / "work");
  }

 private:
  testing::TempDir dir_;
};

// Reads output lines until one starts with prefix; the lines read, or
// nullopt when the output ended or the time passed first. The default bound
// only ends a run that hangs: a start on a busy machine may take long.
inline std::optional<std::vector<std::string>> readUntil(int fd, std::string_view prefix,
                                                         std::chrono::milliseconds within = std::chrono::seconds(120)) {
  std::vector<std::string> lines;
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = readLine(fd, left);
    if (!line) return std::nullopt;
    lines.push_back(*line);
    if (line->starts_with(prefix)) return lines;
  }
}

// A request to the served page with the headers of the page itself.
inline core::Result<httpclient::Response> pageRequest(uint16_t port, std::string method, std::string path,
                                                      std::string body = "") {
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  o.Timeout = std::chrono::seconds(60);
  httpclient::Client client(o);
  httpclient::Request req;
  req.Method = std::move(method);
  req.URL = fmt::format("http://127.0.0.1:{}{}", port, path);
  if (req.Method != "GET") {
    req.Headers.Set("Content-Type", "application/json");
    req.Headers.Set("Origin", fmt::format("http://127.0.0.1:{}", port));
    req.Headers.Set("Sec-Fetch-Site", "same-origin");
    req.Body = body.empty() ? std::string("{}") : std::move(body);
  }
  return client.Do(core::Context::Background(), req);
}

// True once no process has id pid (or it is a zombie).
inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat;
  FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return true;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  stat.assign(buf, n);
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Ends, on every way out of a test, a process the test did not start as its
// own child (a restart's new copy, whose id the test learns on the way):
// SIGTERM once pid is set, SIGKILL when it has not ended within 30 s.
struct processGuard {
  pid_t pid = 0;
  processGuard() = default;
  processGuard(const processGuard&) = delete;
  processGuard& operator=(const processGuard&) = delete;
  ~processGuard() {
    if (pid <= 0 || processGone(pid)) return;
    ::kill(pid, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    bool killed = false;
    while (!processGone(pid) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      if (!killed && std::chrono::steady_clock::now() - start >= std::chrono::seconds(30)) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      ::usleep(20000);
    }
  }
};

}  // namespace vemo::launchertest
