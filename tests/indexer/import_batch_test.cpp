// A folder import makes its durable points per batch of files: one
// transaction marker, one flush of the manifest's journal and one of the
// deferred-work queues for each batch, none for unchanged files. A power
// loss at any file step of a batched import, followed by the next start's
// repair, leaves a consistent library: every record has its whole passages
// (and its summary or queued deferred work) or is listed for re-import, no
// document point lacks a record, and every document of a batch that ended
// before the cut, or imported before the run, is still there.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/indexer/folder_import.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/queue.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/persist/persist_json.h"
#include "tests/indexer/ingest_fixture.h"
#include "tests/support/sim_fs.h"

namespace vemo::indexer {
namespace {

using testing::sections;
using demo::QdrantStandIn;
using testsupport::SimFS;

// Flushes made through a set of file operations, by file base name (a
// folder counts under its own base name).
struct Flushes {
  std::map<std::string, int> byName;
  int markers = 0;  // exclusive creations: transaction markers
  int total() const {
    int n = 0;
    for (const auto& [_, c] : byName) n += c;
    return n;
  }
};

class CountingHandle final : public persist::fileHandle {
 public:
  CountingHandle(persist::fileHandlePtr inner, Flushes* counts) : inner_(std::move(inner)), counts_(counts) {}
  core::Error Chmod(mode_t mode) override { return inner_->Chmod(mode); }
  core::Error Close() override { return inner_->Close(); }
  const std::string& Name() const override { return inner_->Name(); }
  core::Error Sync() override {
    std::string base = core::filepath::Base(inner_->Name());
    // A temporary file is flushed for the file it replaces.
    if (base.starts_with('.') && base.find(".tmp-") != std::string::npos) base = base.substr(1, base.find(".tmp-") - 1);
    ++counts_->byName[base];
    return inner_->Sync();
  }
  core::Error Write(std::string_view data) override { return inner_->Write(data); }

 private:
  persist::fileHandlePtr inner_;
  Flushes* counts_;
};

persist::fileOps counting(persist::fileOps ops, Flushes* counts) {
  auto wrap = [counts](core::Result<persist::fileHandlePtr> h) -> core::Result<persist::fileHandlePtr> {
    if (!h) return h;
    return persist::fileHandlePtr(std::make_unique<CountingHandle>(std::move(*h), counts));
  };
  ops.createTmp = [inner = ops.createTmp, wrap](const std::string& f, const std::string& p) { return wrap(inner(f, p)); };
  ops.createExclusive = [inner = ops.createExclusive, wrap, counts](const std::string& path, mode_t perm) {
    ++counts->markers;
    return wrap(inner(path, perm));
  };
  ops.openDir = [inner = ops.openDir, wrap](const std::string& path) { return wrap(inner(path)); };
  ops.openAppend = [inner = ops.openAppend, wrap](const std::string& path) { return wrap(inner(path)); };
  return ops;
}

class ImportBatchTest : public testing::IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    folder_ = dir_.path() + "/library";
    ASSERT_OK(platform::MkdirAll(folder_, 0755));
    for (int i = 0; i < 5; ++i) writeDoc(i, "a");
    ix_.SkipSummary = false;
    ix_.ImportMode = "fast";  // extractive summaries, intake queued for idle time
    ix_.System = "General";
    ix_.BatchLimits.Documents = 2;
    ix_.BatchLimits.Time = std::chrono::minutes(5);
  }
  void TearDown() override { queueFileOps() = persist::osFileOps(); }

  void writeDoc(int i, const std::string& tag) {
    dir_.Write(fmt::format("library/doc{}.md", i), sections(3 + i, fmt::format("{}{}x", tag, i)));
  }
  std::string docID(int i) const { return DocIDFor(fmt::format("{}/doc{}.md", folder_, i)); }

  IngestOutcome importFolder() {
    sources::SourceIdentity root;
    root.IdentityOrigin = folder_;
    return ingestDirResultAtSources(ix_, core::Context::Background(), folder_, {}, &root);
  }

  // Runs ix_ on ops for the manifest and the queues.
  void useOps(const persist::fileOps& ops) {
    ix_.Manifest = LoadManifestWithHooks(state_, ops);
    queueFileOps() = persist::withOSDefaults(ops);
  }

  std::string folder_;
};

TEST_F(ImportBatchTest, DurablePointsPerBatchNotPerDocument) {
  // Five new files in batches of two, one file a batch, and all five in
  // one: markers and journal flushes follow the batches.
  struct Case {
    int documents;
    int batches;
  };
  for (Case c : {Case{2, 3}, Case{1, 5}, Case{32, 1}}) {
    SCOPED_TRACE(fmt::format("batches of {}", c.documents));
    TearDown();
    SetUp();
    ix_.BatchLimits.Documents = c.documents;
    Flushes f;
    useOps(counting(persist::osFileOps(), &f));
    // The first change of a new library writes manifest.json whole.
    ASSERT_OK(ix_.Manifest->Record(record("/elsewhere/first.md", "first")));
    f = Flushes{};
    IngestOutcome got = importFolder();
    ASSERT_EQ(got.Result.Succeeded, 5) << got.Err.message();
    EXPECT_OK(got.Err);
    EXPECT_EQ(f.markers, c.batches);
    EXPECT_EQ(f.byName["manifest.json.unhealthy"], c.batches);
    EXPECT_EQ(f.byName["manifest.json.journal"], c.batches);
    EXPECT_EQ(f.byName["enrich_queue.json"], c.batches);
    EXPECT_FALSE(platform::Lstat(ix_.Manifest->SafetyPath()).has_value());
    // What the batches made durable is what a new start reads.
    auto again = LoadManifest(state_);
    ASSERT_OK(again->PersistenceError());
    EXPECT_EQ(again->List().size(), 6u);
    EXPECT_EQ(CountEnrich(state_), 5);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(EnrichPendingFor(state_, docID(i), again->Get(docID(i))->Hash)) << i;
  }

  // The same folder again, unchanged: no durable point at all.
  Flushes f;
  useOps(counting(persist::osFileOps(), &f));
  IngestOutcome unchanged = importFolder();
  EXPECT_EQ(unchanged.Result.Skipped, 5);
  EXPECT_EQ(f.markers, 0);
  EXPECT_EQ(f.total(), 0) << "an unchanged folder flushed something";
}

TEST_F(ImportBatchTest, AFileThatFailsInsideABatchLeavesTheOthersDurable) {
  // doc1x.docx, between doc1 and doc2, cannot be read: it fails inside the
  // first batch of three and the others are stored and durable.
  ix_.BatchLimits.Documents = 3;
  dir_.Write("library/doc1x.docx", "not a zip archive");
  IngestOutcome got = importFolder();
  EXPECT_EQ(got.Result.Succeeded, 5) << got.Err.message();
  EXPECT_EQ(got.Result.Failed, 1);
  EXPECT_OK(got.Err);
  EXPECT_OK(ix_.Manifest->PersistenceError());
  EXPECT_FALSE(platform::Lstat(ix_.Manifest->SafetyPath()).has_value());
  auto again = LoadManifest(state_);
  ASSERT_OK(again->PersistenceError());
  EXPECT_EQ(again->List().size(), 5u);
  EXPECT_EQ(CountEnrich(state_), 5);
}

// With analysis done during the import, the candidate notes of a batch's
// documents are stored once at the batch's end, never one at a time, and a
// document's intake note is recorded only once its candidates are stored. A
// batch whose candidates were not stored (a kill before the batch's end
// leaves the same: records without intake notes, no candidates) has its
// intake done again by the next import of the folder.
TEST_F(ImportBatchTest, CandidateNotesAreStoredOncePerBatch) {
  ix_.ImportMode = "full";  // summary and intake during the import
  ix_.SkipAnalysis = false;
  int single = 0;
  ix_.OnPattern = [&](const core::Context&, std::string_view, std::string_view, std::string_view,
                      const std::vector<std::string>&, const std::vector<std::string>&) {
    ++single;
    return core::Error();
  };
  std::vector<size_t> calls;
  std::set<std::string> candidateDocs;
  bool fail = true;
  ix_.OnPatterns = [&](const core::Context&, const std::vector<CandidatePattern>& candidates) {
    calls.push_back(candidates.size());
    std::vector<core::Error> errs;
    for (const CandidatePattern& c : candidates) {
      if (!fail) candidateDocs.insert(c.DocIDs.front());
      errs.push_back(fail ? core::NewError("learning store is away") : core::Error());
    }
    return errs;
  };
  auto intakeNotes = [&] {
    int n = 0;
    for (const DocRecord& r : LoadManifest(state_)->List()) n += r.Intake.empty() ? 0 : 1;
    return n;
  };

  IngestOutcome got = importFolder();
  ASSERT_EQ(got.Result.Succeeded, 5) << got.Err.message();
  EXPECT_EQ(single, 0);
  // Five files in batches of two: three stores, each with the batch's notes.
  ASSERT_EQ(calls.size(), 3u);
  for (size_t n : calls) EXPECT_GE(n, 1u);
  EXPECT_EQ(intakeNotes(), 1) << "only doc0, which had no one to compare with";
  EXPECT_TRUE(loggedPrefix("storing candidate pattern "));

  fail = false;
  calls.clear();
  got = importFolder();
  EXPECT_EQ(got.Result.Skipped, 5) << got.Err.message();
  EXPECT_EQ(single, 0);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(intakeNotes(), 5);
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(candidateDocs.contains(docID(i))) << i;
  EXPECT_TRUE(loggedPrefix("candidate pattern stored: "));
}

// Through the learning store itself: an import of five files in batches of
// two rewrites learning.json three times, once a batch, however many notes
// the batches hold, and every note is in the file a new start reads.
TEST_F(ImportBatchTest, LearningIsWrittenOncePerBatchNotPerNote) {
  ix_.ImportMode = "full";
  ix_.SkipAnalysis = false;
  int writes = 0;
  learning::learningHooks hooks;
  hooks.writeJSON = [&](const std::string& path, const learning::learningDisk& doc, mode_t mode) {
    ++writes;
    return persist::WriteJSON(path, doc, mode);
  };
  const std::string learned = dir_.path() + "/learned";
  ASSERT_OK(platform::MkdirAll(learned, 0700));
  auto store = learning::LoadLearningWithHooks(learned, ix_.LLM, ix_.Store, hooks);
  ASSERT_OK(store->PersistenceError());
  auto noteOf = [](const CandidatePattern& c) {
    learning::Pattern p;
    p.Topic = c.Topic;
    p.Text = c.Text;
    p.Category = c.Category;
    p.Systems = c.Systems;
    p.DocIDs = c.DocIDs;
    return p;
  };
  // Both ways in, as the server wires them: one note, or a batch's notes.
  ix_.OnPattern = [&](const core::Context& ctx, std::string_view topic, std::string_view text,
                      std::string_view category, const std::vector<std::string>& systems,
                      const std::vector<std::string>& docIDs) {
    CandidatePattern c{std::string(topic), std::string(text), std::string(category), systems, docIDs};
    return store->AddPattern(ctx, noteOf(c)).err;
  };
  ix_.OnPatterns = [&](const core::Context& ctx, const std::vector<CandidatePattern>& candidates) {
    std::vector<learning::Pattern> notes;
    for (const CandidatePattern& c : candidates) notes.push_back(noteOf(c));
    std::vector<core::Error> errs;
    for (learning::PatternResult& r : store->AddPatterns(ctx, std::move(notes))) errs.push_back(r.err);
    return errs;
  };

  IngestOutcome got = importFolder();
  ASSERT_EQ(got.Result.Succeeded, 5) << got.Err.message();
  EXPECT_EQ(writes, 3);
  const size_t notes = store->ListPatterns().size();
  EXPECT_GT(notes, 3u) << "each batch held more than one note";
  auto again = learning::LoadLearning(learned, ix_.LLM, ix_.Store);
  ASSERT_OK(again->PersistenceError());
  EXPECT_EQ(again->ListPatterns().size(), notes);
  EXPECT_FALSE(platform::Lstat(learned + "/learning_unhealthy.json").has_value());
}

// The library a start finds after a power cut at file step n of the run
// (0: no cut), and what the check of it needs.
struct Cut {
  int steps = 0;                 // file steps the run made
  bool crashed = false;
  int batchesEnded = 0;          // markers removed before the cut
};

// A kill just before a batch of an import without summaries ended (its
// marker's removal never came): every document is whole without a summary,
// as that import asked, so the repair lists none for re-import.
TEST_F(ImportBatchTest, AKilledImportWithoutSummariesLeavesWholeDocuments) {
  ix_.SkipSummary = true;
  ix_.BatchLimits.Documents = 5;
  const std::string marker = state_ + "/manifest.json.unhealthy";
  persist::fileOps ops = persist::osFileOps();
  ops.remove = [inner = ops.remove, marker](const std::string& path) -> core::Error {
    if (path == marker) return core::NewError("killed");
    return inner(path);
  };
  useOps(ops);
  IngestOutcome got = importFolder();
  EXPECT_EQ(got.Result.Succeeded, 5) << got.Err.message();
  auto raw = platform::ReadFile(marker);
  ASSERT_OK(raw);
  EXPECT_TRUE(core::Contains(ParseManifestMarker(*raw).Operation, ImportWithoutSummary)) << *raw;

  LibraryRepairOptions o;
  o.DataDir = state_;
  o.Store = ix_.Store;
  LibraryRepairOutcome r = RepairLibraryManifest(core::Context::Background(), o);
  ASSERT_TRUE(r.Repaired) << r.Attention;
  auto listed = ReadRecoveryList(state_);
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty()) << core::JoinStrings(r.Found, "\n");
  auto again = LoadManifest(state_);
  ASSERT_OK(again->PersistenceError());
  EXPECT_EQ(again->List().size(), 5u);
}

// Syncs of the manifest's journal cut the power: the first one (the batch's
// flush) fails, and so does every later file step.
class PowerCutAtJournalSync final : public persist::fileHandle {
 public:
  PowerCutAtJournalSync(persist::fileHandlePtr inner, SimFS* fs) : inner_(std::move(inner)), fs_(fs) {}
  core::Error Chmod(mode_t mode) override { return inner_->Chmod(mode); }
  core::Error Close() override { return inner_->Close(); }
  const std::string& Name() const override { return inner_->Name(); }
  core::Error Sync() override {
    fs_->failFrom = fs_->Steps() + 1;
    return inner_->Sync();
  }
  core::Error Write(std::string_view data) override { return inner_->Write(data); }

 private:
  persist::fileHandlePtr inner_;
  SimFS* fs_;
};

class BatchPowerLoss : public ImportBatchTest {
 protected:
  // Imports the folder on fs, cutting the power at step n (0: never, and no
  // power loss after the run either).
  Cut importCut(SimFS& fs, int n) {
    Cut cut;
    const std::string marker = state_ + "/manifest.json.unhealthy";
    persist::fileOps ops = fs.Ops();
    ops.remove = [inner = ops.remove, &cut, marker](const std::string& path) {
      core::Error err = inner(path);
      if (!err && path == marker) ++cut.batchesEnded;
      return err;
    };
    fs.ResetSteps();
    if (n > 0) fs.failFrom = n;
    fs.onCrash = [this, &cut] {
      cut.crashed = true;
      for (const char* route : kRoutes) qdrant_->FailWith(route, 0, 500, "power cut");
    };
    useOps(ops);
    (void)importFolder();
    cut.steps = fs.Steps();
    fs.onCrash = nullptr;
    if (n > 0) fs.PowerLoss();
    fs.failFrom.reset();
    for (const char* route : kRoutes) qdrant_->ClearFaults(route);
    // Nothing keeps the wrapped operations past this run.
    useOps(fs.Ops());
    return cut;
  }

  // The next start: the repair, then the checks. initial: documents whole
  // before the run; ended: those of batches that ended before the cut.
  void repairAndCheck(SimFS& fs, const std::set<std::string>& initial, const std::set<std::string>& ended) {
    LibraryRepairOptions o;
    o.DataDir = state_;
    o.Store = ix_.Store;
    o.Ops = fs.Ops();
    const std::string markerBefore = fs.Read(state_ + "/manifest.json.unhealthy").value_or("(none)");
    LibraryRepairOutcome r = RepairLibraryManifest(core::Context::Background(), o);
    ASSERT_TRUE(r.Repaired) << r.Attention;
    SCOPED_TRACE("marker: " + markerBefore + "\nfound: " + core::JoinStrings(r.Found, "\n") +
                 "\ndone: " + core::JoinStrings(r.Done, "\n"));
    auto m = LoadManifestWithHooks(state_, fs.Ops());
    ASSERT_OK(m->PersistenceError());
    queueFileOps() = persist::withOSDefaults(fs.Ops());
    ASSERT_OK(RecoverDeferredWork(state_));

    std::set<std::string> listed;
    if (auto raw = fs.Read(state_ + "/recovery.json")) {
      for (const auto& id : initial) {
        if (raw->find(id) != std::string::npos) listed.insert(id);
      }
      for (int i = 0; i < 5; ++i) {
        if (raw->find(docID(i)) != std::string::npos) listed.insert(docID(i));
      }
    }
    std::map<std::string, int64_t> leaves, summaries;
    std::map<std::string, std::set<std::string>> hashes;
    std::set<std::string> docs;
    for (const auto& p : qdrant_->Points(collection_).value_or(std::vector<QdrantStandIn::StoredPoint>{})) {
      const std::string level = p.Payload.Find("level")->String();
      const std::string doc = p.Payload.Find("doc_id")->String();
      docs.insert(doc);
      if (level == "leaf") {
        ++leaves[doc];
        hashes[doc].insert(p.Payload.Find("content_hash")->String());
      } else if (level == "doc_summary") {
        ++summaries[doc];
      }
    }
    std::set<std::string> recorded;
    for (const DocRecord& rec : m->List()) {
      recorded.insert(rec.DocID);
      if (listed.contains(rec.DocID)) continue;
      EXPECT_EQ(leaves[rec.DocID], rec.Chunks) << rec.Title << " is neither whole nor listed";
      EXPECT_EQ(hashes[rec.DocID], std::set<std::string>{rec.Hash}) << rec.Title;
      EXPECT_TRUE(summaries[rec.DocID] > 0 || EnrichPendingFor(state_, rec.DocID, rec.Hash))
          << rec.Title << " lost its summary and its deferred work";
    }
    for (const auto& d : docs) EXPECT_TRUE(recorded.contains(d)) << "points of " << d << " without a record";
    for (const auto& id : initial) EXPECT_TRUE(recorded.contains(id)) << "a document from before the run was lost";
    for (const auto& id : ended) {
      EXPECT_TRUE(recorded.contains(id)) << "a document of an ended batch was lost";
      EXPECT_FALSE(listed.contains(id) && initial.empty()) << "a new document of an ended batch needs re-import";
    }
  }

  static constexpr const char* kRoutes[] = {QdrantStandIn::kUpsert, QdrantStandIn::kDeletePoints,
                                            QdrantStandIn::kSetPayload, QdrantStandIn::kScroll,
                                            QdrantStandIn::kCount, QdrantStandIn::kGetPoints,
                                            QdrantStandIn::kOverwritePayload};

  // A fresh collection and state folder for one cut, over the same
  // stand-ins.
  void freshLibrary(int round) {
    collection_ = fmt::format("cut{}", round);
    ASSERT_OK(qdrant_->CreateCollection(collection_, testing::kDim));
    ix_.Store = std::make_shared<store::Client>(qdrant_->URL(), collection_);
    state_ = fmt::format("{}/cut-state{}", dir_.path(), round);
    ix_.DataDir = state_;
    ix_.seen.clear();
  }

  std::string collection_;
};

// A kill at the learning write of a batch's candidate notes, just before
// or just after it (every later file step of the run fails, nothing written
// after the kill reaches the files): the next start's repair and the next
// import of the folder leave every document with its intake note and each
// intake note's document with its candidates stored. Before the write no
// candidate is stored twice; after it a document of the cut batch may be
// compared again, since its intake note never came.
TEST_F(BatchPowerLoss, KilledAtTheLearningWriteOfABatch) {
  for (bool afterWrite : {false, true}) {
    SCOPED_TRACE(afterWrite ? "killed after the write" : "killed before the write");
    SimFS fs;
    freshLibrary(afterWrite ? 2001 : 2000);
    ix_.ImportMode = "full";
    ix_.SkipAnalysis = false;
    ix_.BatchLimits.Documents = 3;
    std::map<std::string, int> stored;  // candidates stored, by the first document named
    std::map<std::string, int> topics;  // and by topic
    int batches = 0;
    bool kill = true;
    ix_.OnPatterns = [&](const core::Context&, const std::vector<CandidatePattern>& candidates) {
      ++batches;
      const bool killHere = kill && batches == 2;
      std::vector<core::Error> errs(candidates.size());
      if (killHere && !afterWrite) fs.failFrom = fs.Steps() + 1;
      for (core::Error& err : errs) {
        if (killHere && !afterWrite) err = core::NewError("killed");
      }
      if (!killHere || afterWrite) {
        for (const CandidatePattern& c : candidates) {
          ++stored[c.DocIDs.front()];
          ++topics[c.Topic];
        }
      }
      if (killHere && afterWrite) fs.failFrom = fs.Steps() + 1;
      return errs;
    };
    useOps(fs.Ops());
    (void)importFolder();
    ASSERT_EQ(batches, 2);
    fs.failFrom.reset();
    ASSERT_TRUE(fs.Read(state_ + "/manifest.json.unhealthy").has_value()) << "the kill left the batch's marker";

    LibraryRepairOptions o;
    o.DataDir = state_;
    o.Store = ix_.Store;
    o.Ops = fs.Ops();
    LibraryRepairOutcome r = RepairLibraryManifest(core::Context::Background(), o);
    ASSERT_TRUE(r.Repaired) << r.Attention;
    useOps(fs.Ops());
    ASSERT_OK(ix_.Manifest->PersistenceError());
    ASSERT_OK(RecoverDeferredWork(state_));
    // The documents of the cut batch have no intake note, so nothing says
    // their candidates were stored.
    int noted = 0;
    for (const DocRecord& rec : ix_.Manifest->List()) noted += rec.Intake.empty() ? 0 : 1;
    EXPECT_EQ(noted, 3);

    kill = false;
    IngestOutcome again = importFolder();
    EXPECT_EQ(again.Result.Skipped, 5) << again.Err.message();  // unchanged files
    auto m = LoadManifestWithHooks(state_, fs.Ops());
    ASSERT_OK(m->PersistenceError());
    ASSERT_EQ(m->List().size(), 5u);
    for (const DocRecord& rec : m->List()) EXPECT_FALSE(rec.Intake.empty()) << rec.Title;
    for (int i = 1; i < 5; ++i) EXPECT_GE(stored[docID(i)], 1) << "the candidates of doc" << i << " were lost";
    if (!afterWrite) {
      for (const auto& [topic, n] : topics) EXPECT_EQ(n, 1) << topic << " was stored twice";
    }
  }
}

TEST_F(BatchPowerLoss, AtEveryFileStep) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacing" : "new");
    // The reference run counts the steps to cut at.
    int total = 0;
    {
      SimFS fs;
      freshLibrary(replace ? 1000 : 0);
      if (replace) (void)importCut(fs, 0);
      for (int i : {1, 3}) writeDoc(i, replace ? "b" : "a");
      Cut ref = importCut(fs, 0);
      total = ref.steps;
      for (int i = 0; i < 5; ++i) writeDoc(i, "a");
    }
    ASSERT_GT(total, 0);
    int cuts = 0, inBatch = 0;
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(fmt::format("power cut at step {} of {}", n, total));
      SimFS fs;
      freshLibrary(replace ? 1000 + n : n);
      std::set<std::string> initial;
      if (replace) {
        Cut first = importCut(fs, 0);
        ASSERT_FALSE(first.crashed);
        for (const DocRecord& r : ix_.Manifest->List()) initial.insert(r.DocID);
        ASSERT_EQ(initial.size(), 5u);
        for (int i : {1, 3}) writeDoc(i, "b");
      }
      Cut cut = importCut(fs, n);
      if (!cut.crashed) continue;
      ++cuts;
      std::set<std::string> ended;
      for (int i = 0; i < std::min(5, 2 * cut.batchesEnded); ++i) ended.insert(docID(i));
      if (fs.Read(state_ + "/manifest.json.unhealthy")) ++inBatch;
      repairAndCheck(fs, initial, ended);
      if (replace) {
        for (int i : {1, 3}) writeDoc(i, "a");
      }
      if (HasFatalFailure()) return;
    }
    std::cout << (replace ? "replacing" : "new") << ": " << cuts << " power cuts of " << total << " steps, " << inBatch
              << " with a batch's marker on disk\n";
    EXPECT_GT(inBatch, 0);
  }
}

// A power cut inside a batch may leave any of its unflushed journal lines
// damaged on disk; the load under the batch's marker drops it and every
// line after it. The repair writes manifest.json whole with a fresh journal
// before the marker goes, so the starts after it read the library (a
// damaged line left mid-journal would read as a corrupt journal once the
// marker is gone), and the documents whose lines were lost are listed.
TEST_F(BatchPowerLoss, ADamagedJournalLineOfTheBatchInFlight) {
  ix_.BatchLimits.Documents = 5;
  const int kBatchLines = 5;  // documents 5 to 9, one journal line each
  for (int k = 1; k <= kBatchLines; ++k) {
    SCOPED_TRACE(fmt::format("line {} of the batch damaged", k));
    for (int i = 5; i < 10; ++i) (void)platform::Remove(fmt::format("{}/doc{}.md", folder_, i));
    SimFS fs;
    freshLibrary(5000 + k);
    ASSERT_FALSE(importCut(fs, 0).crashed);  // documents 0 to 4, durable
    for (int i = 5; i < 10; ++i) writeDoc(i, "n");

    // The second import: the power goes at its batch's journal flush.
    const std::string journal = state_ + "/manifest.json.journal";
    persist::fileOps ops = fs.Ops();
    ops.openAppend = [inner = ops.openAppend, &fs, journal](const std::string& path)
        -> core::Result<persist::fileHandlePtr> {
      auto h = inner(path);
      if (!h || path != journal) return h;
      return persist::fileHandlePtr(std::make_unique<PowerCutAtJournalSync>(std::move(*h), &fs));
    };
    bool crashed = false;
    fs.onCrash = [&] {
      crashed = true;
      for (const char* route : kRoutes) qdrant_->FailWith(route, 0, 500, "power cut");
    };
    useOps(ops);
    (void)importFolder();
    ASSERT_TRUE(crashed);
    fs.onCrash = nullptr;
    fs.failFrom.reset();
    for (const char* route : kRoutes) qdrant_->ClearFaults(route);
    // What reached the disk: the batch's lines, line k of them garbled.
    std::string lines = fs.Read(journal).value_or("");
    fs.PowerLoss();
    std::vector<size_t> starts{0};
    for (size_t at = lines.find('\n'); at != std::string::npos; at = lines.find('\n', at + 1)) starts.push_back(at + 1);
    ASSERT_EQ(starts.size(), 1u + 1u + 4u + kBatchLines) << "header, four lines of the first import, the batch's";
    lines[starts[5 + k - 1] + 20] ^= 0x01;
    fs.Seed(journal, lines);
    ASSERT_TRUE(fs.Read(state_ + "/manifest.json.unhealthy").has_value());
    useOps(fs.Ops());

    LibraryRepairOptions o;
    o.DataDir = state_;
    o.Store = ix_.Store;
    o.Ops = fs.Ops();
    LibraryRepairOutcome r = RepairLibraryManifest(core::Context::Background(), o);
    const std::string text = core::JoinStrings(r.Found, "\n") + "\n" + core::JoinStrings(r.Done, "\n");
    ASSERT_TRUE(r.Repaired) << r.Attention << "\n" << text;
    // The repair's writes are durable (the marker's removal once its folder
    // is flushed).
    fs.FlushDir(state_);
    fs.PowerLoss();

    // The first start after it.
    auto m = LoadManifestWithHooks(state_, fs.Ops());
    ASSERT_OK(m->PersistenceError());
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(m->Get(docID(i)).has_value(), i < 5 + k - 1) << "document " << i;
    }
    const std::string list = fs.Read(state_ + "/recovery.json").value_or("");
    for (int i = 5 + k - 1; i < 10; ++i) {
      const std::string path = fmt::format("{}/doc{}.md", folder_, i);
      EXPECT_TRUE(core::Contains(text, fmt::format("\"doc{}\" ({})", i, path))) << "document " << i << "\n" << text;
      EXPECT_TRUE(core::Contains(list, docID(i))) << "document " << i << " is not listed for re-import";
    }
    // A change, then the start after that.
    DocRecord changed = *m->Get(docID(0));
    changed.Tags = {"kept"};
    ASSERT_OK(m->Record(changed));
    fs.PowerLoss();
    auto next = LoadManifestWithHooks(state_, fs.Ops());
    ASSERT_OK(next->PersistenceError());
    EXPECT_EQ(next->Get(docID(0))->Tags, changed.Tags);
    EXPECT_EQ(next->List().size(), static_cast<size_t>(5 + k - 1));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vemo::indexer
