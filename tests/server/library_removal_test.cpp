// Document removal over the Qdrant stand-in: the routes, each failing step
// with its compensation (points, links, records, notes, health, marker),
// failing restores, the grouped removal of large sets and the orphan sweep.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/server/library/library.h"
#include "tests/server/library_fixture.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;

// Fixture with three stored documents and switches that make chosen file operations fail. a and b
// share the prefix /lib/site/; c lies elsewhere and its summary links to both, so removing either
// must also change c. With the switches off, every operation goes to the real file system.
class Removal : public ::testing::Test {
 protected:
  // A journal handle that fails its writes while failWrite holds, and whose
  // flush fails after a write while uncertainWrite holds (the line may be on
  // disk, its durability unknown).
  class faultyJournal : public persist::fileHandle {
   public:
    // Owns the real handle but only refers to the fixture. The switches are read at each call, so
    // a test can flip them after the journal was opened.
    faultyJournal(persist::fileHandlePtr inner, Removal& t) : inner_(std::move(inner)), t_(t) {}
    core::Error Chmod(mode_t mode) override { return inner_->Chmod(mode); }
    core::Error Close() override { return inner_->Close(); }
    const std::string& Name() const override { return inner_->Name(); }
    // The real flush runs first and its own error wins. The made-up error comes after the line was
    // written, which is what leaves the outcome uncertain.
    core::Error Sync() override {
      core::Error err = inner_->Sync();
      if (!err && t_.uncertainWrite.load()) return core::NewError("journal flush lost");
      return err;
    }
    core::Error Write(std::string_view data) override {
      // Fails before the real handle is touched, so nothing of the line reaches the file.
      if (t_.failWrite.load()) return core::NewError("manifest disk full");
      // writesLeft >= 0: that many more writes succeed, then every one fails.
      if (int left = t_.writesLeft.load(); left >= 0) {
        // With writesLeft at 1 the first write passes and sets it to 0, and the next one gets
        // "disk gone". A negative value, the default, switches the limit off.
        if (left == 0) return core::NewError("disk gone");
        t_.writesLeft.store(left - 1);
      }
      return inner_->Write(data);
    }

   private:
    persist::fileHandlePtr inner_;
    Removal& t_;
  };

  void SetUp() override {
    lib.serve();
    // The transaction marker is created through this call, so failMarker stops a removal before it
    // has deleted anything.
    ops.createExclusive = [this](const std::string& path, mode_t perm) -> core::Result<persist::fileHandlePtr> {
      if (failMarker.load()) return std::unexpected(core::NewError("marker disk full"));
      return persist::osFileOps().createExclusive(path, perm);
    };
    ops.createTmp = [this](const std::string& folder,
                           const std::string& pattern) -> core::Result<persist::fileHandlePtr> {
      if (failWrite.load()) return std::unexpected(core::NewError("manifest disk full"));
      return persist::osFileOps().createTmp(folder, pattern);
    };
    // The rename really happens; the flag is set only when the target is the manifest itself. The
    // new file is then in place while its flush can still fail in openDir below.
    ops.rename = [this](const std::string& from, const std::string& to) {
      core::Error err = persist::osFileOps().rename(from, to);
      if (!err && uncertainWrite.load() && to.ends_with("/manifest.json")) renamed = true;
      return err;
    };
    // The manifest records most changes as lines appended to its journal:
    // the same two faults reach that path through the journal's handle.
    ops.openAppend = [this](const std::string& path) -> core::Result<persist::fileHandlePtr> {
      auto opened = persist::osFileOps().openAppend(path);
      if (!opened) return opened;
      return persist::fileHandlePtr(new faultyJournal(std::move(*opened), *this));
    };
    ops.openDir = [this](const std::string& path) -> core::Result<persist::fileHandlePtr> {
      // exchange clears the flag as it reads it, so one rename costs one folder flush and later
      // ones go through.
      if (renamed.exchange(false)) return std::unexpected(core::NewError("folder flush lost"));
      return persist::osFileOps().openDir(path);
    };
    lib.manifest().SetFileOps(ops);
    // Every document gets one point more than its chunks, the summary: 4 points for a, 3 each for
    // b and c. c must be added last because its links need the IDs of the other two.
    a = addDoc("Alpha", "/lib/site/a.md", 3);
    b = addDoc("Beta", "/lib/site/b.md", 2);
    c = addDoc("Gamma", "/lib/other/c.md", 2, {a.DocID, b.DocID});
  }

  // A document as an import leaves it: record, chunks leaf points and a
  // summary point whose related_docs link to linked.
  indexer::DocRecord addDoc(const std::string& title, const std::string& origin, int chunks,
                            const std::vector<std::string>& linked = {}) {
    indexer::DocRecord r;
    r.Origin = origin;
    // The ID is derived from the origin, so the same origin gives the same ID in each test.
    r.DocID = indexer::DocIDFor(origin);
    r.Title = title;
    r.SourceType = "book";
    r.Hash = indexer::HashContent(title);
    r.Chunks = chunks;
    r.IndexedAt = core::Now();
    EXPECT_OK(lib.manifest().Record(r));
    std::vector<store::Point> points;
    // Runs one step past the chunks. For 3 chunks, i = 0 to 2 are leaf points and i = 3 is the
    // summary, stored under the chunk number -1.
    for (int i = 0; i <= chunks; ++i) {
      store::Point p;
      p.ID = indexer::pointID(r.DocID, i == chunks ? -1 : i);
      p.Vector = demo::HashEmbed(title + std::to_string(i), kLibraryDim);
      p.Payload = {{"doc_id", Value(r.DocID)},
                   {"level", Value(i == chunks ? "doc_summary" : "leaf")},
                   {"title", Value(title)},
                   {"text", Value(title + " passage " + std::to_string(i))}};
      // Links sit on the summary point alone; linksOn reads them back from there.
      if (i == chunks && !linked.empty()) {
        Value::Array edges;
        for (const auto& id : linked) edges.push_back(Value::NewMap({{"doc_id", Value(id)}, {"score", Value(0.9)}}));
        p.Payload["related_docs"] = Value::NewArray(edges);
      }
      points.push_back(std::move(p));
    }
    EXPECT_OK(lib.store().Upsert(points));
    return r;
  }

  int64_t pointsOf(const indexer::DocRecord& r) {
    auto p = lib.store().DocPoints(r.DocID);
    EXPECT_OK(p);
    // A failed read gives -1, so it cannot pass for a document with no points.
    return p ? static_cast<int64_t>(p->size()) : -1;
  }
  size_t linksOn(const indexer::DocRecord& r) {
    auto p = lib.store().DocSummaryPayload(r.DocID);
    // A failed read, a missing summary and a missing list all count as 0 links. A lost summary
    // therefore has to be caught by the point counts.
    if (!p || !*p) return 0;
    auto it = (*p)->find("related_docs");
    if (it == (*p)->end() || !it->second.IsArray()) return 0;
    return it->second.Items().size();
  }
  bool markerPresent() { return platform::Lstat(lib.manifest().SafetyPath()).has_value(); }
  core::Result<testsupport::RawResponse> del(const indexer::DocRecord& r) {
    return lib.h.send("DELETE", "/api/docs/" + r.DocID);
  }
  // Everything of the three documents is as before.
  void expectIntact() {
    EXPECT_EQ(pointsOf(a), 4);
    EXPECT_EQ(pointsOf(b), 3);
    EXPECT_EQ(pointsOf(c), 3);
    EXPECT_EQ(linksOn(c), 2u);
    EXPECT_EQ(lib.manifest().List().size(), 3u);
  }

  // Fails call n of the route, counted from now.
  void failCall(const char* route, int n, std::string message) {
    // FailWith wants the call's absolute number. If the route has been called 5 times so far, n =
    // 2 makes the 7th call fail.
    lib.h.qdrant->FailWith(route, lib.h.qdrant->Calls(route) + n, 500, std::move(message));
  }

  LibraryHarness lib;
  persist::fileOps ops;
  // Atomic because the test sets them while the server's threads read them through the file
  // operations.
  std::atomic<bool> failMarker{false}, failWrite{false}, uncertainWrite{false}, renamed{false};
  std::atomic<int> writesLeft{-1};
  indexer::DocRecord a, b, c;
};

TEST_F(Removal, DeleteOneDocument) {
  auto unknown = lib.h.send("DELETE", "/api/docs/nope");
  ASSERT_OK(unknown);
  EXPECT_EQ(unknown->Status, 404);
  EXPECT_EQ(core::TrimSpace(unknown->Body), "unknown document");
  expectIntact();

  auto r = del(a);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(core::TrimSpace(r->Body), R"({"status":"removed"})");
  EXPECT_EQ(pointsOf(a), 0);
  // c linked to a and b; only the link to the removed document is gone.
  EXPECT_EQ(linksOn(c), 1u);
  EXPECT_FALSE(lib.manifest().Get(a.DocID));
  EXPECT_EQ(lib.notes->Marked(), (std::vector<std::string>{a.DocID + "|A supporting source was removed."}));
  // The marker exists only while a removal is under way or its outcome is unclear; a clean end
  // deletes it.
  EXPECT_FALSE(markerPresent());
  EXPECT_OK(lib.manifest().PersistenceError());
}

TEST_F(Removal, RemoveSiteAndClear) {
  struct Case {
    std::string prefix;
    int status;
    std::string body;
  };
  // The prefix is compared as sent, case included, so the middle two cases match nothing. The case
  // that really removes documents stands last, because the others need the library complete.
  const Case cases[] = {
      {"   ", 400, "origin_prefix required"},
      {" /lib/site", 200, R"({"removed":0})"},  // the blank is compared too
      {"/LIB/", 200, R"({"removed":0})"},
      {"/lib/site/", 200, R"({"removed":2})"},
  };
  for (const auto& cs : cases) {
    auto r = lib.post("/api/docs/remove_site", R"({"origin_prefix": ")" + cs.prefix + R"("})");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, cs.status);
    EXPECT_EQ(core::TrimSpace(r->Body), cs.body);
  }
  EXPECT_EQ(lib.manifest().List().size(), 1u);
  EXPECT_EQ(linksOn(c), 0u);
  EXPECT_EQ(lib.notes->Marked().size(), 2u);
  EXPECT_FALSE(markerPresent());

  auto cleared = lib.post("/api/docs/clear", "");
  ASSERT_OK(cleared);
  EXPECT_EQ(core::TrimSpace(cleared->Body), R"({"status":"cleared"})");
  EXPECT_TRUE(lib.manifest().List().empty());
  // Counts the whole collection, so points left behind without a manifest record would show here.
  EXPECT_EQ(lib.h.qdrant->PointCount("vemo"), 0);
}

TEST_F(Removal, ClearRefusesMoreThanItCanPutBack) {
  std::vector<store::Point> many;
  // 25001 is one more than the limit of 25000. These points have no manifest record, yet they
  // count, since a clear covers the whole collection.
  for (int i = 0; i < 25001; ++i) {
    store::Point p;
    p.ID = indexer::pointID(indexer::DocIDFor("bulk"), i);
    p.Vector = std::vector<float>(kLibraryDim, 0.5f);
    p.Payload = {{"doc_id", Value(indexer::DocIDFor("bulk"))}, {"level", Value("leaf")}};
    many.push_back(std::move(p));
  }
  ASSERT_OK(lib.store().Upsert(many));
  // The refusal comes only after the 25,001 points were read back with their
  // vectors, which takes long on a slow or instrumented build; what is
  // checked is the refusal, so the reply is waited for generously.
  auto conn = testsupport::RawConn::Dial(lib.h.port, std::chrono::minutes(3));
  ASSERT_OK(conn);
  const std::string host = lib.h.host();
  ASSERT_OK(conn->Send("POST /api/docs/clear HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"));
  auto r = conn->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_NE(r->Body.find("safe clear rollback limit exceeded (25000 points); no vectors were deleted"),
            std::string::npos);
  // The bulk points came on top of the three documents, which must still have all their points,
  // links and records.
  expectIntact();
  EXPECT_FALSE(markerPresent());
}

TEST_F(Removal, EachFailingStepIsCompensated) {
  using Q = demo::QdrantStandIn;
  struct Case {
    const char* name;
    std::function<void()> arm;
    const char* firstLine;
  };
  // The steps in the order a removal takes them, each with a switch to break it. "second delete"
  // lets the first document's points go and fails on the next, so there is something to put back;
  // the later cases fail when the points of both documents are already gone.
  const Case cases[] = {
      {"snapshot", [&] { failCall(Q::kScroll, 2, "scroll broke"); }, "\" before removal: qdrant scroll: status 500"},
      {"marker", [&] { failMarker = true; }, "prepare durable document-removal transaction: "},
      {"second delete", [&] { failCall(Q::kDeletePoints, 2, "delete broke"); }, "qdrant delete: status 500"},
      {"reverse links", [&] { failCall(Q::kSetPayload, 1, "payload broke"); }, "clean reverse links on "},
      {"manifest write", [&] { failWrite = true; }, "save manifest removal: "},
      {"stale marking", [&] { lib.notes->markErr = core::NewError("learning file locked"); }, "learning file locked"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Must come before arm, because failCall adds to the call count it finds at that moment.
    lib.h.qdrant->ClearRecord();
    cs.arm();
    auto r = lib.post("/api/docs/remove_site", R"({"origin_prefix": "/lib/site/"})");
    failMarker = false;
    failWrite = false;
    lib.notes->markErr = {};
    lib.h.qdrant->ClearFaults(Q::kScroll);
    lib.h.qdrant->ClearFaults(Q::kDeletePoints);
    lib.h.qdrant->ClearFaults(Q::kSetPayload);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 500);
    EXPECT_NE(r->Body.find(cs.firstLine), std::string::npos) << r->Body;
    // The reply names the step that failed and must not report a failed restore as well.
    EXPECT_EQ(r->Body.find("compensation failed"), std::string::npos) << r->Body;
    // Both documents came back whole, which also gives the next case the same starting point.
    expectIntact();
    EXPECT_OK(lib.manifest().PersistenceError());
    EXPECT_FALSE(markerPresent());
  }
}

TEST_F(Removal, CommittedButUncertainManifestWriteKeepsTheMarker) {
  // Covers both ways the manifest is saved: the journal's flush fails after the write, or the
  // folder flush fails after the rename.
  uncertainWrite = true;
  auto r = del(a);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_NE(r->Body.find("document-removal transaction marker retained for recovery: "), std::string::npos) << r->Body;

  // Nothing is put back (the file already lacks the record); the notes are
  // still marked stale.
  EXPECT_EQ(pointsOf(a), 0);
  // Loads the manifest afresh from disk, which shows that the record is gone from the file and not
  // just from memory.
  auto reloaded = indexer::LoadManifest(lib.dataDir());
  EXPECT_FALSE(reloaded->Get(a.DocID));
  EXPECT_EQ(lib.notes->Marked().size(), 1u);
  EXPECT_ERR(lib.manifest().PersistenceError());
  // The marker stays because nobody can tell whether the change would survive a crash.
  EXPECT_TRUE(markerPresent());
}

TEST_F(Removal, FailedRestoresMarkTheManifestUnhealthy) {
  using Q = demo::QdrantStandIn;
  // The delete fails and so does every restore upsert.
  failCall(Q::kDeletePoints, 2, "delete broke");
  // Call number 0 stands for every call, so no attempt to put points back succeeds.
  lib.h.qdrant->FailWith(Q::kUpsert, 0, 500, "upsert broke");
  auto r = lib.post("/api/docs/remove_site", R"({"origin_prefix": "/lib/site/"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  // The reply has one line per problem, the first cause on top and what followed from it below.
  auto lines = core::Split(core::TrimSpace(r->Body), "\n");
  ASSERT_GE(lines.size(), 3u) << r->Body;
  EXPECT_TRUE(lines[0].starts_with("qdrant delete: status 500")) << r->Body;
  EXPECT_TRUE(lines[1].starts_with("compensation failed (restore document points): ")) << r->Body;
  EXPECT_TRUE(lines[2].starts_with("document-removal transaction marker retained for recovery: ")) << r->Body;
  auto health = lib.manifest().PersistenceError();
  ASSERT_ERR(health);
  EXPECT_NE(health.message().find("restore vectors after Qdrant deletion failure: "), std::string::npos);
  EXPECT_TRUE(markerPresent());

  // With the manifest unhealthy nothing further is attempted.
  lib.h.qdrant->ClearFaults(Q::kUpsert);
  auto refused = del(c);
  ASSERT_OK(refused);
  EXPECT_EQ(refused->Status, 503);
}

TEST_F(Removal, StaleMarkingFailureWithBothRestoresFailing) {
  using Q = demo::QdrantStandIn;
  // Marking the notes comes after the points and the record are gone, so this failure calls for
  // both restores, and both are made to fail here.
  lib.notes->markErr = core::NewError("learning file locked");
  lib.h.qdrant->FailWith(Q::kUpsert, 0, 500, "upsert broke");
  failWrite = false;
  // The record restore fails because the manifest write after the removal fails.
  std::atomic<int> writes{0};
  ops.createTmp = [&](const std::string& folder, const std::string& pattern) -> core::Result<persist::fileHandlePtr> {
    // fetch_add returns the old value: the first temporary file gets 0 and is created, the second
    // gets 1 and fails.
    if (writes.fetch_add(1) >= 1) return std::unexpected(core::NewError("disk gone"));
    return persist::osFileOps().createTmp(folder, pattern);
  };
  lib.manifest().SetFileOps(ops);
  // The same limit for the journal: the removal's line is written, the line that would restore the
  // record is not. The restore thus fails whichever way the manifest saves.
  writesLeft = 1;
  auto r = del(a);
  writesLeft = -1;
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  auto lines = core::Split(core::TrimSpace(r->Body), "\n");
  ASSERT_GE(lines.size(), 4u) << r->Body;
  EXPECT_EQ(lines[0], "learning file locked");
  EXPECT_TRUE(lines[1].starts_with("compensation failed (restore document points): ")) << r->Body;
  EXPECT_TRUE(lines[2].starts_with("compensation failed (restore manifest records): ")) << r->Body;
  auto health = lib.manifest().PersistenceError();
  ASSERT_ERR(health);
  // Neither restore error hides the other: the health message carries both.
  EXPECT_NE(health.message().find("restore vectors after learning-state failure: "), std::string::npos);
  EXPECT_NE(health.message().find("restore manifest after learning-state failure: "), std::string::npos);
  EXPECT_TRUE(markerPresent());
}

TEST(RemovalGroups, WholeDocumentsUpToTheBound) {
  auto rec = [](const char* id, int chunks) {
    indexer::DocRecord r;
    r.DocID = id;
    r.Chunks = chunks;
    return r;
  };
  // Joins the IDs of each group into one string, so a group of a and b reads "ab".
  auto ids = [](const std::vector<std::vector<indexer::DocRecord>>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) {
      std::string s;
      for (const auto& r : g) s += r.DocID;
      out.push_back(s);
    }
    return out;
  };
  std::vector<indexer::DocRecord> set = {rec("a", 2), rec("b", 1), rec("c", 9), rec("d", 0), rec("e", 3)};
  // A document weighs its chunks plus the summary. a (3) and b (2) fill the bound of 5 exactly; c
  // (10) is over it but is not split and gets its own group; d (1) and e (4) make 5 again.
  EXPECT_EQ(ids(library::removalGroups(set, 5)), (std::vector<std::string>{"ab", "c", "de"}));
  EXPECT_EQ(ids(library::removalGroups(set, 100)), (std::vector<std::string>{"abcde"}));
  EXPECT_TRUE(library::removalGroups({}, 5).empty());
}

TEST_F(Removal, LargeRemovalsRunAsGroupsAndStopAtTheFailingOne) {
  using Q = demo::QdrantStandIn;
  lib.h.srv->removalGroupPoints = 5;  // a (4 points), b (3), c (3): one document a group
  // The setup and earlier calls are taken off at the end, so only this request's deletes are
  // counted.
  const int deletesBefore = lib.h.qdrant->Calls(Q::kDeletePoints);
  // With one document in each group, the third delete belongs to the third group.
  failCall(Q::kDeletePoints, 3, "delete broke");
  auto r = lib.post("/api/docs/remove_site", R"({"origin_prefix": "/lib/"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_NE(r->Body.find("2 of 3 sources were removed before this failure"), std::string::npos) << r->Body;

  // The first two groups stay removed; the failing group came back whole.
  auto left = lib.manifest().List();
  // Which document is left depends on the order of the groups, so the checks below work with
  // whatever remains.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(pointsOf(left[0]), left[0].Chunks + 1);
  // The collection holds this document's points and no others, so the first two groups left
  // nothing behind.
  EXPECT_EQ(lib.h.qdrant->PointCount("vemo"), left[0].Chunks + 1);
  EXPECT_OK(lib.manifest().PersistenceError());
  EXPECT_FALSE(markerPresent());
  // One delete per document, the third one failing.
  EXPECT_EQ(lib.h.qdrant->Calls(Q::kDeletePoints) - deletesBefore, 3);
}

TEST_F(Removal, SweepRemovesOrphansOnly) {
  // Stores a point whose document has no manifest record, which is what the sweep looks for.
  auto orphan = [&](const std::string& docID, const std::string& level) {
    store::Point p;
    // The level goes into the ID as well; otherwise the two points of "gone" would share one ID
    // and the second would replace the first.
    p.ID = indexer::pointID(indexer::DocIDFor(docID + level), 0);
    p.Vector = std::vector<float>(kLibraryDim, 0.25f);
    p.Payload = {{"doc_id", Value(docID)}, {"level", Value(level)}};
    ASSERT_OK(lib.store().Upsert(std::vector<store::Point>{p}));
  };
  orphan("gone", "leaf");
  orphan("gone", "doc_summary");
  orphan("stage-1", "concept_staging");
  orphan("retired-1", "concept_retired");
  // These levels have no manifest record either, but the sweep must leave them alone.
  for (const char* level : {"lesson", "pattern", "concept", "zu_event"}) orphan(std::string("keep-") + level, level);
  int64_t before = lib.h.qdrant->PointCount("vemo");
  auto r = lib.post("/api/docs/sweep", "");
  ASSERT_OK(r);
  EXPECT_EQ(core::TrimSpace(r->Body), R"({"removed":3})");
  // The reply counts documents and this counts points: "gone" has two, "stage-1" and "retired-1"
  // one each, so 3 documents make 4 points.
  EXPECT_EQ(lib.h.qdrant->PointCount("vemo"), before - 4);
  expectIntact();
}

}  // namespace
}  // namespace vemo::server::testing
