// A stop signal (Ctrl+C, a service manager's SIGTERM) that comes while a
// launcher cycle of the built vemo is still starting, held at each long
// step by the stand-in search index's own faults: while the index is not
// ready yet, while the start's repair waits on a paused index, and while
// the start's check of the library waits on it. VE MO ends by itself with
// exit 0 and a line that says it stopped before serving, never serves,
// leaves no copy of itself nor its index running, and the library's safety
// marker stays as it was.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/indexer/ids.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/manifest.h"
#include "internal/launcher/server_run.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/cycle_folder.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

// The connections to the local port its peer closed while the listener has
// not closed its end yet (CLOSE_WAIT on the listener's side): a paused index
// counts one more when VE MO gives up the request it holds.
int peerClosedOnPort(uint16_t port) {
  int n = 0;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
  }
  return n;
}

// Where the start is held when the signal comes.
enum class startMoment {
  indexNotReady,    // the index does not answer its readiness route yet
  repairOnPause,    // a safety marker: the start's repair's first request pauses the index
  checkOnPause,     // no marker, one record: the start's check's first request pauses it
};

TEST(LauncherStartStop, AStopDuringTheStartEndsVEMOWithoutServing) {
  struct Case {
    std::string name;
    startMoment moment;
    int signal;
    // The paused index is continued right after the signal, as a system
    // that resumes it would: what the start waited on answers at once.
    bool continueIndex;
  };
  const Case cases[] = {
      {"SIGINT while the index is not ready", startMoment::indexNotReady, SIGINT, false},
      {"SIGTERM while the repair waits on the paused index", startMoment::repairOnPause, SIGTERM, false},
      {"SIGINT while the repair waits, the index continued after", startMoment::repairOnPause, SIGINT, true},
      {"SIGTERM while the check waits, the index continued after", startMoment::checkOnPause, SIGTERM, true},
      {"SIGHUP while the check waits on the paused index", startMoment::checkOnPause, SIGHUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleFolder f;
    std::filesystem::create_directories(f.path("app/data"));
    std::filesystem::create_directories(f.path("notes"));
    const std::string note = f.path("notes/tea.md");
    std::ofstream(note) << "# Tea\n\nGreen tea is steeped at eighty degrees.\n";
    const std::string marker = f.path("app/data/manifest.json.unhealthy");
    if (c.moment == startMoment::repairOnPause) {
      // What a kill in the middle of a folder import leaves.
      ASSERT_OK(indexer::WriteTransactionMarker(
          f.path("app/data"), std::string(indexer::ImportBatchOperation) + " " + indexer::DocIDFor(note)));
    } else {
      indexer::DocRecord doc;
      doc.DocID = indexer::DocIDFor(note);
      doc.Title = "Tea";
      doc.SourceType = "book";
      doc.Origin = note;
      doc.Hash = std::string(64, 'a');
      doc.Chunks = 1;
      ASSERT_OK(indexer::LoadManifest(f.path("app/data"))->Record(doc));
    }
    const std::string markerBefore = readAll(marker);

    const std::string release = f.path("release-index");
    const std::string pause = f.path("pause-index");
    const std::string record = f.path("qdrant-record");
    std::string faults = "VEMO_STANDIN_FAULTS=qdrant:record=" + record;
    if (c.moment == startMoment::indexNotReady) {
      faults += ",qdrant:late-until=" + release;
    } else {
      std::ofstream(pause) << "";
      faults += ",qdrant:stop-if=" + pause;
    }
    Child v = f.start({faults});
    childGuard endV(v);

    // The moment, held by the index until the test lets it go.
    pid_t paused = 0;
    if (c.moment == startMoment::indexNotReady) {
      ASSERT_TRUE(readUntil(v.out, "Starting the private search index").has_value());
    } else {
      ASSERT_TRUE(vemo::testing::WaitUntil(
          [&] { return readAll(record).find("stopped-at ") != std::string::npos; }, std::chrono::minutes(2)))
          << "the start never reached the index: " << readAll(record);
      paused = pausedIndexPID(f);
      ASSERT_GT(paused, 0);
      ASSERT_TRUE(vemo::testing::WaitUntil([&] { return processStateOf(paused) == 'T'; }, std::chrono::seconds(30)));
      std::cout << c.name << ": " << readAll(record).substr(readAll(record).find("stopped-at ")) << std::flush;
    }
    // Connections VE MO closed before the index paused itself (a readiness
    // look) are already counted.
    const int closedBefore = paused > 0 ? peerClosedOnPort(f.qdrantPort) : 0;
    ASSERT_EQ(::kill(v.pid, c.signal), 0);
    if (c.continueIndex) {
      // Continued only once VE MO gave up the request the index held, so
      // that the signal, not the index's answer, is what the start meets.
      ASSERT_TRUE(vemo::testing::WaitUntil([&] { return peerClosedOnPort(f.qdrantPort) > closedBefore; },
                                           std::chrono::minutes(1)))
          << "VE MO never gave up the request the paused index held";
      std::filesystem::remove(pause);
      ASSERT_EQ(::kill(paused, SIGCONT), 0);
    }

    // The bound only ends a VE MO that keeps on starting or serving.
    const bool ended = vemo::testing::WaitUntil([&] { return processGone(v.pid); }, std::chrono::minutes(2));
    if (!ended) {
      // Released, so that the start (and its serving) can be seen.
      std::ofstream(release) << "";
      std::filesystem::remove(pause);
      if (paused > 0) (void)::kill(paused, SIGCONT);
      (void)::kill(v.pid, SIGKILL);
    }
    ChildRun r = finish(v);
    ASSERT_TRUE(ended) << "VE MO did not end after the signal:\n" << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(launcher::stoppedBeforeServingLine), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("VE MO listening on"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("VE MO opened at"), std::string::npos) << r.out;
    // Nothing serves the page for it: no copy of vemo of the folder runs.
    EXPECT_TRUE(f.programProcesses("vemo").empty()) << describeProcesses(f.programProcesses("vemo"));
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return f.programProcesses("qdrant").empty(); }, std::chrono::seconds(30)))
        << "the index outlived VE MO: " << describeProcesses(f.programProcesses("qdrant"));
    // The marker, when there was one, is as the interrupted import left it
    // (the next start repairs), or, where the index answered the repair's
    // request after the signal, gone with a repair that finished whole;
    // none appeared where there was none. The index answers after the
    // signal when the test continues it, and also when the stop itself
    // continues the paused index so that it can end.
    if (!markerBefore.empty() && !std::filesystem::exists(marker)) {
      EXPECT_NE(r.out.find("report: " + f.path("app/logs/recovery-")), std::string::npos)
          << "the marker went without a repair's report:\n" << r.out;
    } else {
      EXPECT_EQ(readAll(marker), markerBefore);
      EXPECT_EQ(std::filesystem::exists(marker), !markerBefore.empty());
    }
  }
}

}  // namespace
}  // namespace vemo::launchertest
