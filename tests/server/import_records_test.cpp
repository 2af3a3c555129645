// The record of folder imports in flight (data/imports.json): an import VE
// MO stopped in the middle stays recorded with its counts and is reported
// as cut short; "Run the rest" imports the same folder again (what is
// already in skipped by its hash) and "Dismiss" forgets it; an import that
// ends leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/core/json.h"
#include "internal/server/library/library.h"
#include "tests/server/library_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::server::testing {
namespace {

using namespace std::chrono_literals;

// A folder of markdown files under the test's state folder.
std::string cutImportFolder(const LibraryHarness& lib, const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string dir = lib.h.dir / name;
  std::filesystem::create_directories(dir);
  for (const auto& [file, text] : files) lib.h.dir.Write(name + "/" + file, text);
  return dir;
}

core::json::Value statusOfCutImports(const LibraryHarness& lib) {
  auto r = lib.h.get("/api/status");
  EXPECT_OK(r);
  core::json::Value v;
  if (r) {
    EXPECT_OK(core::json::Unmarshal(r->Body, v)) << r->Body;
  }
  return v;
}

int64_t interruptedCount(const LibraryHarness& lib) {
  const core::json::Value v = statusOfCutImports(lib);
  const core::json::Value* n = v.Find("interrupted_imports");
  return n ? n->Int64() : 0;
}

TEST(ImportRecords, AnImportThatEndsLeavesNoRecord) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cutImportFolder(lib, "ends", {{"a.md", "# A\n\nApples grow on trees."}});
  auto done = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true})");
  EXPECT_EQ(done.Status, "done");
  EXPECT_FALSE(std::filesystem::exists(library::importRecordsPath(lib.dataDir())));
  EXPECT_EQ(interruptedCount(lib), 0);
}

// VE MO stops in the middle of a folder: the record stays with what was
// done, and once no import of the run owns it, it is reported as cut short.
TEST(ImportRecords, AnImportStoppedByVemoStaysRecordedWithItsCounts) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cutImportFolder(lib, "three", {{"1.md", "# One\n\nFirst file text."},
                                                         {"2.md", "# Two\n\nSecond file text."},
                                                         {"3.md", "# Three\n\nThird file text."}});
  testsupport::Fault slow;
  slow.Delay = 200ms;
  lib.h.ollama->SetFault(testsupport::OllamaStandIn::kEmbed, slow);
  auto started = lib.post("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})");
  ASSERT_OK(started);
  ASSERT_EQ(started->Status, 200) << started->Body;
  for (int i = 0; i < 20000 && lib.manifest().List().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(lib.manifest().List().empty());
  // While it runs the import is this run's own: not cut short.
  EXPECT_TRUE(library::interruptedImports(*lib.h.srv).empty());
  auto onDisk = library::readImportRecords(lib.dataDir());
  ASSERT_OK(onDisk);
  ASSERT_EQ(onDisk->size(), 1u);

  lib.h.Stop();
  onDisk = library::readImportRecords(lib.dataDir());
  ASSERT_OK(onDisk);
  ASSERT_EQ(onDisk->size(), 1u);
  const library::ImportRecord& rec = onDisk->front();
  EXPECT_EQ(rec.Kind, "folder");
  EXPECT_EQ(rec.DisplayPath, dir);
  EXPECT_EQ(rec.FilesTotal, 3);
  EXPECT_GE(rec.FilesDone, 1);
  EXPECT_LT(rec.FilesDone, 3);
  EXPECT_FALSE(rec.Summarize);

  auto cut = library::interruptedImports(*lib.h.srv);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(cut[0].CanResume);
  EXPECT_EQ(cut[0].Message, library::interruptedImportMessage(rec));
  EXPECT_NE(cut[0].Message.find("cut short when VE MO stopped"), std::string::npos) << cut[0].Message;
  EXPECT_NE(cut[0].Message.find(std::to_string(rec.FilesDone) + " of its 3 files were imported"), std::string::npos)
      << cut[0].Message;
}

// Files sent from the page: the same, but the rest is added there again
// (the files are gone with the stopped import's staging folder).
TEST(ImportRecords, AnUploadStoppedByVemoIsReportedButNotRunAgain) {
  LibraryHarness lib;
  lib.serve();
  testsupport::Fault slow;
  slow.Delay = 200ms;
  lib.h.ollama->SetFault(testsupport::OllamaStandIn::kEmbed, slow);
  auto started = lib.upload({{"file", "one.md", "# One\n\nFirst file text.", ""},
                             {"file", "two.md", "# Two\n\nSecond file text.", ""},
                             {"file", "three.md", "# Three\n\nThird file text.", ""}});
  ASSERT_OK(started);
  ASSERT_EQ(started->Status, 200) << started->Body;
  for (int i = 0; i < 20000 && lib.manifest().List().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(lib.manifest().List().empty());
  lib.h.Stop();
  auto cut = library::interruptedImports(*lib.h.srv);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Kind, "upload");
  EXPECT_FALSE(cut[0].CanResume);
  EXPECT_TRUE(cut[0].Message.starts_with("The import of 3 files chosen in the browser was cut short when VE MO stopped."))
      << cut[0].Message;
  EXPECT_TRUE(cut[0].Message.ends_with("Add the files again to import the rest: files already imported are skipped."))
      << cut[0].Message;
}

// The card's sentence says what was done and what was imported again.
TEST(ImportRecords, TheCardSaysHowFarTheImportCame) {
  library::ImportRecord r;
  r.Kind = "folder";
  r.DisplayPath = "/home/ana/Notes";
  r.FilesTotal = 500;
  r.FilesDone = 120;
  r.Reimported = 35;
  EXPECT_EQ(library::interruptedImportMessage(r),
            "The import of /home/ana/Notes was cut short when VE MO stopped. 120 of its 500 files were imported, 35 "
            "of them imported again as a newer version. Run the rest to import what is missing: files already "
            "imported are skipped.");
  r.Reimported = 1;
  r.FilesTotal = 0;
  EXPECT_EQ(library::interruptedImportMessage(r),
            "The import of /home/ana/Notes was cut short when VE MO stopped. 120 of its files were imported, 1 of "
            "them imported again as a newer version. Run the rest to import what is missing: files already imported "
            "are skipped.");
}

// A record left by a crash: the status counts it, "Run the rest" imports the
// folder again (the files already in are skipped) and the record goes;
// "Dismiss" forgets another; an unknown one is 404.
TEST(ImportRecords, RunTheRestOrDismiss) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cutImportFolder(lib, "notes", {{"a.md", "# A\n\nApples grow on trees."},
                                                         {"b.md", "# B\n\nBees make honey."}});
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true})").Status, "done");
  lib.h.dir.Write("notes/c.md", "# C\n\nCherries are red.");

  library::ImportRecord cut;
  cut.ID = "crashed";
  cut.Kind = "folder";
  cut.Path = dir;
  cut.DisplayPath = dir;
  cut.FilesTotal = 3;
  cut.FilesDone = 2;
  cut.Collection = "Garden";
  cut.Profile = "quick";
  cut.EnrichmentMode = "local";
  cut.EvidenceBasis = "sources";
  library::ImportRecord other = cut;
  other.ID = "other";
  ASSERT_OK(library::writeImportRecords(lib.dataDir(), {cut, other}));
  EXPECT_EQ(interruptedCount(lib), 2);

  auto listed = lib.h.get("/api/imports/interrupted");
  ASSERT_OK(listed);
  EXPECT_NE(listed->Body.find(R"("id":"crashed")"), std::string::npos) << listed->Body;
  EXPECT_NE(listed->Body.find(R"("can_resume":true)"), std::string::npos) << listed->Body;

  auto resumed = lib.post("/api/imports/interrupted/crashed/resume", "{}");
  ASSERT_OK(resumed);
  ASSERT_EQ(resumed->Status, 200) << resumed->Body;
  auto job = lib.wait(LibraryHarness::jobOf(*resumed).ID);
  ASSERT_TRUE(job.Result && job.Result->Counts);
  EXPECT_EQ(job.Result->Counts->Succeeded, 1);
  EXPECT_EQ(job.Result->Counts->Skipped, 2);
  // The rest was imported with the import's own filing.
  bool cherries = false;
  for (const auto& d : lib.manifest().List()) {
    if (d.Origin.ends_with("c.md")) {
      cherries = true;
      EXPECT_EQ(d.Collection, "Garden");
    }
  }
  EXPECT_TRUE(cherries);
  EXPECT_EQ(interruptedCount(lib), 1);

  auto again = lib.post("/api/imports/interrupted/crashed/resume", "{}");
  ASSERT_OK(again);
  EXPECT_EQ(again->Status, 404);
  auto dismissed = lib.post("/api/imports/interrupted/other/dismiss", "{}");
  ASSERT_OK(dismissed);
  EXPECT_EQ(dismissed->Status, 200) << dismissed->Body;
  EXPECT_EQ(interruptedCount(lib), 0);
  EXPECT_FALSE(std::filesystem::exists(library::importRecordsPath(lib.dataDir())));
  auto gone = lib.post("/api/imports/interrupted/other/dismiss", "{}");
  ASSERT_OK(gone);
  EXPECT_EQ(gone->Status, 404);
}

}  // namespace
}  // namespace vemo::server::testing
