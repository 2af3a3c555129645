// The record of folder imports in flight (data/imports.json): an import VE
// MO stopped in the middle stays recorded with its counts and is reported
// as cut short; "Run the rest" imports the same folder again (what is
// already in skipped by its hash) and "Dismiss" forgets it; an import that
// ends leaves nothing behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/strings.h"
#include "internal/platform/file.h"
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
  demo::Fault slow;
  slow.Delay = 200ms;
  lib.h.ollama->SetFault(demo::OllamaStandIn::kEmbed, slow);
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
  EXPECT_NE(cut[0].Message.find(std::to_string(rec.FilesDone) + " of its 3 files " +
                                 (rec.FilesDone == 1 ? "was" : "were") + " imported"),
            std::string::npos)
      << cut[0].Message;
}

// Files sent from the page: the same, but the rest is added there again
// (the files are gone with the stopped import's staging folder).
TEST(ImportRecords, AnUploadStoppedByVemoIsReportedButNotRunAgain) {
  LibraryHarness lib;
  lib.serve();
  demo::Fault slow;
  slow.Delay = 200ms;
  lib.h.ollama->SetFault(demo::OllamaStandIn::kEmbed, slow);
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

// An upload is on disk before it waits for the local AI or the library: a
// kill while its card says it waits leaves the entry that says so at the
// next start, and a turn-off then keeps it as cut short with nothing in.
TEST(ImportRecords, AnUploadIsRecordedBeforeItWaits) {
  LibraryHarness lib;
  auto localAI = std::make_shared<LocalAIReadiness>();
  lib.h.srv->LocalAI = localAI;
  lib.serve();
  auto started = lib.upload({{"file", "one.md", "# One\n\nFirst file text.", ""},
                             {"file", "two.md", "# Two\n\nSecond file text.", ""}});
  ASSERT_OK(started);
  ASSERT_EQ(started->Status, 200) << started->Body;
  // What a kill now leaves.
  auto onDisk = library::readImportRecords(lib.dataDir());
  ASSERT_OK(onDisk);
  ASSERT_EQ(onDisk->size(), 1u);
  EXPECT_EQ(onDisk->front().Kind, "upload");
  EXPECT_EQ(onDisk->front().FilesTotal, 2);
  EXPECT_EQ(onDisk->front().Origins,
            (std::vector<std::string>{"upload://upload-stable/one.md", "upload://upload-stable/two.md"}));
  // This run's own while it waits.
  EXPECT_TRUE(library::interruptedImports(*lib.h.srv).empty());

  lib.h.Stop();
  auto cut = library::interruptedImports(*lib.h.srv);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Message,
            "The import of 2 files chosen in the browser was cut short when VE MO stopped. None of its 2 files were "
            "imported. Add the files again to import the rest: files already imported are skipped.");
}

// An upload that did not start (the local AI never answered) was not cut
// short: its entry goes with it.
TEST(ImportRecords, AnUploadThatNeverRanLeavesNoRecord) {
  LibraryHarness lib;
  auto localAI = std::make_shared<LocalAIReadiness>();
  lib.h.srv->LocalAI = localAI;
  lib.h.srv->modelServerStartWait = 50ms;
  lib.serve();
  auto started = lib.upload({{"file", "one.md", "# One\n\nFirst file text.", ""}});
  ASSERT_OK(started);
  ASSERT_EQ(started->Status, 200) << started->Body;
  auto job = core::json::Value();
  ASSERT_OK(core::json::Unmarshal(started->Body, job));
  const jobResponse ended = lib.wait(job.Find("id")->Int64());
  EXPECT_EQ(ended.Status, "failed");
  EXPECT_FALSE(std::filesystem::exists(library::importRecordsPath(lib.dataDir())));
  EXPECT_TRUE(library::interruptedImports(*lib.h.srv).empty());
}

// The cut card of an upload goes once every one of its files was added
// again: nothing is left to add.
TEST(ImportRecords, AnUploadAddedAgainWholeHasNoCard) {
  LibraryHarness lib;
  lib.serve();
  library::ImportRecord cutShort;
  cutShort.ID = "cut-upload";
  cutShort.Kind = "upload";
  cutShort.DisplayPath = "2 files";
  cutShort.StartedAt = core::Now().UTC().Add(-std::chrono::minutes(5));
  cutShort.FilesTotal = 2;
  cutShort.Origins = {"upload://upload-stable/one.md", "upload://upload-stable/two.md"};
  ASSERT_OK(library::writeImportRecords(lib.dataDir(), {cutShort}));
  auto first = lib.upload({{"file", "one.md", "# One\n\nFirst file text.", ""}});
  ASSERT_OK(first);
  core::json::Value job;
  ASSERT_OK(core::json::Unmarshal(first->Body, job));
  EXPECT_EQ(lib.wait(job.Find("id")->Int64()).Status, "done");
  // Half of it is back: the card says what is left.
  auto cut = library::interruptedImports(*lib.h.srv);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(core::Contains(cut[0].Message, "1 of its 2 files was imported")) << cut[0].Message;

  auto both = lib.upload({{"file", "one.md", "# One\n\nFirst file text.", ""},
                          {"file", "two.md", "# Two\n\nSecond file text.", ""}});
  ASSERT_OK(both);
  ASSERT_OK(core::json::Unmarshal(both->Body, job));
  EXPECT_EQ(lib.wait(job.Find("id")->Int64()).Status, "done");
  EXPECT_TRUE(library::interruptedImports(*lib.h.srv).empty());
  EXPECT_EQ(interruptedCount(lib), 0);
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

bool cutImportCanResume(const core::json::Value& c) {
  const core::json::Value* v = c.Find("can_resume");
  return v != nullptr && v->IsBool() && v->Bool();
}

std::string cutImportMessage(const core::json::Value& c) {
  const core::json::Value* v = c.Find("message");
  return v != nullptr && v->IsString() ? v->String() : "";
}

// The search index stops answering in the middle of a folder: the import
// ends there, cut short; the files it did not reach are neither counted nor
// refused, its entry stays, and "Run the rest" is offered once the index
// answers again and then imports the rest.
TEST(ImportRecords, AnIndexThatStopsAnsweringCutsTheImportShortAndTheRestRunsOnceItAnswers) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cutImportFolder(lib, "five", {{"1.md", "# One\n\nOats grow in fields."},
                                                        {"2.md", "# Two\n\nPears ripen late."},
                                                        {"3.md", "# Three\n\nQuinces are hard."},
                                                        {"4.md", "# Four\n\nRadishes are quick."},
                                                        {"5.md", "# Five\n\nSpinach likes shade."}});
  // Every file asks the index first; the third time it answers 503.
  const char* const collection = demo::QdrantStandIn::kGetCollection;
  lib.h.qdrant->FailCall(collection, lib.h.qdrant->Calls(collection) + 3, {.Status = 503});
  auto job = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})");
  ASSERT_TRUE(job.Result && job.Result->Counts) << job.Status;
  EXPECT_EQ(job.Result->Counts->Succeeded, 2);
  EXPECT_EQ(job.Result->Counts->Failed, 0);
  EXPECT_EQ(job.Result->Counts->Cancelled, 0);
  EXPECT_FALSE(job.Result->Refused && !job.Result->Refused->empty());
  auto whole = lib.h.srv->jobSnapshotByID(job.ID);
  ASSERT_TRUE(whole && whole->Log && !whole->Log->empty());
  EXPECT_NE(whole->Log->back().find("Run the rest"), std::string::npos) << whole->Log->back();
  EXPECT_NE(whole->Log->back().find("none of them was counted as unreadable"), std::string::npos)
      << whole->Log->back();

  auto onDisk = library::readImportRecords(lib.dataDir());
  ASSERT_OK(onDisk);
  ASSERT_EQ(onDisk->size(), 1u);
  const std::string id = onDisk->front().ID;
  EXPECT_EQ(onDisk->front().CutBy, library::importCutBySearchIndex);
  EXPECT_EQ(onDisk->front().FilesDone, 2);
  EXPECT_EQ(onDisk->front().FilesTotal, 5);
  EXPECT_EQ(interruptedCount(lib), 1);

  // While the index does not answer, the card says so and the rest waits.
  lib.h.qdrant->SetFault(collection, {.Drop = true});
  {
    const core::json::Value list = routeAnswerJSON(lib, "GET", "/api/imports/interrupted");
    const core::json::Value* c = cutImportCard(list, id);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(cutImportCanResume(*c));
    EXPECT_NE(cutImportMessage(*c).find("when the search index stopped answering"), std::string::npos)
        << cutImportMessage(*c);
    EXPECT_NE(cutImportMessage(*c).find("does not answer yet"), std::string::npos) << cutImportMessage(*c);
    auto refused = lib.post("/api/imports/interrupted/" + id + "/resume", "{}");
    ASSERT_OK(refused);
    EXPECT_EQ(refused->Status, 503) << refused->Body;
  }
  lib.h.qdrant->ClearFaults(collection);
  {
    const core::json::Value list = routeAnswerJSON(lib, "GET", "/api/imports/interrupted");
    const core::json::Value* c = cutImportCard(list, id);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(cutImportCanResume(*c));
    EXPECT_NE(cutImportMessage(*c).find("Run the rest"), std::string::npos) << cutImportMessage(*c);
  }
  auto resumed = lib.post("/api/imports/interrupted/" + id + "/resume", "{}");
  ASSERT_OK(resumed);
  ASSERT_EQ(resumed->Status, 200) << resumed->Body;
  auto rest = lib.wait(LibraryHarness::jobOf(*resumed).ID);
  ASSERT_TRUE(rest.Result && rest.Result->Counts);
  EXPECT_EQ(rest.Result->Counts->Succeeded, 3);
  EXPECT_EQ(rest.Result->Counts->Skipped, 2);
  EXPECT_EQ(lib.manifest().List().size(), 5u);
  EXPECT_EQ(interruptedCount(lib), 0);
  EXPECT_FALSE(std::filesystem::exists(library::importRecordsPath(lib.dataDir())));
}

// A data/imports.json that VE MO cannot have written is set aside (a copy
// beside it, 0600; a link's target never read or copied), said once on the
// terminal, and the records go on without it: a later cut import gets its
// card, in a file written 0600.
TEST(ImportRecords, ADamagedRecordIsSetAsideOnceAndSaid) {
  LibraryHarness lib;
  const std::string outside = lib.h.dir / "elsewhere.json";
  const std::string valid =
      R"({"imports": [{"id": "x", "kind": "folder", "path": "/n", "display_path": "/n", "files_total": 2, "files_done": 1, "reimported": 0}]})";
  lib.h.dir.Write("elsewhere.json", valid);
  struct Case {
    const char* name;
    std::string bytes;  // empty: a link to outside
  };
  const std::vector<Case> cases = {
      {"garbage", "\x01not json at all{{"},
      {"cut in half", valid.substr(0, valid.size() / 2)},
      {"wrong types", R"({"imports": [{"id": 7, "kind": ["folder"], "files_total": "two"}]})"},
      {"a link to another file", ""},
      {"a negative count",
       R"({"imports": [{"id": "x", "kind": "folder", "path": "/n", "display_path": "/n", "files_total": 2, "files_done": -9223372036854775808, "reimported": 0}]})"},
      {"an unknown kind",
       R"({"imports": [{"id": "x", "kind": "website", "path": "/n", "display_path": "/n", "files_total": 2, "files_done": 1, "reimported": 0}]})"},
  };
  const std::string path = library::importRecordsPath(lib.dataDir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(lib.dataDir())) {
      if (e.path().filename().string().starts_with("imports.json.corrupt-copy-")) std::filesystem::remove(e.path());
    }
    if (c.bytes.empty()) {
      ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
    } else {
      lib.h.dir.Write(std::string(library::importRecordsName), c.bytes);
    }
    std::vector<std::string> said;
    std::mutex saidMu;
    core::LogSink previous = core::SetLogOutput([&](std::string_view line) {
      std::lock_guard l(saidMu);
      said.emplace_back(line);
    });
    // Read as every start and every status reads it: twice.
    const auto first = library::interruptedImports(*lib.h.srv);
    const auto second = library::interruptedImports(*lib.h.srv);
    core::SetLogOutput(previous);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    std::vector<std::string> copies;
    for (const auto& e : std::filesystem::directory_iterator(lib.dataDir())) {
      if (e.path().filename().string().starts_with("imports.json.corrupt-copy-")) copies.push_back(e.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(copies[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto copied = platform::ReadFile(copies[0]);
    ASSERT_OK(copied);
    if (c.bytes.empty()) {
      EXPECT_EQ(*copied, "a symbolic link to " + outside);
      auto target = platform::ReadFile(outside);
      ASSERT_OK(target);
      EXPECT_EQ(*target, valid);
    } else {
      EXPECT_EQ(*copied, c.bytes);
    }
    int lines = 0;
    for (const std::string& l : said) {
      if (l.find("was set aside as " + copies[0]) != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1) << ::testing::PrintToString(said);
  }

  // The records go on: an entry written now is in a file of mode 0600, even
  // where the file was 0644 before.
  lib.h.dir.Write(std::string(library::importRecordsName), valid);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  library::ImportRecord more;
  more.ID = "y";
  more.Kind = "folder";
  more.Path = more.DisplayPath = "/m";
  auto now = library::readImportRecords(lib.dataDir());
  ASSERT_OK(now);
  ASSERT_EQ(now->size(), 1u);
  now->push_back(more);
  ASSERT_OK(library::writeImportRecords(lib.dataDir(), *now));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(library::interruptedImports(*lib.h.srv).size(), 2u);
}

// Presses of "Run the rest" that arrive together start one import: the
// others are refused with a sentence, and the cut entry stays on disk while
// the rest runs (a stop before the new run wrote anything keeps it).
TEST(ImportRecords, PressesOfRunTheRestTogetherStartOneImport) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cutImportFolder(lib, "twice", {{"a.md", "# A\n\nAlders grow by water."},
                                                         {"b.md", "# B\n\nBirches have white bark."}});
  library::ImportRecord cut;
  cut.ID = "pressed";
  cut.Kind = "folder";
  cut.Path = cut.DisplayPath = dir;
  cut.FilesTotal = 2;
  ASSERT_OK(library::writeImportRecords(lib.dataDir(), {cut}));
  demo::Fault slow;
  slow.Delay = 300ms;
  lib.h.ollama->SetFault(demo::OllamaStandIn::kEmbed, slow);

  constexpr int presses = 6;
  std::vector<int> statuses(presses, 0);
  std::vector<std::string> bodies(presses);
  {
    std::vector<std::jthread> at;
    for (int i = 0; i < presses; ++i) {
      at.emplace_back([&, i] {
        auto r = lib.post("/api/imports/interrupted/pressed/resume", "{}");
        if (r) {
          statuses[static_cast<size_t>(i)] = r->Status;
          bodies[static_cast<size_t>(i)] = r->Body;
        }
      });
    }
  }
  int started = 0;
  int64_t jobID = 0;
  for (int i = 0; i < presses; ++i) {
    if (statuses[static_cast<size_t>(i)] == 200) {
      ++started;
      jobResponse j;
      EXPECT_OK(core::json::Unmarshal(bodies[static_cast<size_t>(i)], j));
      jobID = j.ID;
      continue;
    }
    EXPECT_EQ(statuses[static_cast<size_t>(i)], 409) << bodies[static_cast<size_t>(i)];
    EXPECT_NE(bodies[static_cast<size_t>(i)].find("already being imported"), std::string::npos)
        << bodies[static_cast<size_t>(i)];
  }
  ASSERT_EQ(started, 1);
  int jobs = 0;
  for (const auto& j : lib.h.srv->jobsSnapshot()) jobs += j.Name == "ingest " + dir;
  EXPECT_EQ(jobs, 1);
  // While the rest runs its entry is on disk, owned by this run.
  auto onDisk = library::readImportRecords(lib.dataDir());
  ASSERT_OK(onDisk);
  ASSERT_EQ(onDisk->size(), 1u);
  EXPECT_EQ(onDisk->front().ID, "pressed");
  EXPECT_TRUE(library::interruptedImports(*lib.h.srv).empty());

  EXPECT_EQ(lib.wait(jobID).Status, "done");
  EXPECT_EQ(lib.manifest().List().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(library::importRecordsPath(lib.dataDir())));
}

// A cut import whose folder is gone, or is a file now, is not offered to
// run: can_resume is false and the card says why.
TEST(ImportRecords, AFolderGoneIsNotOfferedToRun) {
  LibraryHarness lib;
  lib.serve();
  const std::string gone = lib.h.dir / "gone";
  const std::string file = lib.h.dir.Write("now-a-file", "text");
  library::ImportRecord a;
  a.ID = "gone";
  a.Kind = "folder";
  a.Path = a.DisplayPath = gone;
  library::ImportRecord b = a;
  b.ID = "file";
  b.Path = b.DisplayPath = file;
  ASSERT_OK(library::writeImportRecords(lib.dataDir(), {a, b}));
  EXPECT_EQ(interruptedCount(lib), 2);
  const core::json::Value list = routeAnswerJSON(lib, "GET", "/api/imports/interrupted");
  for (const char* id : {"gone", "file"}) {
    SCOPED_TRACE(id);
    const core::json::Value* c = cutImportCard(list, id);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(cutImportCanResume(*c));
    EXPECT_NE(cutImportMessage(*c).find("no longer there"), std::string::npos) << cutImportMessage(*c);
    EXPECT_EQ(cutImportMessage(*c).find("Run the rest"), std::string::npos) << cutImportMessage(*c);
  }
}

// A write of data/imports.json that fails is said on the job's log, where
// the person reads it, with what it means.
TEST(ImportRecords, AFailedWriteOfTheRecordIsSaidOnTheJob) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = cutImportFolder(lib, "unrecorded", {{"a.md", "# A\n\nAsh trees shed keys."}});
  // A folder in the file's place: no write of the records can succeed.
  std::filesystem::create_directories(library::importRecordsPath(lib.dataDir()) + "/held");
  auto job = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true})");
  EXPECT_EQ(job.Status, "done");
  auto whole = lib.h.srv->jobSnapshotByID(job.ID);
  ASSERT_TRUE(whole && whole->Log);
  bool said = false;
  for (const std::string& line : *whole->Log) said = said || line.find("could not write its record of this import") != std::string::npos;
  EXPECT_TRUE(said) << ::testing::PrintToString(*whole->Log);
}

}  // namespace
}  // namespace vemo::server::testing
