// Launcher cycles of the built vemo as processes, in a temporary
// application folder whose bin/qdrant and Ollama (VEMO_OLLAMA_PATH) are
// vemo-standins under those names, with a fake xdg-open that records the
// pages it is asked to open. Every case ends with no program of its folder
// left running.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/launcher/identity.h"
#include "internal/platform/dial.h"
#include "internal/platform/file.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/cycle_folder.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

TEST(LauncherCycle, NormalStartSecondStartAndShutdown) {
  CycleFolder f;
  Child c = f.start();
  childGuard endC(c);
  ASSERT_TRUE(readUntil(c.out, "VE MO opened at ").has_value());
  // The opener runs on its own; it has recorded the page soon after.
  EXPECT_TRUE(testing::WaitUntil([&] { return !f.opened().empty(); }));
  EXPECT_EQ(f.opened(), std::vector<std::string>{f.url()});
  // Ollama starts after the page and the models are in place: "Ready".
  EXPECT_TRUE(testing::WaitUntil([&] { return setupPhase(f.port) == "Ready"; }, std::chrono::seconds(30)))
      << setupPhase(f.port);
  EXPECT_TRUE(listeningOn(f.ollamaPort));
  EXPECT_TRUE(std::filesystem::exists(f.path("app/data/vemo-launcher.pid")));
  EXPECT_TRUE(std::filesystem::exists(f.path("app/data/vemo.pid")));

  // A second start while serving opens the page again and touches nothing.
  ChildRun second = f.run();
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(second.out.ends_with("VE MO is already running; its browser page is opening.\n")) << second.out;
  EXPECT_TRUE(testing::WaitUntil([&] { return f.opened().size() == 2; })) << f.opened().size();

  // The page port is taken by this cycle: another folder on it is refused.
  {
    CycleFolder other;
    std::string cfg = readAll(other.path("app/config.json"));
    cfg.replace(cfg.find(std::to_string(other.port)), std::to_string(other.port).size(), std::to_string(f.port));
    std::ofstream(other.path("app/config.json")) << cfg;
    ChildRun taken = other.run();
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_NE(taken.err.find("Another app is already using " + f.url() + ". Stop it before starting this VE MO folder."),
              std::string::npos)
        << taken.err;
    // It started nothing: no program of its folder runs.
    EXPECT_TRUE(testing::WaitUntil([&] { return other.folderProcesses().empty(); }, std::chrono::seconds(30)))
        << describeProcesses(other.folderProcesses());
    // The launcher log holds the same line, ended, so the next start's
    // entries begin on lines of their own.
    ChildRun again = other.run();
    EXPECT_EQ(again.exitCode, 1);
    const std::string logged = readAll(other.path("app/logs/launcher.log"));
    const std::string line = "Another app is already using " + f.url() + ". Stop it before starting this VE MO folder.\n";
    const size_t first = logged.find(line);
    ASSERT_NE(first, std::string::npos) << logged;
    EXPECT_NE(logged.find(line, first + line.size()), std::string::npos) << logged;
    EXPECT_NE(logged.find(line + "\n--- "), std::string::npos) << "the next entry joins the line:\n" << logged;
  }

  auto off = pageRequest(f.port, "POST", "/api/shutdown");
  ASSERT_OK(off);
  EXPECT_NE(off->Body.find(R"("qdrant":"stopped")"), std::string::npos) << off->Body;
  EXPECT_NE(off->Body.find(R"("shutting_down":true)"), std::string::npos) << off->Body;
  ChildRun r = finish(c);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The terminal says why VE MO stopped, once.
  const size_t said = r.out.find("Turned off from the page.\n");
  ASSERT_NE(said, std::string::npos) << r.out;
  EXPECT_EQ(said, r.out.rfind("Turned off from the page.")) << r.out;
  // The services were stopped once, by the shutdown route.
  EXPECT_EQ(r.out.find("VE MO-owned Qdrant stopped."), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(f.path("app/data/vemo-launcher.pid")));
  EXPECT_FALSE(std::filesystem::exists(f.path("app/data/vemo.pid")));
}

// A second start while the first is still waiting for its Qdrant leaves the
// first alone and opens nothing; a signal then ends the start quietly and
// stops the Qdrant it had started.
TEST(LauncherCycle, SecondStartWhileTheFirstIsStarting) {
  CycleFolder f;
  Child c = f.start({"VEMO_STANDIN_FAULTS=late=120"});
  childGuard endC(c);
  ASSERT_TRUE(testing::WaitUntil([&] {
    return std::filesystem::exists(f.path("app/data/vemo-launcher.pid")) &&
           std::filesystem::exists(f.path("app/data/vemo-qdrant.pid"));
  }));
  ChildRun second = f.run();
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(second.out.ends_with(
      "VE MO is already starting from this folder; wait a moment for its browser page.\n"))
      << second.out;
  EXPECT_TRUE(f.opened().empty());
  EXPECT_TRUE(std::filesystem::exists(f.path("app/data/vemo-launcher.pid")));

  ::kill(c.pid, SIGTERM);
  ChildRun r = finish(c);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(f.opened().empty());
  EXPECT_FALSE(std::filesystem::exists(f.path("app/data/vemo-launcher.pid")));
}

TEST(LauncherCycle, RestartIsANewCycleAndSignalsEndIt) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    CycleFolder f;
    Child c = f.start();
    childGuard endC(c);
    ASSERT_TRUE(readUntil(c.out, "VE MO opened at ").has_value());
    auto again = pageRequest(f.port, "POST", "/api/restart");
    ASSERT_OK(again);
    EXPECT_EQ(again->StatusCode, 200) << again->Body;
    auto lines = readUntil(c.out, "VE MO opened at ");
    ASSERT_TRUE(lines.has_value());
    EXPECT_NE(std::find(lines->begin(), lines->end(), "VE MO-owned Qdrant stopped."), lines->end());
    EXPECT_TRUE(testing::WaitUntil([&] { return f.opened().size() == 2; })) << f.opened().size();
    const std::string log = readAll(f.path("app/logs/launcher.log"));
    size_t banners = 0;
    for (size_t at = log.find(" launcher start ---"); at != std::string::npos;
         at = log.find(" launcher start ---", at + 1)) {
      ++banners;
    }
    EXPECT_EQ(banners, 2u) << log;
    ::kill(c.pid, sig);
    ChildRun r = finish(c);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("VE MO-owned Qdrant stopped."), std::string::npos) << r.out;
  }
}

// A restart whose Qdrant does not stop: its process ends but a descendant
// keeps the port, so the stop is not proven within its 25 seconds. The
// cycle ends with 1 instead of starting another beside it.
TEST(LauncherCycle, ARestartWhoseQdrantDoesNotStopEndsWithOne) {
  CycleFolder f;
  const std::string calls = f.path("qdrant-calls");
  // Declared after the folder, so that it runs first: the survivor is ended
  // by its process id before the folder checks that nothing listens.
  struct EndSurvivor {
    const std::string& calls;
    ~EndSurvivor() {
      const std::string raw = readAll(calls);
      const size_t at = raw.find("survivor ");
      if (at != std::string::npos) ::kill(static_cast<pid_t>(std::stol(raw.substr(at + 9))), SIGKILL);
    }
  } endSurvivor{calls};
  Child c = f.start({"VEMO_STANDIN_FAULTS=qdrant:outlive-stop=120,qdrant:record=" + calls});
  childGuard endC(c);
  ASSERT_TRUE(readUntil(c.out, "VE MO opened at ").has_value());
  auto again = pageRequest(f.port, "POST", "/api/restart");
  ASSERT_OK(again);
  EXPECT_EQ(again->StatusCode, 200) << again->Body;
  // The stop takes its whole 25 seconds; a cycle that restarted anyway is
  // ended, so that a fault shows as a failure rather than a hang.
  auto refused = readUntil(c.err, "VE MO could not safely restart because its private search index did not stop.",
                           std::chrono::seconds(60));
  if (!refused) ::kill(c.pid, SIGTERM);
  ChildRun r = finish(c);
  ASSERT_TRUE(refused.has_value()) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(std::any_of(refused->begin(), refused->end(),
                          [](const std::string& line) { return line.starts_with("stop launcher-owned Qdrant: "); }));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("VE MO-owned Qdrant stopped."), std::string::npos) << r.out;
  // No second cycle: one banner, one page, one Qdrant started.
  const std::string log = readAll(f.path("app/logs/launcher.log"));
  EXPECT_EQ(log.find(" launcher start ---"), log.rfind(" launcher start ---")) << log;
  EXPECT_EQ(f.opened().size(), 1u);
  const std::string started = readAll(calls);
  EXPECT_EQ(started.find("--- pid "), started.rfind("--- pid ")) << started;
  EXPECT_NE(started.find("survivor "), std::string::npos) << started;
  EXPECT_TRUE(listeningOn(f.qdrantPort));
  EXPECT_FALSE(std::filesystem::exists(f.path("app/data/vemo-launcher.pid")));
}

TEST(LauncherCycle, InstallVerifyMode) {
  {
    CycleFolder f;
    ChildRun r = f.run({"VEMO_INSTALL_VERIFY=1"});
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("  • VE MO started without opening a browser; testing one bounded answer …\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("VE MO installer verification passed; no browser was opened.\n")) << r.out;
    EXPECT_TRUE(f.opened().empty());
  }
  {
    // No Ollama anywhere and nothing answering: the proof ends at once.
    CycleFolder f;
    ChildRun r = f.run({"VEMO_INSTALL_VERIFY=1", "VEMO_OLLAMA_PATH=" + f.path("app/bin/missing")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "VE MO installer verification could not find Ollama.\n");
    EXPECT_TRUE(f.opened().empty());
  }
}

TEST(LauncherCycle, InstallStampRefusedWithAnInstallerBeside) {
  CycleFolder f;
  std::ofstream(f.path("vemo-installer")) << "installer";
  ChildRun r = f.run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(f.opened().empty());
  EXPECT_FALSE(std::filesystem::exists(f.path("app/data/vemo-launcher.pid")));
}

// The services a launcher started end with it, however it ends: after a
// kill -9 neither the search index nor the local AI is left running, and
// the next start starts its own.
TEST(LauncherCycle, AKilledLauncherTakesItsServicesWithItAndTheNextStartWorks) {
  CycleFolder f;
  Child c = f.start();
  childGuard endC(c);
  ASSERT_TRUE(readUntil(c.out, "VE MO opened at ").has_value());
  ASSERT_TRUE(testing::WaitUntil([&] { return setupPhase(f.port) == "Ready"; }, std::chrono::seconds(30)));
  // Both services run, the local AI too, though the setup that started it
  // after the page opened has ended.
  std::vector<pid_t> services;
  for (const char* record : {"app/data/vemo-qdrant.pid", "app/data/vemo-ollama.pid"}) {
    const std::string raw = readAll(f.path(record));
    const size_t at = raw.find("pid=");
    ASSERT_NE(at, std::string::npos) << record << ": " << raw;
    services.push_back(static_cast<pid_t>(std::stol(raw.substr(at + 4))));
    EXPECT_TRUE(launcher::processAlive(services.back())) << record;
  }
  ::kill(c.pid, SIGKILL);
  int killed = 0;
  ASSERT_EQ(::waitpid(c.pid, &killed, 0), c.pid);
  c.reaped = true;
  for (int* fd : {&c.in, &c.out, &c.err}) {
    ::close(*fd);
    *fd = -1;
  }
  // The bound only ends a hang: the services end as the launcher does.
  for (pid_t pid : services) {
    EXPECT_TRUE(testing::WaitUntil([pid] { return !launcher::processAlive(pid); }, std::chrono::seconds(60)))
        << "service " << pid << " outlived the killed launcher";
  }
  // Nor any process they forked: nothing of the folder runs.
  EXPECT_TRUE(testing::WaitUntil([&] { return f.folderProcesses().empty(); }, std::chrono::seconds(60)))
      << "outlived the killed launcher: " << describeProcesses(f.folderProcesses());

  Child next = f.start();
  childGuard endNext(next);
  ASSERT_TRUE(readUntil(next.out, "VE MO opened at ").has_value());
  auto status = pageRequest(f.port, "GET", "/api/status");
  ASSERT_OK(status);
  // The index the launcher started is its own: the page says what brings
  // it back.
  EXPECT_NE(status->Body.find(R"("qdrant":{"own":true,"points":0,"up":true})"), std::string::npos) << status->Body;
  ::kill(next.pid, SIGTERM);
  EXPECT_EQ(finish(next).exitCode, 0);
}

// The whole product in launcher mode: a folder of two Markdown files
// imported through POST /api/ingest, a question one file answers, a
// shutdown from the page, a new start: the same points and citation.
TEST(LauncherCycle, WholeProductAcrossAShutdown) {
  CycleFolder f;
  std::filesystem::create_directories(f.path("notes"));
  std::ofstream(f.path("notes/tea.md")) << "# Tea\n\nGreen tea is steeped at eighty degrees Celsius for two minutes. "
                                            "Black tea wants boiling water and four minutes.\n";
  std::ofstream(f.path("notes/bicycle.md")) << "# Bicycle care\n\nThe bicycle chain should be oiled every three hundred "
                                                "kilometres. Tyre pressure is checked every week before riding.\n";
  const std::string question = R"({"message":"How often should the bicycle chain be oiled?","history":[]})";
  auto citedBicycle = [&] {
    auto r = pageRequest(f.port, "POST", "/api/chat", question);
    if (!r) return std::string("no answer");
    const size_t final = r->Body.find(R"("type":"final")");
    if (final == std::string::npos) return "no final reply: " + r->Body;
    const std::string reply = r->Body.substr(0, final);
    const size_t title = reply.find(R"("title":"bicycle")");
    const size_t cited = title == std::string::npos ? title : reply.find(R"("cited":)", title);
    return cited != std::string::npos && reply.compare(cited, 12, R"("cited":true)") == 0 ? std::string("cited bicycle")
                                                                                           : reply;
  };
  auto points = [&] {
    auto r = pageRequest(f.port, "GET", "/api/status");
    if (!r) return std::string();
    const size_t at = r->Body.find(R"("qdrant":{"own":true,"points":)");
    return at == std::string::npos ? std::string() : r->Body.substr(at, r->Body.find('}', at) - at);
  };

  Child c = f.start();
  childGuard endC(c);
  ASSERT_TRUE(readUntil(c.out, "VE MO opened at ").has_value());
  ASSERT_TRUE(testing::WaitUntil([&] { return setupPhase(f.port) == "Ready"; }, std::chrono::seconds(30)));
  auto job = pageRequest(f.port, "POST", "/api/ingest", R"({"path":")" + f.path("notes") + R"(","dir":true})");
  ASSERT_OK(job);
  ASSERT_EQ(job->StatusCode, 200) << job->Body;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto jobs = pageRequest(f.port, "GET", "/api/jobs");
        return jobs && jobs->Body.find(R"("status":"running")") == std::string::npos &&
               jobs->Body.find(R"("status":"done")") != std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(citedBicycle(), "cited bicycle");
  const std::string stored = points();
  EXPECT_NE(stored, "");
  EXPECT_NE(stored, R"("qdrant":{"own":true,"points":0,"up":true)");
  auto off = pageRequest(f.port, "POST", "/api/shutdown");
  ASSERT_OK(off);
  EXPECT_NE(off->Body.find(R"("qdrant":"stopped")"), std::string::npos) << off->Body;
  EXPECT_EQ(finish(c).exitCode, 0);

  Child again = f.start();
  childGuard endAgain(again);
  ASSERT_TRUE(readUntil(again.out, "VE MO opened at ").has_value());
  // Ollama follows the page.
  ASSERT_TRUE(testing::WaitUntil([&] { return setupPhase(f.port) == "Ready"; }, std::chrono::seconds(30)));
  EXPECT_EQ(points(), stored);
  EXPECT_EQ(citedBicycle(), "cited bicycle");
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(finish(again).exitCode, 0);
}

// vemo --repair-library: on a library that needs nothing, on a marker it
// cannot read, refused while VE MO runs for the folder, and completing a
// removal a kill cut short; then an ordinary start that finds such a marker
// repairs the library itself and serves the page.
TEST(LauncherCycle, RepairLibraryOnDemand) {
  CycleFolder f;
  const std::string marker = f.path("app/data/manifest.json.unhealthy");
  ChildRun clean = f.runArgs({"--repair-library"});
  EXPECT_EQ(clean.exitCode, 0) << clean.err;
  EXPECT_NE(clean.out.find("The library needed no repair."), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("Report: " + f.path("app/logs/recovery-")), std::string::npos) << clean.out;
  EXPECT_TRUE(testing::WaitUntil([&] { return f.programProcesses("qdrant").empty(); }, std::chrono::seconds(60)))
      << "the repair's Qdrant was not stopped: " << describeProcesses(f.programProcesses("qdrant"));
  // The folder's local AI runs beside the search index while the repair
  // runs (the learning file's repair embeds again), and stops with it.
  EXPECT_NE(clean.out.find("Starting Ollama for private local AI..."), std::string::npos) << clean.out;
  EXPECT_TRUE(testing::WaitUntil([&] { return f.programProcesses("ollama").empty(); }, std::chrono::seconds(60)))
      << "the repair's Ollama was not stopped: " << describeProcesses(f.programProcesses("ollama"));
  EXPECT_FALSE(std::filesystem::exists(f.path("app/data/vemo-ollama.pid")));

  std::ofstream(marker) << R"({"schema_version":9,"state":"pending"})";
  ChildRun unknown = f.runArgs({"--repair-library"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.out.find("The library still needs attention: The library's safety marker"), std::string::npos)
      << unknown.out;
  EXPECT_EQ(readAll(marker), R"({"schema_version":9,"state":"pending"})");
  std::filesystem::remove(marker);

  std::filesystem::create_directories(f.path("notes"));
  std::ofstream(f.path("notes/tea.md")) << "# Tea\n\nGreen tea is steeped at eighty degrees Celsius for two minutes.\n";
  std::ofstream(f.path("notes/bicycle.md")) << "# Bicycle care\n\nThe bicycle chain should be oiled every three "
                                                "hundred kilometres.\n";
  Child c = f.start();
  childGuard endC(c);
  ASSERT_TRUE(readUntil(c.out, "VE MO opened at ").has_value());
  ASSERT_TRUE(testing::WaitUntil([&] { return setupPhase(f.port) == "Ready"; }, std::chrono::seconds(30)));
  auto job = pageRequest(f.port, "POST", "/api/ingest", R"({"path":")" + f.path("notes") + R"(","dir":true})");
  ASSERT_OK(job);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto jobs = pageRequest(f.port, "GET", "/api/jobs");
        return jobs && jobs->Body.find(R"("status":"running")") == std::string::npos &&
               jobs->Body.find(R"("status":"done")") != std::string::npos;
      },
      std::chrono::seconds(60)));
  ChildRun busy = f.runArgs({"--repair-library"});
  EXPECT_EQ(busy.exitCode, 1);
  EXPECT_NE(busy.err.find("VE MO is running for this folder; close it first"), std::string::npos) << busy.err;
  ASSERT_OK(pageRequest(f.port, "POST", "/api/shutdown"));
  EXPECT_EQ(finish(c).exitCode, 0);

  // A removal of tea killed right after it armed its marker.
  const std::string manifest = readAll(f.path("app/data/manifest.json"));
  const size_t title = manifest.find(R"("title": "tea")");
  ASSERT_NE(title, std::string::npos) << manifest;
  const size_t id = manifest.rfind(R"("doc_id": ")", title);
  const std::string tea = manifest.substr(id + 11, 32);
  std::ofstream(marker) << fmt::format(
      R"({{"schema_version":1,"state":"pending","token":"0123456789abcdef0123456789abcdef","operation":"remove documents {}","recorded_at":"2026-01-01T00:00:00Z"}})",
      tea);
  ChildRun repaired = f.runArgs({"--repair-library"});
  EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find("Completed the removal of \"tea\""), std::string::npos) << repaired.out;
  EXPECT_NE(repaired.out.find("The library was repaired."), std::string::npos) << repaired.out;
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The same cut removal of bicycle: the next ordinary start repairs it
  // before it loads the library, then serves the page.
  const size_t bikeTitle = manifest.find(R"("title": "bicycle")");
  ASSERT_NE(bikeTitle, std::string::npos) << manifest;
  const size_t bikeAt = manifest.rfind(R"("doc_id": ")", bikeTitle);
  const std::string bicycle = manifest.substr(bikeAt + 11, 32);
  std::ofstream(marker) << fmt::format(
      R"({{"schema_version":1,"state":"pending","token":"0123456789abcdef0123456789abcdef","operation":"remove documents {}","recorded_at":"2026-01-01T00:00:00Z"}})",
      bicycle);
  Child again = f.start();
  childGuard endAgain(again);
  auto lines = readUntil(again.out, "VE MO opened at ");
  ASSERT_TRUE(lines.has_value());
  const std::string startOut = ::testing::PrintToString(*lines);
  EXPECT_NE(startOut.find("The library was checked and repaired after an interrupted change; report: " +
                          f.path("app/logs/recovery-")),
            std::string::npos)
      << startOut;
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto docs = pageRequest(f.port, "GET", "/api/docs");
  ASSERT_OK(docs);
  EXPECT_EQ(docs->Body.find(tea), std::string::npos) << docs->Body;
  EXPECT_EQ(docs->Body.find(bicycle), std::string::npos) << docs->Body;
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(finish(again).exitCode, 0);
}

}  // namespace
}  // namespace vemo::launchertest
