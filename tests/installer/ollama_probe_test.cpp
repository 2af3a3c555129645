// probeOllama against a scripted loopback server: redirects are refused,
// bodies are bounded exactly, one JSON value only, the version whole, and
// the model list's null, missing, empty and blank cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/installer/ollama_start.h"
#include "tests/support/assertions.h"
#include "tests/support/testserver.h"

namespace vemo::installer {
namespace {

using testsupport::Reply;
using testsupport::TestServer;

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
    auto server = TestServer::Start();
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

}  // namespace
}  // namespace vemo::installer
