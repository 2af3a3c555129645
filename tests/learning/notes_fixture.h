// What the note, proposal and review tests share: the stand-ins of
// learning_fixture.h, a real document manifest in a temporary folder whose
// records give the source-version lookup, readers of learning.json, the
// marker and the stand-in's note points, a note builder, and test access to
// the store's proposal map (to change a proposal between a change's lookup
// and its state step). One fixture per test; not thread-safe itself.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/learning/patterns.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/learning/learning_fixture.h"

namespace vemo::learning {

// Reaches into a store for the tests of the "changed while ..." refusals.
struct learningTestAccess {
  static void editProposal(Learning& l, const std::string& id, const std::function<void(Proposal&)>& edit) {
    std::lock_guard lock(l.mu);
    edit(l.Proposals.at(id));
  }
  static std::vector<PatternRejection> rejections(Learning& l) {
    std::lock_guard lock(l.mu);
    return l.Rejections;
  }
  // Puts the lesson among those the store holds in memory (replacing one of
  // its id), as a loaded learning.json would hold it; no file, no point.
  static void holdLesson(Learning& l, const Lesson& lesson) {
    std::lock_guard lock(l.mu);
    if (!l.Lessons) l.Lessons.emplace();
    std::erase_if(*l.Lessons, [&](const Lesson& have) { return have.ID == lesson.ID; });
    l.Lessons->push_back(lesson);
  }
};

namespace testing {

inline std::string hashOf(char c) { return std::string(64, c); }

// A failure of the committed kind (the new file is in place).
inline core::Error committed(const core::Error& cause) {
  return core::NewTypedError(persist::committedError{cause}, cause.message(), {cause});
}

class NotesTest : public StandInsTest {
 protected:
  void SetUp() override {
    StandInsTest::SetUp();
    manifest_ = indexer::LoadManifest(manifestDir_.path());
    ASSERT_OK(manifest_->PersistenceError());
  }

  core::Context bg() const { return core::Context::Background(); }

  // Records a document with this content hash in the manifest.
  void putDoc(const std::string& id, const std::string& hash) {
    indexer::DocRecord r;
    r.DocID = id;
    r.Title = "Document " + id;
    r.SourceType = "book";
    r.Origin = "file:///docs/" + id;
    r.Hash = hash;
    r.Chunks = 1;
    r.IndexedAt = core::Now();
    ASSERT_OK(manifest_->Record(r));
  }
  SourceVersionLookup lookup() const { return manifestSourceVersionLookup(manifest_); }

  // A source-derived candidate on docs, each ref at the given hash.
  static Pattern note(std::string topic, std::vector<std::pair<std::string, std::string>> docs = {},
                      std::string status = "", std::string origin = "") {
    Pattern p;
    p.Topic = std::move(topic);
    p.Text = "what the sources say about " + p.Topic;
    p.Status = std::move(status);
    p.Origin = std::move(origin);
    std::vector<std::string> ids;
    for (auto& [id, hash] : docs) {
      ids.push_back(id);
      SourceRef r;
      r.DocID = id;
      r.ContentHash = hash;
      r.Title = "Document " + id;
      p.SourceRefs.push_back(r);
    }
    p.DocIDs = ids;
    return p;
  }

  std::string file(const std::string& name = "learning.json") const {
    auto raw = platform::ReadFile(dir_ / name);
    return raw ? *raw : std::string("<missing>");
  }
  bool markerLeft() const {
    auto raw = platform::ReadFile(dir_ / "learning_unhealthy.json");
    return raw.has_value();
  }

  // The stand-in's note points by id.
  std::map<std::string, demo::QdrantStandIn::StoredPoint> notePoints() const {
    std::map<std::string, demo::QdrantStandIn::StoredPoint> out;
    auto points = qdrant_->Points(kCollection);
    if (!points) return out;
    for (auto& p : *points) {
      const core::json::Value* level = p.Payload.IsObject() ? p.Payload.Find("level") : nullptr;
      if (level == nullptr || !level->IsString() || level->String() != "pattern") continue;
      out[p.ID.String()] = p;
    }
    return out;
  }
  std::string payloadText(const std::string& id, const char* key) const {
    auto points = notePoints();
    auto it = points.find(id);
    if (it == points.end()) return "<no point>";
    const core::json::Value* v = it->second.Payload.Find(key);
    return v != nullptr && v->IsString() ? v->String() : "<not text>";
  }

  // Call number of the next request of a stand-in route.
  int next(const char* route) const { return qdrant_->Calls(route) + 1; }

  vemo::testing::TempDir manifestDir_;
  std::shared_ptr<indexer::Manifest> manifest_;
};

}  // namespace testing
}  // namespace vemo::learning
