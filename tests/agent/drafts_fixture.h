// A test fixture for the working drafts and connection plans: an Agent over
// the Qdrant and Ollama stand-ins (collection "vemo" of the embedding model's
// dimension) and a real manifest in a temporary folder. Helpers store a
// document the way an import leaves it: manifest record, "leaf" points and a
// "doc_summary" point. One test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/core/json_value.h"
#include "internal/core/time.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"

namespace vemo::agent::testing {

inline constexpr size_t kDim = 64;
inline constexpr const char* kCollection = "vemo";

// One passage as stored: its text (any JSON value) and section path (none
// when empty).
struct Leaf {
  core::json::Value Text;
  std::string Section;
};

struct Doc {
  std::string ID;
  std::string Title;
  std::string Hash;
};

class DraftsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = testsupport::StartServiceStandIns(kDim, kCollection);
    ASSERT_OK(services);
    ollama_ = std::move(services->ollama);
    qdrant_ = std::move(services->qdrant);
    llm::ClientOptions lo;
    lo.Warmup = false;
    agent_.LLM = std::make_shared<llm::Client>(ollama_->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
    agent_.Store = std::make_shared<store::Client>(qdrant_->URL(), kCollection);
    agent_.Manifest = indexer::LoadManifest(dir_.path());
    ASSERT_OK(agent_.Manifest->PersistenceError());
  }

  std::vector<float> embed(std::string_view text) const { return demo::HashEmbed(text, kDim); }

  // Records the document in the manifest and stores its passages (chunk
  // indexes 1, 2, …) and, when given, its summary point.
  Doc addDoc(const std::string& name, const std::string& title, const std::vector<Leaf>& leaves,
             std::optional<std::string> summary, const std::string& system = "", const std::string& perspective = "") {
    indexer::DocRecord r;
    r.Origin = "upload://" + name;
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = title;
    r.SourceType = "book";
    r.System = system;
    r.Perspective = perspective;
    r.Hash = indexer::HashContent(name);
    r.Chunks = static_cast<int64_t>(leaves.size());
    r.IndexedAt = core::Now();
    EXPECT_OK(agent_.Manifest->Record(r));
    storePoints(r.DocID, title, leaves, std::move(summary), r.Hash);
    return {r.DocID, r.Title, r.Hash};
  }

  // Points of a document, without touching the manifest. A leaf's content
  // hash is leafHash when given, else hash.
  void storePoints(const std::string& docID, const std::string& title, const std::vector<Leaf>& leaves,
                   std::optional<std::string> summary, const std::string& hash, const std::string& leafHash = "") {
    std::vector<store::Point> points;
    for (size_t i = 0; i < leaves.size(); ++i) {
      store::Point p;
      p.ID = indexer::pointID(docID, static_cast<int>(i) + 1);
      p.Vector = embed(leaves[i].Text.IsString() ? leaves[i].Text.String() : std::string("x"));
      p.Payload = {{"doc_id", core::json::Value(docID)},
                   {"title", core::json::Value(title)},
                   {"chunk_index", core::json::Value(static_cast<int64_t>(i + 1))},
                   {"level", core::json::Value("leaf")},
                   {"text", leaves[i].Text},
                   {"content_hash", core::json::Value(leafHash.empty() ? hash : leafHash)}};
      if (!leaves[i].Section.empty()) p.Payload["section_path"] = core::json::Value(leaves[i].Section);
      points.push_back(std::move(p));
    }
    if (summary) {
      store::Point p;
      p.ID = indexer::pointID(docID, 0);
      p.Vector = embed(*summary);
      p.Payload = {{"doc_id", core::json::Value(docID)},
                   {"title", core::json::Value(title)},
                   {"level", core::json::Value("doc_summary")},
                   {"text", core::json::Value(*summary)},
                   {"section_path", core::json::Value("(document summary)")},
                   {"content_hash", core::json::Value(hash)}};
      points.push_back(std::move(p));
    }
    if (!points.empty()) {
      ASSERT_OK(agent_.Store->Upsert(points));
    }
  }

  // The last generate request's system text and prompt.
  demo::OllamaStandIn::GenerateCall lastGenerate() const {
    auto calls = ollama_->GenerateCalls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? demo::OllamaStandIn::GenerateCall{} : calls.back();
  }

  vemo::testing::TempDir dir_;
  std::unique_ptr<demo::OllamaStandIn> ollama_;
  std::unique_ptr<demo::QdrantStandIn> qdrant_;
  Agent agent_;
};

}  // namespace vemo::agent::testing
