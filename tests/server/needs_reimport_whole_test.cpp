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

// Every way a document comes in stores it through the same import: a
// file, a folder, files from the browser and the re-import job each drop
// the entry of a document they store whole, and only its entry.
TEST(NeedsReimportWhole, EveryImportPathDropsTheEntryOfADocumentWholeAgain) {
  struct Case {
    std::string name;
    // Imports the diary (again); the record's id.
    std::function<std::string(LibraryHarness&, const std::string& dir)> import;
  };
  const std::string text = "# Orchard diary\n\nThe pears ripened.";
  auto recordOf = [](LibraryHarness& lib, std::string_view name) -> std::string {
    for (const auto& d : lib.manifest().List()) {
      if (d.Origin.ends_with(name)) return d.DocID;
    }
    return "";
  };
  const std::vector<Case> cases = {
      {"a file",
       [&](LibraryHarness& lib, const std::string& dir) {
         EXPECT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(/orchard-diary.md"})").Status, "done");
         return recordOf(lib, "orchard-diary.md");
       }},
      {"a folder",
       [&](LibraryHarness& lib, const std::string& dir) {
         EXPECT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true})").Status, "done");
         return recordOf(lib, "orchard-diary.md");
       }},
      {"files from the browser",
       [&](LibraryHarness& lib, const std::string&) {
         auto r = lib.upload({{"file", "orchard-diary.md", text, ""}});
         EXPECT_OK(r);
         if (!r) return std::string();
         EXPECT_EQ(r->Status, 200) << r->Body;
         EXPECT_EQ(lib.wait(LibraryHarness::jobOf(*r).ID).Status, "done");
         return recordOf(lib, "orchard-diary.md");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryHarness lib;
    lib.serve();
    const std::string dir = lib.h.dir / "notes";
    std::filesystem::create_directories(dir);
    lib.h.dir.Write("notes/orchard-diary.md", text);
    const std::string id = c.import(lib, dir);
    ASSERT_FALSE(id.empty());
    const indexer::DocRecord diary = *lib.manifest().Get(id);
    ASSERT_OK(lib.store().DeleteByDoc(id));
    indexer::RecoveryEntry other = wholeAgainEntryFor(diary);
    other.DocID = "another-document";
    other.Title = "Another";
    ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), {wholeAgainEntryFor(diary), other}));

    ASSERT_EQ(c.import(lib, dir), id);
    auto points = lib.store().DocChunks(id);
    ASSERT_OK(points);
    EXPECT_EQ(static_cast<int64_t>(points->size()), lib.manifest().Get(id)->Chunks);
    auto list = indexer::ReadRecoveryList(lib.dataDir());
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 1u) << "only the document stored whole leaves the list";
    EXPECT_EQ((*list)[0].DocID, "another-document");
  }
}

// After a start that listed documents: GET /api/status counts them, for
// the line on Work, and GET /api/library gives a listed document the
// passages the search index holds of it, not those its record names.
TEST(NeedsReimportWhole, StatusCountsTheListAndTheLibraryCountsTheIndex) {
  LibraryHarness lib;
  lib.serve();
  const indexer::DocRecord diary =
      wholeAgainImport(lib, "orchard-diary.md", "# Orchard diary\n\nThe pears ripened.\n\n## Autumn\n\nApples.");
  const indexer::DocRecord tea = wholeAgainImport(lib, "tea.md", "# Tea notes\n\nGreen tea is steeped briefly.");
  ASSERT_FALSE(diary.DocID.empty());
  ASSERT_FALSE(tea.DocID.empty());
  ASSERT_GT(diary.Chunks, 0);
  ASSERT_GT(tea.Chunks, 0);
  auto statusCount = [&]() -> int64_t {
    auto r = lib.h.get("/api/status");
    EXPECT_OK(r);
    if (!r) return -1;
    const core::json::Value v = wholeAgainJSON(*r);
    const core::json::Value* n = v.Find("needs_reimport");
    return n ? n->Int64() : 0;
  };
  auto chunksShown = [&](const std::string& id) -> int64_t {
    auto r = lib.h.get("/api/library");
    EXPECT_OK(r);
    if (!r) return -1;
    const core::json::Value v = wholeAgainJSON(*r);
    for (const core::json::Value& d : v.Find("documents")->Items()) {
      if (d.Find("doc_id")->String() == id) return d.Find("chunks")->Int64();
    }
    ADD_FAILURE() << id << " is not in the library";
    return -1;
  };
  EXPECT_EQ(statusCount(), 0);

  ASSERT_OK(lib.store().DeleteByDoc(diary.DocID));
  ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), {wholeAgainEntryFor(diary), wholeAgainEntryFor(tea)}));
  EXPECT_EQ(statusCount(), 2);
  EXPECT_EQ(chunksShown(diary.DocID), 0) << "the search index holds none of its passages";
  EXPECT_EQ(chunksShown(tea.DocID), tea.Chunks) << "a listed document whose passages are there";

  ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), {}));
  EXPECT_EQ(statusCount(), 0);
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
      // (An import names a file by its file name.)
      EXPECT_EQ(v.Find("message")->String(),
                diary.Title + " was imported again after it was listed, so it was kept; it no longer waits to be "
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
