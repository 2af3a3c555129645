// What the page says of an import cut short, and how such an import's job
// ends: the card counts what the library holds of the import (not the
// counts its record kept, written at most once a second), knows the total
// from the start, and leaves out clauses that say nothing; a job the search
// index cut short ends "stopped", and the rest of an import ends "done" with
// the files already in the library; a damaged record set aside is said on
// the status until the person dismisses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/server/library/library.h"
#include "tests/server/library_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using namespace std::chrono_literals;

std::string cardFolder(const LibraryHarness& lib, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string dir = lib.h.dir / name;
  std::filesystem::create_directories(dir);
  for (const auto& [file, text] : files) lib.h.dir.Write(name + "/" + file, text);
  return dir;
}

std::string cardText(const core::json::Value& c, std::string_view key) {
  const core::json::Value* v = c.Find(key);
  return v != nullptr && v->IsString() ? v->String() : "";
}

int64_t cardCount(const core::json::Value& c, std::string_view key) {
  const core::json::Value* v = c.Find(key);
  return v != nullptr ? v->Int64() : -1;
}

// The library holds two files of the folder imported since the import
// started: the card says two, whatever the record kept, and not the file
// imported before it started, nor a file of a folder beside it whose name
// starts the same. An upload is counted by its own files.
TEST(CutImportCard, CountsWhatTheLibraryHoldsOfTheImport) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cardFolder(lib, "notes", {{"old.md", "# Old\n\nOld notes on owls."}});
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})").Status, "done");
  const core::Time started = core::Now().UTC();
  lib.h.dir.Write("notes/a.md", "# A\n\nAsters flower in autumn.");
  lib.h.dir.Write("notes/b.md", "# B\n\nBeeches keep dry leaves.");
  const std::string beside = cardFolder(lib, "notes-b", {{"x.md", "# X\n\nXylophones are wooden."}});
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})").Status, "done");
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + beside + R"(", "dir": true, "summarize": false})").Status,
            "done");

  library::ImportRecord folder;
  folder.ID = "counted";
  folder.Kind = "folder";
  folder.Path = folder.DisplayPath = dir;
  folder.StartedAt = started;
  folder.FilesTotal = 4;
  folder.FilesDone = 0;  // written before the files went in
  library::ImportRecord upload = folder;
  upload.ID = "sent";
  upload.Kind = "upload";
  upload.Path.clear();
  upload.DisplayPath = "2 files";
  upload.FilesTotal = 2;
  upload.FilesDone = 2;
  upload.Reimported = 1;
  upload.Origins = {dir + "/a.md", dir + "/old.md"};
  ASSERT_OK(library::writeImportRecords(lib.dataDir(), {folder, upload}));

  const core::json::Value list = routeAnswerJSON(lib, "GET", "/api/imports/interrupted");
  const core::json::Value* c = cutImportCard(list, "counted");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(cardCount(*c, "files_done"), 2);
  EXPECT_EQ(cardCount(*c, "files_total"), 4);
  EXPECT_NE(cardText(*c, "message").find(" 2 of its 4 files were imported. Run the rest"), std::string::npos)
      << cardText(*c, "message");
  const core::json::Value* u = cutImportCard(list, "sent");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(cardCount(*u, "files_done"), 1);
  EXPECT_EQ(cardCount(*u, "reimported"), 1);
  EXPECT_NE(cardText(*u, "message").find(" 1 of its 2 files was imported, as a newer version of a document already "
                                         "in the library. Add the files again"),
            std::string::npos)
      << cardText(*u, "message");
}

// The counts in words: a clause that says nothing is left out, counts of
// one are singular, an unknown total is not made up.
TEST(CutImportCard, TheSentenceSaysOnlyWhatHappened) {
  struct Case {
    int64_t done, total, reimported;
    const char* says;
  };
  const Case cases[] = {
      {0, 60, 0, " None of its 60 files were imported. Run"},
      {0, 0, 0, " None of its files were imported. Run"},
      {1, 3, 0, " 1 of its 3 files was imported. Run"},
      {1, 1, 0, " Its one file was imported. Run"},
      {0, 1, 0, " Its one file was not imported. Run"},
      {209, 210, 0, " 209 of its 210 files were imported. Run"},
      {7, 0, 0, " 7 of its files were imported. Run"},
      {120, 500, 35, " 120 of its 500 files were imported, 35 of them imported again as a newer version. Run"},
      {3, 5, 3, " 3 of its 5 files were imported, all of them as newer versions of documents already in the library. Run"},
      {0, 5, 2, " None of its 5 files were imported. Run"},
      // Counts of a thousand and more are grouped as a person reads them.
      {244, 2000, 0, " 244 of its 2,000 files were imported. Run"},
      {12345, 1234567, 1000, " 12,345 of its 1,234,567 files were imported, 1,000 of them imported again as a newer "
                             "version. Run"},
      {0, 20000, 0, " None of its 20,000 files were imported. Run"},
  };
  for (const Case& c : cases) {
    library::ImportRecord r;
    r.Kind = "folder";
    r.DisplayPath = "/home/ana/Notes";
    r.FilesDone = c.done;
    r.FilesTotal = c.total;
    r.Reimported = c.reimported;
    const std::string text = library::interruptedImportMessage(r);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(" 0 of"), std::string::npos) << text;
  }
}

// The total is on disk as soon as the folder walk knows it, before the
// first file is in: an import killed in its first second still says how
// many files it had.
TEST(CutImportCard, TheTotalIsRecordedBeforeTheFirstFileIsIn) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cardFolder(lib, "slow", {{"1.md", "# One\n\nOaks live long."},
                                                   {"2.md", "# Two\n\nPines keep needles."},
                                                   {"3.md", "# Three\n\nElms grow tall."}});
  demo::Fault slow;
  slow.Delay = 400ms;
  lib.h.ollama->SetFault(demo::OllamaStandIn::kEmbed, slow);
  auto started = lib.post("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})");
  ASSERT_OK(started);
  ASSERT_EQ(started->Status, 200) << started->Body;
  // Read in this order, a record with the total and an empty library mean
  // the total was on disk while the library was still empty.
  bool totalOnDisk = false;
  size_t inLibrary = 0;
  ASSERT_TRUE(vemo::testing::WaitUntil(
      [&] {
        std::lock_guard lock(lib.h.srv->importRecordsMu);
        auto onDisk = library::readImportRecords(lib.dataDir());
        totalOnDisk = onDisk && onDisk->size() == 1 && onDisk->front().FilesTotal == 3;
        inLibrary = lib.manifest().List().size();
        return totalOnDisk || inLibrary > 0;
      },
      30s));
  EXPECT_TRUE(totalOnDisk);
  EXPECT_EQ(inLibrary, 0u);
  EXPECT_EQ(lib.wait(LibraryHarness::jobOf(*started).ID).Status, "done");
}

// The search index stops answering in the middle of a folder: the job ends
// "stopped", its last line says how far it came and what to run, and no
// line calls it an error.
TEST(CutImportJob, AnImportTheIndexCutShortEndsStoppedNotFailed) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cardFolder(lib, "five", {{"1.md", "# One\n\nOats grow in fields."},
                                                   {"2.md", "# Two\n\nPears ripen late."},
                                                   {"3.md", "# Three\n\nQuinces are hard."},
                                                   {"4.md", "# Four\n\nRadishes are quick."},
                                                   {"5.md", "# Five\n\nSpinach likes shade."}});
  const char* const collection = demo::QdrantStandIn::kGetCollection;
  lib.h.qdrant->FailCall(collection, lib.h.qdrant->Calls(collection) + 3, {.Status = 503});
  auto job = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})");
  EXPECT_EQ(job.Status, "stopped");
  ASSERT_TRUE(job.Result);
  EXPECT_EQ(job.Result->Completion, "stopped");
  auto whole = lib.h.srv->jobSnapshotByID(job.ID);
  ASSERT_TRUE(whole && whole->Log && !whole->Log->empty());
  EXPECT_TRUE(whole->Log->back().starts_with(
      "The search index stopped answering, so the import stopped: 2 of its 5 files were imported;"))
      << whole->Log->back();
  EXPECT_TRUE(whole->Log->back().ends_with("Run the rest once it answers (files already imported are skipped)."))
      << whole->Log->back();
  for (const std::string& line : *whole->Log) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

// The rest of a cut import over files already in the library finishes
// like any import: "done", its unchanged files counted as skipped, not as
// an issue.
TEST(CutImportJob, TheRestEndsDoneWithTheFilesAlreadyIn) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cardFolder(lib, "rest", {{"a.md", "# A\n\nAlders grow by water."},
                                                   {"b.md", "# B\n\nBirches have white bark."}});
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})").Status, "done");
  lib.h.dir.Write("rest/c.md", "# C\n\nCedars smell sweet.");
  library::ImportRecord cut;
  cut.ID = "rest";
  cut.Kind = "folder";
  cut.Path = cut.DisplayPath = dir;
  cut.FilesTotal = 3;
  cut.FilesDone = 2;
  ASSERT_OK(library::writeImportRecords(lib.dataDir(), {cut}));
  auto resumed = lib.post("/api/imports/interrupted/rest/resume", "{}");
  ASSERT_OK(resumed);
  ASSERT_EQ(resumed->Status, 200) << resumed->Body;
  auto job = lib.wait(LibraryHarness::jobOf(*resumed).ID);
  EXPECT_EQ(job.Status, "done");
  ASSERT_TRUE(job.Result && job.Result->Counts);
  EXPECT_EQ(job.Result->Completion, "complete");
  EXPECT_EQ(job.Result->Counts->Succeeded, 1);
  EXPECT_EQ(job.Result->Counts->Skipped, 2);
}

// A damaged record set aside is said on the status, naming the copy, at
// every read until the person dismisses it; then not again.
TEST(CutImportCard, ADamagedRecordSetAsideIsOnTheStatusUntilDismissed) {
  LibraryHarness lib;
  lib.serve();
  lib.h.dir.Write(std::string(library::importRecordsName), "{\"imports\": [{\"id\": 7");
  for (int read = 0; read < 2; ++read) {
    const core::json::Value status = routeAnswerJSON(lib, "GET", "/api/status");
    const std::string copy = cardText(status, "import_records_set_aside");
    EXPECT_TRUE(std::filesystem::path(copy).filename().string().starts_with("imports.json.corrupt-copy-")) << copy;
    EXPECT_TRUE(std::filesystem::exists(copy)) << copy;
  }
  (void)routeAnswerJSON(lib, "POST", "/api/imports/set-aside/dismiss");
  const core::json::Value after = routeAnswerJSON(lib, "GET", "/api/status");
  EXPECT_EQ(after.Find("import_records_set_aside"), nullptr);
}

}  // namespace
}  // namespace vemo::server::testing
