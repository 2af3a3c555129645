// `vemo --repair-library` of the built vemo over the folder's own services:
// the learning file's repair embeds a lesson again through the folder's local
// AI, which the command starts beside the search index and stops with it.
#include <gtest/gtest.h>

#include <filesystem>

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

TEST(LauncherRepairCommand, ALessonWithoutItsPointIsEmbeddedByTheFoldersLocalAI) {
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
  ChildRun run = f.runArgs({"--repair-library"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("Repair again once the local AI runs"), std::string::npos) << run.out;
  // Embedded by the command itself: nothing is left waiting for the next
  // start, and the line says so.
  EXPECT_NE(run.out.find("Embedded 1 lessons and notes again."), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(f.path("app/data/learning-reembed.json")));
  EXPECT_TRUE(testing::WaitUntil([&] { return !listeningOn(f.ollamaPort) && !listeningOn(f.qdrantPort); }))
      << "a service the repair started still runs";
}

}  // namespace
}  // namespace vemo::launchertest
