// The guide through the whole product as processes: vemo over vemo-standins
// started as "qdrant" (keeping its storage) and "ollama". A Markdown file of
// dated sentences is imported through POST /api/ingest; ZU answers a
// question through POST /api/zu/chat; a deadline table is planned and
// confirmed through POST /api/zu/task and followed to its end; the .docx it
// wrote is read back. After vemo stops and starts again on the same state
// folder, ZU's record and the list of documents it wrote are unchanged.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/sources/docx.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/standin_services.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

using json = nlohmann::json;

json postJSON(uint16_t port, const std::string& path, const json& body) {
  auto r = pageRequest(port, "POST", path, body.dump());
  if (!r) return json{{"transport", r.error().message()}};
  if (r->StatusCode != 200) return json{{"status", r->StatusCode}, {"body", r->Body}};
  return json::parse(r->Body, nullptr, false);
}

// The final reply of ZU's answer stream.
json askZU(uint16_t port, const std::string& question) {
  auto r = pageRequest(port, "POST", "/api/zu/chat", json{{"message", question}}.dump());
  if (!r || r->StatusCode != 200) return json();
  return finalReply(r->Body);
}

TEST(GuideProduct, QuestionDeadlineTableAndRestart) {
  testing::TempDir dir;
  StandInServices services(dir / "services");
  services.start();
  const uint16_t port = freeLoopbackPort();
  AppFolder app(VEMO_PROGRAM, vemoConfig(port, services.ollamaURL(), services.qdrantURL()));
  std::filesystem::create_directories(dir / "notes");
  dir.Write("notes/embankment.md",
            "# Embankment survey\n\n"
            "The embankment survey must be handed in no later than 14 March 2027.\n\n"
            "Objections to the embankment survey are heard until 2027-04-30.\n\n"
            "The embankment survey team walks the river bank every morning.\n");
  const std::string listening = fmt::format("VE MO listening on http://127.0.0.1:{}", port);

  Child vemo = app.start({"-serve"});
  ASSERT_TRUE(readUntil(vemo.out, listening).has_value());

  // The library: the Markdown file imported as a user would.
  json started = postJSON(port, "/api/ingest", json{{"path", dir / "notes/embankment.md"}, {"dir", false}});
  ASSERT_TRUE(started.contains("id")) << started.dump();
  std::string status;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        json jobs = getJSON(port, "/api/jobs");
        if (!jobs.is_array()) jobs = jobs.is_object() && jobs.contains("jobs") ? jobs["jobs"] : json::array();
        for (const json& j : jobs) {
          if (j["id"] == started["id"]) status = j.value("status", "");
        }
        return !status.empty() && status != "running";
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(status, "done");

  // A guide question answered from what the library holds.
  json reply = askZU(port, "What was added most recently?");
  ASSERT_TRUE(reply.is_object()) << "no final reply";
  EXPECT_EQ(reply.value("basis", ""), "cited") << reply.dump(1);
  ASSERT_TRUE(reply.contains("facts") && reply["facts"].size() == 1u) << reply.dump(1);
  EXPECT_TRUE(reply["facts"][0].value("text", "").starts_with("embankment — added ")) << reply.dump(1);

  // The deadline table: planned, confirmed with the plan's token, followed.
  const std::string words = "make a deadline table for the embankment survey";
  json planned = postJSON(port, "/api/zu/task", json{{"request", words}, {"decision", ""}});
  ASSERT_TRUE(planned.contains("plan")) << planned.dump();
  const json& plan = planned["plan"];
  EXPECT_EQ(plan.value("kind", ""), "document_table") << plan.dump();
  ASSERT_FALSE(plan.value("locked", false)) << plan.dump();
  json confirmed = postJSON(port, "/api/zu/task",
                            json{{"request", words}, {"decision", "confirmed"},
                                 {"approval_token", plan.value("approval_token", "")}});
  ASSERT_TRUE(confirmed.contains("run")) << confirmed.dump();
  const std::string runID = confirmed["run"].value("id", "");
  json run;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        run = getJSON(port, "/api/zu/task/" + runID);
        if (run.contains("run")) run = run["run"];
        return run.is_object() && !run.value("state", "").empty() && run.value("state", "") != "running";
      },
      std::chrono::seconds(30)))
      << run.dump();
  ASSERT_EQ(run.value("state", ""), "done") << run.dump(1);
  ASSERT_TRUE(run.contains("document")) << run.dump(1);
  const json doc = run["document"];
  EXPECT_EQ(doc.value("rows", 0), 2) << doc.dump();

  // The file itself: both dated sentences word for word, the undated one not.
  auto bytes = platform::ReadFile(doc.value("path", ""));
  ASSERT_OK(bytes);
  EXPECT_EQ(static_cast<int64_t>(bytes->size()), doc.value("bytes", int64_t{0}));
  auto text = sources::extractDocx(*bytes, 1 << 22);
  ASSERT_OK(text);
  EXPECT_NE(text->find("The embankment survey must be handed in no later than 14 March 2027."), std::string::npos)
      << *text;
  EXPECT_NE(text->find("Objections to the embankment survey are heard until 2027-04-30."), std::string::npos) << *text;
  // The undated sentence is in the passage quoted at the end, never a row.
  const size_t passagesPart = text->find("# The passages these rows came from");
  ASSERT_NE(passagesPart, std::string::npos) << *text;
  EXPECT_EQ(text->substr(0, passagesPart).find("walks the river bank"), std::string::npos) << *text;
  EXPECT_NE(text->find("walks the river bank", passagesPart), std::string::npos) << *text;

  const json record = getJSON(port, "/api/zu/record");
  const json documents = getJSON(port, "/api/zu/documents");
  ASSERT_TRUE(record.contains("records")) << record.dump();
  EXPECT_FALSE(record.contains("unavailable")) << record.dump();
  bool taskLine = false;
  for (const json& r : record["records"]) {
    taskLine = taskLine || (r.value("action", "") == "task" && r.value("decision", "") == "confirmed");
  }
  EXPECT_TRUE(taskLine) << record.dump(1);
  ASSERT_TRUE(documents.contains("documents")) << documents.dump();
  ASSERT_EQ(documents["documents"].size(), 1u) << documents.dump(1);
  EXPECT_NE(documents.dump().find(doc.value("name", "?")), std::string::npos) << documents.dump(1);

  // A new vemo on the same state folder reads the same ledger back.
  ::kill(vemo.pid, SIGTERM);
  ChildRun first = finish(vemo);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  vemo = app.start({"-serve"});
  ASSERT_TRUE(readUntil(vemo.out, listening).has_value());
  EXPECT_EQ(getJSON(port, "/api/zu/record"), record);
  EXPECT_EQ(getJSON(port, "/api/zu/documents"), documents);
  EXPECT_TRUE(std::filesystem::exists(doc.value("path", "")));
  ::kill(vemo.pid, SIGTERM);
  EXPECT_EQ(finish(vemo).exitCode, 0);
}

}  // namespace
}  // namespace vemo::launchertest
