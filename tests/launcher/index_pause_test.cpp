// The search index a launcher cycle started stops answering while VE MO
// serves, in whole cycles of the built vemo over the stand-in programs:
// a repair asked for while the index is paused (SIGSTOP) ends in VE MO
// serving again, repaired, whether the index is continued while VE MO
// restarts or only once the launcher went past it; an index that answers
// again while the start is finishing ends the attention state by itself;
// and a question asked while the index is gone names the search index as
// the cause.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/manifest.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/cycle_folder.h"
#include "tests/launcher/standin_services.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

using json = nlohmann::json;

// The connections to port whose requests wait unread at the listener's
// side (a paused process reads nothing), from the kernel's table.
size_t requestsWaitingAt(uint16_t port) {
  size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(readAll(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const size_t colon = local.rfind(':');
      const size_t split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos || state != "01") continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (std::stoul(queues.substr(split + 1), nullptr, 16) > 0) ++n;
    }
  }
  return n;
}

// POST /api/library/repair until it is taken: the start's own work may keep
// VE MO busy a while, which the route answers 409 to. The last answer.
core::Result<httpclient::Response> askForRepair(uint16_t port) {
  core::Result<httpclient::Response> r = std::unexpected(core::NewError("not asked"));
  (void)vemo::testing::WaitUntil(
      [&] {
        r = pageRequest(port, "POST", "/api/library/repair");
        if (r && r->StatusCode == 409 && r->Body.starts_with("Wait for")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the next look, not an event
          return false;
        }
        return true;
      },
      std::chrono::seconds(120));
  return r;
}

TEST(LauncherIndexPause, ARepairAskedWhileTheIndexIsPausedEndsInServing) {
  struct Case {
    std::string name;
    // Continued only once the launcher stopped it (every bound of the
    // shutdown passed with the index paused), else as soon as the page of
    // the first run is gone.
    bool pausedPastTheStop;
  };
  const Case cases[] = {{"continued as the first run's page goes", false},
                        {"continued only after the launcher stopped it", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleFolder f;
    // What a kill in the middle of a folder import leaves: the batch's
    // marker naming a document of which nothing was stored yet; and, from
    // an earlier repair, documents whose passages the index lost, listed
    // for the person.
    std::filesystem::create_directories(f.path("app/data"));
    std::filesystem::create_directories(f.path("notes"));
    std::vector<indexer::RecoveryEntry> listed;
    std::ofstream(f.path("notes/tea.md")) << "# Tea\n\nGreen tea is steeped at eighty degrees.\n";
    const std::string batch =
        std::string(indexer::ImportBatchOperation) + " " + indexer::DocIDFor(f.path("notes/tea.md"));
    for (const std::string name : {"bread", "rain", "sea"}) {
      const std::string path = f.path("notes/" + name + ".md");
      std::ofstream(path) << "# " << name << "\n\nA note about " << name << ".\n";
      indexer::DocRecord doc;
      doc.DocID = indexer::DocIDFor(path);
      doc.Title = name;
      doc.SourceType = "book";
      doc.Origin = path;
      doc.Hash = std::string(64, 'a');
      doc.Chunks = 1;
      ASSERT_OK(indexer::LoadManifest(f.path("app/data"))->Record(doc));
      listed.push_back({.DocID = doc.DocID, .Title = name, .Origin = path, .DisplayOrigin = {}, .Reason = "its passages are missing"});
    }
    ASSERT_OK(indexer::WriteRecoveryList(f.path("app/data"), listed));
    const std::string marker = f.path("app/data/manifest.json.unhealthy");
    ASSERT_OK(indexer::WriteTransactionMarker(f.path("app/data"), batch));

    // The index pauses itself at the first request to its collections (the
    // start's repair), so the page opens asking for a repair.
    const std::string pause = f.path("pause-index");
    std::ofstream(pause) << "";
    const std::string record = f.path("qdrant-record");
    Child v = f.start({"VEMO_STANDIN_FAULTS=qdrant:stop-if=" + pause + ",qdrant:record=" + record});
    childGuard endV(v);
    const auto opened = readUntil(v.out, "VE MO opened at ", std::chrono::minutes(3));
    ASSERT_TRUE(opened.has_value());
    const pid_t paused = pausedIndexPID(f);
    ASSERT_GT(paused, 0);
    ASSERT_NE(readAll(record).find("stopped-at "), std::string::npos) << readAll(record);
    ASSERT_EQ(processStateOf(paused), 'T');
    json status = getJSON(f.port, "/api/status");
    // What the start said, for a run that serves without the attention.
    ASSERT_TRUE(status.contains("attention")) << status.dump() << "\n" << core::JoinStrings(*opened, "\n");
    ASSERT_TRUE(status["attention"].value("repair_helps", false)) << status.dump();
    const std::string run = status.value("instance", "");
    ASSERT_NE(run, "") << status.dump();
    // The next index of this folder answers.
    std::filesystem::remove(pause);

    // The page's list of the library, open as the person presses Repair:
    // it asks the paused index how much of each listed document it holds.
    const size_t heldBefore = requestsWaitingAt(f.qdrantPort);
    std::jthread pageList([&] { (void)pageRequest(f.port, "GET", "/api/library"); });
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return requestsWaitingAt(f.qdrantPort) > heldBefore; },
                                         std::chrono::seconds(60)))
        << "the library's list never reached the paused index";
    auto repair = askForRepair(f.port);
    ASSERT_OK(repair);
    ASSERT_EQ(repair->StatusCode, 200) << repair->Body;
    if (c.pausedPastTheStop) {
      // Read through the shutdown: the launcher goes past the paused index.
      auto stopped = readUntil(v.out, "VE MO-owned Qdrant stopped.", std::chrono::minutes(2));
      if (!stopped) ::kill(v.pid, SIGTERM);
      ASSERT_TRUE(stopped.has_value()) << "the paused index was never stopped: " << finish(v).err;
    } else {
      ASSERT_TRUE(vemo::testing::WaitUntil([&] { return pageOfRunGone(f.port, run); }, std::chrono::minutes(2)))
          << "the first run's page still answers";
    }
    const auto continued = std::chrono::steady_clock::now();
    (void)::kill(paused, SIGCONT);  // gone already when the launcher ended it

    auto served = readUntil(v.out, "VE MO opened at ", std::chrono::minutes(3));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - continued).count();
    if (!served) ::kill(v.pid, SIGTERM);
    ASSERT_TRUE(served.has_value()) << "VE MO did not serve again: " << finish(v).err;
    std::cout << c.name << ": serving again " << fmt::format("{:.2f}", seconds) << " s after SIGCONT\n";
    status = getJSON(f.port, "/api/status");
    ASSERT_TRUE(status.is_object());
    EXPECT_FALSE(status.contains("attention")) << status.dump();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(f.path("app/data/repair-requested")));
    EXPECT_NE(pausedIndexPID(f), paused);
    EXPECT_TRUE(listeningOn(f.qdrantPort));

    ::kill(v.pid, SIGTERM);
    ChildRun r = finish(v);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// The start's repair meets a paused index (its first request pauses it),
// stops on requests that get no answer, and the index answers again while
// the start is still finishing: the attention state the page opens in
// ends by itself (the repair is tried again once the index answers, then
// VE MO restarts with the library repaired), no Repair pressed.
TEST(LauncherIndexPause, AnIndexAnsweringAgainWhileTheStartFinishesEndsTheAttentionByItself) {
  CycleFolder f;
  std::filesystem::create_directories(f.path("app/data"));
  std::filesystem::create_directories(f.path("notes"));
  std::ofstream(f.path("notes/tea.md")) << "# Tea\n\nGreen tea is steeped at eighty degrees.\n";
  const std::string marker = f.path("app/data/manifest.json.unhealthy");
  ASSERT_OK(indexer::WriteTransactionMarker(
      f.path("app/data"),
      std::string(indexer::ImportBatchOperation) + " " + indexer::DocIDFor(f.path("notes/tea.md"))));

  const std::string pause = f.path("pause-index");
  std::ofstream(pause) << "";
  const std::string record = f.path("qdrant-record");
  Child v = f.start({"VEMO_STANDIN_FAULTS=qdrant:stop-if=" + pause + ",qdrant:record=" + record});
  childGuard endV(v);
  // What VE MO said, for a case that fails: it is stopped first.
  auto ended = [&v] {
    ::kill(v.pid, SIGTERM);
    ChildRun r = finish(v);
    return r.out + r.err;
  };
  // Said once the repair stopped; the index stays paused until released.
  const auto stopped = readUntil(v.out, "The library needs attention:", std::chrono::minutes(3));
  if (!stopped) (void)::kill(pausedIndexPID(f), SIGCONT);
  ASSERT_TRUE(stopped.has_value()) << "the start's repair never stopped: " << ended();
  ASSERT_NE(readAll(record).find("stopped-at "), std::string::npos) << readAll(record);
  const pid_t paused = pausedIndexPID(f);
  ASSERT_GT(paused, 0);
  ASSERT_EQ(processStateOf(paused), 'T');
  // The index answers again before the start makes its collection.
  std::filesystem::remove(pause);
  ASSERT_EQ(::kill(paused, SIGCONT), 0);

  const auto opened = readUntil(v.out, "VE MO opened at ", std::chrono::minutes(3));
  ASSERT_TRUE(opened.has_value()) << "VE MO did not serve: " << ended();
  for (const std::string& line : *opened) {
    // A start whose own collection request met the index still paused
    // (a machine too slow to release it in ten seconds) tries again
    // whatever the repair said; said here, so such a run is told apart.
    if (line.starts_with("warning: ")) std::cout << "the start's collection request met the paused index: " << line << "\n";
  }
  // Tried again once the index answers, repaired, and restarted.
  const auto repaired =
      readUntil(v.out, "The search index answers again and the library was repaired", std::chrono::minutes(3));
  ASSERT_TRUE(repaired.has_value()) << "the repair was never tried again: " << getJSON(f.port, "/api/status").dump()
                                    << "\n" << ended();
  ASSERT_TRUE(readUntil(v.out, "VE MO opened at ", std::chrono::minutes(3)).has_value())
      << "VE MO did not serve again: " << ended();
  const json status = getJSON(f.port, "/api/status");
  ASSERT_TRUE(status.is_object());
  EXPECT_FALSE(status.contains("attention")) << status.dump();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(f.path("app/data/repair-requested")));

  ::kill(v.pid, SIGTERM);
  ChildRun r = finish(v);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A question asked while the search index is gone and VE MO's starts of it
// fail: the reply names the search index and the way back, never the local
// AI, which answers.
TEST(LauncherIndexPause, AQuestionWhileTheIndexIsGoneNamesTheIndex) {
  CycleFolder f;
  std::filesystem::create_directories(f.path("notes"));
  std::ofstream(f.path("notes/bicycle.md"))
      << "# Bicycle care\n\nThe bicycle chain should be oiled every three hundred kilometres.\n";
  const std::string indexGone = f.path("index-gone");
  Child v = f.start({"VEMO_STANDIN_FAULTS=qdrant:exit-if=" + indexGone});
  childGuard endV(v);
  ASSERT_TRUE(readUntil(v.out, "VE MO opened at ").has_value());
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return setupPhase(f.port) == "Ready"; }, std::chrono::seconds(60)));
  auto job = pageRequest(f.port, "POST", "/api/ingest", json{{"path", f.path("notes")}, {"dir", true}}.dump());
  ASSERT_OK(job);
  ASSERT_EQ(job->StatusCode, 200) << job->Body;
  ASSERT_TRUE(vemo::testing::WaitUntil(
      [&] {
        auto jobs = pageRequest(f.port, "GET", "/api/jobs");
        return jobs && jobs->Body.find(R"("status":"done")") != std::string::npos;
      },
      std::chrono::seconds(120)));

  std::ofstream(indexGone) << "";
  const pid_t index = pausedIndexPID(f);
  ASSERT_GT(index, 0);
  ASSERT_EQ(::kill(index, SIGKILL), 0);
  ASSERT_TRUE(vemo::testing::WaitUntil(
      [&] {
        json q = getJSON(f.port, "/api/status")["qdrant"];
        return q.is_object() && q.contains("restart") && q["restart"].value("state", "") == "gave_up";
      },
      std::chrono::seconds(60)));

  auto asked = pageRequest(f.port, "POST", "/api/chat",
                           json{{"message", "How often should the bicycle chain be oiled?"},
                                {"history", json::array()}}
                               .dump());
  ASSERT_OK(asked);
  ASSERT_EQ(asked->StatusCode, 200) << asked->Body;
  const json reply = asked->Headers.Get("Content-Type").starts_with("text/event-stream")
                         ? finalReply(asked->Body)
                         : json::parse(asked->Body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << asked->Body;
  const std::string said = reply.dump();
  // The launcher's own words: its index kept stopping, so it no longer
  // starts it; the page's Restart brings it back.
  const std::string answer = reply.value("answer", "");
  EXPECT_NE(answer.find("The search index VE MO started on this computer kept stopping"), std::string::npos) << said;
  EXPECT_NE(answer.find("Settings → Restart VE MO"), std::string::npos) << said;
  for (std::string_view wrong : {"Ollama", "ollama", "local AI", "Local AI"}) {
    EXPECT_EQ(said.find(wrong), std::string::npos) << wrong << " in: " << said;
  }
  std::filesystem::remove(indexGone);
  ::kill(v.pid, SIGTERM);
  ChildRun r = finish(v);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace vemo::launchertest
