// The library check and repair over the Qdrant and Ollama stand-ins and a
// real manifest: each broken state is built directly (documents imported
// from real files, then points removed or added and a marker left as a
// crash would), then the repair runs and the stores, the needs-re-import
// list, the marker and the report lines are checked.
#include "internal/indexer/library_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/core/strings.h"
#include "internal/indexer/folder_import.h"
#include "internal/indexer/import.h"
#include "internal/indexer/queue.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/filepath.h"
#include "tests/indexer/ingest_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/pdf_writer.h"

namespace vemo::indexer {
namespace {

using testing::originOf;
using testing::sections;

class LibraryRepairTest : public testing::IngestTest {
 public:
  const std::string& statePath() const { return state_; }

  // Imports a real file of the test folder with its absolute path as its
  // origin, as a local import does.
  DocRecord importFile(const std::string& name, const std::string& text) {
    const std::string path = dir_.Write(name, text);
    sources::SourceIdentity id;
    id.IdentityOrigin = path;
    id.DisplayOrigin = path;
    IngestOutcome got = IngestFileResultAtSource(ix_, core::Context::Background(), path, id);
    EXPECT_EQ(got.Result.Succeeded, 1) << got.Err.message();
    auto rec = ix_.Manifest->Get(DocIDFor(path));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(DocRecord{});
  }

  // Keeps only the first keep leaves of the document in the store.
  void keepLeaves(const std::string& docID, size_t keep) {
    auto pts = ix_.Store->DocPoints(docID);
    ASSERT_OK(pts);
    std::vector<store::Point> kept;
    for (auto& p : *pts) {
      if (kept.size() < keep) kept.push_back(p);
    }
    ASSERT_OK(ix_.Store->DeleteByDoc(docID));
    if (!kept.empty()) {
      ASSERT_OK(ix_.Store->Upsert(kept));
    }
  }

  // Points of a document that has no record: a leaf and a summary.
  void storeOrphan(const std::string& docID) {
    std::vector<store::Point> pts;
    for (int n : {-1, 0}) {
      store::Point p;
      p.ID = pointID(docID, n);
      p.Vector = embed("orphan " + std::to_string(n));
      p.Payload = {{"doc_id", core::json::Value(docID)},
                   {"level", core::json::Value(n < 0 ? "doc_summary" : "leaf")},
                   {"chunk_index", core::json::Value(static_cast<int64_t>(n))},
                   {"content_hash", core::json::Value(std::string(64, 'a'))},
                   {"text", core::json::Value("half-written")}};
      pts.push_back(std::move(p));
    }
    ASSERT_OK(ix_.Store->Upsert(pts));
  }

  // A pending transaction marker left by a crash during operation.
  void crashDuring(const std::string& operation) { ASSERT_OK(ix_.Manifest->BeginCrossStoreTransaction(operation)); }

  LibraryRepairOutcome repair(std::shared_ptr<store::Client> st = nullptr) {
    LibraryRepairOptions o;
    o.DataDir = state_;
    o.Store = st ? st : ix_.Store;
    return RepairLibraryManifest(core::Context::Background(), o);
  }

  int64_t leavesOf(const std::string& docID) const {
    int64_t n = 0;
    for (const auto& [id, s] : pointsOf(docID)) n += s.level == "leaf" ? 1 : 0;
    return n;
  }
  bool marker() const { return platform::Lstat(state_ + "/manifest.json.unhealthy").has_value(); }
  std::vector<RecoveryEntry> listed() const {
    auto l = ReadRecoveryList(state_);
    EXPECT_OK(l);
    return l.value_or(std::vector<RecoveryEntry>{});
  }
  static std::string report(const LibraryRepairOutcome& o) {
    return core::JoinStrings(o.Found, "\n") + "\n" + core::JoinStrings(o.Done, "\n") + "\n" + o.Attention;
  }
  // The state as the next start loads it.
  std::shared_ptr<Manifest> reload() const { return LoadManifest(state_); }
};

TEST_F(LibraryRepairTest, PointsWithoutRecordAreDeletedAndTheMarkerGoes) {
  const DocRecord kept = importFile("kept.md", sections(5, "kept"));
  const std::string half = DocIDFor(dir_.path() + "/new.md");
  storeOrphan(half);
  crashDuring("import or replace " + half);

  LibraryRepairOutcome o = repair();
  EXPECT_TRUE(o.Repaired) << report(o);
  EXPECT_TRUE(o.MarkerFound);
  EXPECT_EQ(o.OrphanDocuments, 1);
  EXPECT_TRUE(pointsOf(half).empty());
  EXPECT_EQ(leavesOf(kept.DocID), kept.Chunks);
  EXPECT_FALSE(marker());
  EXPECT_OK(reload()->PersistenceError());
  EXPECT_TRUE(listed().empty());
  const std::string text = report(o);
  EXPECT_TRUE(core::Contains(text, "\"import or replace " + half + "\"")) << text;
  EXPECT_TRUE(core::Contains(text, "Deleted the 2 points of document " + half + ", which has no record.")) << text;
  EXPECT_TRUE(core::Contains(text, "Removed the library's safety marker.")) << text;
}

// The report counts in words a person reads: one passage is "1 passage",
// none is "none of its passages", never "(s)".
TEST_F(LibraryRepairTest, TheReportCountsWithRealPlurals) {
  const DocRecord one = importFile("one.md", "# One\n\nA single short passage.");
  ASSERT_EQ(one.Chunks, 1);
  keepLeaves(one.DocID, 0);
  const std::string half = DocIDFor(dir_.path() + "/new.md");
  storeOrphan(half);
  crashDuring("import or replace " + half);

  LibraryRepairOutcome o = repair();
  const std::string text = report(o);
  EXPECT_TRUE(o.Repaired) << text;
  for (const std::string& want : {std::string("\"one\": the search index holds none of its passages."),
                                  "1 passage of document " + half + " has no record in the library.",
                                  "Deleted the 2 points of document " + half + ", which has no record."}) {
    EXPECT_TRUE(core::Contains(text, want)) << want << "\n" << text;
  }
  for (const char* never : {"(s)", "1 passages", "1 points"}) EXPECT_FALSE(core::Contains(text, never)) << never;
  auto l = listed();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(core::HasPrefix(l[0].Reason, "None of its passages are in the search index."))
      << l[0].Reason;
}

// Missing passages: the file unchanged, changed since, gone, emptied or no
// longer text. Each is listed and the repair completes; a source that
// cannot be imported as it is waits for the person with its own reason.
TEST_F(LibraryRepairTest, IncompletePassagesAreListedNeverDropped) {
  struct Case {
    const char* name;
    std::string (*afterKill)(vemo::testing::TempDir& dir, const std::string& path);
    bool readable;
    const char* reason;  // part of the listed reason
    bool reimported;
  };
  const Case cases[] = {
      {"unchanged", [](vemo::testing::TempDir&, const std::string& p) { return p; }, true,
       "Its file is on this computer, so VE MO imports it again by itself", true},
      {"changed",
       [](vemo::testing::TempDir& d, const std::string& p) {
         d.Write("doc.md", sections(7, "other"));
         return p;
       },
       true, "Its file is on this computer, so VE MO imports it again by itself", true},
      {"gone",
       [](vemo::testing::TempDir&, const std::string& p) {
         (void)platform::Remove(p);
         return p;
       },
       false, "any more: bring the file back to where it was and press Import again", false},
      {"emptied",
       [](vemo::testing::TempDir& d, const std::string& p) {
         d.Write("doc.md", "");
         return p;
       },
       false, "is now empty: put its content back and press Import again", false},
      {"no longer text",
       [](vemo::testing::TempDir& d, const std::string& p) {
         d.Write("doc.md", std::string("\x7f" "ELF\0\0\0binary", 13));
         return p;
       },
       false, "any more: bring the file back to where it was and press Import again", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const DocRecord whole = importFile("whole.md", sections(4, "whole"));
    const DocRecord doc = importFile("doc.md", sections(6, "doc"));
    ASSERT_EQ(doc.Chunks, 6);
    keepLeaves(doc.DocID, 2);
    ix_.Manifest->MarkPersistenceUnhealthy(core::NewError("restore vectors after Qdrant deletion failure"));
    c.afterKill(dir_, doc.Origin);

    LibraryRepairOutcome o = repair();
    const std::string text = report(o);
    EXPECT_TRUE(o.Repaired) << text;
    EXPECT_TRUE(core::Contains(text, "\"doc\": the search index holds 2 of its 6 passages.")) << text;
    EXPECT_TRUE(core::Contains(text, c.reason)) << text;
    EXPECT_FALSE(marker());
    // The record is never dropped and the whole document is untouched.
    auto m = reload();
    EXPECT_TRUE(m->Get(doc.DocID).has_value());
    EXPECT_EQ(leavesOf(whole.DocID), whole.Chunks);
    EXPECT_EQ(leavesOf(doc.DocID), 2);
    ASSERT_EQ(o.NeedsPerson.size(), 1u);
    EXPECT_EQ(o.NeedsPerson[0].DocID, doc.DocID);
    auto l = listed();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].DocID, doc.DocID);
    EXPECT_EQ(l[0].Readable, c.readable);
    EXPECT_EQ(l[0].Origin, doc.Origin);
    EXPECT_TRUE(core::Contains(l[0].Reason, c.reason)) << l[0].Reason;

    // After start: the re-import of the list, on the loaded library.
    Indexer job = ix_;
    job.Manifest = m;
    ReimportOutcome r = ReimportRecoveryList(job, core::Context::Background());
    EXPECT_EQ(r.Reimported, c.reimported ? 1 : 0) << core::JoinStrings(r.Failures, "\n");
    auto after = m->Get(doc.DocID);
    ASSERT_TRUE(after.has_value());
    if (c.reimported) {
      EXPECT_EQ(leavesOf(doc.DocID), after->Chunks);
      EXPECT_TRUE(listed().empty());
    } else {
      EXPECT_EQ(listed().size(), 1u) << "an unreadable document stays listed";
    }
  }
}

// A source that disappeared after the repair listed it readable is handed
// to the person instead of being tried at every start.
TEST_F(LibraryRepairTest, ReimportOfAVanishedSourceListsItUnreadable) {
  const DocRecord doc = importFile("doc.md", sections(5, "doc"));
  keepLeaves(doc.DocID, 1);
  crashDuring("import or replace " + doc.DocID);
  ASSERT_TRUE(repair().Repaired);
  ASSERT_EQ(listed().size(), 1u);
  ASSERT_TRUE(listed()[0].Readable);
  ASSERT_OK(platform::Remove(doc.Origin));

  Indexer job = ix_;
  job.Manifest = reload();
  ReimportOutcome r = ReimportRecoveryList(job, core::Context::Background());
  EXPECT_EQ(r.Tried, 1);
  EXPECT_EQ(r.Reimported, 0);
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_FALSE(listed()[0].Readable);
  EXPECT_TRUE(job.Manifest->Get(doc.DocID).has_value());
  EXPECT_EQ(ReimportRecoveryList(job, core::Context::Background()).Tried, 0);
}

TEST_F(LibraryRepairTest, ReimportKeepsTheRecordsTagsAndFiling) {
  const DocRecord doc = importFile("doc.md", sections(5, "doc"));
  DocRecord tagged = doc;
  tagged.Tags = {"alpha", "beta"};
  tagged.Collection = "Shelf";
  ASSERT_OK(ix_.Manifest->Record(tagged));
  keepLeaves(doc.DocID, 0);
  crashDuring("import or replace " + doc.DocID);
  ASSERT_TRUE(repair().Repaired);

  Indexer job = ix_;
  job.Manifest = reload();
  ReimportOutcome r = ReimportRecoveryList(job, core::Context::Background());
  EXPECT_EQ(r.Reimported, 1) << core::JoinStrings(r.Failures, "\n");
  auto after = job.Manifest->Get(doc.DocID);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Tags, tagged.Tags);
  EXPECT_EQ(after->Collection, "Shelf");
  EXPECT_EQ(leavesOf(doc.DocID), doc.Chunks);
  for (const auto& [id, s] : pointsOf(doc.DocID)) EXPECT_EQ(s.collection, "Shelf");
}

// A marker cut off while it was being created: the generic rules apply.
TEST_F(LibraryRepairTest, AnEmptyMarkerFromACutCreationIsRepaired) {
  const DocRecord doc = importFile("doc.md", sections(4, "doc"));
  keepLeaves(doc.DocID, 1);
  const std::string orphan = DocIDFor("elsewhere");
  storeOrphan(orphan);
  ASSERT_OK(persist::WriteBytes(state_ + "/manifest.json.unhealthy", "", 0600));

  LibraryRepairOutcome o = repair();
  EXPECT_TRUE(o.Repaired) << report(o);
  EXPECT_TRUE(core::Contains(report(o), "empty or cut off")) << report(o);
  EXPECT_FALSE(marker());
  EXPECT_TRUE(pointsOf(orphan).empty());
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].DocID, doc.DocID);
}

TEST_F(LibraryRepairTest, RemovalInFlightIsCompleted) {
  const DocRecord stay = importFile("stay.md", sections(3, "stay"));
  const DocRecord a = importFile("a.md", sections(4, "a"));
  const DocRecord b = importFile("b.md", sections(4, "b"));
  // Killed in the middle of deleting: a's points are gone, b's still there.
  crashDuring("remove documents " + a.DocID + " " + b.DocID);
  ASSERT_OK(ix_.Store->DeleteByDoc(a.DocID));

  LibraryRepairOutcome o = repair();
  const std::string text = report(o);
  EXPECT_TRUE(o.Repaired) << text;
  EXPECT_EQ(o.RemovalsCompleted, 2);
  EXPECT_TRUE(pointsOf(a.DocID).empty());
  EXPECT_TRUE(pointsOf(b.DocID).empty());
  auto m = reload();
  EXPECT_OK(m->PersistenceError());
  EXPECT_FALSE(m->Get(a.DocID).has_value());
  EXPECT_FALSE(m->Get(b.DocID).has_value());
  EXPECT_TRUE(m->Get(stay.DocID).has_value());
  EXPECT_EQ(leavesOf(stay.DocID), stay.Chunks);
  EXPECT_TRUE(listed().empty()) << "a removed document is not re-imported";
  EXPECT_TRUE(core::Contains(text, "Completed the removal of \"a\", which was in flight.")) << text;
  EXPECT_TRUE(core::Contains(text, "Completed the removal of \"b\", which was in flight.")) << text;
}

// The marker's operation is quoted in the report's first line: a batch's
// list of ids is cut to a few and its count, a short list stays whole.
TEST_F(LibraryRepairTest, AMarkersLongListOfDocumentsIsQuotedByItsCount) {
  auto ids = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(DocIDFor("/elsewhere/" + std::to_string(i) + ".md"));
    return out;
  };
  const std::vector<std::string> many = ids(60), four = ids(4);
  struct Case {
    std::string name, operation, found;
  };
  const Case cases[] = {
      {"a batch of 60 with a choice word",
       "import documents " + core::JoinStrings(many, " ") + " without-summary",
       "The library's safety marker says this change was in flight: \"import documents " + many[0] + " " + many[1] +
           " " + many[2] + " without-summary\" and 57 more (60 documents)."},
      {"a removal of four", "remove documents " + core::JoinStrings(four, " "),
       "The library's safety marker says this change was in flight: \"remove documents " +
           core::JoinStrings(four, " ") + "\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    importFile("doc.md", sections(3, "doc"));
    crashDuring(c.operation);
    LibraryRepairOutcome o = repair();
    EXPECT_TRUE(o.Repaired) << report(o);
    ASSERT_FALSE(o.Found.empty());
    EXPECT_EQ(o.Found.front(), c.found);
  }
}

// Killed after the manifest took the new filing, before the points did.
TEST_F(LibraryRepairTest, FilingInFlightTakesTheRecordsFiling) {
  ix_.Collection = "Old";
  const DocRecord doc = importFile("doc.md", sections(3, "doc"));
  const DocRecord other = importFile("other.md", sections(3, "other"));
  crashDuring("update metadata " + doc.DocID);
  DocRecord refiled = doc;
  refiled.Collection = "New";
  ASSERT_OK(ix_.Manifest->Record(refiled));

  LibraryRepairOutcome o = repair();
  EXPECT_TRUE(o.Repaired) << report(o);
  for (const auto& [id, s] : pointsOf(doc.DocID)) EXPECT_EQ(s.collection, "New") << id;
  for (const auto& [id, s] : pointsOf(other.DocID)) EXPECT_EQ(s.collection, "Old") << id;
  EXPECT_TRUE(core::Contains(report(o), "The passages of \"doc\" take the filing of its record again.")) << report(o);
  EXPECT_FALSE(marker());
}

// States where nothing can be proved: nothing at all is changed.
TEST_F(LibraryRepairTest, NothingChangesWhenAStepCannotBeProved) {
  struct Case {
    const char* name;
    void (*breakIt)(LibraryRepairTest& t);
    bool deadStore;
    const char* attention;
  };
  const Case cases[] = {
      {"unknown marker schema",
       [](LibraryRepairTest& t) {
         ASSERT_OK(persist::WriteBytes(t.statePath() + "/manifest.json.unhealthy",
                                       R"({"schema_version":2,"state":"pending","token":"x","operation":"y"})", 0600));
       },
       false, "has a form this version of VE MO does not know (a newer version of VE MO wrote it)"},
      {"marker of an older form",
       [](LibraryRepairTest& t) {
         ASSERT_OK(persist::WriteBytes(t.statePath() + "/manifest.json.unhealthy",
                                       R"({"schema_version":0,"state":"pending","token":"x","operation":"y"})", 0600));
       },
       false, "has a form this version of VE MO does not know (an older version of VE MO wrote it)"},
      {"marker that is not JSON",
       [](LibraryRepairTest& t) {
         ASSERT_OK(persist::WriteBytes(t.statePath() + "/manifest.json.unhealthy", "half a line", 0600));
       },
       false, "has a form this version of VE MO does not know"},
      {"store unreachable", [](LibraryRepairTest& t) { t.crashDuring("import or replace x"); }, true,
       "The search index did not answer, so nothing was changed"},
      {"manifest damaged beyond the marker",
       [](LibraryRepairTest& t) {
         t.crashDuring("import or replace x");
         ASSERT_OK(persist::WriteBytes(t.statePath() + "/manifest.json", "{not json", 0600));
       },
       false, "damaged beyond its safety marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const DocRecord doc = importFile("doc.md", sections(4, "doc"));
    keepLeaves(doc.DocID, 1);
    const std::string orphan = DocIDFor("elsewhere");
    storeOrphan(orphan);
    c.breakIt(*this);
    auto before = platform::ReadFile(state_ + "/manifest.json.unhealthy");
    ASSERT_OK(before);

    auto st = ix_.Store;
    if (c.deadStore) st = std::make_shared<store::Client>("http://127.0.0.1:1", testing::kCollection);
    LibraryRepairOutcome o = repair(st);
    EXPECT_FALSE(o.Repaired);
    EXPECT_TRUE(o.MarkerFound);
    EXPECT_TRUE(core::Contains(o.Attention, c.attention)) << o.Attention;
    EXPECT_EQ(platform::ReadFile(state_ + "/manifest.json.unhealthy").value_or(""), *before);
    EXPECT_EQ(pointsOf(orphan).size(), 2u);
    EXPECT_EQ(leavesOf(doc.DocID), 1);
    EXPECT_FALSE(platform::Lstat(RecoveryListPath(state_)).has_value());
  }
}

TEST_F(LibraryRepairTest, AFailedStepKeepsTheMarkerAndTheNextRunFinishes) {
  const DocRecord doc = importFile("doc.md", sections(4, "doc"));
  keepLeaves(doc.DocID, 1);
  const std::string orphan = DocIDFor("elsewhere");
  storeOrphan(orphan);
  crashDuring("import or replace " + orphan);
  qdrant_->FailWith(demo::QdrantStandIn::kDeletePoints, 0, 500, "disk full");

  LibraryRepairOutcome o = repair();
  EXPECT_FALSE(o.Repaired);
  EXPECT_TRUE(core::Contains(o.Attention, "the safety marker was kept")) << o.Attention;
  EXPECT_TRUE(marker());
  // The list is durable before anything else changes.
  ASSERT_EQ(listed().size(), 1u);

  qdrant_->ClearFaults(demo::QdrantStandIn::kDeletePoints);
  o = repair();
  EXPECT_TRUE(o.Repaired) << report(o);
  EXPECT_FALSE(marker());
  EXPECT_TRUE(pointsOf(orphan).empty());
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].DocID, doc.DocID);
}

// Each cause the repair stops on says what helps. Where a second run can go
// further once something is put right (a write that failed, a request to
// the search index), it says what to check and to repair again, on the page
// or in a terminal; where every run stops the same way (a marker another
// version wrote, a damaged record, a restore cut short), it names its own
// way out and never asks for the repair again.
TEST_F(LibraryRepairTest, EachStopSaysTheOneThingThatHelps) {
  struct Case {
    const char* name;
    void (*breakIt)(LibraryRepairTest& t);
    bool deadStore;
    void (*hook)(persist::fileOps& ops);  // a step of the data folder that fails; may be null
    bool retryHelps;
    const char* wayOut;  // the cause's own way out, part of the sentence
  };
  const Case cases[] = {
      {"marker of another version",
       [](LibraryRepairTest& t) {
         ASSERT_OK(persist::WriteBytes(t.statePath() + "/manifest.json.unhealthy",
                                       R"({"schema_version":2,"state":"pending","token":"x","operation":"y"})", 0600));
       },
       false, nullptr, false, "start the version of VE MO that wrote it"},
      {"record damaged beyond its marker",
       [](LibraryRepairTest& t) {
         t.crashDuring("import or replace x");
         ASSERT_OK(persist::WriteBytes(t.statePath() + "/manifest.json", "{not json", 0600));
       },
       false, nullptr, false, "restore the library from a backup"},
      {"restore cut short",
       [](LibraryRepairTest& t) { t.crashDuring(std::string(RestoreOperation) + "/backups/vemo.tar.gz"); }, false,
       nullptr, false, "Restart VE MO, whose start finishes it from the backup"},
      {"search index not answering", [](LibraryRepairTest& t) { t.crashDuring("import or replace x"); }, true,
       nullptr, true, "Once it answers"},
      {"marker that cannot be read", [](LibraryRepairTest& t) { t.crashDuring("import or replace x"); }, false,
       [](persist::fileOps& ops) {
         ops.readFile = [](const std::string& path) -> core::Result<std::string> {
           if (path.ends_with("manifest.json.unhealthy")) return std::unexpected(core::NewError("permission denied"));
           return platform::ReadFile(path);
         };
       },
       true, "may read it"},
      {"list that cannot be saved", [](LibraryRepairTest& t) { t.crashDuring("import or replace x"); }, false,
       [](persist::fileOps& ops) {
         ops.createTmp = [](const std::string& folder,
                            const std::string& pattern) -> core::Result<persist::fileHandlePtr> {
           if (core::Contains(pattern, "recovery.json")) return std::unexpected(core::NewError("disk full"));
           return persist::osFileOps().createTmp(folder, pattern);
         };
       },
       true, "has free space"},
      {"marker that cannot be removed", [](LibraryRepairTest& t) { t.crashDuring("import or replace x"); }, false,
       [](persist::fileOps& ops) {
         ops.remove = [](const std::string& path) -> core::Error {
           if (path.ends_with("manifest.json.unhealthy")) return core::NewError("read-only file system");
           return persist::osFileOps().remove(path);
         };
       },
       true, "VE MO may write there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const DocRecord doc = importFile("doc.md", sections(4, "doc"));
    keepLeaves(doc.DocID, 1);
    c.breakIt(*this);
    LibraryRepairOptions o;
    o.DataDir = state_;
    o.Store = c.deadStore ? std::make_shared<store::Client>("http://127.0.0.1:1", testing::kCollection) : ix_.Store;
    if (c.hook) c.hook(o.Ops);
    LibraryRepairOutcome out = RepairLibraryManifest(core::Context::Background(), o);
    ASSERT_FALSE(out.Repaired) << report(out);
    EXPECT_TRUE(core::Contains(out.Attention, c.wayOut)) << out.Attention;
    // The outcome carries it too, for the page to offer the repair or not.
    EXPECT_EQ(out.RetryHelps, c.retryHelps) << out.Attention;
    const std::string said = core::ToLowerASCII(out.Attention);
    if (c.retryHelps) {
      EXPECT_TRUE(core::Contains(said, "press repair the library")) << out.Attention;
    } else {
      EXPECT_FALSE(core::Contains(said, "repair the library again")) << out.Attention;
      EXPECT_FALSE(core::Contains(said, "press repair the library")) << out.Attention;
      EXPECT_FALSE(core::Contains(said, "--repair-library")) << out.Attention;
    }
  }
}

// A marker that names an import not asking for a summary: its document is
// whole without one. Without those words (every older marker) a missing
// summary still means the import was cut before it.
TEST_F(LibraryRepairTest, AnImportThatAskedForNoSummaryIsWholeWithoutOne) {
  struct Case {
    const char* name;
    bool summary, analysis;
    bool listed;
  };
  for (const Case& c : {Case{"summary asked", true, true, true}, Case{"no summary", false, true, false},
                        Case{"neither", false, false, false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const DocRecord doc = importFile("doc.md", sections(3, "doc"));  // the fixture skips summaries
    crashDuring(std::string(ImportOperation) + doc.DocID + ImportChoiceWords(c.summary, c.analysis));
    LibraryRepairOutcome o = repair();
    EXPECT_TRUE(o.Repaired) << report(o);
    auto l = listed();
    ASSERT_EQ(l.size(), c.listed ? 1u : 0u) << report(o);
    if (c.listed) {
      EXPECT_EQ(l[0].Summarize, std::optional<bool>(true));
      EXPECT_EQ(l[0].Analyze, std::optional<bool>(true));
    }
  }
}

// A re-import repeats the import it stands for: the choices its entry
// carries win over the job's own; an entry without them (an older list)
// takes the job's, as before.
TEST_F(LibraryRepairTest, AReimportKeepsTheChoicesOfTheImportItRepeats) {
  struct Case {
    const char* name;
    std::optional<bool> summarize;
    bool summaryWork;  // a summary point or queued summary work afterwards
  };
  for (const Case& c : {Case{"asked for none", false, false}, Case{"asked for one", true, true},
                        Case{"older entry", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const DocRecord doc = importFile("doc.md", sections(3, "doc"));
    keepLeaves(doc.DocID, 1);
    RecoveryEntry e;
    e.DocID = doc.DocID;
    e.Title = doc.Title;
    e.Origin = doc.Origin;
    e.Reason = "cut";
    e.Readable = true;
    e.Summarize = c.summarize;
    e.Analyze = c.summarize;
    ASSERT_OK(WriteRecoveryList(state_, {e}));
    // The job itself would summarise.
    Indexer job = ix_;
    job.SkipSummary = false;
    job.SkipAnalysis = false;
    job.ImportMode = "fast";
    ReimportOutcome r = ReimportRecoveryList(job, core::Context::Background());
    ASSERT_EQ(r.Reimported, 1) << core::JoinStrings(r.Failures, "\n");
    auto after = ix_.Manifest->Get(doc.DocID);
    ASSERT_TRUE(after.has_value());
    int summaries = 0;
    for (const auto& [id, p] : pointsOf(doc.DocID)) summaries += p.level == "doc_summary" ? 1 : 0;
    EXPECT_EQ(summaries > 0 || EnrichPendingFor(state_, doc.DocID, after->Hash), c.summaryWork);
    EXPECT_TRUE(listed().empty());
  }
}

// A power cut took a document's record but left its points: the repair
// names it by the title and origin its points carry and, when its import
// was in flight and its local file still reads, lists it; the re-import
// brings it back with the filing its points had.
TEST_F(LibraryRepairTest, PointsOfALostRecordAreNamedAndTheDocumentListed) {
  struct Case {
    const char* name;
    bool inFlight;
    bool fileKept;
    bool listed;
  };
  for (const Case& c : {Case{"in flight, file readable", true, true, true},
                        Case{"in flight, file gone", true, false, false},
                        Case{"not in flight", false, true, false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    ix_.Collection = "Shelf";
    const DocRecord kept = importFile("kept.md", sections(2, "kept"));
    const DocRecord lost = importFile("lost.md", sections(4, "lost"));
    ASSERT_OK(ix_.Manifest->Remove(lost.DocID));
    if (!c.fileKept) {
      ASSERT_OK(platform::Remove(lost.Origin));
    }
    crashDuring(std::string(ImportBatchOperation) + " " + kept.DocID + (c.inFlight ? " " + lost.DocID : ""));

    LibraryRepairOutcome o = repair();
    const std::string text = report(o);
    EXPECT_TRUE(o.Repaired) << text;
    const std::string name = "\"lost\" (" + lost.Origin + ")";
    EXPECT_TRUE(core::Contains(text, "4 passages of " + name + " have no record in the library.")) << text;
    EXPECT_TRUE(core::Contains(text, "Deleted the 4 points of " + name + ", which has no record.")) << text;
    EXPECT_FALSE(core::Contains(text, "document " + lost.DocID)) << text;
    EXPECT_TRUE(pointsOf(lost.DocID).empty());
    auto l = listed();
    ASSERT_EQ(l.size(), c.listed ? 1u : 0u) << text;
    if (!c.listed) continue;
    EXPECT_EQ(l[0].DocID, lost.DocID);
    EXPECT_EQ(l[0].Title, "lost");
    EXPECT_EQ(l[0].Origin, lost.Origin);
    EXPECT_TRUE(l[0].Readable);
    EXPECT_TRUE(l[0].LostRecord);
    EXPECT_EQ(l[0].Collection, "Shelf");
    // A later repair keeps the entry until the re-import ran.
    ix_.Manifest = reload();
    ix_.Manifest->MarkPersistenceUnhealthy(core::NewError("disk full"));
    ASSERT_TRUE(repair().Repaired);
    ASSERT_EQ(listed().size(), 1u);

    Indexer job = ix_;
    job.Manifest = reload();
    job.Collection = "";
    ReimportOutcome r = ReimportRecoveryList(job, core::Context::Background());
    EXPECT_EQ(r.Reimported, 1) << core::JoinStrings(r.Failures, "\n");
    auto back = job.Manifest->Get(lost.DocID);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Chunks, 4);
    EXPECT_EQ(back->Collection, "Shelf");
    EXPECT_EQ(leavesOf(lost.DocID), 4);
    EXPECT_TRUE(listed().empty());
  }
}

// A needs-re-import list that does not decode, or holds an entry that
// names no document, is set aside and rebuilt; it no longer stops every
// repair.
TEST_F(LibraryRepairTest, AnUndecodableListIsSetAsideAndRebuilt) {
  const std::string lists[] = {
      "{\"documents\": [half",
      "{\"schema_version\": 1, \"documents\": [{\"doc_id\": \"\", \"title\": \"doc\", \"origin\": \"/a.md\", "
      "\"reason\": \"\", \"readable\": true}]}",
  };
  for (const std::string& bytes : lists) {
    SCOPED_TRACE(bytes);
    SetUp();
    const DocRecord doc = importFile("doc.md", sections(4, "doc"));
    keepLeaves(doc.DocID, 1);
    crashDuring("import or replace " + doc.DocID);
    ASSERT_OK(persist::WriteBytes(RecoveryListPath(state_), bytes, 0600));

    LibraryRepairOutcome o = repair();
    const std::string text = report(o);
    ASSERT_TRUE(o.Repaired) << text;
    EXPECT_TRUE(core::Contains(text, "The needs-re-import list " + RecoveryListPath(state_) + " is damaged")) << text;
    EXPECT_TRUE(core::Contains(text, "it was set aside as " + RecoveryListPath(state_) + ".corrupt-copy-")) << text;
    EXPECT_FALSE(marker());
    auto l = listed();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].DocID, doc.DocID);
    auto copies = platform::Glob(RecoveryListPath(state_) + ".corrupt-copy-*");
    ASSERT_OK(copies);
    ASSERT_EQ(copies->size(), 1u);
    EXPECT_EQ(platform::ReadFile(copies->front()).value_or(""), bytes);
  }
}

// A list that cannot be saved is the repair's failure: nothing after it
// runs and the marker stays.
TEST_F(LibraryRepairTest, AListThatCannotBeSavedKeepsTheMarker) {
  const DocRecord doc = importFile("doc.md", sections(4, "doc"));
  keepLeaves(doc.DocID, 1);
  const std::string orphan = DocIDFor("elsewhere");
  storeOrphan(orphan);
  crashDuring("import or replace " + doc.DocID);
  LibraryRepairOptions o;
  o.DataDir = state_;
  o.Store = ix_.Store;
  o.Ops.createTmp = [](const std::string& folder, const std::string& pattern) -> core::Result<persist::fileHandlePtr> {
    if (core::Contains(pattern, "recovery.json")) return std::unexpected(core::NewError("disk full"));
    return persist::osFileOps().createTmp(folder, pattern);
  };
  LibraryRepairOutcome out = RepairLibraryManifest(core::Context::Background(), o);
  EXPECT_FALSE(out.Repaired);
  EXPECT_TRUE(core::Contains(out.Attention, "could not be saved")) << out.Attention;
  EXPECT_TRUE(core::Contains(out.Attention, "disk full")) << out.Attention;
  EXPECT_TRUE(marker());
  EXPECT_EQ(pointsOf(orphan).size(), 2u);
}

// Tags the re-import could not put back keep the entry listed, with the
// tags to put back; the next re-import does.
TEST_F(LibraryRepairTest, AReimportThatCannotPutTagsBackKeepsItsEntry) {
  const DocRecord doc = importFile("doc.md", sections(3, "doc"));
  DocRecord tagged = doc;
  tagged.Tags = {"alpha", "beta"};
  ASSERT_OK(ix_.Manifest->Record(tagged));
  keepLeaves(doc.DocID, 1);
  crashDuring("import or replace " + doc.DocID);
  ASSERT_TRUE(repair().Repaired);

  Indexer job = ix_;
  job.Manifest = reload();
  // The write after the import's own record fails.
  job.Progress = [m = job.Manifest](std::string_view line) {
    if (line.starts_with("done: ")) m->MarkPersistenceUnhealthy(core::NewError("disk full"));
  };
  ReimportOutcome r = ReimportRecoveryList(job, core::Context::Background());
  EXPECT_EQ(r.Tried, 1);
  EXPECT_EQ(r.Reimported, 0);
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_TRUE(core::HasPrefix(r.Failures[0], "doc: its tags could not be put back: ")) << r.Failures[0];
  auto l = listed();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Tags, tagged.Tags);

  // The next start: healthy again, the tags come back.
  ASSERT_OK(platform::Remove(state_ + "/manifest.json.unhealthy"));
  Indexer next = ix_;
  next.Manifest = reload();
  ASSERT_OK(next.Manifest->PersistenceError());
  r = ReimportRecoveryList(next, core::Context::Background());
  EXPECT_EQ(r.Reimported, 1) << core::JoinStrings(r.Failures, "\n");
  EXPECT_EQ(next.Manifest->Get(doc.DocID)->Tags, tagged.Tags);
  EXPECT_TRUE(listed().empty());
}

// A marker that changes while the repair runs (another start, a change
// made beside it) is not removed.
TEST_F(LibraryRepairTest, AMarkerChangedDuringTheRepairIsKept) {
  const DocRecord doc = importFile("doc.md", sections(3, "doc"));
  keepLeaves(doc.DocID, 1);
  crashDuring("import or replace " + doc.DocID);
  const std::string path = state_ + "/manifest.json.unhealthy";
  const std::string other =
      R"({"schema_version":1,"state":"pending","token":"0123456789abcdef0123456789abcdef","operation":"remove documents x","recorded_at":"2026-01-01T00:00:00Z"})";
  LibraryRepairOptions o;
  o.DataDir = state_;
  o.Store = ix_.Store;
  o.CheckSource = [&](const DocRecord& r) {
    EXPECT_OK(persist::WriteBytes(path, other, 0600));
    return CheckLocalSource(core::Context::Background(), r);
  };
  LibraryRepairOutcome out = RepairLibraryManifest(core::Context::Background(), o);
  EXPECT_FALSE(out.Repaired);
  EXPECT_EQ(out.Attention,
            "The library's safety marker changed during the repair, so it was kept: another change to the library "
            "ran beside it. Make sure no other VE MO uses this library, then press Repair the library (or close VE "
            "MO and run vemo --repair-library in a terminal).");
  EXPECT_EQ(platform::ReadFile(path).value_or(""), other);
}

// An import whose store write got no answer (the store may have taken part
// of it, or died and started again without what it had acknowledged)
// keeps its marker, so the next start checks the library.
TEST_F(LibraryRepairTest, AnImportWhoseStoreWriteGotNoAnswerKeepsItsMarker) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder import" : "one file");
    SetUp();
    const DocRecord before = importFile("before.md", sections(2, "before"));
    for (int i = 0; i < 3; ++i) dir_.Write(fmt::format("lib/f{}.md", i), sections(20, fmt::format("f{}x", i)));
    // The second upsert of the (first) new document: its first 16
    // passages are stored, then the connection is cut (and again for the
    // client's retry on a fresh connection).
    const int upserts = qdrant_->Calls(demo::QdrantStandIn::kUpsert);
    for (int call = 2; call <= 4; ++call) {
      qdrant_->FailCall(demo::QdrantStandIn::kUpsert, upserts + call, demo::Fault{.Drop = true});
    }
    core::Error err;
    if (folder) {
      sources::SourceIdentity root;
      root.IdentityOrigin = dir_.path() + "/lib";
      err = ingestDirResultAtSources(ix_, core::Context::Background(), root.IdentityOrigin, {}, &root).Err;
    } else {
      const std::string path = dir_.path() + "/lib/f0.md";
      err = IngestFileResultAtSource(ix_, core::Context::Background(), path, originOf(path, path)).Err;
    }
    EXPECT_ERR(err);
    EXPECT_TRUE(marker()) << err.message();
    auto raw = platform::ReadFile(state_ + "/manifest.json.unhealthy");
    ASSERT_OK(raw);
    ManifestMarker m = ParseManifestMarker(*raw);
    EXPECT_EQ(m.kind, ManifestMarker::Kind::Transaction) << *raw;
    EXPECT_TRUE(m.Operation.starts_with(folder ? ImportBatchOperation : ImportOperation)) << m.Operation;
    EXPECT_ERR(ix_.Manifest->PersistenceError());

    LibraryRepairOutcome o = repair();
    EXPECT_TRUE(o.Repaired) << report(o);
    auto again = reload();
    EXPECT_OK(again->PersistenceError());
    EXPECT_EQ(leavesOf(before.DocID), before.Chunks);
    for (const DocRecord& r : again->List()) EXPECT_EQ(leavesOf(r.DocID), r.Chunks) << r.Title;
  }
}

TEST(ManifestMarkerTest, KindsAreToldByTheirExactKeys) {
  const struct {
    const char* text;
    ManifestMarker::Kind kind;
    const char* operation;
  } cases[] = {
      {R"({"schema_version":1,"state":"pending","token":"ab","operation":" remove documents x ","recorded_at":"2026-01-01T00:00:00Z"})",
       ManifestMarker::Kind::Transaction, "remove documents x"},
      {R"({"unsafe_at":"2026-01-01T00:00:00Z","reason":"boom"})", ManifestMarker::Kind::Health, ""},
      {R"({"schema_version":1,"state":"done","token":"ab","operation":"x","recorded_at":"2026-01-01T00:00:00Z"})",
       ManifestMarker::Kind::Unknown, ""},
      {R"({"schema_version":1,"state":"pending","token":"ab","operation":"x","recorded_at":"2026-01-01T00:00:00Z","more":1})",
       ManifestMarker::Kind::Unknown, ""},
      {R"({"unsafe_at":"2026-01-01T00:00:00Z"})", ManifestMarker::Kind::Unknown, ""},
      {R"({"schema_version":2,"state":"pending","token":"ab","operation":"remove documents x","recorded_at":"2026-01-01T00:00:00Z"})",
       ManifestMarker::Kind::Unknown, ""},
      {"[]", ManifestMarker::Kind::Unknown, ""},
      {"", ManifestMarker::Kind::Torn, ""},
      {"{\n  \"schema_version\": 1,\n  \"sta", ManifestMarker::Kind::Torn, ""},
      {"half a line", ManifestMarker::Kind::Unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ManifestMarker m = ParseManifestMarker(c.text);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.Operation, c.operation);
  }
}

// A document held for the person (listed with a source that cannot be read)
// never stops a later repair: a kill during an import leaves its marker, a
// half-written document and another that lost passages; the repair deletes
// the half-written points, lists the new loss beside the held document and
// needs no attention.
TEST_F(LibraryRepairTest, AHeldDocumentNeverStopsALaterRepair) {
  const DocRecord held = importFile("held.md", sections(4, "held"));
  const DocRecord lost = importFile("lost.md", sections(5, "lost"));
  const DocRecord whole = importFile("whole.md", sections(3, "whole"));
  keepLeaves(held.DocID, 0);
  ASSERT_OK(platform::Remove(held.Origin));
  RecoveryEntry entry;
  entry.DocID = held.DocID;
  entry.Title = held.Title;
  entry.Origin = held.Origin;
  entry.Reason = "Its passages are incomplete and its source can no longer be read; import it again.";
  ASSERT_OK(WriteRecoveryList(state_, {entry}));

  keepLeaves(lost.DocID, 2);
  const std::string half = DocIDFor(dir_.path() + "/new.md");
  storeOrphan(half);
  crashDuring("import or replace " + half);

  LibraryRepairOutcome o = repair();
  const std::string text = report(o);
  EXPECT_TRUE(o.Repaired) << text;
  EXPECT_TRUE(o.Attention.empty()) << o.Attention;
  EXPECT_FALSE(marker());
  EXPECT_TRUE(pointsOf(half).empty());
  EXPECT_EQ(leavesOf(whole.DocID), whole.Chunks);
  std::map<std::string, bool> readable;
  for (const RecoveryEntry& e : listed()) readable[e.DocID] = e.Readable;
  EXPECT_EQ(readable, (std::map<std::string, bool>{{held.DocID, false}, {lost.DocID, true}}));
  // Both records stay.
  auto m = reload();
  EXPECT_TRUE(m->Get(held.DocID).has_value());
  EXPECT_TRUE(m->Get(lost.DocID).has_value());
}

// A restore cut short, in small: the records name N documents, the search
// index holds another set, and one of the N is held for the person. Every
// one of the N is listed (the held one still for the person), and the
// points without a record are deleted.
TEST_F(LibraryRepairTest, RecordsWithoutPassagesAreAllListedBesideAHeldOne) {
  constexpr int kDocuments = 8;
  std::vector<DocRecord> docs;
  for (int i = 0; i < kDocuments; ++i) {
    docs.push_back(importFile(fmt::format("doc{}.md", i), sections(3, fmt::format("doc{}", i))));
    keepLeaves(docs.back().DocID, 0);
  }
  std::vector<std::string> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(DocIDFor(fmt::format("/archive/other{}.md", i)));
    storeOrphan(others.back());
  }
  ASSERT_OK(platform::Remove(docs[0].Origin));
  RecoveryEntry held;
  held.DocID = docs[0].DocID;
  held.Title = docs[0].Title;
  held.Origin = docs[0].Origin;
  held.Reason = "Its passages are incomplete and its source can no longer be read; import it again.";
  ASSERT_OK(WriteRecoveryList(state_, {held}));
  ix_.Manifest->MarkPersistenceUnhealthy(core::NewError("restore the search index from the archive"));

  LibraryRepairOutcome o = repair();
  const std::string text = report(o);
  EXPECT_TRUE(o.Repaired) << text;
  EXPECT_FALSE(marker());
  EXPECT_EQ(o.OrphanDocuments, 5);
  for (const std::string& other : others) EXPECT_TRUE(pointsOf(other).empty()) << other;
  auto l = listed();
  ASSERT_EQ(l.size(), static_cast<size_t>(kDocuments));
  for (const DocRecord& d : docs) {
    auto it = std::find_if(l.begin(), l.end(), [&](const RecoveryEntry& e) { return e.DocID == d.DocID; });
    ASSERT_NE(it, l.end()) << d.Title << " is on no list";
    EXPECT_EQ(it->Readable, d.DocID != docs[0].DocID) << d.Title;
  }
}

// A few hundred PDFs lost their passages; the repair runs under the start's
// own bound. Whether each reads is a look at the file, never the PDF
// reader: none is called unreadable, each is listed for the re-import
// (looked at, or left unchecked when the machine was slow).
TEST_F(LibraryRepairTest, HundredsOfPDFsThatLostPassagesAreListedReadableWithinTheStartsBound) {
  constexpr int kPDFs = 300;
  std::vector<DocRecord> records;
  for (int i = 0; i < kPDFs; ++i) {
    const std::string path = dir_.Write(fmt::format("papers/paper{}.pdf", i),
                                        vemo::testing::MakePDF({fmt::format("Paper {} page one", i),
                                                                fmt::format("Paper {} page two", i)}));
    DocRecord r;
    r.DocID = DocIDFor(path);
    r.Title = fmt::format("paper{}", i);
    r.SourceType = "book";
    r.Origin = path;
    r.DisplayOrigin = path;
    r.Hash = HashContent(fmt::format("paper {}", i));
    r.Chunks = 2;
    r.IndexedAt = core::Now();
    records.push_back(std::move(r));
  }
  ASSERT_OK(ix_.Manifest->RecordMany(records));
  ix_.Manifest->MarkPersistenceUnhealthy(core::NewError("the search index lost its data"));

  LibraryRepairOptions o;
  o.DataDir = state_;
  o.Store = ix_.Store;
  // The start's bound (libraryStartCheck::bound).
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  core::CancelScope release(cancel);
  LibraryRepairOutcome out = RepairLibraryManifest(ctx, o);
  EXPECT_TRUE(out.Repaired) << report(out);
  auto l = listed();
  ASSERT_EQ(l.size(), static_cast<size_t>(kPDFs));
  int unreadable = 0;
  for (const RecoveryEntry& e : l) unreadable += e.Readable ? 0 : 1;
  EXPECT_EQ(unreadable, 0) << "readable PDFs called unreadable";
}

// Emptied or vanished after the repair listed it readable: the re-import,
// which reads it whole, lists it for the person with its own reason.
TEST_F(LibraryRepairTest, AReimportListsAnEmptiedSourceAsEmpty) {
  const struct {
    const char* name;
    bool remove;
    const char* reason;
  } cases[] = {
      {"emptied", false, "is now empty: put its content back and press Import again"},
      {"gone", true, "any more: bring the file back to where it was"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const DocRecord doc = importFile("doc.md", sections(5, "doc"));
    keepLeaves(doc.DocID, 1);
    crashDuring("import or replace " + doc.DocID);
    ASSERT_TRUE(repair().Repaired);
    ASSERT_EQ(listed().size(), 1u);
    ASSERT_TRUE(listed()[0].Readable);
    if (c.remove) {
      ASSERT_OK(platform::Remove(doc.Origin));
    } else {
      dir_.Write("doc.md", "");
    }
    Indexer job = ix_;
    job.Manifest = reload();
    ReimportOutcome r = ReimportRecoveryList(job, core::Context::Background());
    EXPECT_EQ(r.Reimported, 0);
    auto l = listed();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_FALSE(l[0].Readable);
    EXPECT_TRUE(core::Contains(l[0].Reason, c.reason)) << l[0].Reason;
  }
}

// The list at start: one that does not decode, or a link in its place, is
// set aside (a link unread) and the list is gone, to be rebuilt by the
// library's check; one others may read becomes 0600 with the same content.
TEST_F(LibraryRepairTest, TheStartSetsADamagedOrLinkedListAside) {
  RecoveryEntry e;
  e.DocID = DocIDFor("/elsewhere/doc.md");
  e.Title = "doc";
  e.Origin = "/elsewhere/doc.md";
  e.Reason = "Its passages are incomplete and its source can no longer be read; import it again.";
  const struct {
    const char* name;
    const char* bytes;  // nullptr: a link to a valid list outside the data folder
    const char* said;   // part of the line, empty when nothing was set aside
    const char* aside;  // the set-aside name's pattern
  } cases[] = {
      {"garbage", "\x01\x02 not json", "was damaged", ".corrupt-copy-*"},
      {"cut in half", "{\"schema_version\": 1, \"documents\": [{\"doc_id\": \"a", "was damaged", ".corrupt-copy-*"},
      {"wrong types", "{\"schema_version\": \"one\", \"documents\": {}}", "was damaged", ".corrupt-copy-*"},
      // An entry without a document id names nothing to import again.
      {"an empty doc_id",
       "{\"schema_version\": 1, \"documents\": [{\"doc_id\": \"\", \"title\": \"doc\", \"origin\": \"/a.md\", "
       "\"reason\": \"\", \"readable\": true}]}",
       "an entry names no document", ".corrupt-copy-*"},
      {"a blank doc_id",
       "{\"schema_version\": 1, \"documents\": [{\"doc_id\": \"x\", \"title\": \"a\", \"origin\": \"/a.md\", "
       "\"reason\": \"\", \"readable\": true}, {\"doc_id\": \"  \", \"title\": \"b\", \"origin\": \"/b.md\", "
       "\"reason\": \"\", \"readable\": true}]}",
       "an entry names no document", ".corrupt-copy-*"},
      {"a link", nullptr, "was not a regular file, so it was not read", ".link-set-aside-*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string path = RecoveryListPath(state_);
    const std::string outside = dir_ / fmt::format("outside-{}.json", state_.back());
    if (c.bytes) {
      ASSERT_OK(persist::WriteBytes(path, c.bytes, 0600));
      // Read by anyone: refused as the start would set it aside.
      EXPECT_ERR(ReadRecoveryList(state_));
    } else {
      ASSERT_OK(WriteRecoveryList(dir_.path(), {e}));
      ASSERT_OK(platform::Rename(RecoveryListPath(dir_.path()), outside));
      std::filesystem::create_symlink(outside, path);
      // Read by anyone: never through the link.
      auto read = ReadRecoveryList(state_);
      EXPECT_FALSE(read.has_value());
    }
    auto said = SetAsideDamagedRecoveryList(state_);
    ASSERT_OK(said);
    EXPECT_TRUE(core::Contains(*said, c.said)) << *said;
    EXPECT_FALSE(platform::Lstat(path).has_value());
    auto aside = platform::Glob(path + c.aside);
    ASSERT_OK(aside);
    ASSERT_EQ(aside->size(), 1u);
    EXPECT_TRUE(core::Contains(*said, aside->front())) << *said;
    if (c.bytes) {
      EXPECT_EQ(platform::ReadFile(aside->front()).value_or(""), c.bytes);
    } else {
      EXPECT_TRUE(platform::Lstat(aside->front())->IsSymlink());
      EXPECT_TRUE(platform::Lstat(outside).has_value()) << "the link's target is not touched";
    }
    EXPECT_OK(ReadRecoveryList(state_));
  }

  SCOPED_TRACE("readable by others");
  SetUp();
  ASSERT_OK(WriteRecoveryList(state_, {e}));
  std::filesystem::permissions(RecoveryListPath(state_), std::filesystem::perms(0644));
  auto said = SetAsideDamagedRecoveryList(state_);
  ASSERT_OK(said);
  EXPECT_EQ(*said, "");
  EXPECT_EQ(platform::Lstat(RecoveryListPath(state_))->Perm(), 0600u);
  EXPECT_EQ(listed(), std::vector<RecoveryEntry>{e});
}

// Once a damaged list is set aside, the repair the start then runs lists
// its documents again, the unreadable one too, without stopping.
TEST_F(LibraryRepairTest, AListSetAsideAtStartIsRebuiltByTheRepair) {
  const DocRecord held = importFile("held.md", sections(3, "held"));
  const DocRecord lost = importFile("lost.md", sections(3, "lost"));
  keepLeaves(held.DocID, 0);
  keepLeaves(lost.DocID, 1);
  ASSERT_OK(platform::Remove(held.Origin));
  ASSERT_OK(persist::WriteBytes(RecoveryListPath(state_), "{\"documents\": [ha", 0600));
  auto said = SetAsideDamagedRecoveryList(state_);
  ASSERT_OK(said);
  ASSERT_FALSE(said->empty());

  LibraryRepairOutcome o = repair();
  EXPECT_TRUE(o.Repaired) << report(o);
  std::map<std::string, bool> readable;
  for (const RecoveryEntry& e : listed()) readable[e.DocID] = e.Readable;
  EXPECT_EQ(readable, (std::map<std::string, bool>{{held.DocID, false}, {lost.DocID, true}}));
}

// In the repair too, a link in the list's place is moved aside unread and
// the list rebuilt; a list others may read is written again 0600.
TEST_F(LibraryRepairTest, TheRepairNeverReadsTheListThroughALink) {
  const DocRecord doc = importFile("doc.md", sections(4, "doc"));
  keepLeaves(doc.DocID, 1);
  crashDuring("import or replace " + doc.DocID);
  RecoveryEntry foreign;
  foreign.DocID = DocIDFor("/elsewhere/foreign.md");
  foreign.Title = "foreign";
  foreign.Origin = "/elsewhere/foreign.md";
  foreign.LostRecord = true;
  foreign.Readable = true;
  ASSERT_OK(WriteRecoveryList(dir_.path(), {foreign}));
  const std::string outside = dir_ / "outside.json";
  ASSERT_OK(platform::Rename(RecoveryListPath(dir_.path()), outside));
  std::filesystem::create_symlink(outside, RecoveryListPath(state_));

  LibraryRepairOutcome o = repair();
  EXPECT_TRUE(o.Repaired) << report(o);
  auto info = platform::Lstat(RecoveryListPath(state_));
  ASSERT_OK(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->Perm(), 0600u);
  auto l = listed();
  ASSERT_EQ(l.size(), 1u) << "nothing is taken from the link's target";
  EXPECT_EQ(l[0].DocID, doc.DocID);
  auto aside = platform::Glob(RecoveryListPath(state_) + ".link-set-aside-*");
  ASSERT_OK(aside);
  EXPECT_EQ(aside->size(), 1u);

  // A list others may read, that this repair would not otherwise write.
  std::filesystem::permissions(RecoveryListPath(state_), std::filesystem::perms(0644));
  ASSERT_OK(persist::WriteBytes(state_ + "/manifest.json.unhealthy",
                                R"({"unsafe_at":"2026-01-01T00:00:00Z","reason":"a change failed"})", 0600));
  EXPECT_TRUE(repair().Repaired);
  EXPECT_EQ(platform::Lstat(RecoveryListPath(state_))->Perm(), 0600u);
}

// What a listed document VE MO cannot read gets as advice follows the kind
// of its source and names it as the person knows it: an upload by its
// file's name and "upload it again" (the only way it comes back), never an
// internal address or "Import again", which cannot read it.
TEST(UnreadableAdviceByKind, EachKindGetsTheWayThatWorks) {
  struct Case {
    std::string origin, display;
    bool empty;
    std::vector<std::string> says, never;
  };
  const Case cases[] = {
      {"upload://upload-stable/notes/otter-dock.txt", "", false,
       {"the file otter-dock.txt you uploaded", "upload it again on Add sources", "press Remove"},
       {"upload://", "Import again", "bring the file back"}},
      {"https://example.org/tides/", "", false,
       {"the web page https://example.org/tides/", "import the page again on Add sources"},
       {"Import again", "bring the file back"}},
      {"obsidian-vault://a1b2/Garden/Pears.md", "", false,
       {"the note Pears.md of your Obsidian vault", "refresh the vault on Add sources"},
       {"obsidian-vault://", "Import again"}},
      {"/home/ana/notes/tea.md", "", false,
       {"its file /home/ana/notes/tea.md any more", "bring the file back to where it was and press Import again"},
       {"upload"}},
      {"/home/ana/notes/tea.md", "", true,
       {"Its file /home/ana/notes/tea.md is now empty", "put its content back and press Import again"},
       {"cannot read"}},
  };
  for (const Case& c : cases) {
    const std::string got = UnreadableAdvice(c.origin, c.display, c.empty);
    for (const std::string& want : c.says) EXPECT_TRUE(core::Contains(got, want)) << want << "\n" << got;
    for (const std::string& bad : c.never) EXPECT_FALSE(core::Contains(got, bad)) << bad << "\n" << got;
  }
}

}  // namespace
}  // namespace vemo::indexer
