// What the learning tests share: the Qdrant and Ollama stand-ins on
// loopback with a small embedding model, clients for them, a data folder,
// and readers of what the stand-in holds and what learning.json says.
// One fixture per test; not thread-safe itself (the stores it builds are).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/temp_dir.h"

namespace vemo::learning::testing {

inline constexpr int64_t kDim = 32;
inline constexpr const char* kCollection = "vemo";

// The two stand-ins and clients for them.
class Services {
 public:
  core::Error Start() {
    auto q = demo::QdrantStandIn::Start();
    if (!q) return q.error();
    qdrant_ = std::move(*q);
    if (core::Error err = qdrant_->CreateCollection(kCollection, kDim)) return err;
    demo::OllamaStandIn::Options oo;
    oo.Installed = {demo::OllamaStandIn::EmbeddingModel("bge-m3:latest", kDim),
                    demo::OllamaStandIn::CompletionModel("qwen2.5:3b")};
    auto o = demo::OllamaStandIn::Start(oo);
    if (!o) return o.error();
    ollama_ = std::move(*o);
    llm::ClientOptions opts;
    opts.Warmup = false;
    llm_ = std::make_shared<llm::Client>(ollama_->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, opts);
    store_ = std::make_shared<store::Client>(qdrant_->URL(), kCollection);
    return {};
  }

  std::shared_ptr<Learning> load(const std::string& dir, learningHooks hooks = {}) {
    return LoadLearningWithHooks(dir, llm_, store_, std::move(hooks));
  }

  // The lesson ids of the stand-in's lesson points.
  std::set<std::string> pointLessonIDs() const {
    std::set<std::string> ids;
    auto points = qdrant_->Points(kCollection);
    if (!points) return ids;
    for (const auto& p : *points) {
      const core::json::Value* level = p.Payload.IsObject() ? p.Payload.Find("level") : nullptr;
      if (level == nullptr || !level->IsString() || level->String() != "lesson") continue;
      ids.insert(p.ID.IsString() ? p.ID.String() : std::string("?"));
    }
    return ids;
  }

  // The stand-in's note points: note id -> the payload's status.
  std::map<std::string, std::string> pointNoteStatuses() const {
    std::map<std::string, std::string> out;
    auto points = qdrant_->Points(kCollection);
    if (!points) return out;
    for (const auto& p : *points) {
      const core::json::Value* level = p.Payload.IsObject() ? p.Payload.Find("level") : nullptr;
      if (level == nullptr || !level->IsString() || level->String() != "pattern") continue;
      const core::json::Value* status = p.Payload.Find("status");
      out[p.ID.IsString() ? p.ID.String() : std::string("?")] =
          status != nullptr && status->IsString() ? status->String() : std::string("?");
    }
    return out;
  }
  // The notes of a store: id -> status.
  static std::map<std::string, std::string> noteStatuses(const std::vector<Pattern>& notes) {
    std::map<std::string, std::string> out;
    for (const Pattern& p : notes) out[p.ID] = p.Status;
    return out;
  }

  static std::set<std::string> lessonIDs(const std::vector<Lesson>& lessons) {
    std::set<std::string> ids;
    for (const Lesson& l : lessons) ids.insert(l.ID);
    return ids;
  }

  // Every later call to the vector store answers 500.
  void refuseStore() {
    using Q = demo::QdrantStandIn;
    for (const char* route : {Q::kUpsert, Q::kScroll, Q::kDeletePoints, Q::kSearch, Q::kSetPayload}) {
      qdrant_->FailWith(route, 0, 500, "service down");
    }
  }

  std::unique_ptr<demo::QdrantStandIn> qdrant_;
  std::unique_ptr<demo::OllamaStandIn> ollama_;
  std::shared_ptr<llm::Client> llm_;
  std::shared_ptr<store::Client> store_;
};

class StandInsTest : public ::testing::Test, public Services {
 protected:
  void SetUp() override { ASSERT_OK(Start()); }
  std::shared_ptr<Learning> load(learningHooks hooks = {}) { return Services::load(dir_.path(), std::move(hooks)); }

  vemo::testing::TempDir dir_;
};

}  // namespace vemo::learning::testing
