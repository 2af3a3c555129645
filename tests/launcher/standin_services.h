// The stand-in services as separate processes for the whole-product tests:
// vemo-standins copied and started as "qdrant" (keeping its storage in the
// given folder) and "ollama", each on a free loopback port, plus the small
// JSON helpers those tests share for talking to the page's routes and a
// long note for imports that take a while.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/launcher/app_folder.h"

namespace vemo::launchertest {

class StandInServices {
 public:
  explicit StandInServices(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::copy_file(VEMO_STANDINS_BIN, dir_ + "/bin/qdrant");
    std::filesystem::copy_file(VEMO_STANDINS_BIN, dir_ + "/bin/ollama");
    qdrantPort = freeLoopbackPort();
    ollamaPort = freeLoopbackPort();
  }
  ~StandInServices() { stop(); }
  StandInServices(const StandInServices&) = delete;
  StandInServices& operator=(const StandInServices&) = delete;

  void start() {
    qdrant_ = startChild({dir_ + "/bin/qdrant"},
                         std::vector<std::string>{"QDRANT__SERVICE__HTTP_PORT=" + std::to_string(qdrantPort),
                                                  "QDRANT__STORAGE__STORAGE_PATH=" + dir_ + "/storage",
                                                  "QDRANT__STORAGE__SNAPSHOTS_PATH=" + dir_ + "/snapshots"},
                         dir_);
    ollama_ = startChild({dir_ + "/bin/ollama", "serve"},
                         std::vector<std::string>{"OLLAMA_HOST=127.0.0.1:" + std::to_string(ollamaPort)}, dir_);
    ASSERT_TRUE(readLine(qdrant_.out).has_value());
    ASSERT_TRUE(readLine(ollama_.out).has_value());
  }
  // An orderly stop: the Qdrant stand-in writes its storage.
  void stop() {
    for (Child* c : {&ollama_, &qdrant_}) {
      if (c->pid < 0) continue;
      ::kill(c->pid, SIGTERM);
      ChildRun r = finish(*c);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      c->pid = -1;
    }
  }
  std::string qdrantURL() const { return "http://127.0.0.1:" + std::to_string(qdrantPort); }
  std::string ollamaURL() const { return "http://127.0.0.1:" + std::to_string(ollamaPort); }

  uint16_t qdrantPort = 0, ollamaPort = 0;

 private:
  std::string dir_;
  Child qdrant_, ollama_;
};

// A Markdown note of n distinct sentences (about 60 bytes each), so that
// no passage is a duplicate of another.
inline std::string longNote(int n) {
  std::string text = "# The long survey\n\n";
  for (int i = 0; i < n; ++i) {
    text += fmt::format("Survey line {} counts {} herons and {} egrets at pond {}. ", i, i * 7 % 101, i * 13 % 97,
                        i % 211);
    if (i % 40 == 39) text += "\n\n";
  }
  return text;
}

// The body of a GET answered 200, parsed; null otherwise.
inline nlohmann::json getJSON(uint16_t port, const std::string& path) {
  auto r = pageRequest(port, "GET", path);
  if (!r || r->StatusCode != 200) return nlohmann::json();
  return nlohmann::json::parse(r->Body, nullptr, false);
}

// The "reply" of the event whose type is "final" in an answer stream; null
// when there is none.
inline nlohmann::json finalReply(std::string_view stream) {
  size_t at = 0;
  while (at < stream.size()) {
    size_t end = stream.find('\n', at);
    if (end == std::string_view::npos) end = stream.size();
    std::string_view line = stream.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("data: ")) continue;
    nlohmann::json ev = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (ev.is_object() && ev.value("type", "") == "final") return ev["reply"];
  }
  return nlohmann::json();
}

}  // namespace vemo::launchertest
