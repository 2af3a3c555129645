/*
 * Checks the first-run setup record and the JSON helpers that routes use. The setup tests drive a
 * FirstRunSetup through static functions taking a pointer to it, then read it back through
 * Snapshot, either field by field or as exact JSON. The helper test registers two routes on a
 * local server and compares raw replies, so key order, escapes and the closing newline all count.
 */
#include "internal/server/first_run.h"

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/server/server.h"
#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"
#include "internal/demo/scripted_server.h"

namespace vemo::server::testing {
// Declared ahead of the tests and in a named namespace, because the field table below has to name
// it from global scope.
struct Probe {
  std::string Name;
  int64_t Count = 0;
};
}  // namespace vemo::server::testing

template <>
struct vemo::core::json::Record<vemo::server::testing::Probe> {
  // Decoding errors quote this name, as in "Go struct field Probe.count".
  static constexpr std::string_view Name = "Probe";
  static auto Fields() {
    using P = vemo::server::testing::Probe;
    return std::tuple{Field("name", &P::Name), Field("count", &P::Count)};
  }
};

namespace vemo::server {
namespace {

// A failed encode becomes an empty string, so it shows up as a mismatch with the expected text. An
// absent record gives an absent snapshot, which encodes as null.
std::string json(const FirstRunSetup* s) {
  auto snap = FirstRunSetup::Snapshot(s);
  auto out = core::json::Marshal(snap);
  return out ? *out : "";
}

TEST(FirstRun, AbsentAndNewRecords) {
  FirstRunSetup::SetPhase(nullptr, "p", "d");
  FirstRunSetup::BeginModels(nullptr, {"a"});
  FirstRunSetup::StartModel(nullptr, "a");
  FirstRunSetup::FinishModel(nullptr);
  FirstRunSetup::FailModel(nullptr, "a");
  FirstRunSetup::Fail(nullptr, "p", "d");
  FirstRunSetup::Finish(nullptr);
  EXPECT_EQ(json(nullptr), "null");
  FirstRunSetup s;
  EXPECT_EQ(
      json(&s),
      R"({"preparing":false,"finished":false,"phase":"","detail":"","total":0,"completed":0,"current":"","failed":null})");
}

TEST(FirstRun, ModelsOneFailedOneFetched) {
  FirstRunSetup s;
  FirstRunSetup::SetPhase(&s, "Starting local AI", "Waiting for Ollama.");
  // Starting the model list replaces the phase and detail set just before, as the final JSON
  // shows.
  FirstRunSetup::BeginModels(&s, {"bge-m3", "qwen2.5:3b"});
  FirstRunSetup::StartModel(&s, "bge-m3");
  EXPECT_EQ(FirstRunSetup::Snapshot(&s)->Current, "bge-m3");
  // A failed model still counts as completed: one failed and one fetched give 2 of 2, with the
  // failed one also listed.
  FirstRunSetup::FailModel(&s, "bge-m3");
  FirstRunSetup::StartModel(&s, "qwen2.5:3b");
  FirstRunSetup::FinishModel(&s);
  FirstRunSetup::Finish(&s);
  EXPECT_EQ(
      json(&s),
      R"({"preparing":false,"finished":true,"phase":"Getting local AI models","detail":"The page stays open while the required models download.","total":2,"completed":2,"current":"","failed":["bge-m3"]})");
  // A new phase makes the record preparing again.
  FirstRunSetup::SetPhase(&s, "Verifying", "Checking the setup.");
  auto snap = FirstRunSetup::Snapshot(&s);
  EXPECT_TRUE(snap->Preparing);
  EXPECT_FALSE(snap->Finished);
}

TEST(FirstRun, NoModelsThenFinish) {
  FirstRunSetup s;
  // An empty list needs no download, so the record stops preparing even before Finish.
  FirstRunSetup::BeginModels(&s, {});
  auto snap = FirstRunSetup::Snapshot(&s);
  EXPECT_EQ(snap->Phase, "Local AI ready");
  EXPECT_EQ(snap->Detail, "The configured models are already on this computer.");
  EXPECT_FALSE(snap->Preparing);
  FirstRunSetup::Finish(&s);
  EXPECT_EQ(
      json(&s),
      R"({"preparing":false,"finished":true,"phase":"Ready","detail":"Local setup finished.","total":0,"completed":0,"current":"","failed":null})");
}

TEST(FirstRun, FailKeepsTheFirstFailedList) {
  FirstRunSetup s;
  // Sets Current, so that the check below can show Fail clearing it.
  FirstRunSetup::StartModel(&s, "x");
  FirstRunSetup::Fail(&s, "Starting local AI", "Ollama did not start.");
  auto snap = FirstRunSetup::Snapshot(&s);
  // Fail lists the phase name itself when nothing has failed yet. A second Fail replaces the texts
  // but leaves this list alone.
  EXPECT_EQ(snap->Failed, std::vector<std::string>{"Starting local AI"});
  EXPECT_EQ(snap->Current, "");
  EXPECT_TRUE(snap->Finished);
  FirstRunSetup::Fail(&s, "Second", "Again.");
  snap = FirstRunSetup::Snapshot(&s);
  EXPECT_EQ(snap->Failed, std::vector<std::string>{"Starting local AI"});
  EXPECT_EQ(snap->Phase, "Second");
  EXPECT_EQ(snap->Detail, "Again.");
  // Finish keeps the failing step's texts.
  FirstRunSetup::Finish(&s);
  EXPECT_EQ(FirstRunSetup::Snapshot(&s)->Phase, "Second");
  // The snapshot is a copy: later changes do not reach it.
  FirstRunSetup::BeginModels(&s, {"m"});
  EXPECT_EQ(snap->Failed, std::vector<std::string>{"Starting local AI"});
  // BeginModels drops the old failures from the live record, while the earlier snapshot keeps
  // them.
  EXPECT_FALSE(FirstRunSetup::Snapshot(&s)->Failed.has_value());
}

using testing::Probe;

// writeJSON and readJSON as routes use them, over the wire.
TEST(JSONHelpers, WriteAndReadAsRoutesDo) {
  auto ts = demo::ScriptedServer::Start();
  ASSERT_OK(ts);
  ASSERT_OK((*ts)->Handle("GET /w", [](httpserver::ResponseWriter& w, httpserver::Request&) {
    // The keys go in as b, a and come out as a, b: a map is written in sorted order, unlike the
    // record in the other route.
    writeJSON(w, core::json::Value::NewMap({{"b", "<tag> & \u2028"}, {"a", 1}}));
  }));
  ASSERT_OK((*ts)->Handle("POST /r", [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // A fresh Probe for each request makes a missing count read as 0.
    Probe p;
    if (core::Error err = readJSON(r, p)) {
      httpserver::Error(w, "bad: " + err.message(), 400);
      return;
    }
    w.WriteHeader(201);
    writeJSON(w, core::json::Value::NewRecord({{"name", p.Name}, {"count", p.Count}}));
  }));
  auto r = testsupport::RawRequest((*ts)->Port(), "GET", "/w");
  ASSERT_OK(r);
  EXPECT_EQ(r->Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r->Body, "{\"a\":1,\"b\":\"\\u003ctag\\u003e \\u0026 \\u2028\"}\n");

  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // Keys match in any letter case, unknown keys are ignored, the last duplicate wins, and text
  // after the first value is not read. An empty body and a cut-off one give different errors.
  const Case cases[] = {
      {R"({"NAME":"x","count":2,"other":true})", 201, R"({"name":"x","count":2})"},
      {R"({"name":"x"} not read)", 201, R"({"name":"x","count":0})"},
      {R"({"name":"a","Name":"b"})", 201, R"({"name":"b","count":0})"},
      {"", 400, "bad: EOF"},
      {R"({"count":"2"})", 400, "bad: json: cannot unmarshal string into Go struct field Probe.count of type int64"},
      {R"({"name":)", 400, "bad: unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto got = testsupport::RawRequest((*ts)->Port(), "POST", "/r", "", c.body);
    ASSERT_OK(got) << c.body;
    EXPECT_EQ(got->Status, c.status) << c.body;
    EXPECT_EQ(got->Body, c.want + "\n") << c.body;
  }
}

}  // namespace
}  // namespace vemo::server
