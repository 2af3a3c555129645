// Local model management: the name rules, Ollama's model lists, the routes
// under /api/models against the Ollama stand-in, and the install stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/config/config_json.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/time.h"
#include "internal/httpclient/lines.h"
#include "internal/platform/file.h"
#include "internal/server/jobs_json.h"
#include "internal/server/models.h"
#include "tests/server/harness.h"
#include "internal/demo/scripted_server.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;
using core::json::Value;
using testing::Harness;
using testing::HarnessOptions;
using demo::Fault;
using demo::OllamaStandIn;
using demo::Reply;
using demo::ScriptedServer;

// A body that does not parse is reported as a non-fatal failure with its text, and the test goes
// on with whatever is in v. Callers then follow Find results without a null check, so they should
// first assert on the response when the route may answer plain text.
Value modelsParse(const std::string& body) {
  Value v;
  EXPECT_OK(core::json::Unmarshal(body, v)) << body;
  return v;
}

// config.json as written, decoded without Load's defaults and path fixes.
core::Result<config::Config> savedFile(const std::string& path) {
  // A read failure and a decode failure both come back as the Result's error, so a caller's
  // ASSERT_OK shows why the file could not be used instead of comparing empty model names.
  auto raw = platform::ReadFile(path);
  if (!raw) return std::unexpected(raw.error());
  // Starts from a value-initialised Config and not from config::Default(), so a key that a save
  // failed to write is not quietly replaced by the default that the test may be expecting.
  config::Config c{};
  if (auto err = core::json::Unmarshal(*raw, c)) return std::unexpected(err);
  return c;
}

// Tests compare this text with literals whose keys stand in alphabetical order, so they depend on
// Marshal writing map keys in that order. A marshalling error gives an empty string, which matches
// none of those JSON literals.
std::string encode(const Value& v) {
  auto s = core::json::Marshal(v);
  return s ? *s : "";
}

// The table fixes how two spellings are matched: surrounding blanks are dropped, one ":latest"
// suffix is optional, and case counts. Only one suffix goes: "x:latest:latest" comes down to
// "x:latest", while "x:latest" comes down to "x", so the two differ. Blank names match nothing,
// not even each other, which keeps an unset model setting from matching a blank request.
TEST(ModelNames, SameModel) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"bge-m3", "bge-m3", true},
      {"bge-m3", "bge-m3:latest", true},
      {"bge-m3:latest", "bge-m3", true},
      {" bge-m3:latest\t", "bge-m3 ", true},
      {"BGE-M3", "bge-m3", false},
      {"qwen2.5", "qwen2.5:3b", false},
      {"x:latest:latest", "x", false},
      {"x:latest:latest", "x:latest", false},
      {"x:latest:latest", "x:latest:latest", true},
      {"", "", false},
      {":latest", "", false},
      {"  ", "  ", false},
      {"bge-m3", "", false},
  };
  // The quotes around both names make leading and trailing blanks and empty strings visible when a
  // case fails.
  for (const auto& c : cases) EXPECT_EQ(sameModel(c.a, c.b), c.same) << '"' << c.a << "\" vs \"" << c.b << '"';
}

// A role is a single label while uses are a list, and the two are checked side by side. A blank
// plumbing model leaves the routine checks to the writer, so the writer then has both uses. Naming
// a separate helper takes "routine checks" away from the writer. When writer and helper are the
// same model, the role is "writer" and both uses are listed.
TEST(ModelNames, RoleAndUses) {
  struct Case {
    const char* name;
    const char* embed;
    const char* gen;
    const char* plumbing;
    const char* role;
    std::vector<std::string> uses;  // empty: no use (null)
  };
  const Case cases[] = {
      {"bge-m3:latest", "bge-m3", "qwen2.5:3b", "", "search", {"library search"}},
      {"qwen2.5:3b", "bge-m3", "qwen2.5:3b:latest", "", "writer", {"answer writing", "routine checks"}},
      {"qwen2.5:3b", "bge-m3", "qwen2.5:3b", "  ", "writer", {"answer writing", "routine checks"}},
      {"qwen2.5:3b", "bge-m3", "qwen2.5:3b", "qwen2.5:0.5b", "writer", {"answer writing"}},
      {"qwen2.5:0.5b", "bge-m3", "qwen2.5:3b", "qwen2.5:0.5b", "helper", {"routine checks"}},
      {"same", "bge-m3", "same", "same", "writer", {"answer writing", "routine checks"}},
      {"Qwen2.5:3b", "bge-m3", "qwen2.5:3b", "", "none", {}},
      {"llama3.2:3b", "bge-m3", "qwen2.5:3b", "", "none", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelRole(c.name, c.embed, c.gen, c.plumbing), c.role) << c.name;
    auto uses = configuredModelUses(c.name, c.embed, c.gen, c.plumbing);
    // An empty list in the table stands for nullopt and not for an empty vector. The difference
    // reaches the API: the models route writes null for in_use when a model has no use.
    if (c.uses.empty()) {
      EXPECT_FALSE(uses.has_value()) << c.name;
    } else {
      // Has to be fatal, because the next line dereferences the optional.
      ASSERT_TRUE(uses.has_value()) << c.name;
      EXPECT_EQ(*uses, c.uses) << c.name;
    }
  }
}

// A model counts as embedding through either its capabilities or its family, both compared without
// regard to case but as whole words. "BERT" is enough even beside the capability "completion",
// whereas "embeddings" and "nomic-bert" only resemble the accepted words and are turned down.
TEST(ModelNames, EmbeddingAndMemory) {
  auto m = [](std::vector<std::string> caps, std::string family, std::string expires = "") {
    ollamaModelMetadata x;
    x.Name = "m";
    x.Capabilities = std::move(caps);
    x.Details.Family = std::move(family);
    x.ExpiresAt = std::move(expires);
    return x;
  };
  EXPECT_TRUE(modelIsEmbedding(m({"Embedding"}, "qwen2")));
  EXPECT_TRUE(modelIsEmbedding(m({"completion"}, "BERT")));
  EXPECT_TRUE(modelIsEmbedding(m({}, "bert")));
  EXPECT_FALSE(modelIsEmbedding(m({"completion", "tools"}, "qwen2")));
  EXPECT_FALSE(modelIsEmbedding(m({"embeddings"}, "nomic-bert")));

  // A fixed moment passed in as now keeps the expiry cases independent of the clock of the machine
  // running them.
  const core::Time now = core::Date(2026, 5, 1, 12, 0, 0, 0, core::Location::UTC());
  // A blank expiry, or a text that is no time such as "soon", counts as held in memory. A readable
  // time must lie strictly after now: 14:05 at +02:00 is 12:05 UTC and is held against 12:00,
  // while exactly 12:00:00Z is not. The year 1 value is an ordinary past time here, so it means
  // not held.
  const std::pair<const char*, bool> held[] = {
      {"", true},
      {"   ", true},
      {"soon", true},
      {"2026-05-01 12:05:00", true},
      {" 2026-05-01T12:05:00Z ", true},
      {"2026-05-01T14:05:00+02:00", true},
      {"2026-05-01T12:00:00Z", false},
      {"2026-05-01T11:59:59.5Z", false},
      {"0001-01-01T00:00:00Z", false},
  };
  for (const auto& [expires, want] : held) EXPECT_EQ(modelHeldInMemory(m({}, "x", expires), now), want) << expires;
}

// The kind of model decides the endpoint: an embedding model is addressed through /api/embed with
// an empty input, other models through /api/generate with streaming off. The keep_alive text is
// passed through unchanged, and it alone separates loading ("10m") from unloading ("0").
TEST(ModelNames, ResidencyCalls) {
  ollamaModelMetadata embed;
  embed.Name = "bge-m3:latest";
  embed.Details.Family = "bert";
  ollamaModelMetadata writer;
  writer.Name = "qwen2.5:3b";
  writer.Capabilities = {"completion"};
  auto c = modelResidencyCall(embed, "10m");
  ASSERT_OK(c);
  EXPECT_EQ(c->Path, "/api/embed");
  EXPECT_EQ(c->Body, R"({"input":"","keep_alive":"10m","model":"bge-m3:latest"})");
  c = modelResidencyCall(writer, "0");
  ASSERT_OK(c);
  EXPECT_EQ(c->Path, "/api/generate");
  EXPECT_EQ(c->Body, R"({"keep_alive":"0","model":"qwen2.5:3b","stream":false})");
}

// The guard looks at the configuration passed in and matches names as sameModel does, so "
// bge-m3:latest " in the settings protects "bge-m3" but not "BGE-M3". The refusal quotes the name
// that was asked for, not the configured spelling. The empty name is allowed here although
// PlumbingModel is empty too: two blanks must not count as a match.
TEST(ModelNames, DeleteGuard) {
  config::Config running = config::Default();
  running.EmbedModel = " bge-m3:latest ";
  running.GenModel = "qwen2.5:3b";
  running.PlumbingModel = "";
  const std::string embedText =
      " is your library-search model. Removing it would break search for everything already imported. If you truly "
      "want to change it, expect to re-index your whole library first";
  const std::string genText =
      " is your current answer-writing model. Pick a different writer in Settings, save, restart, and then remove "
      "this one";
  struct Case {
    const char* name;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"bge-m3", "\"bge-m3\"" + embedText},
      {"bge-m3:latest", "\"bge-m3:latest\"" + embedText},
      {"BGE-M3", ""},
      {"qwen2.5:3b", "\"qwen2.5:3b\"" + genText},
      {"qwen2.5:3b:latest", "\"qwen2.5:3b:latest\"" + genText},
      {"qwen2.5:7b", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // value_or("") folds "allowed" into the table's empty string, so one comparison covers both
    // outcomes and prints the full refusal on a mismatch.
    auto got = modelDeleteGuard(c.name, running);
    EXPECT_EQ(got.value_or(""), c.refusal) << c.name;
  }
  // Set only after the table has run, so the cases above see a configuration without a helper. The
  // helper's refusal has its own wording, because that setting may simply be cleared, unlike the
  // other two.
  running.PlumbingModel = "qwen2.5:0.5b";
  EXPECT_EQ(modelDeleteGuard("qwen2.5:0.5b:latest", running).value_or(""),
            "\"qwen2.5:0.5b:latest\" is your routine-check model. Clear or change that setting first, then remove it");
  // Both remaining settings are now blank, one empty and one a single space, so "bge-m3", refused
  // in the table above, must pass.
  running.EmbedModel = "";
  running.GenModel = " ";
  EXPECT_FALSE(modelDeleteGuard("bge-m3", running).has_value()) << "a blank setting never blocks";
}

// A list counts as answered only when a successful reply carries an object whose "models" is an
// array. An empty array is an answer, which is what separates "no models" from "no Ollama". Text
// after the JSON value is tolerated, but one entry of the wrong type makes the whole list
// unanswered. The 500 and 304 replies carry a well-formed list and still do not count.
TEST(ModelLists, WhatCountsAsAnswered) {
  auto server = ScriptedServer::Start();
  ASSERT_OK(server);
  struct Case {
    const char* path;
    Reply reply;
    bool answered;
    size_t models;
  };
  Reply stalled = Reply::JSON(R"({"models":[]})");
  stalled.Injected.Stall = true;
  const Case cases[] = {
      {"/list", Reply::JSON(R"({"models":[{"name":"a:1b","size":5},{"name":"b"}]})"), true, 2},
      {"/empty", Reply::JSON(R"({"models":[]})"), true, 0},
      {"/trailing", Reply::JSON(R"({"models":[]} trailing)"), true, 0},
      {"/missing", Reply::JSON(R"({"other":[]})"), false, 0},
      {"/null", Reply::JSON(R"({"models":null})"), false, 0},
      {"/array", Reply::JSON(R"([])"), false, 0},
      {"/notjson", Reply::Text("hello"), false, 0},
      {"/wrongtype", Reply::JSON(R"({"models":[{"name":7}]})"), false, 0},
      {"/error", Reply::JSON(R"({"models":[]})", 500), false, 0},
      {"/redirectless", Reply::JSON(R"({"models":[]})", 304), false, 0},
      {"/stalled", stalled, false, 0},
  };
  httpclient::Options o;
  // The bound applies to each request through this client. It is what ends the stalled case, and 2
  // s against the 30 s checked below leaves a slow machine plenty of room.
  o.Timeout = 2s;
  httpclient::Client client(o);
  for (const auto& c : cases) {
    // Each case has a path of its own, so the routes can pile up on one server without replacing
    // each other.
    ASSERT_OK((*server)->Route(std::string("GET ") + c.path, c.reply));
    auto started = std::chrono::steady_clock::now();
    ollamaModelList got = ollamaMetadata(client, (*server)->URL(), c.path);
    EXPECT_EQ(got.Answered, c.answered) << c.path;
    EXPECT_EQ(got.Models.size(), c.models) << c.path;
    // The stalled reply never ends by itself: only the client's 2 s ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.path;
  }
  // Covers the case where no connection is made at all: the result is an unanswered list, not an
  // error the caller has to handle.
  EXPECT_EQ(ollamaMetadata(client, "http://127.0.0.1:1", "/api/tags").Answered, false);
}

// --- the routes ---

const Value* installedEntry(const Value& answer, std::string_view name) {
  // The pointer leads into the given answer, so that Value must outlive it. The "installed" list
  // has to exist, which is why callers check its size first. Should a name occur twice, the first
  // entry is returned.
  for (const auto& e : answer.Find("installed")->Items()) {
    if (e.Find("name")->String() == name) return &e;
  }
  return nullptr;
}

// Keeps two configurations apart: in_use follows the running one, role the saved one. The setup
// makes them disagree, so a route reading the wrong one for either field fails here.
TEST(ModelsRoute, InstalledMissingLoadedAndShelf) {
  Harness h;
  // Saved: the writer and helper are the same missing model; the running
  // configuration has no helper, so its writer also does the routine checks.
  h.srv->DiskCfg.GenModel = " missing:7b ";
  h.srv->DiskCfg.PlumbingModel = "missing:7b";
  // Done before the listing so that one row has a loaded state, a memory size and an expiry time
  // to show. The other installed model stays unloaded as the contrast.
  auto load = h.send("POST", "/api/models/load", R"({"name":"bge-m3"})");
  ASSERT_OK(load);
  ASSERT_EQ(load->Status, 200) << load->Body;

  auto resp = h.get("/api/models");
  ASSERT_OK(resp);
  ASSERT_EQ(resp->Status, 200);
  Value v = modelsParse(resp->Body);
  EXPECT_TRUE(v.Find("up")->Bool());
  EXPECT_TRUE(v.Find("loaded_known")->Bool());
  ASSERT_EQ(v.Find("installed")->size(), 3u) << resp->Body;
  const Value* bge = installedEntry(v, "bge-m3:latest");
  ASSERT_NE(bge, nullptr);
  EXPECT_EQ(encode(*bge->Find("in_use")), R"(["library search"])");
  EXPECT_EQ(bge->Find("role")->String(), "search");
  EXPECT_TRUE(bge->Find("embedding")->Bool());
  EXPECT_TRUE(bge->Find("loaded")->Bool());
  EXPECT_GT(bge->Find("memory_gb")->Float64(), 0);
  EXPECT_TRUE(core::ParseRFC3339(bge->Find("expires_at")->String()).has_value());
  // The running configuration still names this model as writer with no helper, hence both uses,
  // while the saved one has moved on to "missing:7b", hence the role "none".
  const Value* qwen = installedEntry(v, "qwen2.5:3b");
  ASSERT_NE(qwen, nullptr);
  EXPECT_EQ(encode(*qwen->Find("in_use")), R"(["answer writing","routine checks"])");
  EXPECT_EQ(qwen->Find("role")->String(), "none") << "roles follow the saved configuration";
  EXPECT_FALSE(qwen->Find("embedding")->Bool());
  EXPECT_FALSE(qwen->Find("loaded")->Bool());
  EXPECT_EQ(qwen->Find("expires_at")->String(), "");
  // Configured models that are not installed come after the two installed ones. Writer and helper
  // name the same model here, so they share a single row, under the trimmed name and with the
  // writer role. Its in_use is null because only the saved configuration mentions it.
  const Value& missing = v.Find("installed")->Items()[2];
  EXPECT_EQ(encode(missing), R"({"expires_at":"","in_use":null,"installed":false,"loaded":false,"memory_gb":0,)"
                             R"("name":"missing:7b","role":"writer","size_gb":0})");

  // The saved settings are echoed exactly as stored, blanks included, although the row above shows
  // the trimmed name.
  EXPECT_EQ(encode(*v.Find("saved_config")),
            R"({"embed_model":"bge-m3","gen_model":" missing:7b ","plumbing_model":"missing:7b"})");
  EXPECT_EQ(v.Find("active_config")->Find("gen_model")->String(), "qwen2.5:3b");
  const Value& hw = *v.Find("hardware");
  EXPECT_EQ(hw.Find("os")->String(), "linux");
  EXPECT_EQ(hw.Find("arch")->String(), currentHardware().Arch);
  EXPECT_GE(hw.Find("cpu_cores")->Int64(), 1);
  // A ram_gb of 0 goes together with the fit "unknown" expected of each catalog row below: no row
  // may claim to fit or not to fit.
  EXPECT_EQ(hw.Find("ram_gb")->Float64(), 0);
  int installedRows = 0;
  for (const auto& row : v.Find("catalog")->Items()) {
    EXPECT_EQ(row.Find("fit")->String(), "unknown");
    installedRows += row.Find("installed")->Bool() ? 1 : 0;
  }
  EXPECT_EQ(installedRows, 2) << "bge-m3 (as bge-m3:latest) and qwen2.5:3b";

  // This second route lists only what Ollama itself reports, so it has two entries where
  // /api/models had three. The configured but missing model must not show up in it.
  auto list = h.get("/api/ollama/models");
  ASSERT_OK(list);
  Value lv = modelsParse(list->Body);
  EXPECT_TRUE(lv.Find("up")->Bool());
  ASSERT_EQ(lv.Find("models")->size(), 2u);
  EXPECT_EQ(lv.Find("models")->Items()[0].Find("name")->String(), "bge-m3:latest");
}

TEST(ModelsRoute, OllamaDownOrBroken) {
  // Stopped: nothing listed, not even configured-but-missing models.
  {
    Harness h({.standins = false});
    auto resp = h.get("/api/models");
    ASSERT_OK(resp);
    EXPECT_EQ(resp->Status, 200);
    Value v = modelsParse(resp->Body);
    EXPECT_FALSE(v.Find("up")->Bool());
    EXPECT_FALSE(v.Find("loaded_known")->Bool());
    EXPECT_EQ(v.Find("installed")->size(), 0u);
    // The size check alone would not tell an empty array from other empty values. A client looping
    // over "installed" needs an array even when Ollama is down.
    EXPECT_TRUE(v.Find("installed")->IsArray());
    for (const auto& row : v.Find("catalog")->Items()) EXPECT_FALSE(row.Find("installed")->Bool());
    auto list = h.get("/api/ollama/models");
    ASSERT_OK(list);
    EXPECT_EQ(list->Status, 200);
    EXPECT_EQ(list->Body, "{\"models\":[],\"up\":false}\n");
  }
  // /api/ps failing alone: installed models listed, none loaded.
  {
    Harness h;
    // Only the list of loaded models fails, so up must stay true and loaded_known turn false. That
    // lets a reader of the answer tell "not loaded" from "not known".
    h.ollama->FailWith(OllamaStandIn::kPs, 0, 503, "busy");
    auto resp = h.get("/api/models");
    ASSERT_OK(resp);
    Value v = modelsParse(resp->Body);
    EXPECT_TRUE(v.Find("up")->Bool());
    EXPECT_FALSE(v.Find("loaded_known")->Bool());
    EXPECT_EQ(v.Find("installed")->size(), 2u);
  }
}

// The cases run in order on one Harness, each load followed by the unload of the same model.
// Whatever spelling the request uses, the body sent on and the name answered must be the installed
// one: " bge-m3 " becomes "bge-m3:latest", and "qwen2.5:3b:latest" becomes "qwen2.5:3b".
TEST(ModelsRoute, LoadAndUnloadSendTheInstalledName) {
  Harness h;
  struct Case {
    const char* route;
    const char* name;
    const char* ollamaRoute;
    const char* sent;
    const char* answeredName;
    bool loaded;
  };
  const Case cases[] = {
      {"/api/models/load", " bge-m3 ", OllamaStandIn::kEmbed,
       R"({"input":"","keep_alive":"10m","model":"bge-m3:latest"})", "bge-m3:latest", true},
      {"/api/models/unload", "bge-m3:latest", OllamaStandIn::kEmbed,
       R"({"input":"","keep_alive":"0","model":"bge-m3:latest"})", "bge-m3:latest", false},
      {"/api/models/load", "qwen2.5:3b", OllamaStandIn::kGenerate,
       R"({"keep_alive":"10m","model":"qwen2.5:3b","stream":false})", "qwen2.5:3b", true},
      {"/api/models/unload", "qwen2.5:3b:latest", OllamaStandIn::kGenerate,
       R"({"keep_alive":"0","model":"qwen2.5:3b","stream":false})", "qwen2.5:3b", false},
  };
  for (const auto& c : cases) {
    // Without clearing the record, the unload cases would also count the load sent to the same
    // Ollama route, and the check for exactly one request would fail.
    h.ollama->ClearRecord();
    auto resp = h.send("POST", c.route, encode(Value::NewMap({{"name", c.name}})));
    ASSERT_OK(resp);
    ASSERT_EQ(resp->Status, 200) << c.route << " " << c.name << ": " << resp->Body;
    auto sent = h.ollama->Requests(c.ollamaRoute);
    ASSERT_EQ(sent.size(), 1u) << c.route << " " << c.name;
    EXPECT_EQ(sent[0].Body, c.sent);
    EXPECT_EQ(sent[0].Headers.Get("Content-Type"), "application/json");
    Value v = modelsParse(resp->Body);
    EXPECT_EQ(v.Find("name")->String(), c.answeredName);
    EXPECT_EQ(v.Find("loaded")->Bool(), c.loaded) << c.route << " " << c.name;
    EXPECT_TRUE(v.Find("reported")->Bool());
    // Memory must be positive exactly when the model is loaded, so after an unload the answer may
    // not carry over the earlier size.
    EXPECT_EQ(v.Find("memory_gb")->Float64() > 0, c.loaded);
  }
}

TEST(ModelsRoute, LoadRefusals) {
  Harness h;
  const std::string longError(5000, 'e');
  // The number picks the call that fails, so the first load meets the long error and the second an
  // empty one. The order of the requests below must stay in step with it.
  h.ollama->FailWith(OllamaStandIn::kGenerate, 1, 500, longError);
  h.ollama->FailWith(OllamaStandIn::kGenerate, 2, 500, "");
  // This fault sets only a status, so there is no error text to relay, and the refusal falls back
  // on the status words "Service Unavailable".
  h.ollama->SetFault(OllamaStandIn::kEmbed, Fault{.Status = 503});
  // If the request itself fails, an empty response is returned, so the checks that follow fail one
  // by one instead of dereferencing an error.
  auto post = [&](std::string_view route, std::string_view body) {
    auto r = h.send("POST", route, body);
    EXPECT_OK(r);
    return r ? *r : testsupport::RawResponse{};
  };
  // Ollama's own answer, cut at 4,096 bytes.
  auto r = post("/api/models/load", R"({"name":"qwen2.5:3b"})");
  EXPECT_EQ(r.Status, 502);
  // The cut is applied to Ollama's raw body, not to the sentence in front of it. The opening
  // {"error":" takes 10 of the 4,096 bytes, so 4,086 of the 5,000 letters remain, and the closing
  // quote and brace are lost.
  std::string expected = "the local AI refused: " + (R"({"error":")" + longError).substr(0, 4096);
  EXPECT_EQ(r.Body, expected + "\n");
  r = post("/api/models/load", R"({"name":"qwen2.5:3b"})");
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.Body, "the local AI refused: {\"error\":\"\"}\n");
  r = post("/api/models/unload", R"({"name":"bge-m3"})");
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.Body, "the local AI refused: Service Unavailable\n");

  // Bodies that give no usable name answer 400, while a well-formed name that is not installed
  // answers 404. The 404 case has to stay last, because the check after the loop reads the text
  // left in r by the final request. "BGE-M3" is unknown because names keep their case.
  const std::pair<const char*, int> bad[] = {
      {"", 400}, {"[]", 400}, {"{\"name\":\"  \"}", 400}, {"{\"name\":7}", 400}, {"{\"name\":\"BGE-M3\"}", 404},
  };
  for (const auto& [body, status] : bad) {
    r = post("/api/models/load", body);
    EXPECT_EQ(r.Status, status) << body;
  }
  EXPECT_EQ(r.Body,
            "\"BGE-M3\" is not on this computer. Get it first — that starts a download from the Ollama model library "
            "over your internet connection.\n");
  // The unload now fails while looking up the installed models, before the call to the embed
  // route, which would still answer 503. The different wording checked below shows which of the
  // two steps failed.
  h.ollama->FailWith(OllamaStandIn::kTags, 0, 500, "down");
  r = post("/api/models/unload", R"({"name":"bge-m3"})");
  EXPECT_EQ(r.Status, 502);
  EXPECT_TRUE(r.Body.starts_with("VE MO cannot find Ollama on this computer.")) << r.Body;
}

// Each role request in turn, against the saved configuration it leaves.
TEST(ModelsRoute, RoleChanges) {
  // One Harness serves all the steps, so each step starts from the configuration the previous ones
  // saved. Inserting or moving a step changes what the later ones must expect.
  Harness h;
  h.ollama->Install(OllamaStandIn::CompletionModel("qwen2.5:0.5b"));
  h.ollama->Install(OllamaStandIn::CompletionModel("llama3.2:3b"));
  struct Step {
    const char* body;
    int status;
    std::string answer;  // the whole body
    const char* gen;     // the saved gen_model afterwards
    const char* plumbing;
  };
  const std::string notHere =
      "\"nope:1b\" is not on this computer. Get it first — that starts a download from the Ollama model library over "
      "your internet connection.\n";
  // The order of the route's checks shows in the statuses. A "search" request is refused with 409
  // even for a model that is not installed, so that comes before the lookup. Taking "none" from a
  // model without a role succeeds with saved false. The helper is stored in the spelling
  // requested, "qwen2.5:0.5b:latest", and a later "none" for "qwen2.5:0.5b" still clears it.
  const Step steps[] = {
      {R"({"name":"bge-m3","role":"search"})", 409,
       "The library-search role is part of the search contract and is not chosen here. Changing it means re-indexing "
       "your whole library, which is done in Local setup → Advanced.\n",
       "qwen2.5:3b", ""},
      {R"({"name":"nope:1b","role":"search"})", 409, "", "qwen2.5:3b", ""},
      {R"({"name":"bge-m3:latest","role":"writer"})", 409,
       "\"bge-m3:latest\" is your library-search model. Giving it another role would leave your imported library "
       "without the model that indexed it.\n",
       "qwen2.5:3b", ""},
      {R"({"name":"qwen2.5:3b","role":"none"})", 409,
       "VE MO needs one answer-writing model. Give that role to another installed model instead — this one is "
       "released in the same step.\n",
       "qwen2.5:3b", ""},
      {R"({"name":"llama3.2:3b","role":"none"})", 200,
       R"({"gen_model":"qwen2.5:3b","plumbing_model":"","restart_required":false,"saved":false})"
       "\n",
       "qwen2.5:3b", ""},
      {R"({"name":"nope:1b","role":"helper"})", 404, notHere, "qwen2.5:3b", ""},
      {R"({"name":"qwen2.5:0.5b","role":"reader"})", 400, "role must be writer, helper or none\n", "qwen2.5:3b", ""},
      {R"({"name":"qwen2.5:0.5b:latest","role":"  HeLPer "})", 200,
       R"({"gen_model":"qwen2.5:3b","plumbing_model":"qwen2.5:0.5b:latest","restart_required":true,"saved":true})"
       "\n",
       "qwen2.5:3b", "qwen2.5:0.5b:latest"},
      {R"({"name":"llama3.2:3b","role":"writer"})", 200,
       R"({"gen_model":"llama3.2:3b","plumbing_model":"qwen2.5:0.5b:latest","restart_required":true,"saved":true})"
       "\n",
       "llama3.2:3b", "qwen2.5:0.5b:latest"},
      {R"({"name":"llama3.2:3b","role":"writer"})", 200,
       R"({"gen_model":"llama3.2:3b","plumbing_model":"qwen2.5:0.5b:latest","restart_required":true,"saved":true})"
       "\n",
       "llama3.2:3b", "qwen2.5:0.5b:latest"},
      {R"({"name":"qwen2.5:0.5b","role":"none"})", 200,
       R"({"gen_model":"llama3.2:3b","plumbing_model":"","restart_required":true,"saved":true})"
       "\n",
       "llama3.2:3b", ""},
      {R"({"role":"writer"})", 400, "model name required\n", "llama3.2:3b", ""},
      {R"(not json)", 400, "model name required\n", "llama3.2:3b", ""},
  };
  for (const auto& s : steps) {
    auto r = h.send("POST", "/api/models/role", s.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, s.status) << s.body << ": " << r->Body;
    // An empty answer in the table means that only the status and the saved state are checked for
    // that step.
    if (!s.answer.empty()) {
      EXPECT_EQ(r->Body, s.answer) << s.body;
    }
    // The saved configuration exists twice, in config.json and in the server's memory. Both are
    // read after each step, refused ones included, so a save that updates only one of them is
    // caught at the step that caused it.
    auto saved = savedFile(h.srv->CfgPath);
    ASSERT_OK(saved);
    EXPECT_EQ(saved->GenModel, s.gen) << s.body;
    EXPECT_EQ(saved->PlumbingModel, s.plumbing) << s.body;
    auto settings = h.get("/api/settings");
    ASSERT_OK(settings);
    Value disk = modelsParse(settings->Body);
    EXPECT_EQ(disk.Find("gen_model")->String(), s.gen) << s.body;
    EXPECT_EQ(disk.Find("plumbing_model")->String(), s.plumbing) << s.body;
  }
  // Role changes take effect only after a restart, which is why the answers above carry
  // restart_required. Calls already using the running models must not see them switch.
  EXPECT_EQ(h.srv->Cfg.GenModel, "qwen2.5:3b") << "the running configuration never changes";
}

TEST(ModelsRoute, RoleRefusalsChangeNothingSaved) {
  Harness h;
  h.ollama->Install(OllamaStandIn::CompletionModel("llama3.2:3b"));
  // Validation refuses the saved configuration as a whole.
  h.srv->DiskCfg.VectorDim = 0;
  auto r = h.send("POST", "/api/models/role", R"({"name":"llama3.2:3b","role":"writer"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_TRUE(r->Body.starts_with("these settings were refused: ")) << r->Body;
  // Puts a valid value back, so that the following refusals come from their own causes and not
  // from validation.
  h.srv->DiskCfg.VectorDim = 4;
  // Ollama down.
  h.ollama->FailWith(OllamaStandIn::kTags, 0, 500, "down");
  r = h.send("POST", "/api/models/role", R"({"name":"llama3.2:3b","role":"helper"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 502);
  h.ollama->ClearFaults(OllamaStandIn::kTags);
  // No path, then an unwritable one.
  std::string path = h.srv->CfgPath;
  h.srv->CfgPath = "";
  r = h.send("POST", "/api/models/role", R"({"name":"llama3.2:3b","role":"writer"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(r->Body, "config path unknown\n");
  h.srv->CfgPath = h.dir / "missing-folder/sub/config.json";
  // Creates a plain file where the path needs a folder. The write then fails whatever rights the
  // test runs with, which removing write permission would not ensure for an administrator.
  h.dir.Write("missing-folder", "a file where a folder should be");
  r = h.send("POST", "/api/models/role", R"({"name":"llama3.2:3b","role":"writer"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  // The real path is needed again to read back the file, which must still hold the writer from
  // before the three failed attempts.
  h.srv->CfgPath = path;
  auto saved = savedFile(path);
  ASSERT_OK(saved);
  EXPECT_EQ(saved->GenModel, "qwen2.5:3b");
  // The copy in memory is checked as well: a save that fails while writing must not have changed
  // it beforehand.
  auto settings = h.get("/api/settings");
  ASSERT_OK(settings);
  EXPECT_EQ(modelsParse(settings->Body).Find("gen_model")->String(), "qwen2.5:3b");
}

// Role and settings saves at once. The settings saves run one after another
// (gen_ctx 1001, 1002, ...) while role saves of the same helper run beside
// them; each role save must start from the configuration saved last, so the
// end state holds the last settings save and the role, in the file and in
// memory alike. A role save working from a stale copy would bring back an
// older gen_ctx.
TEST(ModelsRoute, RoleAndSettingsSavesInParallel) {
  Harness h;
  h.ollama->Install(OllamaStandIn::CompletionModel("w:1b"));
  // Set before the settings are fetched, so every settings body built from base already names the
  // helper. The settings saves therefore cannot undo the role, and gen_ctx is the only value that
  // shows a lost update.
  h.srv->DiskCfg.PlumbingModel = "w:1b";
  auto first = h.get("/api/settings");
  ASSERT_OK(first);
  Value base = modelsParse(first->Body);
  constexpr int kSaves = 60;
  std::atomic<bool> done{false};
  std::atomic<int> roleOK{0}, roleOther{0};
  std::vector<std::thread> roles;
  for (int t = 0; t < 3; ++t) {
    roles.emplace_back([&] {
      while (!done.load()) {
        auto r = h.send("POST", "/api/models/role", R"({"name":"w:1b","role":"helper"})");
        (r && r->Status == 200 ? roleOK : roleOther)++;
      }
    });
  }
  // From here to the join only non-fatal checks may be used. A failing ASSERT would leave the
  // function while the threads are still joinable, and destroying a joinable std::thread ends the
  // whole program.
  int settingsOK = 0;
  for (int i = 1; i <= kSaves; ++i) {
    Value body = base;
    // Each save carries a new number, so the value found at the end tells which save won. After 60
    // saves it must be 1060, and a smaller number means that an older copy was written back.
    body.Set("gen_ctx", int64_t{1000 + i});
    auto r = h.send("PUT", "/api/settings", encode(body));
    if (r && r->Status == 200) ++settingsOK;
  }
  // Let a few role saves follow the last settings save.
  int after = roleOK.load();
  // The count is read after the last settings save and three more successes are awaited. A role
  // save with any other outcome ends the wait early, so the failure is reported below without
  // running out the time limit.
  bool followed = vemo::testing::WaitUntil([&] { return roleOK.load() >= after + 3 || roleOther.load() != 0; });
  // The flag must be set before joining, because the threads loop until they see it.
  done = true;
  for (auto& t : roles) t.join();
  EXPECT_TRUE(followed) << "no role save followed the last settings save";
  EXPECT_EQ(settingsOK, kSaves);
  EXPECT_EQ(roleOther.load(), 0);
  EXPECT_GT(roleOK.load(), 3);
  auto saved = savedFile(h.srv->CfgPath);
  ASSERT_OK(saved);
  EXPECT_EQ(saved->GenCtx, 1000 + kSaves);
  EXPECT_EQ(saved->PlumbingModel, "w:1b");
  auto settings = h.get("/api/settings");
  ASSERT_OK(settings);
  Value disk = modelsParse(settings->Body);
  EXPECT_EQ(disk.Find("gen_ctx")->Int64(), 1000 + kSaves);
  EXPECT_EQ(disk.Find("plumbing_model")->String(), "w:1b");
}

// The interleaving the parallel test above meets only by chance, forced: a
// settings save is held between copying the saved configuration and
// storing its own while a role save arrives. The role save must wait for
// it and copy the configuration only then, or it stores its stale copy
// over the settings save's change.
TEST(ModelsRoute, RoleSaveWaitsForTheSettingsSaveInProgress) {
  Harness h;
  h.ollama->Install(OllamaStandIn::CompletionModel("w:1b"));
  auto first = h.get("/api/settings");
  ASSERT_OK(first);
  Value body = modelsParse(first->Body);
  // A value no other code in this test sets, so finding it at the end proves that this save
  // survived.
  body.Set("gen_ctx", int64_t{4321});

  std::atomic<bool> paused{false}, release{false};
  // The hook runs inside the settings save, on the thread that handles it. It announces that the
  // pause was reached and then holds the save until the test lets it go, which turns a rare
  // overlap into a certain one.
  h.srv->settingsSavePause = [&] {
    paused = true;
    vemo::testing::WaitUntil([&] { return release.load(); });
  };
  // Each thread writes its own result, and the test reads them only after both joins, so they need
  // no lock. They are declared before the threads, as are the flags, so that they outlive them
  // even if the test returns early.
  core::Result<testsupport::RawResponse> settings, role;
  std::jthread settingsSave([&] { settings = h.send("PUT", "/api/settings", encode(body)); });
  const bool held = vemo::testing::WaitUntil([&] { return paused.load(); });
  EXPECT_TRUE(held) << "the settings save never reached its pause";
  // Counted before the role save starts and while the settings save is held, so a higher number
  // later on comes from the role save.
  const int asked = h.ollama->Calls(OllamaStandIn::kTags);
  std::jthread roleSave([&] { role = h.send("POST", "/api/models/role", R"({"name":"w:1b","role":"helper"})"); });
  // The role save asks Ollama before it takes any lock; a role save that
  // copied the configuration without waiting would do so right after.
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return h.ollama->Calls(OllamaStandIn::kTags) > asked; }))
      << "the role save never asked Ollama for its models";
  // Gives a role save that does not wait the time to copy and store its configuration. The delay
  // cannot fail a correct implementation; if it were too short, the test would merely miss the
  // wrong order.
  std::this_thread::sleep_for(200ms);
  // Must come before the joins: the settings save is waiting for this flag, and the role save is
  // waiting for the settings save.
  release = true;
  settingsSave.join();
  roleSave.join();

  ASSERT_OK(settings);
  EXPECT_EQ(settings->Status, 200) << settings->Body;
  ASSERT_OK(role);
  EXPECT_EQ(role->Status, 200) << role->Body;
  auto saved = savedFile(h.srv->CfgPath);
  ASSERT_OK(saved);
  // With the wrong order the file would still name the helper, but with the earlier gen_ctx, so
  // the two values have to be checked together.
  EXPECT_EQ(saved->GenCtx, 4321) << "the role save stored a copy taken before the settings save";
  EXPECT_EQ(saved->PlumbingModel, "w:1b");
  auto now = h.get("/api/settings");
  ASSERT_OK(now);
  Value disk = modelsParse(now->Body);
  EXPECT_EQ(disk.Find("gen_ctx")->Int64(), 4321);
  EXPECT_EQ(disk.Find("plumbing_model")->String(), "w:1b");
}

TEST(ModelsRoute, Delete) {
  HarnessOptions o;
  // Sets the running configuration to the tagged spelling, so the first case also shows that
  // "bge-m3" is recognised as the same model.
  o.configure = [](config::Config& cfg) { cfg.EmbedModel = "bge-m3:latest"; };
  Harness h(o);
  h.ollama->Install(OllamaStandIn::CompletionModel("llama3.2:3b"));
  h.srv->DiskCfg.GenModel = "llama3.2:3b";  // saved, not yet running: still removable
  struct Case {
    const char* body;
    int status;
    std::string answer;
  };
  // The cases depend on their order: llama3.2:3b is removed once and then asked for again, which
  // gives the 404. The refusal for " qwen2.5:3b:latest " drops the blanks but keeps the suffix the
  // request used.
  const Case cases[] = {
      {R"({"name":"bge-m3"})", 409,
       "\"bge-m3\" is your library-search model. Removing it would break search for everything already imported. If "
       "you truly want to change it, expect to re-index your whole library first\n"},
      {R"({"name":" qwen2.5:3b:latest "})", 409,
       "\"qwen2.5:3b:latest\" is your current answer-writing model. Pick a different writer in Settings, save, "
       "restart, and then remove this one\n"},
      {R"({"name":"llama3.2:3b"})", 200, "{\"removed\":\"llama3.2:3b\"}\n"},
      {R"({"name":"llama3.2:3b"})", 404, "remove failed (is the name exactly right?)\n"},
      {R"({"name":""})", 400, "model name required\n"},
  };
  for (const auto& c : cases) {
    auto r = h.send("POST", "/api/models/delete", c.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << c.body;
    EXPECT_EQ(r->Body, c.answer) << c.body;
  }
  auto sent = h.ollama->Requests(OllamaStandIn::kDelete);
  // The two requests are both for llama3.2:3b, the removal and its repetition. The two guarded
  // models and the blank name never reach Ollama.
  ASSERT_EQ(sent.size(), 2u) << "the guard refuses before asking Ollama";
  EXPECT_EQ(sent[0].Body, R"({"model":"llama3.2:3b"})");
  // Two models from the start plus the one installed here make three, and exactly one was removed.
  EXPECT_EQ(h.ollama->Installed().size(), 2u);
}

// A load, an unload or a removal Ollama holds past the call's bound answers
// 502 in words naming the model server and the bound, never the client's
// time-out text.
TEST(ModelsRoute, ACallOllamaHoldsIsSaidInWordsWithItsBound) {
  struct Case {
    const char* route;
    const char* body;
    const char* held;  // the Ollama route held unanswered
  };
  const Case cases[] = {
      {"/api/models/load", R"({"name":"qwen2.5:3b"})", OllamaStandIn::kGenerate},
      {"/api/models/unload", R"({"name":"bge-m3"})", OllamaStandIn::kEmbed},
      {"/api/models/delete", R"({"name":"llama3.2:3b"})", OllamaStandIn::kDelete},
  };
  Harness h;
  h.ollama->Install(OllamaStandIn::CompletionModel("llama3.2:3b"));
  // Short bounds keep the test quick, and they show up in the expected text: 300ms here gives "300
  // ms" below, so the two have to change together.
  h.srv->residencyTimeout = 300ms;
  h.srv->deleteTimeout = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    h.ollama->SetFault(c.held, Fault{.Stall = true});
    auto r = h.send("POST", c.route, c.body);
    // Cleared before any check, so the hold does not outlast the request it was set for.
    h.ollama->ClearFaults(c.held);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 502);
    EXPECT_EQ(r->Body, "The model server (Ollama) did not answer within 300 ms.\n");
  }
}

// --- the install route ---

// The job of that id as GET /api/jobs lists it.
std::optional<jobResponse> listedJob(const Harness& h, int64_t id) {
  // An empty result covers both a failed request and an id that is not in the list. Only the
  // failed request or an unreadable body is reported here; a missing job is left for the caller to
  // judge.
  auto resp = h.get("/api/jobs");
  EXPECT_OK(resp);
  if (!resp) return std::nullopt;
  std::vector<jobResponse> jobs;
  EXPECT_OK(core::json::Unmarshal(resp->Body, jobs)) << resp->Body;
  for (auto& j : jobs) {
    if (j.ID == id) return j;
  }
  return std::nullopt;
}

// Polls GET /api/jobs until pred holds for the job (a minute at most).
template <class Pred>
jobResponse awaitListedJob(const Harness& h, int64_t id, Pred pred) {
  std::optional<jobResponse> last;
  // The deadline uses the steady clock, so a change of the system time cannot stretch or shorten
  // the wait. When it passes, the failure is non-fatal and the last state seen is returned, so the
  // caller's own checks show where the job got stuck.
  for (const auto giveUp = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < giveUp;) {
    last = listedJob(h, id);
    if (last && pred(*last)) return *last;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "job " << id << " never reached the awaited state";
  return last.value_or(jobResponse{});
}

// The job of that id read whole (GET /api/jobs/{id}): its full log.
std::optional<jobResponse> wholeJob(const Harness& h, int64_t id) {
  auto resp = h.get(fmt::format("/api/jobs/{}", id));
  EXPECT_OK(resp);
  if (!resp || resp->Status != 200) return std::nullopt;
  jobResponse j;
  EXPECT_OK(core::json::Unmarshal(resp->Body, j)) << resp->Body;
  return j;
}

// Waits until the list shows the job ended, then reads it whole.
jobResponse awaitEnd(const Harness& h, int64_t id) {
  // Any status other than "running" counts as ended, so "failed" and "cancelled" stop the wait as
  // well, and the caller checks which end it was.
  awaitListedJob(h, id, [](const jobResponse& j) { return j.Status != "running"; });
  return wholeJob(h, id).value_or(jobResponse{});
}

// Compares whole lines, not parts of them. A job whose log is absent has none of the lines.
bool logHas(const jobResponse& j, std::string_view line) {
  return j.Log && std::find(j.Log->begin(), j.Log->end(), line) != j.Log->end();
}

// Starts an install through the route; the job id, or -1.
int64_t startInstall(const Harness& h, std::string_view body) {
  auto resp = h.send("POST", "/api/models/pull", body);
  EXPECT_OK(resp);
  if (!resp) return -1;
  EXPECT_EQ(resp->Status, 200) << resp->Body;
  Value v = modelsParse(resp->Body);
  // Callers of this helper expect a job of their own. An answer that joined a running install
  // would carry this key and is reported as a failure.
  EXPECT_EQ(v.Find("already_running"), nullptr) << resp->Body;
  const Value* id = v.Find("job_id");
  EXPECT_NE(id, nullptr) << resp->Body;
  return id ? id->Int64() : -1;
}

TEST(ModelPullRoute, InstallRunsAsAJob) {
  Harness h;
  int64_t id = startInstall(h, R"({"name":"  qwen2.5:7b "})");
  jobResponse j = awaitEnd(h, id);
  EXPECT_EQ(j.Name, "Install model qwen2.5:7b");
  EXPECT_EQ(j.Status, "done");
  EXPECT_FALSE(j.Result.has_value()) << "an install keeps no result record";
  auto sent = h.ollama->Requests(OllamaStandIn::kPull);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Body, R"({"model":"qwen2.5:7b","stream":true})") << "the trimmed name";

  // The stand-in streams the weights at 0, 50 and 100 % and then a small
  // layer at 100 %: only the first line of each new 5 % step is logged.
  uint64_t size = 0;
  for (const auto& m : OllamaStandIn::DefaultPullable()) {
    if (m.Name == "qwen2.5:7b") size = m.Size;
  }
  ASSERT_GT(size, 0u);
  ASSERT_TRUE(j.Log.has_value());
  const auto& log = *j.Log;
  // One manifest line, three progress steps and four closing lines make eight. The check is fatal
  // because fixed positions in the log are read next.
  ASSERT_EQ(log.size(), 8u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "pulling manifest");
  // The layer's name is taken from the first progress line and then required in the other two, so
  // the test need not know the name in advance.
  std::string layer = log[1].substr(0, log[1].find(" — "));
  EXPECT_TRUE(layer.starts_with("pulling ")) << log[1];
  // The position follows from the percentage: 0, 50 and 100 divided by 50 give 0, 1 and 2, so the
  // lines are log[1] to log[3]. Sizes are in decimal gigabytes, hence the division by 1e9.
  for (int pct : {0, 50, 100}) {
    EXPECT_EQ(log[1 + pct / 50], fmt::format("{} — {}% of {:.1f} GB", layer, pct, static_cast<double>(size) / 1e9));
  }
  EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.end()),
            (std::vector<std::string>{"verifying sha256 digest", "writing manifest", "success",
                                      "Model qwen2.5:7b is installed and ready."}));
  auto installed = h.ollama->Installed();
  EXPECT_NE(std::find(installed.begin(), installed.end(), "qwen2.5:7b"), installed.end());
}

TEST(ModelPullRoute, FailedInstallsEndTheJob) {
  // A model the library does not have: Ollama streams an error line.
  {
    Harness h;
    // The error arrives inside a stream that began normally, so the log keeps "pulling manifest"
    // and ends with the error. The job must fail even though the request itself was accepted.
    jobResponse j = awaitEnd(h, startInstall(h, R"({"name":"nope:1b"})"));
    EXPECT_EQ(j.Status, "failed");
    ASSERT_TRUE(j.Log.has_value());
    EXPECT_EQ(j.Log->front(), "pulling manifest");
    EXPECT_EQ(j.Log->back(), "ERROR: install failed: pull model manifest: file does not exist");
    EXPECT_FALSE(logHas(j, "Model nope:1b is installed and ready."));
  }
  // Ollama refuses the request outright.
  {
    Harness h;
    h.ollama->FailWith(OllamaStandIn::kPull, 0, 404, "model not allowed");
    jobResponse j = awaitEnd(h, startInstall(h, R"({"name":"qwen2.5:7b"})"));
    EXPECT_EQ(j.Status, "failed");
    ASSERT_TRUE(j.Log.has_value());
    // Compares the whole log: with the request refused there is no stream, so nothing may stand
    // before the error line.
    EXPECT_EQ(*j.Log, std::vector<std::string>{"ERROR: install refused (status 404) — check the model name"});
    auto installed = h.ollama->Installed();
    EXPECT_EQ(std::find(installed.begin(), installed.end(), "qwen2.5:7b"), installed.end());
  }
}

TEST(ModelPullRoute, SecondInstallJoinsTheRunningOneAndCancelEndsIt) {
  // Each progress line waits 10 s, so the install stalls after its first.
  OllamaStandIn::Options slow;
  slow.PullStepDelay = 10s;
  Harness h({.ollama = slow});
  int64_t id = startInstall(h, R"({"name":"qwen2.5:7b"})");
  // Waiting for the first line ensures that the job is inside its stream, and so still running,
  // when the second request arrives.
  awaitListedJob(h, id, [](const jobResponse& j) { return logHas(j, "pulling manifest"); });

  // The same trimmed name: the running job's id, nothing new started.
  auto again = h.send("POST", "/api/models/pull", R"({"name":" qwen2.5:7b\t"})");
  ASSERT_OK(again);
  EXPECT_EQ(again->Status, 200);
  EXPECT_EQ(again->Body, fmt::format("{{\"already_running\":true,\"job_id\":{}}}\n", id));
  // Another name is another job; names compare exactly.
  int64_t other = startInstall(h, R"({"name":"QWEN2.5:7b"})");
  EXPECT_NE(other, id);

  auto cancel = h.send("POST", fmt::format("/api/jobs/{}/cancel", id));
  ASSERT_OK(cancel);
  EXPECT_EQ(cancel->Status, 200) << cancel->Body;
  jobResponse j = awaitEnd(h, id);
  EXPECT_EQ(j.Status, "cancelled");
  ASSERT_TRUE(j.Log.has_value());
  EXPECT_EQ(j.Log->front(), "pulling manifest");
  EXPECT_EQ(j.Log->back(), "cancelled");
  EXPECT_FALSE(logHas(j, "Model qwen2.5:7b is installed and ready."));
  // This install is slowed in the same way, so it cannot have finished by itself yet. Any status
  // other than "running" would mean that the cancel reached too far.
  EXPECT_EQ(listedJob(h, other)->Status, "running") << "cancelling one install leaves the other";

  // Once the first has ended, the same name starts a new job.
  EXPECT_NE(startInstall(h, R"({"name":"qwen2.5:7b"})"), id);
}

TEST(ModelPullRoute, BodyAndNameErrors) {
  Harness h;
  // Unreadable bodies, wrong types and blank names share one answer. The key "model", which
  // Ollama's own API uses, is not accepted in place of "name".
  for (const char* body : {"", "not json", "[]", R"({"name":5})", "{}", R"({"name":""})", R"({"name":" \t "})",
                           R"({"model":"qwen2.5:7b"})"}) {
    SCOPED_TRACE(body);
    auto resp = h.send("POST", "/api/models/pull", body);
    ASSERT_OK(resp);
    EXPECT_EQ(resp->Status, 400);
    EXPECT_EQ(resp->Body, "model name required\n");
  }
  EXPECT_TRUE(h.ollama->Requests(OllamaStandIn::kPull).empty());
  auto jobs = h.get("/api/jobs");
  ASSERT_OK(jobs);
  EXPECT_EQ(jobs->Body, "[]\n") << "a refused install starts no job";
}

// --- the install stream ---

struct Pulled {
  // Empty when the install succeeded. The log and the progress reports are kept in both cases, so
  // the failure tests can check what had been reported before the error.
  core::Error err;
  std::vector<std::string> log;
  std::vector<std::tuple<std::string, int64_t, int64_t>> progress;
};

Pulled pull(const core::Context& ctx, std::string_view url, std::string_view name) {
  Pulled p;
  httpclient::Client client;
  p.err = pullModel(
      ctx, client, url, name, [&](std::string_view line) { p.log.emplace_back(line); },
      [&](std::string_view stage, int64_t cur, int64_t total) { p.progress.emplace_back(stage, cur, total); });
  return p;
}

// Builds one message of the install stream. The newline belongs to it, because the stream carries
// one JSON object per line.
std::string progressLine(int64_t completed, int64_t total, std::string status = "pulling abc") {
  return encode(Value::NewMap({{"status", status}, {"completed", completed}, {"total", total}})) + "\n";
}

TEST(PullModel, FromTheStandIn) {
  auto ollama = OllamaStandIn::Start();
  ASSERT_OK(ollama);
  Pulled p = pull(core::Context::Background(), (*ollama)->URL(), "qwen2.5:7b");
  ASSERT_OK(p.err);
  ASSERT_FALSE(p.progress.empty());
  // The first and last reports come from pullModel itself and not from the stream. Their 0 of 0
  // means that there is no amount to show.
  EXPECT_EQ(p.progress.front(), std::make_tuple(std::string("Contacting the model library"), int64_t{0}, int64_t{0}));
  EXPECT_EQ(p.progress.back(), std::make_tuple(std::string("Installed"), int64_t{0}, int64_t{0}));
  EXPECT_EQ(p.log.front(), "pulling manifest");
  EXPECT_EQ(p.log.back(), "Model qwen2.5:7b is installed and ready.");
  auto sent = (*ollama)->Requests(OllamaStandIn::kPull);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Body, R"({"model":"qwen2.5:7b","stream":true})");
  auto installed = (*ollama)->Installed();
  EXPECT_NE(std::find(installed.begin(), installed.end(), "qwen2.5:7b"), installed.end());

  // A model the library does not have: Ollama streams an error line.
  p = pull(core::Context::Background(), (*ollama)->URL(), "nope:1b");
  ASSERT_ERR(p.err);
  EXPECT_EQ(p.err.message(), "install failed: pull model manifest: file does not exist");
}

TEST(PullModel, ProgressIsLoggedAtEachFivePercent) {
  auto server = ScriptedServer::Start();
  ASSERT_OK(server);
  // The line that is not JSON and the empty one after it must be passed over without an error, a
  // log line or a progress report.
  std::string body = "{\"status\":\"pulling manifest\"}\nnot json at all\n\n";
  const int64_t total = 2'000'000'000;
  // One percent is 20,000,000 bytes. A percentage is logged only when it is a multiple of five and
  // not the one logged last: 0 and 5 come twice but are logged once, and 49 and 99 add nothing
  // although several steps were passed since the previous line.
  for (int64_t pct : {0, 0, 1, 3, 5, 5, 7, 10, 49, 50, 99, 100}) body += progressLine(total / 100 * pct, total);
  // A total of 0 allows no percentage, so the status is logged alone. The empty status yields
  // nothing. The last object has no newline after it and must still be read.
  body += progressLine(7, 0, "verifying sha256 digest") + "{\"status\":\"\"}\n" + "{\"status\":\"success\"}";
  ASSERT_OK((*server)->Route("POST /api/pull", Reply::Text(body)));
  Pulled p = pull(core::Context::Background(), (*server)->URL(), "m:1b");
  ASSERT_OK(p.err);
  std::vector<std::string> want = {"pulling manifest",
                                   "pulling abc — 0% of 2.0 GB",
                                   "pulling abc — 5% of 2.0 GB",
                                   "pulling abc — 10% of 2.0 GB",
                                   "pulling abc — 50% of 2.0 GB",
                                   "pulling abc — 100% of 2.0 GB",
                                   "verifying sha256 digest",
                                   "success",
                                   "Model m:1b is installed and ready."};
  EXPECT_EQ(p.log, want);
  // Every progress line is reported, in MiB.
  EXPECT_EQ(p.progress.size(), 1u + 1 + 12 + 1 + 1 + 1);
  // Index 4 is the third percentage, after the opening report, the manifest and two lines at 0%.
  // In whole MiB, 20,000,000 bytes are 19 and 2,000,000,000 bytes are 1907, both rounded down.
  EXPECT_EQ(p.progress[4], std::make_tuple(std::string("pulling abc — 1% of 2.0 GB"), int64_t{19}, int64_t{1907}));
}

// Ollama relays its model library's time-out in its HTTP client's words
// (the texts of Go's client, whichever step ran out of time): the install
// says in words that the model library did not answer, and the text Ollama
// sent stays in the chain only.
TEST(PullModel, TheModelLibrarysTimeOutIsSaidInWords) {
  auto server = ScriptedServer::Start();
  ASSERT_OK(server);
  // The raw string keeps the backslashes, and they are needed: the text is placed inside a JSON
  // string below, where \" stands for a quote.
  const std::string manifest = R"(pull model manifest: Get \"https://registry.ollama.ai/v2/library/qwen2.5/manifests/7b\": )";
  const std::string relayed[] = {
      manifest + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
      manifest + "net/http: TLS handshake timeout",
      manifest + "dial tcp 104.21.75.227:443: i/o timeout",
      R"(max retries exceeded: Get \"https://dd20bb891979d25aebc8bec07b2b3bbc.r2.cloudflarestorage.com/ollama\": )"
      "net/http: timeout awaiting response headers",
  };
  for (size_t i = 0; i < std::size(relayed); ++i) {
    SCOPED_TRACE(relayed[i]);
    // A separate base path for each text lets one server hold all the replies, since pull adds
    // /api/pull to the address it is given.
    const std::string route = "/t" + std::to_string(i);
    ASSERT_OK((*server)->Route("POST " + route + "/api/pull",
                               Reply::Text(progressLine(5, 10) + "{\"error\":\"" + relayed[i] + "\"}\n")));
    Pulled p = pull(core::Context::Background(), (*server)->URL() + route, "qwen2.5:7b");
    ASSERT_ERR(p.err);
    EXPECT_EQ(p.err.message(), modelLibraryNoAnswer());
    // None of the wording of the relayed errors may show through. Comparing with
    // modelLibraryNoAnswer() alone would not notice if that text itself began to use such words.
    for (const char* raw : {"deadline", "Client.Timeout", "timed out", "timeout"})
      EXPECT_EQ(p.err.message().find(raw), std::string::npos) << raw;
  }
  EXPECT_EQ(modelLibraryNoAnswer(),
            "The Ollama model library did not answer in time. Check the internet connection and try again; the "
            "download picks up where it stopped.");
}

TEST(PullModel, Failures) {
  auto server = ScriptedServer::Start();
  ASSERT_OK(server);
  std::string good = progressLine(5, 10) + progressLine(10, 10);
  Reply cut = Reply::Text(good + progressLine(1, 10));
  // Cuts the reply five bytes into its third progress line. Two whole lines arrive, and the
  // fragment must give neither progress nor success but an error for the early end.
  cut.Injected.TruncateAfter = static_cast<int64_t>(good.size()) + 5;
  std::string longLine = "{\"status\":\"" + std::string(1 << 20, 'x') + "\"}\n";
  // Just below 1 MiB: 13 characters of JSON around 1,048,556 letters make 1,048,569, or 1,048,570
  // with the newline. The long line above has the full 1,048,576 letters before its JSON is added,
  // so the two enclose the limit on line length.
  std::string fits = "{\"status\":\"" + std::string((1 << 20) - 20, 'y') + "\"}\n";
  ASSERT_OK((*server)->Route("POST /cut/api/pull", cut));
  ASSERT_OK((*server)->Route("POST /long/api/pull", Reply::Text(good + longLine)));
  ASSERT_OK((*server)->Route("POST /fits/api/pull", Reply::Text(fits)));
  ASSERT_OK((*server)->Route("POST /error/api/pull", Reply::Text(good + "{\"error\":\"disk full\"}\n" + good)));
  ASSERT_OK((*server)->Route("POST /refused/api/pull", Reply::JSON("{\"error\":\"no\"}", 404)));

  Pulled p = pull(core::Context::Background(), (*server)->URL() + "/cut", "m");
  EXPECT_ERR(p.err);
  EXPECT_EQ(p.err.message(), "unexpected EOF");
  // The sizes are only bytes here, so 10 bytes print as "0.0 GB". The last line kept is the one
  // before the cut.
  EXPECT_EQ(p.log.back(), "pulling abc — 100% of 0.0 GB") << "no success line after a cut stream";

  p = pull(core::Context::Background(), (*server)->URL() + "/long", "m");
  EXPECT_ERR_IS(p.err, httpclient::ErrTooLong);

  p = pull(core::Context::Background(), (*server)->URL() + "/fits", "m");
  // This stream holds a single status and no "success" line. A stream that ends properly without
  // an error line is enough for the install to count as done.
  EXPECT_OK(p.err);

  p = pull(core::Context::Background(), (*server)->URL() + "/error", "m");
  EXPECT_EQ(p.err.message(), "install failed: disk full");
  // Only the 50% and 100% lines from before the error are logged. The progress lines placed after
  // it must not be read any more.
  EXPECT_EQ(p.log.size(), 2u);

  p = pull(core::Context::Background(), (*server)->URL() + "/refused", "m");
  EXPECT_EQ(p.err.message(), "install refused (status 404) — check the model name");

  p = pull(core::Context::Background(), "http://127.0.0.1:1", "m");
  ASSERT_ERR(p.err);
  EXPECT_TRUE(p.err.message().starts_with("local AI did not answer: Post \"http://127.0.0.1:1/api/pull\""))
      << p.err.message();

  // Cancelling the job's context ends a stalled install promptly.
  OllamaStandIn::Options slow;
  // Far longer than the 5 s allowed below, so a call that returns in time was ended by the cancel
  // and not by the next line of the stream.
  slow.PullStepDelay = 10s;
  auto ollama = OllamaStandIn::Start(slow);
  ASSERT_OK(ollama);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The thread gets its own copy of the cancel function. It sleeps first, so the install has time
  // to log its first line and is waiting for the second when the cancel comes.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  p = pull(ctx, (*ollama)->URL(), "qwen2.5:7b");
  // Joined before the checks, so that no outcome of them can leave the thread running.
  canceller.join();
  // The error must still be recognisable as a cancellation, so that a caller can tell it from a
  // failed install.
  EXPECT_ERR_IS(p.err, core::ErrCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(p.log, std::vector<std::string>{"pulling manifest"});
}

}  // namespace
}  // namespace vemo::server
