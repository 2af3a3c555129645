// Malformed requests get an error reply from every stand-in route, never a
// crash or a server error, and the stand-ins keep serving afterwards.
#include <gtest/gtest.h>

#include "tests/demo/http.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/openai_standin.h"
#include "internal/demo/qdrant_standin.h"

namespace vemo::demo {
namespace {

std::vector<std::string> garbage() {
  return {"",
          "null",
          "[]",
          "{",
          "{\"a\":",
          "123",
          "\"text\"",
          "{} trailing",
          "\xff\xfe{}",
          std::string(300, '[') + std::string(300, ']'),
          R"({"points": [{"id": {}, "vector": "x"}], "filter": {"must": [{"key": 1}]}, "limit": -1})",
          R"({"points": 5, "vector": [1, "a"], "filter": {"should": {"must": {"must_not": [{"has_id": ["x"]}]}}}})",
          R"({"model": ["x"], "input": {"a": 1}, "prompt": null, "keep_alive": true, "options": 7, "stream": "yes"})",
          R"({"offset": {"x": 1}, "with_payload": 3, "with_vector": "all", "filter": []})",
          R"({"payload": [], "keys": [1], "points": [-5]})",
          R"({"location": 5})"};
}

void hammer(StandIn& s, const std::vector<std::pair<std::string, std::string>>& routes) {
  for (const auto& [method, path] : routes) {
    for (const auto& body : garbage()) {
      httpclient::Request req;
      req.Method = method;
      req.URL = s.URL() + path;
      req.Body = body;
      req.Headers.Set("Content-Type", "application/json");
      req.Headers.Set("Authorization", "Bearer sk-standin-0123456789abcdef");
      auto res = testClient().Do(core::Context::Background(), req);
      ASSERT_OK(res) << method << " " << path << " " << body;
      EXPECT_GE(res->StatusCode, 200) << method << " " << path << " " << body;
      EXPECT_LT(res->StatusCode, 500) << method << " " << path << " " << body << ": " << res->Body;
    }
  }
}

TEST(Robustness, QdrantRoutes) {
  auto q = QdrantStandIn::Start();
  ASSERT_OK(q);
  ASSERT_OK((*q)->CreateCollection("vemo", 3));
  hammer(**q, {{"PUT", "/collections/vemo/points?wait=true"},
               {"POST", "/collections/vemo/points"},
               {"POST", "/collections/vemo/points/search"},
               {"POST", "/collections/vemo/points/scroll"},
               {"POST", "/collections/vemo/points/count"},
               {"POST", "/collections/vemo/points/delete?wait=true"},
               {"POST", "/collections/vemo/points/payload?wait=true"},
               {"PUT", "/collections/vemo/points/payload?wait=true"},
               {"POST", "/collections/vemo/points/payload/delete?wait=true"},
               {"POST", "/collections/vemo/points/payload/clear?wait=true"},
               {"POST", "/collections/vemo/snapshots/upload?priority=snapshot"},
               {"PUT", "/collections/vemo/snapshots/recover"},
               {"PUT", "/collections/other"},
               {"PUT", "/collections/..%2F..%2Fescape"}});
  EXPECT_EQ((*q)->PointCount("vemo"), 0);
  EXPECT_FALSE((*q)->HasCollection("../../escape"));
  EXPECT_EQ(call("GET", (*q)->URL() + "/collections/vemo").StatusCode, 200);
}

TEST(Robustness, OllamaRoutes) {
  OllamaStandIn::Options o;
  o.Installed = OllamaStandIn::DefaultModels(32);
  auto s = OllamaStandIn::Start(o);
  ASSERT_OK(s);
  hammer(**s, {{"POST", "/api/embed"},
               {"POST", "/api/embeddings"},
               {"POST", "/api/generate"},
               {"POST", "/api/pull"},
               {"DELETE", "/api/delete"}});
  EXPECT_EQ((*s)->Installed().size(), 2u);
  EXPECT_EQ(call("GET", (*s)->URL() + "/api/version").StatusCode, 200);
}

TEST(Robustness, OpenAIRoutes) {
  auto s = OpenAIStandIn::Start();
  ASSERT_OK(s);
  hammer(**s, {{"POST", "/v1/responses"}, {"POST", "/v1/models"}, {"GET", "/v1/models"}});
}

}  // namespace
}  // namespace vemo::demo
