// A document listed for re-import that is whole again: an import that
// stores its passages whole drops its entry, the list's removal never
// removes a version imported after the entry was made, and the re-import
// job that runs is the one the list names and the one "Import again"
// follows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "internal/core/json.h"
#include "internal/indexer/library_repair.h"
#include "tests/server/library_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using namespace std::chrono_literals;

core::json::Value wholeAgainJSON(const testsupport::RawResponse& r) {
  core::json::Value v;
  EXPECT_OK(core::json::Unmarshal(r.Body, v)) << r.Body;
  return v;
}

size_t wholeAgainListed(const std::string& dataDir) {
  auto list = indexer::ReadRecoveryList(dataDir);
  EXPECT_OK(list);
  return list ? list->size() : 0;
}

// One document imported from dir/name; its record.
indexer::DocRecord wholeAgainImport(LibraryHarness& lib, const std::string& name, const std::string& text) {
  const std::string dir = lib.h.dir / "notes";
  std::filesystem::create_directories(dir);
  lib.h.dir.Write("notes/" + name, text);
  EXPECT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + "/" + name + R"("})").Status, "done");
  for (const auto& d : lib.manifest().List()) {
    if (d.Origin.ends_with(name)) return d;
  }
  ADD_FAILURE() << name << " was not imported";
  return {};
}

// The entry the repair writes for a record whose passages are gone and
// whose file cannot be read.
indexer::RecoveryEntry wholeAgainEntryFor(const indexer::DocRecord& r) {
  indexer::RecoveryEntry e;
  e.DocID = r.DocID;
  e.Title = r.Title;
  e.Origin = r.Origin;
  e.Reason = "Its passages are missing from the search index and its file cannot be read.";
  e.Readable = false;
  e.RecordHash = r.Hash;
  e.RecordIndexedAt = r.IndexedAt;
  return e;
}

// Lost passages, a file moved away and listed, the file put back and
// imported through Add sources: whole again, it leaves the list, and a
// removal sent after it (the page's card still showing) keeps it.
TEST(NeedsReimportWhole, AFileImportedAgainLeavesTheListAndARemovalKeepsIt) {
  LibraryHarness lib;
  lib.serve();
  const indexer::DocRecord diary = wholeAgainImport(lib, "orchard-diary.md", "# Orchard diary\n\nThe pears ripened.");
  ASSERT_FALSE(diary.DocID.empty());
  ASSERT_OK(lib.store().DeleteByDoc(diary.DocID));
  const std::string path = diary.Origin;
  std::filesystem::rename(path, path + ".away");
  ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), {wholeAgainEntryFor(diary)}));

  std::filesystem::rename(path + ".away", path);
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + path + R"("})").Status, "done");
  auto points = lib.store().DocChunks(diary.DocID);
  ASSERT_OK(points);
  ASSERT_EQ(static_cast<int64_t>(points->size()), lib.manifest().Get(diary.DocID)->Chunks);
  EXPECT_EQ(wholeAgainListed(lib.dataDir()), 0u) << "a document whole again is no longer listed";
  auto page = lib.h.get("/api/library");
  ASSERT_OK(page);
  EXPECT_EQ(core::json::Marshal(*wholeAgainJSON(*page).Find("needs_reimport")).value_or(""), "[]");

  // The page's card, drawn before, sends the removal: nothing is listed,
  // nothing is removed.
  auto late = lib.post("/api/library/needs-reimport/" + diary.DocID + "/remove", "{}");
  ASSERT_OK(late);
  EXPECT_EQ(late->Status, 404) << late->Body;
  EXPECT_TRUE(lib.manifest().Get(diary.DocID).has_value());
}

// The removal compares the record with the version its entry was made
// for: a newer version (or a record of an entry made without one) is kept
// and only the entry goes; the version it was made for, or an entry that
// does not say, is removed as before.
TEST(NeedsReimportWhole, RemovalNeverRemovesAVersionImportedAfterTheEntry) {
  struct Case {
    std::string name;
    std::function<void(indexer::RecoveryEntry&)> entry;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"another hash", [](indexer::RecoveryEntry& e) { e.RecordHash = "an earlier version"; }, true},
      {"a later import of the same content",
       [](indexer::RecoveryEntry& e) { e.RecordIndexedAt = e.RecordIndexedAt->Add(-1h); }, true},
      {"made when it had no record",
       [](indexer::RecoveryEntry& e) {
         e.LostRecord = true;
         e.RecordHash.clear();
         e.RecordIndexedAt.reset();
       },
       true},
      {"the version it was made for", [](indexer::RecoveryEntry&) {}, false},
      {"an entry that does not say",
       [](indexer::RecoveryEntry& e) {
         e.RecordHash.clear();
         e.RecordIndexedAt.reset();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryHarness lib;
    lib.serve();
    const indexer::DocRecord diary = wholeAgainImport(lib, "orchard-diary.md", "# Orchard diary\n\nThe pears ripened.");
    ASSERT_FALSE(diary.DocID.empty());
    indexer::RecoveryEntry e = wholeAgainEntryFor(diary);
    c.entry(e);
    ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), {e}));

    auto r = lib.post("/api/library/needs-reimport/" + diary.DocID + "/remove", "{}");
    ASSERT_OK(r);
    ASSERT_EQ(r->Status, 200) << r->Body;
    const core::json::Value v = wholeAgainJSON(*r);
    EXPECT_EQ(wholeAgainListed(lib.dataDir()), 0u);
    EXPECT_EQ(lib.manifest().Get(diary.DocID).has_value(), c.kept);
    auto points = lib.store().DocChunks(diary.DocID);
    ASSERT_OK(points);
    EXPECT_EQ(points->empty(), !c.kept);
    EXPECT_EQ(v.Find("removed")->Bool(), !c.kept);
    if (c.kept) {
      ASSERT_NE(v.Find("kept"), nullptr) << r->Body;
      EXPECT_EQ(v.Find("message")->String(),
                "Orchard diary was imported again after it was listed, so it was kept; it no longer waits to be "
                "imported again.");
    }
  }
}

// While the re-import job runs, the list says which entries it holds, and
// "Import again" follows that job instead of queueing a second.
TEST(NeedsReimportWhole, TheRunningReimportIsNamedAndFollowed) {
  LibraryHarness lib;
  lib.serve();
  const indexer::DocRecord diary = wholeAgainImport(lib, "orchard-diary.md", "# Orchard diary\n\nThe pears ripened.");
  const indexer::DocRecord gone = wholeAgainImport(lib, "gone.md", "# Gone\n\nA note moved away.");
  ASSERT_FALSE(diary.DocID.empty());
  ASSERT_FALSE(gone.DocID.empty());
  indexer::RecoveryEntry readable = wholeAgainEntryFor(diary);
  readable.Readable = true;
  ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), {readable, wholeAgainEntryFor(gone)}));

  // The job waits for the library, which an import holds.
  std::function<void()> unlock = lib.h.srv->lockLibraryTransaction();
  auto first = lib.post("/api/library/needs-reimport/" + diary.DocID + "/import", "{}");
  if (!first || first->Status != 200) unlock();
  ASSERT_OK(first);
  ASSERT_EQ(first->Status, 200) << first->Body;
  const int64_t job = LibraryHarness::jobOf(*first).ID;

  auto listed = lib.h.get("/api/library/needs-reimport");
  auto second = lib.post("/api/library/needs-reimport/" + diary.DocID + "/import", "{}");
  unlock();
  ASSERT_OK(listed);
  const core::json::Value docs = *wholeAgainJSON(*listed).Find("documents");
  ASSERT_EQ(docs.Items().size(), 2u);
  ASSERT_NE(docs.Items()[0].Find("importing"), nullptr) << listed->Body;
  EXPECT_TRUE(docs.Items()[0].Find("importing")->Bool());
  EXPECT_EQ(docs.Items()[0].Find("job")->Int64(), job);
  EXPECT_EQ(docs.Items()[1].Find("importing"), nullptr) << "a source that cannot be read is not being imported";
  ASSERT_OK(second);
  ASSERT_EQ(second->Status, 200) << second->Body;
  EXPECT_EQ(LibraryHarness::jobOf(*second).ID, job) << "a second re-import job was queued";

  EXPECT_EQ(lib.wait(job).Status, "done");
  EXPECT_EQ(wholeAgainListed(lib.dataDir()), 1u);
}

}  // namespace
}  // namespace vemo::server::testing
