// A served Server with a real answer engine for the Teach screen's routes:
// the Qdrant and Ollama stand-ins (embedding model of kKnowledgeDim), a real
// manifest, rulebook store and learning store in the temporary state folder,
// the OpenAI stand-in behind the Connected AI session (its clock set by the
// test), and the guide's notices recorded. Helpers store documents the way
// an import leaves them and read stored notes and files.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/time.h"
#include "internal/indexer/ids.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"
#include "tests/server/harness.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/openai_standin.h"

namespace vemo::server::testing {

inline constexpr size_t kKnowledgeDim = 64;
inline constexpr std::string_view kOpenAIKey = "sk-standin-0123456789abcdef";

// more, when set, changes the configuration further.
inline HarnessOptions knowledgeHarnessOptions(std::function<void(config::Config&)> more = nullptr) {
  HarnessOptions o;
  o.collection = false;
  o.serve = false;
  o.ollama.Installed = demo::OllamaStandIn::DefaultModels(static_cast<int64_t>(kKnowledgeDim));
  o.configure = [more = std::move(more)](config::Config& c) {
    c.VectorDim = static_cast<int64_t>(kKnowledgeDim);
    if (more) more(c);
  };
  return o;
}

struct StoredDoc {
  std::string ID;
  std::string Title;
  std::string Hash;
};

class KnowledgeHarness {
 public:
  explicit KnowledgeHarness(std::function<void(config::Config&)> configure = nullptr)
      : h(knowledgeHarnessOptions(std::move(configure))) {
    EXPECT_OK(h.qdrant->CreateCollection("vemo", kKnowledgeDim));
    auto oa = demo::OpenAIStandIn::Start();
    EXPECT_OK(oa);
    if (oa) openai = std::move(*oa);
    llm::ClientOptions lo;
    lo.Warmup = false;
    agent = std::make_shared<agent::Agent>();
    agent->LLM = std::make_shared<llm::Client>(h.ollama->URL(), "bge-m3:latest", h.cfg.GenModel, "", 0, 0, lo);
    agent->Store = std::make_shared<store::Client>(h.qdrant->URL(), "vemo");
    agent->Manifest = h.manifest;
    agent->Policies = learning::LoadPolicyStore(h.cfg.PolicyPath, h.dir.path());
    agent->Learning = learning::LoadLearning(h.dir.path(), agent->LLM, agent->Store);
    EXPECT_OK(agent->Policies->PersistenceError());
    EXPECT_OK(agent->Learning->PersistenceError());
    h.srv->Agent = agent;
    h.srv->Connected->baseURL = openai->URL() + "/v1/responses";
    h.srv->Connected->modelsURL = openai->URL() + "/v1/models";
    h.srv->Connected->now = [this] {
      std::lock_guard l(clockMu);
      return clock;
    };
    h.srv->zuNotice = [this](const core::Context&, std::string_view kind, std::string_view what,
                             std::string_view detail) {
      std::lock_guard l(noticeMu);
      notices.push_back(std::string(kind) + "|" + std::string(what) + "|" + std::string(detail));
      return core::Error();
    };
    h.Serve();
  }

  core::Result<testsupport::RawResponse> send(std::string_view method, std::string_view path,
                                              std::string_view body = "") const {
    return h.send(method, path, body);
  }
  core::Result<testsupport::RawResponse> get(std::string_view path) const { return h.get(path); }

  void advanceClock(core::Duration d) {
    std::lock_guard l(clockMu);
    clock = clock.Add(d);
  }
  std::vector<std::string> takeNotices() {
    std::lock_guard l(noticeMu);
    return std::exchange(notices, {});
  }

  // Records the document in the manifest and stores its passages and, when
  // given, its summary point with extra payload keys.
  StoredDoc addDoc(const std::string& name, const std::string& title, const std::vector<std::string>& passages,
                   std::optional<std::string> summary, store::PayloadMap summaryExtra = {}) {
    indexer::DocRecord r;
    r.Origin = "upload://" + name;
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = title;
    r.SourceType = "text";
    r.Hash = indexer::HashContent(name);
    r.Chunks = static_cast<int64_t>(passages.size());
    r.IndexedAt = core::Now();
    EXPECT_OK(h.manifest->Record(r));
    std::vector<store::Point> points;
    for (size_t i = 0; i < passages.size(); ++i) {
      store::Point p;
      p.ID = indexer::pointID(r.DocID, static_cast<int>(i) + 1);
      p.Vector = demo::HashEmbed(passages[i], kKnowledgeDim);
      p.Payload = {{"doc_id", core::json::Value(r.DocID)},
                   {"title", core::json::Value(title)},
                   {"chunk_index", core::json::Value(static_cast<int64_t>(i + 1))},
                   {"level", core::json::Value("leaf")},
                   {"text", core::json::Value(passages[i])},
                   {"content_hash", core::json::Value(r.Hash)}};
      points.push_back(std::move(p));
    }
    if (summary) {
      store::Point p;
      p.ID = indexer::pointID(r.DocID, 0);
      p.Vector = demo::HashEmbed(*summary, kKnowledgeDim);
      p.Payload = {{"doc_id", core::json::Value(r.DocID)},
                   {"title", core::json::Value(title)},
                   {"level", core::json::Value("doc_summary")},
                   {"text", core::json::Value(*summary)},
                   {"content_hash", core::json::Value(r.Hash)}};
      for (auto& [k, v] : summaryExtra) p.Payload[k] = v;
      points.push_back(std::move(p));
    }
    EXPECT_OK(agent->Store->Upsert(points));
    return {r.DocID, r.Title, r.Hash};
  }

  // Gives the document a new content hash in the manifest.
  void changeDoc(const StoredDoc& d) {
    auto r = h.manifest->Get(d.ID);
    ASSERT_TRUE(r.has_value());
    r->Hash = indexer::HashContent(d.ID + " changed");
    ASSERT_OK(h.manifest->Record(*r));
  }

  // A note stored as a draft leaves it: candidate, with the exact source
  // versions of the documents.
  learning::Pattern addNote(const std::string& topic, const std::vector<StoredDoc>& docs,
                            bool withVersions = true) {
    learning::Pattern n;
    n.Topic = topic;
    n.Text = "What the sources say about " + topic + ".";
    n.Origin = "local_model";
    n.Provider = "Private on this computer";
    n.Model = h.cfg.GenModel;
    n.EvidenceBasis = "sources";
    n.Category = "insight";
    std::vector<std::string> ids;
    for (const auto& d : docs) {
      ids.push_back(d.ID);
      learning::SourceRef ref;
      ref.DocID = d.ID;
      ref.Title = d.Title;
      if (withVersions) ref.ContentHash = d.Hash;
      n.SourceRefs.push_back(ref);
    }
    n.DocIDs = ids;
    auto res = agent->Learning->AddPattern(core::Context::Background(), n);
    EXPECT_OK(res.err);
    return res.pattern;
  }

  std::optional<learning::Pattern> note(std::string_view id) const {
    for (auto& p : agent->Learning->ListPatterns())
      if (p.ID == id) return p;
    return std::nullopt;
  }

  std::unique_ptr<demo::OpenAIStandIn> openai;
  std::shared_ptr<agent::Agent> agent;
  std::mutex clockMu;
  core::Time clock = core::Now();
  std::mutex noticeMu;
  std::vector<std::string> notices;
  // Last, so that the server stops before anything it calls is destroyed.
  Harness h;
};

}  // namespace vemo::server::testing
