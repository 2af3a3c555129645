// A test fixture for whole answers: the drafts fixture's Agent over the
// Qdrant and Ollama stand-ins and its manifest, with the OpenAI stand-in and
// the real rulebook store, learning store and telemetry in the same
// temporary folder. Model calls are scripted by role (the
// system text tells them apart); any role can be made to stall until the
// test releases it. Passages are stored at chosen scores against a text's
// stand-in embedding. One test thread at a time; the scripts run on the
// stand-ins' threads and take the fixture's lock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/fixed_replies.h"
#include "internal/agent/question_normalization.h"
#include "internal/agent/semantic_support.h"
#include "internal/agent/writer_prompts.h"
#include "internal/core/json_value.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/llm/openai.h"
#include "internal/store/store.h"
#include "tests/agent/drafts_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/cosine.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/openai_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::agent::testing {

using demo::OllamaStandIn;
using demo::OpenAIStandIn;
using demo::QdrantStandIn;
using GenerateCall = OllamaStandIn::GenerateCall;
using GenerateReply = OllamaStandIn::GenerateReply;

// Which model call a request is, told by its system text.
enum class modelRole { writer, judge, router, rewrite, cleanup, improve, semantic, general, lesson, other };

inline modelRole roleOf(std::string_view system) {
  if (system == writerSystemPrompt()) return modelRole::writer;
  if (system == reflectSystemPrompt()) return modelRole::judge;
  if (system.starts_with("You classify questions")) return modelRole::router;
  if (system.starts_with("You rewrite follow-up questions")) return modelRole::rewrite;
  if (system == questionNormalizationSystemPrompt()) return modelRole::cleanup;
  if (system.starts_with("You improve search queries")) return modelRole::improve;
  if (system == semanticSupportSystemPrompt()) return modelRole::semantic;
  if (system.starts_with("You are VE MO, a helpful assistant.")) return modelRole::general;
  if (system.starts_with("You extract one reusable lesson")) return modelRole::lesson;
  return modelRole::other;
}

// The role a stalled call waits in, until released (or a minute passed, so
// that a failing test cannot hang).
class stallPoint {
 public:
  void hold() {
    std::unique_lock lock(mu_);
    const uint64_t mine = round_;
    reached_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return released_ >= mine; });
  }
  bool waitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
  }
  // Whether a call is held now (or was, before a release).
  bool reached() {
    std::lock_guard lock(mu_);
    return reached_;
  }
  // Lets every call held so far go.
  void release() {
    std::lock_guard lock(mu_);
    released_ = round_;
    cv_.notify_all();
  }
  // Ready for the next stall; calls held earlier stay released.
  void reset() {
    std::lock_guard lock(mu_);
    reached_ = false;
    ++round_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  uint64_t round_ = 1;
  uint64_t released_ = 0;
};

// Events as the caller received them.
struct eventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  Emit emit() {
    return [this](std::string_view kind, std::string_view text) {
      std::lock_guard lock(mu);
      events.emplace_back(kind, text);
    };
  }
  std::vector<std::string> texts(std::string_view kind) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [k, t] : events) {
      if (k == kind) out.push_back(t);
    }
    return out;
  }
};

class PipelineTest : public DraftsTest {
 protected:
  using Script = std::function<GenerateReply(const GenerateCall&)>;
  // The connected writer's role in stall(): not an Ollama role.
  static constexpr int kConnectedWriter = -1;

  void SetUp() override {
    DraftsTest::SetUp();
    if (HasFatalFailure()) return;
    auto openai = OpenAIStandIn::Start();
    ASSERT_OK(openai);
    openai_ = std::move(*openai);
    connectedWriter_ =
        llm::NewOpenAIAt(OpenAIStandIn::Options{}.APIKey, "gpt-4.1-mini", openai_->URL() + "/v1/responses");

    agent_.Policies = learning::LoadPolicyStore(dir_.path() + "/policy.json", dir_.path());
    ASSERT_OK(agent_.Policies->PersistenceError());
    agent_.Learning = learning::LoadLearning(dir_.path(), agent_.LLM, agent_.Store);
    ASSERT_OK(agent_.Learning->PersistenceError());
    agent_.Telemetry = LoadTelemetry(dir_.path());

    // Defaults: the clean-up and the improvement fail (the question stays as
    // typed), the judge affirms, the writer cites passage 1.
    reply(modelRole::cleanup, GenerateReply::Failure(500, "no clean-up in this test"));
    reply(modelRole::improve, GenerateReply::Failure(500, "no improvement in this test"));
    reply(modelRole::judge, R"({"sufficient": true})");
    reply(modelRole::router, "LOCAL");
    reply(modelRole::rewrite, "When does the harbour tide turn?");
    reply(modelRole::semantic, R"({"verdicts": []})");
    reply(modelRole::writer, "The tide turns at noon [1].");
    reply(modelRole::general, "General knowledge says noon.");
    reply(modelRole::lesson, "NONE");
    ollama_->SetGenerate([this](const GenerateCall& call) {
      const modelRole role = roleOf(call.System);
      if (stalled_ == static_cast<int>(role)) stall_.hold();
      std::lock_guard lock(mu_);
      auto it = scripts_.find(role);
      return it == scripts_.end() ? GenerateReply::WithText(OllamaStandIn::DefaultAnswer(call)) : it->second(call);
    });
    openai_->SetResponses([this](const OpenAIStandIn::ResponsesCall& call) {
      if (stalled_ == kConnectedWriter) stall_.hold();
      if (call.Instructions.starts_with("You are VE MO, a helpful assistant.")) {
        return OpenAIStandIn::ResponsesReply::WithText("Connected general knowledge.");
      }
      return OpenAIStandIn::ResponsesReply::WithText("Connected: the tide turns at noon [1].");
    });
  }

  // Lets held calls go and stops the stand-ins before the scripts' state
  // (this fixture's members) is destroyed.
  void TearDown() override {
    stall_.release();
    agent_.WaitAnswerTasks();
    openai_.reset();
    ollama_.reset();
  }

  void reply(modelRole role, Script s) {
    std::lock_guard lock(mu_);
    scripts_[role] = std::move(s);
  }
  void reply(modelRole role, GenerateReply r) {
    reply(role, [r](const GenerateCall&) { return r; });
  }
  void reply(modelRole role, std::string text) { reply(role, GenerateReply::WithText(std::move(text))); }
  // Replies in turn, the last one repeated.
  void replies(modelRole role, std::vector<std::string> texts) {
    auto n = std::make_shared<size_t>(0);
    reply(role, [texts, n](const GenerateCall&) {
      const std::string& t = texts[std::min(*n, texts.size() - 1)];
      ++*n;
      return GenerateReply::WithText(t);
    });
  }

  // The next call of the role (or of the connected writer) waits until the
  // test ends or stallPoint::release.
  void stall(int role) { stalled_ = role; }
  void stall(modelRole role) { stall(static_cast<int>(role)); }

  std::vector<GenerateCall> calls(modelRole role) const {
    std::vector<GenerateCall> out;
    for (auto& c : ollama_->GenerateCalls()) {
      if (roleOf(c.System) == role) out.push_back(c);
    }
    return out;
  }

  // A point scoring `score` against the stand-in embedding of aim.
  store::Point pointAt(const std::string& docID, int chunk, const std::string& level, const std::string& text,
                       double score, std::string_view aim, store::PayloadMap extra = {}) {
    store::Point p;
    p.ID = indexer::pointID(indexer::DocIDFor(docID + "#" + level), static_cast<int>(++seed_));
    p.Vector = testsupport::VectorAtCosine(embed(aim), score, seed_);
    p.Payload = {{"doc_id", core::json::Value(docID)},
                 {"title", core::json::Value("Title of " + docID)},
                 {"chunk_index", core::json::Value(static_cast<int64_t>(chunk))},
                 {"level", core::json::Value(level)},
                 {"text", core::json::Value(text)},
                 {"content_hash", core::json::Value(docHash(docID))}};
    for (auto& [k, v] : extra) p.Payload[k] = v;
    return p;
  }

  // The version pointAt gives every point of docID.
  static std::string docHash(const std::string& docID) { return "hash-" + docID; }

  // Stores the points and, as an import leaves it, records each document a
  // passage or summary point names that the manifest does not hold yet, at
  // that point's content hash.
  void put(std::vector<store::Point> points, store::Client* client = nullptr) {
    recordDocuments(points);
    ASSERT_OK((client ? client : agent_.Store.get())->Upsert(points));
  }

  void recordDocuments(const std::vector<store::Point>& points) {
    auto text = [](const store::PayloadMap& payload, const char* key) {
      auto it = payload.find(key);
      return it != payload.end() && it->second.IsString() ? it->second.String() : std::string();
    };
    for (const store::Point& p : points) {
      const std::string level = text(p.Payload, "level");
      const std::string docID = text(p.Payload, "doc_id");
      if ((!level.empty() && level != "leaf" && level != "doc_summary") || docID.empty()) continue;
      if (agent_.Manifest->Get(docID)) continue;
      indexer::DocRecord r;
      r.DocID = docID;
      r.Title = text(p.Payload, "title");
      r.Origin = "upload://" + docID;
      r.SourceType = "book";
      r.Hash = text(p.Payload, "content_hash");
      r.IndexedAt = core::Now();
      ASSERT_OK(agent_.Manifest->Record(r));
    }
  }

  // One passage of docID at the given score against aim.
  void passage(const std::string& docID, int chunk, const std::string& text, double score, std::string_view aim,
               store::PayloadMap extra = {}) {
    put({pointAt(docID, chunk, "leaf", text, score, aim, std::move(extra))});
  }

  void setPolicy(const std::function<void(learning::Policy&)>& change) {
    learning::Policy p = agent_.Policies->Get();
    change(p);
    ASSERT_OK(agent_.Policies->Update(p).err);
  }

  Reply ask(std::string_view question, AnswerOptions o = {}, std::vector<Turn> history = {},
            const core::Context& ctx = core::Context::Background()) {
    return agent_.AnswerWithOptions(ctx, question, std::move(history), std::move(o), events_.emit());
  }

  // Connected AI requested with the stand-in writer; the approval callback,
  // when given, counts its calls.
  AnswerOptions connected(std::optional<bool> approve) {
    AnswerOptions o;
    o.ConnectedRequested = true;
    o.Writer = connectedWriter_;
    o.ConnectedProvider = "OpenAI";
    o.ConnectedModel = "gpt-4.1-mini";
    if (approve) {
      o.ConnectedApproval = [this, a = *approve](const ConnectedPreview&) {
        ++approvals_;
        return a;
      };
    }
    return o;
  }

  std::unique_ptr<OpenAIStandIn> openai_;
  std::shared_ptr<llm::Writer> connectedWriter_;
  eventLog events_;
  stallPoint stall_;
  std::atomic<int> stalled_{-100};
  std::atomic<int> approvals_{0};
  uint64_t seed_ = 0;

 private:
  std::mutex mu_;
  std::map<modelRole, Script> scripts_;
};

// Waits until pred holds (at most 30 s).
inline bool eventually(const std::function<bool()>& pred) { return vemo::testing::WaitUntil(pred, std::chrono::seconds(30)); }

// True when want appears in the trace in this order (other lines between).
inline ::testing::AssertionResult traceHasInOrder(const std::optional<std::vector<std::string>>& trace,
                                                  const std::vector<std::string>& want) {
  if (!trace) return ::testing::AssertionFailure() << "no trace";
  size_t i = 0;
  for (const std::string& line : *trace) {
    if (i < want.size() && line == want[i]) ++i;
  }
  if (i == want.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& line : *trace) all += "\n  " + line;
  return ::testing::AssertionFailure() << "missing trace line \"" << want[i] << "\" in:" << all;
}

inline bool traceHas(const std::optional<std::vector<std::string>>& trace, std::string_view line) {
  if (!trace) return false;
  for (const std::string& l : *trace) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace vemo::agent::testing
