// The whole product as processes: vemo over vemo-standins started as
// "qdrant" (keeping its storage) and "ollama". A folder of two Markdown
// files is imported through POST /api/ingest; a question that one file
// answers gets a final reply citing that file; after a stop and a new
// start of everything the status counts the same points and the same
// question cites the same file.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace vemo::launchertest
