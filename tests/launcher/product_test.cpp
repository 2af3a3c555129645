// The whole product as processes: vemo over vemo-standins started as
// "qdrant" (keeping its storage) and "ollama". A folder of two Markdown
// files is imported through POST /api/ingest; a question that one file
// answers gets a final reply citing that file; after a stop and a new
// start of everything the status counts the same points and the same
// question cites the same file. A product killed during an import starts
// again and serves its page.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "internal/indexer/ids.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/manifest.h"
#include "internal/platform/file.h"
#include "internal/store/store.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/standin_services.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

using json = nlohmann::json;

// The final reply of a chat answer (event stream or plain JSON).
json ask(uint16_t port, const std::string& question) {
  auto r = pageRequest(port, "POST", "/api/chat", json{{"message", question}, {"history", json::array()}}.dump());
  if (!r || r->StatusCode != 200) return json();
  if (!r->Headers.Get("Content-Type").starts_with("text/event-stream")) return json::parse(r->Body, nullptr, false);
  return finalReply(r->Body);
}

// The titles of the cited sources of a reply (a file's title is its name
// without the extension).
std::vector<std::string> citedTitles(const json& reply) {
  std::vector<std::string> out;
  if (!reply.is_object() || !reply.contains("sources") || !reply["sources"].is_array()) return out;
  for (const json& s : reply["sources"]) {
    if (s.value("cited", false)) out.push_back(s.value("title", ""));
  }
  return out;
}

int64_t points(uint16_t port) {
  json s = getJSON(port, "/api/status");
  if (!s.is_object() || !s["qdrant"].is_object()) return -1;
  return s["qdrant"].value("points", int64_t{-1});
}

TEST(Product, ImportAskStopAndStartAgain) {
  testing::TempDir dir;
  StandInServices services(dir / "services");
  services.start();
  const uint16_t port = freeLoopbackPort();
  AppFolder app(VEMO_PROGRAM, vemoConfig(port, services.ollamaURL(), services.qdrantURL()));
  std::filesystem::create_directories(dir / "notes");
  dir.Write("notes/tea.md",
            "# Tea\n\nGreen tea is steeped at eighty degrees Celsius for two minutes. Black tea wants boiling water "
            "and four minutes.\n");
  dir.Write("notes/bicycle.md",
            "# Bicycle care\n\nThe bicycle chain should be oiled every three hundred kilometres. Tyre pressure is "
            "checked every week before riding.\n");
  const std::string question = "How often should the bicycle chain be oiled?";
  const std::string listening = fmt::format("VE MO listening on http://127.0.0.1:{}", port);

  Child vemo = app.start({"-serve"});
  childGuard endVemo(vemo);
  ASSERT_TRUE(readUntil(vemo.out, listening).has_value());

  auto started = pageRequest(port, "POST", "/api/ingest",
                             json{{"path", dir / "notes"}, {"dir", true}}.dump());
  ASSERT_OK(started);
  ASSERT_EQ(started->StatusCode, 200) << started->Body;
  const json jobID = json::parse(started->Body, nullptr, false)["id"];
  ASSERT_FALSE(jobID.is_null()) << started->Body;
  std::string status;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        json jobs = getJSON(port, "/api/jobs");
        if (!jobs.is_array()) jobs = jobs.is_object() && jobs.contains("jobs") ? jobs["jobs"] : json::array();
        for (const json& j : jobs) {
          if (j["id"] == jobID) status = j.value("status", "");
        }
        return !status.empty() && status != "running";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(status, "done");

  json reply = ask(port, question);
  EXPECT_EQ(citedTitles(reply), std::vector<std::string>{"bicycle"}) << reply.dump();
  const int64_t stored = points(port);
  EXPECT_GT(stored, 0);

  // Stop everything in order, then start everything again.
  ::kill(vemo.pid, SIGTERM);
  ChildRun first = finish(vemo);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  services.stop();
  services.start();
  vemo = app.start({"-serve"});
  ASSERT_TRUE(readUntil(vemo.out, listening).has_value());
  EXPECT_EQ(points(port), stored);
  json again = ask(port, question);
  EXPECT_EQ(citedTitles(again), std::vector<std::string>{"bicycle"}) << again.dump();
  ::kill(vemo.pid, SIGTERM);
  EXPECT_EQ(finish(vemo).exitCode, 0);
}

// SIGKILL at three moments of a folder import, each on a product of its
// own: as soon as the import is accepted, while the last document's change
// is in flight (the batch's safety marker on disk), and after the first
// documents. The
// next start repairs what the kill left and serves the page within the
// bound every start of these tests has, with no attention; no document
// listed before the kill is missing, and the library is consistent.
TEST(Product, KilledDuringAnImportTheNextStartServesThePage) {
  struct KillPoint {
    std::string name;
    bool inFlight;      // wait until a document's change is in flight
    int64_t documents;  // else wait until this many are listed
  };
  const KillPoint points[] = {{"accepted", false, 0}, {"change in flight", true, 0}, {"two documents in", false, 2}};
  int startsServed = 0, inAttention = 0, withoutPassagesUnlisted = 0, pointsWithoutRecord = 0;
  for (const KillPoint& at : points) {
    SCOPED_TRACE(at.name);
    testing::TempDir dir;
    StandInServices services(dir / "services");
    services.start();
    const uint16_t port = freeLoopbackPort();
    // Long rests between embedding batches keep a long document's change
    // in flight for a while.
    AppFolder app(VEMO_PROGRAM,
                  vemoConfig(port, services.ollamaURL(), services.qdrantURL(), R"(,"import_pace_factor":10)"));
    std::filesystem::create_directories(dir / "notes");
    for (int i = 0; i < 6; ++i) {
      dir.Write(fmt::format("notes/note-{}.md", i), fmt::format("# Note {}\n\nThe heron number {} stands in pond {}.\n", i, i, i));
    }
    dir.Write("notes/survey.md", longNote(12000));
    const std::string marker = app.path("app/data/manifest.json.unhealthy");
    const std::string listening = fmt::format("VE MO listening on http://127.0.0.1:{}", port);
    Child vemo = app.start({"-serve"});
    childGuard endVemo(vemo);
    ASSERT_TRUE(readUntil(vemo.out, listening).has_value());
    auto started = pageRequest(port, "POST", "/api/ingest", json{{"path", dir / "notes"}, {"dir", true}}.dump());
    ASSERT_OK(started);
    ASSERT_EQ(started->StatusCode, 200) << started->Body;
    int64_t listed = 0;
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          if (at.inFlight) {
            // The long survey's change, the last of the batch whose marker
            // names every file: the six notes before it are recorded.
            auto raw = platform::ReadFile(marker);
            if (!raw || raw->find(indexer::DocIDFor(dir / "notes/survey.md")) == std::string::npos) return false;
            json s = getJSON(port, "/api/status");
            return s.is_object() && s.value("sources", int64_t{0}) >= 6;
          }
          json s = getJSON(port, "/api/status");
          listed = s.is_object() ? s.value("sources", int64_t{0}) : 0;
          return listed >= at.documents;
        },
        std::chrono::seconds(120)));
    ::kill(vemo.pid, SIGKILL);
    (void)finish(vemo);
    if (at.inFlight) {
      ASSERT_TRUE(std::filesystem::exists(marker));
    }

    const auto begun = std::chrono::steady_clock::now();
    Child next = app.start({"-serve"});
    childGuard endNext(next);
    auto served = readUntil(next.out, listening, std::chrono::seconds(20));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    if (!served) ::kill(next.pid, SIGTERM);
    ASSERT_TRUE(served.has_value()) << "no page within 20 s: " << finish(next).err;
    RecordProperty("next_start_ms_" + std::to_string(&at - points), std::to_string(took.count()));
    ++startsServed;
    auto page = pageRequest(port, "GET", "/");
    ASSERT_OK(page);
    EXPECT_EQ(page->StatusCode, 200);
    json status = getJSON(port, "/api/status");
    ASSERT_TRUE(status.is_object());
    EXPECT_FALSE(status.contains("attention")) << status.dump();
    inAttention += status.contains("attention") ? 1 : 0;
    // Once the folder was being imported, the page is told it was cut short
    // and can run the rest.
    if (at.inFlight || at.documents > 0) {
      EXPECT_EQ(status.value("interrupted_imports", int64_t{0}), 1) << status.dump();
      json cut = getJSON(port, "/api/imports/interrupted");
      ASSERT_TRUE(cut.is_object() && cut["imports"].size() == 1) << cut.dump();
      EXPECT_TRUE(cut["imports"][0].value("can_resume", false)) << cut.dump();
      EXPECT_NE(cut["imports"][0].value("message", "").find("was cut short when VE MO stopped"), std::string::npos)
          << cut.dump();
    }
    // The re-import of what the repair listed runs as a job of its own,
    // with a change (and its marker) of its own: it is let finish first.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          auto jobs = pageRequest(port, "GET", "/api/jobs");
          return jobs && jobs->StatusCode == 200 && jobs->Body.find(R"("status":"running")") == std::string::npos;
        },
        std::chrono::seconds(120)));
    status = getJSON(port, "/api/status");
    // The start repaired what the kill left: no marker, no attention.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(app.path("app/data/learning_unhealthy.json")));
    EXPECT_FALSE(status.contains("attention")) << status.dump();
    EXPECT_GE(status.value("sources", int64_t{-1}), listed) << status.dump();
    ::kill(next.pid, SIGTERM);
    ChildRun r = finish(next);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // The library is consistent: every record has its whole passages or is
    // listed as needing re-import, and no document point lacks a record.
    auto manifest = indexer::LoadManifest(app.path("app/data"));
    ASSERT_OK(manifest->PersistenceError());
    auto relisted = indexer::ReadRecoveryList(app.path("app/data"));
    std::set<std::string> needing;
    if (relisted) {
      for (const auto& e : *relisted) needing.insert(e.DocID);
    }
    store::Client st(services.qdrantURL(), "vemo");
    std::map<std::string, int64_t> leaves;
    for (const char* level : {"leaf", "doc_summary"}) {
      auto payloads = st.PayloadsByLevel(level);
      ASSERT_OK(payloads);
      for (const auto& p : *payloads) {
        auto id = p.find("doc_id");
        ASSERT_NE(id, p.end());
        const std::string docID = id->second.IsString() ? id->second.String() : "";
        EXPECT_TRUE(manifest->Get(docID).has_value()) << "a point of " << docID << " has no record";
        pointsWithoutRecord += manifest->Get(docID).has_value() ? 0 : 1;
        if (std::string_view(level) == "leaf") ++leaves[docID];
      }
    }
    for (const auto& rec : *manifest->Records()) {
      if (needing.contains(rec.DocID)) continue;
      EXPECT_EQ(leaves[rec.DocID], rec.Chunks) << rec.Title << " lost passages and is not listed";
      withoutPassagesUnlisted += leaves[rec.DocID] == rec.Chunks ? 0 : 1;
    }
  }
  std::cout << fmt::format(
      "import kills: {} tried, {} starts served, {} in the attention state, {} documents without passages unlisted, "
      "{} points without a record\n",
      std::size(points), startsServed, inAttention, withoutPassagesUnlisted, pointsWithoutRecord);
}

}  // namespace
}  // namespace vemo::launchertest
