// `vemo --repair-library` of the built vemo over the folder's own services:
// the learning file's repair embeds a lesson again through the folder's local
// AI, which the command starts beside the search index and stops with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/learning/learning.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/cycle_folder.h"
#include "tests/support/assertions.h"
#include "tests/support/service_standins.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

// Both ways a folder names its local AI: VEMO_OLLAMA_PATH (as ./scripts/run
// starts the demo folder), and nothing but the folder's own bin/ollama beside
// its bin/qdrant (the demo folder's vemo run by the person, with no Ollama on
// PATH).
TEST(LauncherRepairCommand, ALessonWithoutItsPointIsEmbeddedByTheFoldersLocalAI) {
  for (const bool namedByEnvironment : {true, false}) {
    SCOPED_TRACE(namedByEnvironment ? "VEMO_OLLAMA_PATH names it" : "only the folder's bin/ollama");
    CycleFolder f;
    std::filesystem::create_directories(f.path("app/data"));
    {
      // A lesson taught against other services: learning.json names it, the
      // folder's own search index has no point of it.
      auto elsewhere = testsupport::StartServiceStandIns(1024, "vemo");
      ASSERT_OK(elsewhere);
      llm::ClientOptions lo;
      lo.Warmup = false;
      auto model = std::make_shared<llm::Client>(elsewhere->ollama->URL(), "bge-m3", "qwen2.5:3b", "", 0, 0, lo);
      auto points = std::make_shared<store::Client>(elsewhere->qdrant->URL(), "vemo");
      auto learned = learning::LoadLearning(f.path("app/data"), model, points);
      ASSERT_OK(learned->AddLesson(core::Context::Background(), "cite the page number", "").err);
    }
    std::vector<std::string> env = f.env();
    if (!namedByEnvironment) std::erase_if(env, [](const std::string& v) { return v.starts_with("VEMO_OLLAMA_PATH="); });
    ChildRun run = f.runArgsWithEnv({"--repair-library"}, env);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("found no local AI"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Repair again once the local AI runs"), std::string::npos) << run.out;
    // Embedded by the command itself: nothing is left waiting for the next
    // start, and the line says so.
    EXPECT_NE(run.out.find("Embedded 1 lessons and notes again."), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(f.path("app/data/learning-reembed.json")));
    EXPECT_TRUE(testing::WaitUntil([&] { return f.folderProcesses().empty(); }, std::chrono::seconds(60)))
        << "a service the repair started still runs: " << describeProcesses(f.folderProcesses());
  }
}

}  // namespace
}  // namespace vemo::launchertest
