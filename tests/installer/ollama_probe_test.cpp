// probeOllama against a scripted loopback server: redirects are refused,
// bodies are bounded exactly, one JSON value only, the version whole, and
// the model list's null, missing, empty and blank cases. Then the same
// probe against vemo-standins serving as `ollama serve` with its faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <filesystem>

#include "internal/installer/ollama_start.h"
#include "internal/platform/dial.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"
#include "tests/support/assertions.h"
#include "tests/support/listener.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"
#include "tests/support/wait.h"

namespace vemo::installer {
namespace {

using demo::Reply;
using demo::ScriptedServer;

struct probeCase {
  std::string name;
  Reply version;
  Reply tags;
  std::string error;  // empty: the probe succeeds
};

TEST(OllamaProbe, AnswersAreReadWithinTheirBounds) {
  Reply redirect;
  redirect.Status = 302;
  redirect.Headers.Set("Location", "/elsewhere");
  const std::string padded = "{\"version\":\"0.32.0\"}";
  const std::vector<probeCase> cases = {
      {"good", Reply::JSON(R"({"version":"0.32.0"})"), Reply::JSON(R"({"models":[{"name":" bge-m3:latest "},{"name":"  "},{"name":""}]})"), ""},
      {"redirect", redirect, Reply::JSON(R"({"models":[]})"), "probe Ollama version: Get \"/elsewhere\": Ollama probe redirects are not allowed"},
      {"exactly-64KiB", Reply::Text(padded + std::string(65536 - padded.size(), ' ')), Reply::JSON(R"({"models":[]})"), ""},
      {"over-64KiB", Reply::Text(padded + std::string(65537 - padded.size(), ' ')), Reply::JSON(R"({"models":[]})"),
       "probe Ollama version: response exceeded the 65536-byte safety bound"},
      {"two-values", Reply::Text(padded + padded), Reply::JSON(R"({"models":[]})"),
       "probe Ollama version: response contains a second JSON value"},
      {"status", Reply::Text("no", 500), Reply::JSON(R"({"models":[]})"), "probe Ollama version: HTTP 500"},
      {"trailing-space", Reply::JSON(R"({"version":"0.32.0 "})"), Reply::JSON(R"({"models":[]})"),
       "Ollama API returned an invalid version"},
      {"models-null", Reply::JSON(R"({"version":"0.32.0"})"), Reply::JSON(R"({"models":null})"),
       "Ollama models response is missing its models array"},
      {"models-missing", Reply::JSON(R"({"version":"0.32.0"})"), Reply::JSON(R"({})"),
       "Ollama models response is missing its models array"},
  };
  for (const probeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::Start();
    ASSERT_OK(server);
    ASSERT_OK((*server)->Route("GET /api/version", c.version));
    ASSERT_OK((*server)->Route("GET /api/tags", c.tags));
    auto got = probeOllama((*server)->URL() + "//");
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->Version, "0.32.0");
      if (c.name == "good") {
        EXPECT_EQ(got->Models, std::vector<std::string>{"bge-m3:latest"});
      }
    } else {
      ASSERT_ERR(got);
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.error));
    }
    EXPECT_EQ((*server)->Calls("GET /elsewhere"), 0);
  }
}

// vemo-standins started as `ollama serve` on a free loopback port, with
// VEMO_STANDIN_FAULTS per row: the probe's texts are those of the scripted
// server above, reached through a real service process.
TEST(OllamaProbe, AFaultedStandInServiceIsProbedWithTheSameTexts) {
  testing::TempDir dir;
  ASSERT_OK(dir.Err());
  const std::string ollama = dir / "ollama";
  std::filesystem::create_symlink(VEMO_STANDINS_BIN, ollama);
  struct row {
    std::string faults;
    std::string version;  // the probe's answer; empty: error
    std::string error;
  };
  const std::vector<row> rows = {
      {"", "0.32.0", ""},
      {"version=0.31.9", "0.31.9", ""},
      {"ollama:version=0.32.0-rc1", "0.32.0-rc1", ""},
      {"version=garbage", "", "Ollama API returned an invalid version"},
      {"models-null", "", "Ollama models response is missing its models array"},
      {"version-size=65536", "0.32.0", ""},
      {"version-size=65537", "", "probe Ollama version: response exceeded the 65536-byte safety bound"},
      {"version-twice", "", "probe Ollama version: response contains a second JSON value"},
      {"version-redirect", "", "probe Ollama version: Get \"/\": Ollama probe redirects are not allowed"},
      {"status=503", "", "read Ollama models: HTTP 503"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.faults);
    // A port reserved among the tests and below the ephemeral range: no
    // other test takes it before the stand-in binds it.
    const std::string host = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    platform::Command cmd;
    cmd.Path = ollama;
    cmd.Args = {ollama, "serve"};
    cmd.Env = platform::ChildEnv({{"OLLAMA_HOST", host}, {"VEMO_STANDIN_FAULTS", r.faults}});
    cmd.DiscardOutput = true;
    auto serve = platform::Process::Start(core::Context::Background(), cmd);
    ASSERT_OK(serve);
    auto ended = std::async(std::launch::async, [p = serve->get()] { return p->Wait(); });
    // Ends the stand-in before the wait above is joined, on every way out.
    struct stopper {
      platform::Process* p;
      ~stopper() { p->Kill(); }
    } stop{serve->get()};
    const auto standInEnded = [&](std::chrono::milliseconds within) {
      return ended.wait_for(within) == std::future_status::ready;
    };
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return standInEnded(std::chrono::milliseconds(0)) || platform::ProbeTCP(host, std::chrono::seconds(1)).ok(); },
        std::chrono::seconds(60)))
        << "the stand-in never listened on " << host;
    ASSERT_FALSE(standInEnded(std::chrono::milliseconds(0))) << "the stand-in ended instead of serving on " << host;
    auto got = probeOllama("http://" + host + "/");
    if (r.version.empty()) {
      ASSERT_ERR(got);
      EXPECT_EQ(got.error().message(), r.error);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(got->Version, r.version);
      EXPECT_EQ(got->Models, (std::vector<std::string>{"bge-m3:latest", "qwen2.5:3b"}));
    }
  }
}

}  // namespace
}  // namespace vemo::installer
