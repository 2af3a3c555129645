// POST /api/chat with the real answer engine behind it: a Connected AI
// question is previewed, approved with the preview's token and answered; the
// request that reaches the OpenAI stand-in carries exactly the question and
// the passages the preview showed, and nothing leaves before the approval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/telemetry.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/server/connected_session.h"
#include "tests/server/harness.h"
#include "tests/support/cosine.h"
#include "internal/demo/openai_standin.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using demo::OllamaStandIn;
using demo::OpenAIStandIn;

constexpr size_t kChatEngineDim = 64;
constexpr std::string_view kKey = "sk-standin-0123456789abcdef";
// The same text is embedded in seed() and sent in both requests, so the passages' cosines hold for
// what is asked. It is spliced into JSON unescaped, so it must not contain quotes or backslashes.
const std::string kQuestion = "How long is the Vell river from its source to the sea?";

// The engine over the harness's stand-ins: five passages about the river,
// scored against the question's stand-in embedding, and a judge that
// affirms them.
struct EngineChat {
  // Declared before the harness, so it is destroyed after it: the server goes away while the
  // endpoint it calls still exists.
  std::unique_ptr<OpenAIStandIn> openai;
  Harness h{[] {
    HarnessOptions o;
    // The collection is created in the constructor instead, with kChatEngineDim, and serving waits
    // until the engine and the key are in place.
    o.collection = false;
    o.serve = false;
    o.ollama.Installed = OllamaStandIn::DefaultModels(kChatEngineDim);
    return o;
  }()};

  EngineChat() {
    auto oa = OpenAIStandIn::Start();
    EXPECT_OK(oa);
    openai = std::move(*oa);
    EXPECT_OK(h.qdrant->CreateCollection("vemo", kChatEngineDim));
    h.ollama->SetGenerate([](const OllamaStandIn::GenerateCall& c) {
      if (c.System.starts_with("You judge retrieval quality.")) {
        return OllamaStandIn::GenerateReply::WithText(R"({"sufficient": true})");
      }
      if (c.System.starts_with("You classify questions")) return OllamaStandIn::GenerateReply::WithText("LOCAL");
      // Other calls get an empty text, or an empty JSON object when a format was asked for, so
      // that a caller expecting JSON can still parse the reply.
      return OllamaStandIn::GenerateReply::WithText(c.Format.empty() ? "" : "{}");
    });

    llm::ClientOptions lo;
    lo.Warmup = false;
    auto engine = std::make_shared<agent::Agent>();
    engine->LLM = std::make_shared<llm::Client>(h.ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
    engine->Store = std::make_shared<store::Client>(h.qdrant->URL(), "vemo");
    engine->Manifest = h.manifest;
    engine->Policies = learning::LoadPolicyStore(h.dir / "policy.json", h.dir.path());
    engine->Telemetry = agent::LoadTelemetry(h.dir.path());
    seed(*engine->Store);
    h.srv->Agent = engine;
    h.srv->Connected->baseURL = openai->URL() + "/v1/responses";
    EXPECT_OK(h.srv->Connected->Configure(kKey, "gpt-4o"));
    h.Serve();
  }

  // Writes each passage twice, as a manifest record and as a vector point; both carry the same
  // document id, title and hash.
  void seed(const store::Client& st) {
    const std::vector<float> q = demo::HashEmbed(kQuestion, kChatEngineDim);
    // Each number is the cosine wanted between the passage's vector and the question's, so the
    // first passage is the closest match.
    const std::vector<std::pair<double, std::string>> passages = {
        {0.92, "The Vell river runs 212 kilometres from its source to the sea."},
        {0.90, "Its source lies in the Harl hills, where the Vell river is a narrow stream."},
        {0.88, "The lower Vell river is wide and slow near the sea."},
        {0.86, "Boats use the Vell river for its last 40 kilometres."},
        {0.84, "The Vell river floods most springs near the sea."},
    };
    std::vector<store::Point> points;
    for (size_t i = 0; i < passages.size(); ++i) {
      // Each passage is one recorded document, as an import leaves it.
      indexer::DocRecord r;
      r.DocID = "river" + std::to_string(i);
      r.Title = "River guide " + std::to_string(i + 1);
      r.Origin = "upload://" + r.DocID + ".md";
      r.SourceType = "text";
      r.System = "Geography";
      r.Hash = "hash-" + r.DocID;
      r.Chunks = 1;
      r.IndexedAt = core::Now();
      EXPECT_OK(h.manifest->Record(r));
      store::Point p;
      // Builds an id in UUID form, which Qdrant requires of non-numeric ids: i = 0 gives
      // 00000000-0000-0000-0000-000000000001.
      p.ID = fmt::format("00000000-0000-0000-0000-{:012d}", i + 1);
      p.Vector = testsupport::VectorAtCosine(q, passages[i].first, i + 1);
      p.Payload = {{"level", Value("leaf")},
                   {"doc_id", Value(r.DocID)},
                   {"title", Value(r.Title)},
                   {"system", Value("Geography")},
                   {"section_path", Value("Chapter " + std::to_string(i + 1))},
                   {"content_hash", Value(r.Hash)},
                   {"text", Value(passages[i].second)}};
      points.push_back(std::move(p));
    }
    EXPECT_OK(st.Upsert(points));
  }

  core::Result<testsupport::RawResponse> chat(const std::string& body) { return h.send("POST", "/api/chat", body); }
};

// The final reply of a chat stream.
Value finalReply(const std::string& body) {
  std::string_view rest = body;
  Value last;
  while (!rest.empty()) {
    const size_t end = rest.find("\n\n");
    if (end == std::string_view::npos) break;
    Value v;
    // Skips the six characters of "data: "; the length end - 6 stops just before the blank line.
    if (core::json::Unmarshal(rest.substr(6, end - 6), v).ok()) last = std::move(v);
    rest.remove_prefix(end + 2);
  }
  const Value* r = last.Find("reply");
  return r ? *r : Value();
}

std::string str(const Value& v, std::string_view key) {
  const Value* m = v.Find(key);
  return m && m->IsString() ? std::string(m->String()) : std::string("<none>");
}

TEST(ChatEngine, ApprovedRunSendsThePacketThePreviewShowed) {
  EngineChat c;
  c.openai->SetResponseText("The Vell river runs 212 kilometres [1].");

  auto first = c.chat(R"({"use_connected":true,"message":")" + kQuestion + "\"}");
  ASSERT_OK(first);
  ASSERT_EQ(first->Status, 200) << first->Body;
  Value reply = finalReply(first->Body);
  const Value* preview = reply.Find("connected_preview");
  ASSERT_NE(preview, nullptr) << first->Body;
  EXPECT_EQ(str(reply, "answer_mode"), "connected_ready");
  EXPECT_EQ(c.openai->Calls(OpenAIStandIn::kResponses), 0) << "nothing leaves before the approval";
  EXPECT_EQ(str(*preview, "question"), kQuestion);
  const Value* shown = preview->Find("passages");
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->Items().size(), 5u) << "every admitted passage, no local packet limit";
  const std::string token = str(*preview, "approval_token");

  // Repeats the question unchanged and adds the permission flag and the token from the preview.
  auto second = c.chat(R"({"use_connected":true,"allow_connected":true,"message":")" + kQuestion +
                       R"(","approval_token":")" + token + "\"}");
  ASSERT_OK(second);
  ASSERT_EQ(second->Status, 200) << second->Body;
  Value answered = finalReply(second->Body);
  EXPECT_EQ(str(answered, "answer_mode"), "connected") << second->Body;
  EXPECT_EQ(str(answered, "answer"), "The Vell river runs 212 kilometres [1].");
  EXPECT_EQ(c.h.srv->Connected->approvalCount(), 0u) << "the approval was used";

  // What OpenAI received: the previewed question and passages, each under
  // its number, and no other passage.
  auto calls = c.openai->ResponsesCalls();
  // Exactly one request, which also makes calls[0] below valid.
  ASSERT_EQ(calls.size(), 1u);
  const std::string& sent = calls[0].Input;
  EXPECT_TRUE(sent.ends_with("Question: " + kQuestion + "\nAnswer:")) << sent;
  for (const Value& p : shown->Items()) {
    const Value* n = p.Find("n");
    ASSERT_NE(n, nullptr);
    // Rebuilds the expected prompt line from the preview's own fields, in the shape "[1] (title —
    // section · basis) text", so any field that differs from what was shown fails the search.
    const std::string line = fmt::format("[{}] ({} \u2014 {} \u00b7 {}) {}\n", n->Int64(), str(p, "title"),
                                         str(p, "section"), str(p, "basis"), str(p, "text"));
    EXPECT_TRUE(core::Contains(sent, line)) << "not sent as shown: " << line << "\nsent:\n" << sent;
  }
  // The loop above proves that the shown passages were sent; this count of lines that look like
  // numbered passages proves that no others were.
  int sentPassages = 0;
  for (std::string_view l : core::Split(sent, "\n")) {
    if (l.starts_with("[") && core::Contains(l, "] (")) ++sentPassages;
  }
  EXPECT_EQ(sentPassages, static_cast<int>(shown->Items().size())) << sent;
  // The sources listed with the answer are the previewed passages.
  const Value* sources = answered.Find("sources");
  ASSERT_NE(sources, nullptr);
  // Equal sizes are asserted first because the loop indexes both lists with the same i; it also
  // requires the same order.
  ASSERT_EQ(sources->Items().size(), shown->Items().size());
  for (size_t i = 0; i < shown->Items().size(); ++i) {
    EXPECT_EQ(str(sources->Items()[i], "text"), str(shown->Items()[i], "text")) << i;
  }
  EXPECT_EQ(c.h.srv->activeChats.load(), 0);
}

}  // namespace
}  // namespace vemo::server::testing
