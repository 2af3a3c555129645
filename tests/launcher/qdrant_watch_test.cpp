// The search index a launcher cycle started, killed while VE MO serves: the
// built vemo over the stand-in programs says so, starts it again on the same
// port and data folder, and GET /api/status says what happened; after the
// last restart of its window it says it gave up and that Restart VE MO
// brings the index back.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/launcher/app_folder.h"
#include "tests/launcher/cycle_folder.h"
#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

// The pid of the search index the folder's ownership record names; 0 when
// there is none.
pid_t watchedIndexPID(const CycleFolder& f) {
  const std::string raw = readAll(f.path("app/data/vemo-qdrant.pid"));
  const size_t at = raw.find("pid=");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(raw.substr(at + 4)));
}

nlohmann::json watchedIndexStatus(const CycleFolder& f) {
  auto r = pageRequest(f.port, "GET", "/api/status");
  if (!r || r->StatusCode != 200) return nullptr;
  return nlohmann::json::parse(r->Body, nullptr, false)["qdrant"];
}

TEST(LauncherSearchIndexWatch, AKilledIndexIsStartedAgainUntilTheRestartsAreSpent) {
  CycleFolder f;
  Child v = f.start();
  childGuard end(v);
  ASSERT_TRUE(readUntil(v.out, "VE MO opened at ").has_value());
  nlohmann::json before = watchedIndexStatus(f);
  ASSERT_TRUE(before.is_object());
  EXPECT_TRUE(before.value("up", false));
  EXPECT_FALSE(before.contains("restart")) << before.dump();

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const pid_t killed = watchedIndexPID(f);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    const auto lines = readUntil(v.out, fmt::format("The private search index answers again (restart {} of 3).", round));
    ASSERT_TRUE(lines.has_value()) << "the killed index was not started again";
    bool said = false;
    for (const std::string& l : *lines)
      said = said || l.starts_with("The private search index stopped (");
    EXPECT_TRUE(said) << "the terminal did not say the index stopped";
    const pid_t started = watchedIndexPID(f);
    EXPECT_NE(started, killed);
    EXPECT_TRUE(listeningOn(f.qdrantPort));
    nlohmann::json q = watchedIndexStatus(f);
    ASSERT_TRUE(q.is_object());
    EXPECT_TRUE(q.value("up", false)) << q.dump();
    ASSERT_TRUE(q.contains("restart")) << q.dump();
    EXPECT_EQ(q["restart"].value("state", ""), "restarted");
    EXPECT_EQ(q["restart"].value("restarts", 0), round);
    EXPECT_EQ(q["restart"].value("limit", 0), 3);
  }

  // A fourth end within the window: VE MO stops starting it and says so.
  const pid_t last = watchedIndexPID(f);
  ASSERT_GT(last, 0);
  ASSERT_EQ(::kill(last, SIGKILL), 0);
  ASSERT_TRUE(vemo::testing::WaitUntil(
      [&] {
        nlohmann::json q = watchedIndexStatus(f);
        return q.is_object() && q.contains("restart") && q["restart"].value("state", "") == "gave_up";
      },
      std::chrono::seconds(60)));
  nlohmann::json q = watchedIndexStatus(f);
  EXPECT_FALSE(q.value("up", true));
  EXPECT_NE(q["restart"].value("message", "").find("Restart VE MO"), std::string::npos) << q.dump();
  // Not started again: no search index of the folder runs.
  EXPECT_TRUE(f.programProcesses("qdrant").empty()) << describeProcesses(f.programProcesses("qdrant"));

  ASSERT_EQ(::kill(v.pid, SIGINT), 0);
  ChildRun r = finish(v);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("does not start it again by itself"), std::string::npos) << r.err;
}

// The page's status event stream says the end of the index the launcher
// watches as the watcher learns of it, and its start again, each as a
// frame: an open page need not wait for its next status poll.
TEST(LauncherSearchIndexWatch, TheStatusEventStreamSaysTheEndAndTheStartAgain) {
  CycleFolder f;
  Child v = f.start();
  childGuard end(v);
  ASSERT_TRUE(readUntil(v.out, "VE MO opened at ").has_value());
  auto conn = testsupport::RawConn::Dial(f.port, std::chrono::seconds(60));
  ASSERT_OK(conn);
  ASSERT_OK(conn->Send(fmt::format("GET /api/status/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", f.port)));
  auto head = conn->ReadHead();
  ASSERT_OK(head);
  ASSERT_EQ(head->Status, 200);
  auto frame = conn->ReadEvent();
  ASSERT_OK(frame);
  EXPECT_EQ(*frame, R"({"search_index":{"restarts":0,"state":""}})");

  const pid_t killed = watchedIndexPID(f);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  for (const char* want : {R"({"search_index":{"restarts":1,"state":"restarting"}})",
                           R"({"search_index":{"restarts":1,"state":"restarted"}})"}) {
    frame = conn->ReadEvent();
    ASSERT_OK(frame);
    EXPECT_EQ(*frame, want);
  }
  ASSERT_TRUE(readUntil(v.out, "The private search index answers again (restart 1 of 3).").has_value());

  // The stream is no work the stop waits for: VE MO ends while it is open.
  ASSERT_EQ(::kill(v.pid, SIGINT), 0);
  ChildRun r = finish(v);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_ERR(conn->ReadEvent());
}

}  // namespace
}  // namespace vemo::launchertest
