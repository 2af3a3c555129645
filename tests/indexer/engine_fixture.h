// A test fixture for the indexing engine's summary and link code: an Indexer
// over the Qdrant and Ollama stand-ins (collection "vemo" of the embedding
// model's dimension), a manifest and a state folder in a temporary folder,
// with the job log and stage counters recorded. Helpers store documents the
// way an import leaves them (manifest record, leaf points, summary point).
// One test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/core/json_value.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"

// GoogleTest prints a payload value as its JSON text.
namespace vemo::core::json {
inline void PrintTo(const Value& v, std::ostream* os) { *os << demo::EncodeJSON(v); }
}  // namespace vemo::core::json

namespace vemo::indexer::testing {

inline constexpr size_t kDim = 64;
inline constexpr const char* kCollection = "vemo";
inline constexpr const char* kGenModel = "qwen2.5:3b";

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = testsupport::StartServiceStandIns(kDim, kCollection);
    ASSERT_OK(services);
    ollama_ = std::move(services->ollama);
    qdrant_ = std::move(services->qdrant);

    llm::ClientOptions lo;
    lo.Warmup = false;
    ix_.LLM = std::make_shared<llm::Client>(ollama_->URL(), "bge-m3:latest", kGenModel, "", 0, 0, lo);
    ix_.Store = std::make_shared<store::Client>(qdrant_->URL(), kCollection);
    ix_.Manifest = LoadManifest(dir_.path());
    ix_.DataDir = dir_.path();
    ix_.Progress = [this](std::string_view line) { lines_.emplace_back(line); };
    ix_.OnProgress = [this](std::string_view stage, int64_t current, int64_t total) {
      stages_.push_back(fmt::format("{} {}/{}", stage, current, total));
    };
  }

  std::vector<float> embed(std::string_view text) const { return demo::HashEmbed(text, kDim); }

  // A manifest record for origin (document id derived from it).
  DocRecord record(const std::string& origin, const std::string& title, const std::string& system = "") {
    DocRecord r;
    r.Origin = origin;
    r.DocID = DocIDFor(origin);
    r.Title = title;
    r.SourceType = "book";
    r.System = system;
    r.Hash = HashContent(origin + "#" + title);
    r.Chunks = 1;
    r.IndexedAt = core::Now();
    return r;
  }

  // Leaf points with the given texts (and url), in order.
  void storeLeaves(const DocRecord& r, const std::vector<std::string>& texts, const std::string& url = "") {
    std::vector<store::Point> points;
    for (size_t i = 0; i < texts.size(); ++i) {
      store::Point p;
      p.ID = pointID(r.DocID, static_cast<int>(i));
      p.Vector = embed(texts[i]);
      p.Payload = {{"doc_id", core::json::Value(r.DocID)},
                   {"source_type", core::json::Value(r.SourceType)},
                   {"title", core::json::Value(r.Title)},
                   {"url", core::json::Value(url)},
                   {"origin", core::json::Value(r.Origin)},
                   {"section_path", core::json::Value("Part " + std::to_string(i))},
                   {"chunk_index", core::json::Value(static_cast<int64_t>(i))},
                   {"level", core::json::Value("leaf")},
                   {"text", core::json::Value(texts[i])},
                   {"content_hash", core::json::Value(r.Hash)},
                   {"date", core::json::Value("2026-01-01")},
                   {"system", core::json::Value(r.System)},
                   {"perspective", core::json::Value(r.System)},
                   {"collection", core::json::Value(r.Collection)}};
      points.push_back(std::move(p));
    }
    ASSERT_OK(ix_.Store->Upsert(points));
  }

  // A summary point whose vector is the embedding of summary, with extra
  // payload keys (link lists) when given.
  void storeSummary(const DocRecord& r, const std::string& summary, store::PayloadMap extra = {}) {
    store::Point p;
    p.ID = pointID(r.DocID, -1);
    p.Vector = embed(summary);
    p.Payload = {{"doc_id", core::json::Value(r.DocID)},         {"title", core::json::Value(r.Title)},
                 {"level", core::json::Value("doc_summary")},    {"text", core::json::Value(summary)},
                 {"system", core::json::Value(r.System)},        {"content_hash", core::json::Value(r.Hash)},
                 {"collection", core::json::Value(r.Collection)}};
    for (auto& [k, v] : extra) p.Payload[k] = std::move(v);
    ASSERT_OK(ix_.Store->Upsert(std::vector<store::Point>{p}));
  }

  // The stored payload of the document's summary point (empty when none).
  store::PayloadMap summaryPayload(const std::string& docID) {
    auto p = ix_.Store->DocSummaryPayload(docID);
    EXPECT_OK(p);
    if (!p || !*p) return {};
    return **p;
  }

  // Generate requests since the last markCalls().
  void markCalls() { callMark_ = ollama_->GenerateCalls().size(); }
  std::vector<demo::OllamaStandIn::GenerateCall> calls() const {
    auto all = ollama_->GenerateCalls();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(callMark_, all.size())), all.end()};
  }

  bool logged(std::string_view line) const {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  std::string log() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  vemo::testing::TempDir dir_;
  std::unique_ptr<demo::OllamaStandIn> ollama_;
  std::unique_ptr<demo::QdrantStandIn> qdrant_;
  Indexer ix_;
  std::vector<std::string> lines_;
  std::vector<std::string> stages_;
  size_t callMark_ = 0;
};

}  // namespace vemo::indexer::testing
