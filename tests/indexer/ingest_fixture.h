// The ingest pipeline's test fixture: the engine fixture with small passages
// (one per heading section), no pace, no summaries unless a test asks, and
// readers of what the stand-ins and the manifest hold for one document.
// One test thread at a time.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/indexer/ingest.h"
#include "internal/platform/file.h"
#include "tests/indexer/engine_fixture.h"
#include "internal/demo/standin.h"

namespace vemo::indexer::testing {

// A Markdown text of n heading sections of eight words, one passage each;
// tag makes every section's words differ from those of other tags.
inline std::string sections(int n, const std::string& tag, int from = 0) {
  std::string out;
  for (int i = from; i < from + n; ++i) {
    out += fmt::format("# Part {}\n", i);
    for (int w = 0; w < 8; ++w) out += fmt::format("{}{}w{} ", tag, i, w);
    out += "\n\n";
  }
  return out;
}

inline sources::SourceIdentity originOf(const std::string& origin, const std::string& display = "") {
  sources::SourceIdentity id;
  id.IdentityOrigin = origin;
  id.DisplayOrigin = display;
  return id;
}

class IngestTest : public EngineTest {
 protected:
  // Also called again inside a test for a fresh job over fresh stand-ins
  // and a fresh state folder (after TearDown).
  void SetUp() override {
    ix_ = Indexer{};
    lines_.clear();
    stages_.clear();
    EngineTest::SetUp();
    state_ = fmt::format("{}/state{}", dir_.path(), ++runs_);
    ASSERT_OK(platform::MkdirAll(state_, 0700));
    ix_.Manifest = LoadManifest(state_);
    ix_.DataDir = state_;
    ix_.ChunkTokens = 100;
    ix_.ChunkOverlap = 0;
    ix_.SkipSummary = true;
  }

  core::Error ingestText(const std::string& origin, const std::string& title, const std::string& text,
                         const core::Context& ctx = core::Context::Background(), std::string_view type = "book") {
    return ingest(ix_, ctx, title, type, originOf(origin), "", text, nullptr);
  }

  // Texts sent in each embedding request, in order.
  std::vector<size_t> embedSizes() const {
    std::vector<size_t> out;
    for (const auto& r : ollama_->Requests(demo::OllamaStandIn::kEmbed)) {
      auto v = demo::ParseJSONExact(r.Body);
      const core::json::Value* in = v ? v->Find("input") : nullptr;
      out.push_back(in ? in->Items().size() : 0);
    }
    return out;
  }

  // The document's stored points by id.
  struct Stored {
    std::string level, text, hash;
    std::string system, perspective, collection;  // the filing keys
    std::vector<float> vec;
    friend bool operator==(const Stored&, const Stored&) = default;
  };
  std::map<std::string, Stored> pointsOf(const std::string& docID) const {
    std::map<std::string, Stored> out;
    for (const auto& p :
         qdrant_->Points(kCollection).value_or(std::vector<demo::QdrantStandIn::StoredPoint>{})) {
      const core::json::Value* d = p.Payload.Find("doc_id");
      if (!d || !d->IsString() || d->String() != docID) continue;
      auto str = [&](const char* k) {
        const core::json::Value* v = p.Payload.Find(k);
        return v && v->IsString() ? v->String() : std::string();
      };
      out[p.ID.IsString() ? p.ID.String() : demo::EncodeJSON(p.ID)] =
          Stored{str("level"),      str("text"), str("content_hash"), str("system"), str("perspective"),
                 str("collection"), p.Vector};
    }
    return out;
  }
  std::vector<std::string> leafTexts(const std::string& docID) const {
    std::vector<std::string> out;
    for (const auto& [id, s] : pointsOf(docID)) {
      if (s.level == "leaf") out.push_back(s.text);
    }
    return out;
  }

  std::string state_;
  int runs_ = 0;

  bool markerOnDisk() const { return platform::Lstat(ix_.Manifest->SafetyPath()).has_value(); }

  bool loggedPrefix(std::string_view prefix) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

}  // namespace vemo::indexer::testing
