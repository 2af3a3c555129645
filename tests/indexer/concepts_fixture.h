// What the concept-layer tests share: a library of clustered passages in the
// Qdrant stand-in with a previous concept layer, a scripted Ollama stand-in,
// file operations that count every step and can fail one or all from a
// chosen step on, and a "crash" that makes every store request and file
// step from a chosen point fail, leaving the state as a killed process
// would; and the check that start-up recovery from any such state ends in a
// verified layer. Single-threaded, one fixture per test case.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/indexer/concept_recovery.h"
#include "internal/indexer/concepts.h"
#include "internal/indexer/indexer.h"
#include "internal/llm/llm.h"
#include "internal/platform/file.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"

namespace vemo::indexer::testing {

using demo::OllamaStandIn;
using demo::QdrantStandIn;

// The store routes a rebuild and a recovery use.
inline const std::vector<std::string> kStoreRoutes = {QdrantStandIn::kScroll, QdrantStandIn::kUpsert,
                                                      QdrantStandIn::kSetPayload, QdrantStandIn::kDeletePayload,
                                                      QdrantStandIn::kDeletePoints};

// File operations over the real ones that number every step (reads, looks,
// and each operation on an open file included), and fail step FailAt, or
// every step from FailAt on when Sticky. OnFail runs at the first failure.
class StepFiles {
 public:
  int FailAt = 0;
  bool Sticky = false;
  // Fails every step while it answers true (a crash elsewhere happened).
  std::function<bool()> FailIf;
  std::function<void()> OnFail;
  // Sees each step's name before it runs.
  std::function<void(const std::string& name)> OnStep;
  int Steps = 0;
  std::vector<std::string> Names;  // "<op> <base name>" per step
  // Bytes written through open files, by path.
  std::map<std::string, std::string> Written;

  persist::fileOps Ops() {
    const persist::fileOps base = persist::osFileOps();
    persist::fileOps o;
    o.mkdirAll = [this, base](const std::string& p, mode_t m) -> core::Error {
      if (auto err = step("mkdirAll", p)) return err;
      return base.mkdirAll(p, m);
    };
    o.createTmp = [this, base](const std::string& d, const std::string& pat) -> core::Result<persist::fileHandlePtr> {
      if (auto err = step("createTmp", d + "/" + pat)) return std::unexpected(err);
      return wrap(base.createTmp(d, pat));
    };
    o.createTrunc = [this, base](const std::string& p, mode_t m) -> core::Result<persist::fileHandlePtr> {
      if (auto err = step("createTrunc", p)) return std::unexpected(err);
      return wrap(base.createTrunc(p, m));
    };
    o.rename = [this, base](const std::string& from, const std::string& to) -> core::Error {
      if (auto err = step("rename", from)) return err;
      return base.rename(from, to);
    };
    o.remove = [this, base](const std::string& p) -> core::Error {
      if (auto err = step("remove", p)) return err;
      return base.remove(p);
    };
    o.createExclusive = [this, base](const std::string& p, mode_t m) -> core::Result<persist::fileHandlePtr> {
      if (auto err = step("createExclusive", p)) return std::unexpected(err);
      return wrap(base.createExclusive(p, m));
    };
    o.openDir = [this, base](const std::string& p) -> core::Result<persist::fileHandlePtr> {
      if (auto err = step("openDir", p)) return std::unexpected(err);
      return wrap(base.openDir(p));
    };
    o.readFile = [this, base](const std::string& p) -> core::Result<std::string> {
      if (auto err = step("readFile", p)) return std::unexpected(err);
      return base.readFile(p);
    };
    o.stat = [this, base](const std::string& p) -> core::Result<platform::FileInfo> {
      if (auto err = step("stat", p)) return std::unexpected(err);
      return base.stat(p);
    };
    return o;
  }

  core::Error step(const std::string& op, const std::string& path) {
    ++Steps;
    Names.push_back(op + " " + path.substr(path.rfind('/') + 1));
    if (OnStep) OnStep(Names.back());
    if ((FailAt > 0 && (Steps == FailAt || (Sticky && Steps > FailAt))) || (FailIf && FailIf())) {
      if (!failed_ && OnFail) OnFail();
      failed_ = true;
      return core::NewPathError(op, path, EIO);
    }
    return {};
  }

 private:
  class handle final : public persist::fileHandle {
   public:
    handle(StepFiles* files, persist::fileHandlePtr inner) : files_(files), inner_(std::move(inner)) {}
    core::Error Chmod(mode_t mode) override {
      if (auto err = files_->step("chmod", inner_->Name())) return err;
      return inner_->Chmod(mode);
    }
    core::Error Close() override {
      if (auto err = files_->step("close", inner_->Name())) {
        (void)inner_->Close();
        return err;
      }
      return inner_->Close();
    }
    const std::string& Name() const override { return inner_->Name(); }
    core::Error Sync() override {
      if (auto err = files_->step("sync", inner_->Name())) return err;
      return inner_->Sync();
    }
    core::Error Write(std::string_view data) override {
      if (auto err = files_->step("write", inner_->Name())) {
        (void)inner_->Write(data.substr(0, data.size() / 2));  // torn, as a crash mid-write leaves it
        return err;
      }
      files_->Written[inner_->Name()] += data;
      return inner_->Write(data);
    }

   private:
    StepFiles* files_;
    persist::fileHandlePtr inner_;
  };

  core::Result<persist::fileHandlePtr> wrap(core::Result<persist::fileHandlePtr> h) {
    if (!h) return h;
    return persist::fileHandlePtr(std::make_unique<handle>(this, std::move(*h)));
  }

  bool failed_ = false;
};

// A passage id in UUID form.
inline std::string leafID(size_t i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i + 1, i + 1); }

inline constexpr int64_t kConceptDim = 16;

struct Library {
  std::unique_ptr<QdrantStandIn> qdrant;
  std::unique_ptr<OllamaStandIn> ollama;
  std::shared_ptr<store::Client> store;
  std::shared_ptr<llm::Client> llm;
  vemo::testing::TempDir dir;
  Indexer ix;
  std::vector<std::string> lines;
  std::atomic<int> names{0};

  // The previous layer: three concept points, the first two with members.
  std::vector<store::Point> oldConcepts;
  std::vector<ConceptTagGroup> oldTags;
  std::string oldState;

  // clusters × perCluster passages in blocks of one cluster each; with
  // previous, an old layer and concepts.json.
  // axisOf, when given, names the axis each passage's vector points along.
  core::Error Start(int clusters = 4, size_t perCluster = 75, bool previous = true,
                    std::function<size_t(size_t)> axisOf = {}) {
    auto services = testsupport::StartServiceStandIns(kConceptDim);
    if (!services) return services.error();
    qdrant = std::move(services->qdrant);
    ollama = std::move(services->ollama);
    store = std::make_shared<store::Client>(qdrant->URL(), "vemo");
    llm = std::make_shared<llm::Client>(ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0,
                                        llm::ClientOptions{.Warmup = false});
    ollama->SetGenerate([this](const OllamaStandIn::GenerateCall&) {
      int n = ++names;
      return OllamaStandIn::GenerateReply::WithText(
          fmt::format(R"({{"title":" Theme {} ","summary":"Passages about topic {}. They agree."}})", n, n));
    });
    ix.Store = store;
    ix.LLM = llm;
    ix.DataDir = dir.path();
    ix.Progress = [this](std::string_view line) { lines.emplace_back(line); };

    std::vector<store::Point> points;
    uint32_t seed = 7;
    auto noise = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.2f;
    };
    const size_t n = static_cast<size_t>(clusters) * perCluster;
    for (size_t i = 0; i < n; ++i) {
      store::Point p;
      p.ID = leafID(i);
      p.Vector.assign(kConceptDim, 0.0f);
      for (auto& x : p.Vector) x = noise();
      p.Vector[axisOf ? axisOf(i) % kConceptDim : (i / perCluster) % kConceptDim] += 1.0f;
      p.Payload = {{"level", core::json::Value("leaf")},
                   {"doc_id", core::json::Value(fmt::format("doc{}", i / 10))},
                   {"text", core::json::Value(fmt::format("passage {} of cluster {}", i, i / perCluster))}};
      points.push_back(std::move(p));
    }
    if (previous) {
      for (int c = 0; c < 3; ++c) {
        store::Point p;
        p.ID = fmt::format("{:08x}-1111-4000-8000-000000000000", 0xa0 + c);
        p.Vector.assign(kConceptDim, 0.0f);
        p.Vector[kConceptDim - 1 - c] = 1.0f;
        p.Payload = {{"level", core::json::Value("concept")},
                     {"cid", core::json::Value(p.ID)},
                     {"title", core::json::Value(fmt::format("concept: Old {}", c))},
                     {"text", core::json::Value("old")}};
        oldConcepts.push_back(p);
        points.push_back(p);
      }
      // Old concept 2 has no members: its passages were all re-imported.
      oldTags = {{oldConcepts[0].ID, {}}, {oldConcepts[1].ID, {}}};
      for (size_t i = 0; i < 150 && i < n; ++i) {
        const size_t g = i < 100 ? 0 : 1;
        points[i].Payload["concept_id"] = core::json::Value(oldConcepts[g].ID);
        oldTags[g].PointIDs.push_back(points[i].ID);
      }
      std::sort(oldTags.begin(), oldTags.end(), [](auto& a, auto& b) { return a.ConceptID < b.ConceptID; });
      for (auto& g : oldTags) std::sort(g.PointIDs.begin(), g.PointIDs.end());
      oldState = R"({"at":"2026-01-02T03:04:05Z","build_id":"old-build","concepts":3,"leaf_count":150})";
      dir.Write("concepts.json", oldState);
    }
    for (size_t i = 0; i < points.size(); i += 500) {
      const size_t m = std::min<size_t>(500, points.size() - i);
      if (auto err = store->Upsert(std::span<const store::Point>(points.data() + i, m))) return err;
    }
    return {};
  }

  // The store requests received so far, by route, in arrival order.
  std::vector<std::string> StoreSequence() const {
    std::vector<std::string> seq;
    for (const auto& r : qdrant->Requests()) seq.push_back(r.Route);
    return seq;
  }
  int StoreCalls() const {
    int n = 0;
    for (const auto& r : kStoreRoutes) n += qdrant->Calls(r);
    return n;
  }

  // From request number g (1-based) of the given sequence on, counted from
  // now, every store request fails.
  void CrashStoreAt(const std::vector<std::string>& seq, size_t g) {
    for (const auto& route : kStoreRoutes) {
      int before = 0;
      for (size_t i = 0; i + 1 < g && i < seq.size(); ++i) before += seq[i] == route ? 1 : 0;
      const int base = qdrant->Calls(route);
      for (int j = 1; j <= 400; ++j) qdrant->FailWith(route, base + before + j, 500, "crashed");
    }
  }
  void CrashStoreNow() {
    for (const auto& route : kStoreRoutes) qdrant->FailWith(route, 0, 500, "crashed");
  }
  void ClearStoreFaults() {
    for (const auto& route : kStoreRoutes) qdrant->ClearFaults(route);
  }

  std::string Path(std::string_view name) const { return dir / name; }
  bool Exists(std::string_view name) const { return platform::Stat(Path(name)).has_value(); }
  std::string Read(std::string_view name) const {
    auto r = platform::ReadFile(Path(name));
    return r ? *r : std::string();
  }

  // Points of a level, by id.
  std::map<std::string, store::Point> Level(const std::string& level) const {
    std::map<std::string, store::Point> out;
    auto pts = store->PointsByLevels({level});
    if (pts) {
      for (auto& p : *pts) out[p.ID] = p;
    }
    return out;
  }
  // Leaf id → value of key ("" when absent).
  std::map<std::string, std::string> LeafTags(const std::string& key) const {
    std::map<std::string, std::string> out;
    auto leaves = store->LeafVectors(100000);
    if (!leaves) return out;
    for (size_t i = 0; i < leaves->IDs.size(); ++i) {
      auto it = leaves->Payloads[i].find(key);
      out[leaves->IDs[i]] = it != leaves->Payloads[i].end() && it->second.IsString() ? it->second.String() : "";
    }
    return out;
  }

  // The layer in service (points at level "concept" and concept_id tags)
  // is the given one; staged leftovers are not looked at.
  core::Error ActiveLayerIs(const std::vector<store::Point>& concepts, const std::vector<ConceptTagGroup>& tags) const {
    std::set<std::string> want, got;
    for (const auto& p : concepts) want.insert(p.ID);
    for (const auto& [id, _] : Level("concept")) got.insert(id);
    if (want != got) return core::NewError(fmt::format("active concepts {} want {}", got.size(), want.size()));
    std::map<std::string, std::string> wantTags;
    for (const auto& g : tags) {
      for (const auto& id : g.PointIDs) wantTags[id] = g.ConceptID;
    }
    for (const auto& [id, cid] : LeafTags("concept_id")) {
      auto it = wantTags.find(id);
      const std::string w = it == wantTags.end() ? "" : it->second;
      if (cid != w) return core::NewError(fmt::format("leaf {} has concept {}, want {}", id, cid, w));
    }
    return {};
  }
  // No staged leftovers: no staging points, no concept_id_next, no .next.
  core::Error NoLeftovers() const {
    if (!Level("concept_staging").empty()) return core::NewError("staging points left");
    for (const auto& [id, v] : LeafTags("concept_id_next")) {
      if (!v.empty()) return core::NewError("leaf " + id + " keeps concept_id_next");
    }
    if (Exists("concepts.json.next")) return core::NewError("concepts.json.next left");
    return {};
  }

  // The previous layer is the one in service, exactly.
  core::Error OldLayerInService() const {
    if (auto err = verifyConceptLayer(*store, oldConcepts, oldTags, conceptStagedPayload, false)) return err;
    return OldStateFile();
  }
  // concepts.json holds the previous state (a restored copy is re-indented).
  core::Error OldStateFile() const {
    core::json::Value want, got;
    if (core::json::Unmarshal(oldState, want) || core::json::Unmarshal(Read("concepts.json"), got) || got != want) {
      return core::NewError("concepts.json changed: " + Read("concepts.json"));
    }
    return {};
  }
};

inline const std::string kRestored =
    "interrupted concept rebuild could not be completed; the previous routable layer was restored: ";

// The bytes of the marker a real rebuild of lib wrote (the rebuild itself
// succeeds and removes it).
inline std::string realMarker(Library& lib) {
  StepFiles files;
  EXPECT_OK(rebuildConceptsWithOps(lib.ix, core::Context::Background(), files.Ops()));
  return files.Written[lib.Path("concepts.json.unhealthy")];
}

// Runs a rebuild that "crashes" just before store request g of seq (g > 0)
// or before file step n (n > 0): from there every store request and file
// step fails, as if the process had been killed.
inline void crashedRebuild(Library& lib, const std::vector<std::string>& seq, size_t g, int n) {
  StepFiles files;
  if (g > 0) {
    const int base = lib.StoreCalls();
    lib.CrashStoreAt(seq, g);
    files.FailIf = [&lib, base, g] { return lib.StoreCalls() - base >= static_cast<int>(g); };
  } else {
    files.FailAt = n;
    files.Sticky = true;
    files.OnFail = [&lib] { lib.CrashStoreNow(); };
  }
  (void)rebuildConceptsWithOps(lib.ix, core::Context::Background(), files.Ops());
  lib.ClearStoreFaults();
}

inline std::vector<std::string> rebuildSequence(int* fileSteps) {
  Library lib;
  EXPECT_OK(lib.Start());
  StepFiles files;
  const size_t before = lib.qdrant->Requests().size();
  EXPECT_OK(rebuildConceptsWithOps(lib.ix, core::Context::Background(), files.Ops()));
  if (fileSteps) *fileSteps = files.Steps;
  auto seq = lib.StoreSequence();
  return std::vector<std::string>(seq.begin() + static_cast<long>(before), seq.end());
}

// Recovery from the state lib is in: ends with a verified layer and no
// marker (or, for a marker that cannot be read, refuses and touches
// nothing); a second recovery changes nothing. Returns the outcome.
inline std::string recoverAndCheck(Library& lib, const std::string& name) {
  auto marker = readConceptSwapMarker(lib.Path("concepts.json.unhealthy"), persist::osFileOps());
  const bool hadMarker = lib.Exists("concepts.json.unhealthy");
  int calls = lib.StoreCalls();
  core::Error err = RecoverConceptSwap(lib.dir.path(), lib.store.get());
  std::string outcome;
  if (!marker) {
    EXPECT_EQ(err.message(), marker.error().message()) << name;
    EXPECT_EQ(lib.StoreCalls(), calls) << name << ": a refused marker touches nothing";
    EXPECT_TRUE(lib.Exists("concepts.json.unhealthy")) << name;
    EXPECT_OK(lib.ActiveLayerIs(lib.oldConcepts, lib.oldTags)) << name;
    outcome = "refused";
  } else if (!hadMarker) {
    EXPECT_OK(err) << name;
    EXPECT_EQ(lib.StoreCalls(), calls) << name << ": no marker, no store call";
    EXPECT_OK(lib.ActiveLayerIs(lib.oldConcepts, lib.oldTags)) << name;
    EXPECT_OK(lib.OldStateFile()) << name;
    outcome = "no marker";
  } else if (!err) {
    EXPECT_OK(verifyConceptLayer(*lib.store, (**marker).NewConcepts, (**marker).NewTags, conceptStagedPayload, true))
        << name;
    auto matches = conceptStateMatchesBuild(lib.Path("concepts.json"), (**marker).BuildID, persist::osFileOps());
    EXPECT_TRUE(matches && *matches) << name;
    EXPECT_FALSE(lib.Exists("concepts.json.next")) << name;
    EXPECT_FALSE(lib.Exists("concepts.json.unhealthy")) << name;
    outcome = "completed";
  } else {
    EXPECT_TRUE(err.message().starts_with(kRestored)) << name << ": " << err.message();
    EXPECT_OK(lib.OldLayerInService()) << name;
    EXPECT_FALSE(lib.Exists("concepts.json.next")) << name;
    EXPECT_FALSE(lib.Exists("concepts.json.unhealthy")) << name;
    EXPECT_TRUE(lib.Level("concept_staging").empty()) << name;
    outcome = "rolled back";
  }
  // Once more: nothing changes.
  calls = lib.StoreCalls();
  core::Error again = RecoverConceptSwap(lib.dir.path(), lib.store.get());
  if (outcome == "refused") {
    EXPECT_EQ(again.message(), err.message()) << name;
  } else {
    EXPECT_OK(again) << name;
  }
  EXPECT_EQ(lib.StoreCalls(), calls) << name << ": the second run touches nothing";
  return outcome;
}

}  // namespace vemo::indexer::testing
