// The documents the library repair listed for re-import, on the Knowledge
// base: GET /api/library names them, GET /api/library/needs-reimport lists
// them with what the page shows, and each can be imported again (when its
// source reads) or removed, after which it is no longer listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/core/json.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/library_repair.h"
#include "tests/server/library_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::server::testing {
namespace {

core::json::Value reimportJSON(const testsupport::RawResponse& r) {
  core::json::Value v;
  EXPECT_OK(core::json::Unmarshal(r.Body, v)) << r.Body;
  return v;
}

std::vector<std::string> listedReimportIDs(const std::string& dataDir) {
  std::vector<std::string> ids;
  auto list = indexer::ReadRecoveryList(dataDir);
  EXPECT_OK(list);
  if (list) {
    for (const auto& e : *list) ids.push_back(e.DocID);
  }
  return ids;
}

TEST(NeedsReimport, ListedMarkedImportedAgainOrRemoved) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = lib.h.dir / "kept";
  std::filesystem::create_directories(dir);
  lib.h.dir.Write("kept/tea.md", "# Tea\n\nGreen tea is steeped briefly.");
  lib.h.dir.Write("kept/rivers.md", "# Rivers\n\nThe Vardar flows south.");
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true})").Status, "done");
  std::string tea, rivers;
  for (const auto& d : lib.manifest().List()) (d.Origin.ends_with("tea.md") ? tea : rivers) = d.DocID;
  ASSERT_FALSE(tea.empty());
  ASSERT_FALSE(rivers.empty());
  const std::string gone = indexer::DocIDFor("/home/ana/gone.md");
  ASSERT_OK(indexer::WriteRecoveryList(
      lib.dataDir(), {{tea, "Tea", dir + "/tea.md", "", "some of its passages are missing", true},
                      {rivers, "Rivers", dir + "/rivers.md", "", "its passages are of another version", true},
                      {gone, "Gone <b>", "/home/ana/gone.md", "", "its file is gone", false}}));

  // The library's list names them, whatever the page shows.
  auto page = lib.h.get("/api/library?page_size=1");
  ASSERT_OK(page);
  ASSERT_EQ(page->Status, 200);
  EXPECT_EQ(core::json::Marshal(*reimportJSON(*page).Find("needs_reimport")).value_or(""),
            "[\"" + tea + "\",\"" + rivers + "\",\"" + gone + "\"]");

  auto listed = lib.h.get("/api/library/needs-reimport");
  ASSERT_OK(listed);
  ASSERT_EQ(listed->Status, 200);
  const core::json::Value docs = *reimportJSON(*listed).Find("documents");
  ASSERT_EQ(docs.Items().size(), 3u);
  EXPECT_EQ(docs.Items()[0].Find("reason")->String(), "some of its passages are missing");
  EXPECT_TRUE(docs.Items()[0].Find("readable")->Bool());
  EXPECT_TRUE(docs.Items()[0].Find("in_library")->Bool());
  EXPECT_EQ(docs.Items()[2].Find("origin")->String(), "/home/ana/gone.md");
  EXPECT_FALSE(docs.Items()[2].Find("readable")->Bool());
  EXPECT_FALSE(docs.Items()[2].Find("in_library")->Bool());

  // A source that cannot be read is not imported again: the sentence says
  // what to do.
  auto refused = lib.post("/api/library/needs-reimport/" + gone + "/import", "{}");
  ASSERT_OK(refused);
  EXPECT_EQ(refused->Status, 409);
  EXPECT_EQ(refused->Body,
            "VE MO cannot read its file /home/ana/gone.md any more: bring the file back to where it was and press "
            "Import again, or press Remove to take it out of the library.\n");

  // A file that is there but empty is refused with the sentence the repair
  // listed it with ("is now empty"), never as a file that cannot be found.
  lib.h.dir.Write("kept/juniper-notes.md", "");
  const std::string juniper = dir + "/juniper-notes.md";
  {
    auto withEmpty = indexer::ReadRecoveryList(lib.dataDir());
    ASSERT_OK(withEmpty);
    withEmpty->push_back({indexer::DocIDFor(juniper), "Juniper notes", juniper, "",
                          indexer::UnreadableAdvice(juniper, "", true), false});
    ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), *withEmpty));
    auto emptyRefused = lib.post("/api/library/needs-reimport/" + indexer::DocIDFor(juniper) + "/import", "{}");
    ASSERT_OK(emptyRefused);
    EXPECT_EQ(emptyRefused->Status, 409);
    EXPECT_EQ(emptyRefused->Body, indexer::UnreadableAdvice(juniper, "", true) + "\n");
    withEmpty->pop_back();
    ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), *withEmpty));
  }

  // An upload VE MO keeps no copy of: the refusal is the same sentence the
  // repair listed it with, naming the file and the upload that brings it
  // back, never its internal address.
  const std::string upload = "upload://upload-stable/otter-dock.txt";
  auto list = indexer::ReadRecoveryList(lib.dataDir());
  ASSERT_OK(list);
  list->push_back({indexer::DocIDFor(upload), "Otter dock", upload, "", "None of its passages are in the search index. " +
                   indexer::UnreadableAdvice(upload, "", false), false});
  ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), *list));
  auto uploadRefused = lib.post("/api/library/needs-reimport/" + indexer::DocIDFor(upload) + "/import", "{}");
  ASSERT_OK(uploadRefused);
  EXPECT_EQ(uploadRefused->Status, 409);
  EXPECT_EQ(uploadRefused->Body,
            "VE MO keeps no copy of the file otter-dock.txt you uploaded: upload it again on Add sources, which imports "
            "it whole and takes it off this list, or press Remove to take it out of the library.\n");
  list->pop_back();
  ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), *list));

  // Removed: the record and its passages go through the removal, then the
  // entry.
  auto removed = lib.post("/api/library/needs-reimport/" + rivers + "/remove", "{}");
  ASSERT_OK(removed);
  EXPECT_EQ(removed->Status, 200) << removed->Body;
  EXPECT_FALSE(lib.manifest().Get(rivers).has_value());
  auto points = lib.store().DocPoints(rivers);
  ASSERT_OK(points);
  EXPECT_TRUE(points->empty());
  EXPECT_EQ(listedReimportIDs(lib.dataDir()), (std::vector<std::string>{tea, gone}));
  // Only listed entries are removed here.
  auto unknown = lib.post("/api/library/needs-reimport/" + rivers + "/remove", "{}");
  ASSERT_OK(unknown);
  EXPECT_EQ(unknown->Status, 404);

  // An entry without a record: only the entry goes.
  removed = lib.post("/api/library/needs-reimport/" + gone + "/remove", "{}");
  ASSERT_OK(removed);
  EXPECT_EQ(removed->Status, 200) << removed->Body;
  EXPECT_EQ(listedReimportIDs(lib.dataDir()), (std::vector<std::string>{tea}));

  // Imported again: the entry is dropped once its passages are stored, and
  // the list with it.
  auto again = lib.post("/api/library/needs-reimport/" + tea + "/import", "{}");
  ASSERT_OK(again);
  ASSERT_EQ(again->Status, 200) << again->Body;
  EXPECT_EQ(lib.wait(LibraryHarness::jobOf(*again).ID).Status, "done");
  EXPECT_TRUE(lib.manifest().Get(tea).has_value());
  EXPECT_FALSE(std::filesystem::exists(indexer::RecoveryListPath(lib.dataDir())));
  page = lib.h.get("/api/library");
  ASSERT_OK(page);
  EXPECT_EQ(core::json::Marshal(*reimportJSON(*page).Find("needs_reimport")).value_or(""), "[]");
}

}  // namespace
}  // namespace vemo::server::testing
