// The library's attention state in whole launcher cycles of the built vemo:
// a start that finds a store's safety marker serves the page (saying so on
// the terminal and in the launcher log as before) instead of ending, every
// change stays refused while reads work, and the page's repair restarts
// into a new cycle; a Qdrant that dies in the middle of an import, followed
// by the page's Restart, brings the page back.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/platform/file.h"
#include "internal/server/attention.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/cycle_folder.h"
#include "tests/launcher/standin_services.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

using json = nlohmann::json;

json statusOf(uint16_t port) {
  auto r = pageRequest(port, "GET", "/api/status");
  if (!r || r->StatusCode != 200) return json();
  return json::parse(r->Body, nullptr, false);
}

// Whether a job still runs or waits: the start's own work (documents that
// lost their passages are imported again) keeps the server busy a while.
bool jobsStillRun(uint16_t port) {
  auto r = pageRequest(port, "GET", "/api/jobs");
  if (!r || r->StatusCode != 200) return true;
  const json jobs = json::parse(r->Body, nullptr, false);
  if (!jobs.is_array()) return true;
  for (const json& j : jobs) {
    const std::string status = j.value("status", "");
    if (status == "running" || status == "queued") return true;
  }
  return false;
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The pid of the Qdrant this folder's launcher started, from its record.
pid_t launcherQdrantPID(const CycleFolder& f) {
  const std::string raw = readAll(f.path("app/data/vemo-qdrant.pid"));
  const size_t at = raw.find("pid=");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(raw.substr(at + 4)));
}

// A marker of a schema no version of VE MO wrote: nothing may act on it, so
// the state stays whatever else a start tries first.
constexpr std::string_view kManifestMarker =
    R"({"schema_version":99,"state":"pending","token":"0123456789abcdef0123456789abcdef","operation":"import or replace x"})";
constexpr std::string_view kLearningMarker =
    R"({"schema_version":99,"kind":"pending","token":"0123456789abcdef0123456789abcdef","operation":"delete lesson L1","reason":"interrupted","recorded_at":"2026-12-15T10:00:00Z"})";

TEST(LauncherAttention, AMarkerAtStartServesThePageAndRefusesChanges) {
  struct Case {
    std::string name;
    std::string marker;  // below app/data
    std::string_view bytes;
    std::string line;  // the terminal's and the log's line, as before
    std::string_view reason;
    bool manifest;  // the manifest is the unhealthy store
    std::string refusal;
  };
  // A manifest marker of another version: no repair of this one can help, so
  // neither the reason nor a refusal waits for one; each names the way out.
  const Case cases[] = {
      {"manifest marker", "manifest.json.unhealthy", kManifestMarker,
       "manifest state is unsafe; no index reconciliation was attempted: ", server::attentionManifestReasonNoRepair,
       true,
       "The library takes no changes until the version of VE MO that wrote its safety marker has repaired it: start "
       "that version (usually the newer one you used last) and let it repair the library. Nothing was changed."},
      {"learning marker", "learning_unhealthy.json", kLearningMarker,
       "learning state is unsafe; the existing file was preserved: ", server::attentionLearningReason, false,
       std::string(server::attentionTeachingRefusal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleFolder f;
    std::filesystem::create_directories(f.path("app/data"));
    std::filesystem::create_directories(f.path("notes"));
    std::ofstream(f.path("notes/tea.md")) << "# Tea\n\nGreen tea is steeped at eighty degrees.\n";
    // One document in the library, then the marker beside it.
    indexer::DocRecord doc;
    doc.DocID = indexer::DocIDFor(f.path("notes/tea.md"));
    doc.Title = "Tea notes";
    doc.SourceType = "book";
    doc.Origin = f.path("notes/tea.md");
    doc.Hash = std::string(64, 'a');
    doc.Chunks = 1;
    ASSERT_OK(indexer::LoadManifest(f.path("app/data"))->Record(doc));
    std::ofstream(f.path("app/data/" + c.marker)) << c.bytes;

    Child v = f.start();
    childGuard endV(v);
    ASSERT_TRUE(readUntil(v.out, "VE MO opened at ").has_value()) << "the page was not served";
    ASSERT_TRUE(readUntil(v.err, c.line).has_value());
    EXPECT_NE(readAll(f.path("app/logs/launcher.log")).find(c.line), std::string::npos);

    auto page = pageRequest(f.port, "GET", "/");
    ASSERT_OK(page);
    EXPECT_EQ(page->StatusCode, 200);
    EXPECT_NE(page->Body.find("id=\"library-attention\""), std::string::npos);
    const json status = statusOf(f.port);
    ASSERT_TRUE(status.contains("attention")) << status.dump();
    // The store's reason first; the repair's own sentence (why it changed
    // nothing) follows it.
    EXPECT_TRUE(status["attention"]["reason"].get<std::string>().starts_with(c.reason)) << status.dump();
    EXPECT_NE(status["attention"]["reason"].get<std::string>().find("nothing was changed"), std::string::npos)
        << status.dump();
    EXPECT_EQ(status["attention"]["command"], "vemo --repair-library");

    // Reads work: the library lists its document.
    auto library = pageRequest(f.port, "GET", "/api/library");
    ASSERT_OK(library);
    EXPECT_EQ(library->StatusCode, 200);
    EXPECT_NE(library->Body.find("Tea notes"), std::string::npos) << library->Body;

    // Changes are refused by the unhealthy store, each with its sentence.
    struct Change {
      std::string method, path, body;
      bool refusedByManifest;  // else by the learning store
    };
    const Change changes[] = {
        {"POST", "/api/ingest", json{{"path", f.path("notes")}, {"dir", true}}.dump(), true},
        {"DELETE", "/api/docs/" + doc.DocID, "", true},
        {"PUT", "/api/docs/" + doc.DocID + "/metadata", R"({"collection":"Drinks"})", true},
        {"DELETE", "/api/lessons/L1", "", false},
    };
    for (const Change& ch : changes) {
      if (ch.refusedByManifest != c.manifest) continue;
      SCOPED_TRACE(ch.method + " " + ch.path);
      auto r = pageRequest(f.port, ch.method, ch.path, ch.body);
      ASSERT_OK(r);
      // A refusal in the person's words: what needs repair and what to do.
      EXPECT_EQ(r->StatusCode, c.manifest ? 503 : 409) << r->Body;
      EXPECT_EQ(r->Body, c.refusal + "\n");
    }
    EXPECT_NE(readAll(f.path("app/data/manifest.json")).find("Tea notes"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(f.path("app/data/" + c.marker)));

    // The page's repair: accepted once the start's own work has ended (a
    // busy server answers that the person should wait), and a new cycle
    // serves the page again.
    ASSERT_TRUE(vemo::testing::WaitUntil(
        [&] {
          if (!jobsStillRun(f.port)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the next look, not an event
          return false;
        },
        std::chrono::seconds(120)));
    auto repair = pageRequest(f.port, "POST", "/api/library/repair");
    ASSERT_OK(repair);
    if (c.manifest) {
      // The start's repair already stopped on a marker another version
      // wrote, and every repair stops there alike: the page offers none and
      // the route refuses one with the same way out, with no restart and no
      // request left for the next start.
      EXPECT_EQ(repair->StatusCode, 409) << repair->Body;
      EXPECT_EQ(repair->Body, c.refusal + "\n");
      EXPECT_FALSE(std::filesystem::exists(f.path("app/data/repair-requested")));
      EXPECT_EQ(statusOf(f.port)["attention"].value("repair_helps", true), false);
      EXPECT_EQ(count(readAll(f.path("app/logs/launcher.log")), " launcher start ---"), 1u);
      ::kill(v.pid, SIGTERM);
      ChildRun r = finish(v);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(count(readAll(f.path("app/logs/launcher.log")), " launcher start ---"), 1u);
      continue;
    }
    EXPECT_EQ(repair->StatusCode, 200) << repair->Body;
    ASSERT_TRUE(readUntil(v.out, "VE MO opened at ", std::chrono::seconds(60)).has_value());
    auto again = pageRequest(f.port, "GET", "/");
    ASSERT_OK(again);
    EXPECT_EQ(again->StatusCode, 200);
    // The repair could not act on the marker: the page says so, and the one
    // way out of a marker another version wrote, never to repair again (which
    // stops here each time).
    const json after = statusOf(f.port);
    const std::string failed = after.contains("attention") ? after["attention"].value("repair_failed", "") : "";
    EXPECT_TRUE(failed.starts_with("The repair could not finish: ")) << after.dump();
    EXPECT_TRUE(failed.ends_with(server::repairFailedKeptDocuments)) << after.dump();
    EXPECT_NE(failed.find("start the version of VE MO that wrote it"), std::string::npos) << failed;
    for (std::string_view generic : {"Repair the library again", "press Repair the library", "--repair-library"}) {
      EXPECT_EQ(failed.find(generic), std::string::npos) << generic << " in: " << failed;
    }
    EXPECT_EQ(count(readAll(f.path("app/logs/launcher.log")), " launcher start ---"), 2u);

    ::kill(v.pid, SIGTERM);
    ChildRun r = finish(v);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// The Qdrant the launcher started dies while a document's change is in
// flight (its batch's safety marker is on disk): the import stops with the marker
// left, the running page says the library needs attention, and the page's
// Restart brings the page back, still saying so while the marker stays.
TEST(LauncherAttention, QdrantKilledMidImportThenRestartFromThePage) {
  CycleFolder f;
  {
    // Each embedding batch of an import is followed by a rest of ten times
    // its length: a long document keeps its change in flight for a while.
    std::string cfg = readAll(f.path("app/config.json"));
    cfg.insert(cfg.rfind('}'), R"(,"import_pace_factor":10)");
    std::ofstream(f.path("app/config.json")) << cfg;
  }
  std::filesystem::create_directories(f.path("notes"));
  std::ofstream(f.path("notes/a-tea.md")) << "# Tea\n\nGreen tea is steeped at eighty degrees Celsius.\n";
  std::ofstream(f.path("notes/b-survey.md")) << longNote(12000);
  std::ofstream(f.path("notes/c-bicycle.md")) << "# Bicycle\n\nThe chain is oiled every three hundred kilometres.\n";
  const std::string manifestMarker = f.path("app/data/manifest.json.unhealthy");
  auto markerLeft = [&] {
    return std::filesystem::exists(manifestMarker) ||
           std::filesystem::exists(f.path("app/data/learning_unhealthy.json"));
  };

  // The search index stays down once killed: VE MO's starts of it again
  // end at once while this file exists (the page's Restart removes it).
  const std::string indexGone = f.path("index-gone");
  Child v = f.start({"VEMO_STANDIN_FAULTS=qdrant:exit-if=" + indexGone});
  childGuard endV(v);
  ASSERT_TRUE(readUntil(v.out, "VE MO opened at ").has_value());
  ASSERT_TRUE(testing::WaitUntil([&] { return setupPhase(f.port) == "Ready"; }, std::chrono::seconds(30)));
  const pid_t qdrant = launcherQdrantPID(f);
  ASSERT_GT(qdrant, 0);

  auto job = pageRequest(f.port, "POST", "/api/ingest", json{{"path", f.path("notes")}, {"dir", true}}.dump());
  ASSERT_OK(job);
  ASSERT_EQ(job->StatusCode, 200) << job->Body;
  // The long survey's change is in flight: the marker of the batch that
  // names it is on disk and the job's log says some of its passages are
  // stored but not all (the two short notes store theirs in one step).
  const std::string surveyID = indexer::DocIDFor(f.path("notes/b-survey.md"));
  // The page's words for a document's passages stored so far: "“T”: 3 of 12
  // passages stored".
  const std::regex partlyStored(R"(([0-9]+) of ([0-9]+) passages? stored)");
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto raw = platform::ReadFile(manifestMarker);
        if (!raw || raw->find(surveyID) == std::string::npos) return false;
        auto jobs = pageRequest(f.port, "GET", "/api/jobs");
        if (!jobs) return false;
        for (std::sregex_iterator it(jobs->Body.begin(), jobs->Body.end(), partlyStored), end; it != end; ++it) {
          if (std::stoll((*it)[1].str()) < std::stoll((*it)[2].str())) return true;
        }
        return false;
      },
      std::chrono::seconds(120)));
  std::ofstream(indexGone) << "";
  ASSERT_EQ(::kill(qdrant, SIGKILL), 0);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto jobs = pageRequest(f.port, "GET", "/api/jobs");
        return jobs && jobs->Body.find(R"("status":"running")") == std::string::npos;
      },
      std::chrono::seconds(120)));
  ASSERT_TRUE(std::filesystem::exists(manifestMarker)) << "the change finished before the search index died";
  std::filesystem::remove(indexGone);
  // The running page already says so.
  json status = statusOf(f.port);
  ASSERT_TRUE(status.contains("attention")) << status.dump();
  EXPECT_TRUE(status["attention"].value("reason", "").starts_with(server::attentionManifestReason)) << status.dump();

  auto again = pageRequest(f.port, "POST", "/api/restart");
  ASSERT_OK(again);
  EXPECT_EQ(again->StatusCode, 200) << again->Body;
  auto served = readUntil(v.out, "VE MO opened at ", std::chrono::seconds(90));
  if (!served) ::kill(v.pid, SIGTERM);
  ASSERT_TRUE(served.has_value()) << "the page did not come back: " << finish(v).err;
  auto page = pageRequest(f.port, "GET", "/");
  ASSERT_OK(page);
  EXPECT_EQ(page->StatusCode, 200);
  status = statusOf(f.port);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.contains("attention"), markerLeft()) << status.dump();
  EXPECT_EQ(count(readAll(f.path("app/logs/launcher.log")), " launcher start ---"), 2u);
  ::kill(v.pid, SIGTERM);
  ChildRun r = finish(v);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace vemo::launchertest
