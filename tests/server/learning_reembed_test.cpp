// The job "embed lessons and notes again" on a served Server with a real
// learning store: started only when the repair left a list, it waits for
// the local AI, embeds each listed entry and empties the list; a local AI
// that never answers leaves the list for the next start.
#include "internal/server/learning_reembed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/strings.h"
#include "internal/learning/lessons.h"
#include "internal/learning/reembed_list.h"
#include "internal/persist/persist.h"
#include "internal/server/jobs.h"
#include "tests/server/knowledge_fixture.h"
#include "tests/support/printers.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;

jobResponse reembedJobEnded(Server& s, const Job& job) {
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return s.jobSnapshot(job).Status != "running"; }, 60s));
  return s.jobSnapshot(job);
}

std::string reembedJobLog(const jobResponse& r) {
  return core::JoinStrings(r.Log.value_or(std::vector<std::string>{}), "\n");
}

TEST(LearningReembedJob, EmbedsTheListedEntriesOnceTheLocalAIAnswers) {
  testing::KnowledgeHarness k;
  EXPECT_EQ(startLearningReembed(*k.h.srv, 60s), nullptr) << "nothing listed, no job";

  learning::LessonResult a = k.agent->Learning->AddLesson(core::Context::Background(), "cite the page", "");
  ASSERT_OK(a.err);
  ASSERT_OK(k.agent->Store->DeleteByDoc(learning::lessonDocID(a.lesson.ID)));
  ASSERT_OK(learning::AddToReembedList(k.h.dir.path(), {{"lesson", a.lesson.ID}}));
  // The local AI is still loading for the first two asks.
  const int before = k.h.ollama->Calls(demo::OllamaStandIn::kEmbed);
  k.h.ollama->FailWith(demo::OllamaStandIn::kEmbed, before + 1, 503, "loading");
  k.h.ollama->FailWith(demo::OllamaStandIn::kEmbed, before + 2, 503, "loading");

  // While a marker keeps the store unhealthy, the list waits for the repair.
  const std::string marker = k.h.dir.path() + "/learning_unhealthy.json";
  ASSERT_OK(persist::WriteBytes(marker, R"({"reason": "a compensation failed"})", 0600));
  k.agent->Learning = learning::LoadLearning(k.h.dir.path(), k.agent->LLM, k.agent->Store);
  EXPECT_EQ(startLearningReembed(*k.h.srv, 60s), nullptr);
  ASSERT_OK(persist::RemoveDurable(marker));
  k.agent->Learning = learning::LoadLearning(k.h.dir.path(), k.agent->LLM, k.agent->Store);

  auto job = startLearningReembed(*k.h.srv, 60s);
  ASSERT_NE(job, nullptr);
  jobResponse done = reembedJobEnded(*k.h.srv, *job);
  EXPECT_EQ(done.Status, "done") << reembedJobLog(done);
  EXPECT_TRUE(core::Contains(reembedJobLog(done), "waiting for the local AI to start")) << reembedJobLog(done);
  auto listed = learning::ReadReembedList(k.h.dir.path());
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
  auto points = k.agent->Store->DocPoints(learning::lessonDocID(a.lesson.ID));
  ASSERT_OK(points);
  EXPECT_EQ(points->size(), 1u);
}

TEST(LearningReembedJob, ALocalAIThatNeverAnswersLeavesTheListForTheNextStart) {
  testing::KnowledgeHarness k;
  learning::LessonResult a = k.agent->Learning->AddLesson(core::Context::Background(), "name the source", "");
  ASSERT_OK(a.err);
  const std::vector<learning::ReembedEntry> list{{"lesson", a.lesson.ID}};
  ASSERT_OK(learning::AddToReembedList(k.h.dir.path(), list));
  k.h.ollama->FailWith(demo::OllamaStandIn::kEmbed, 0, 503, "loading");

  auto job = startLearningReembed(*k.h.srv, 300ms);
  ASSERT_NE(job, nullptr);
  jobResponse done = reembedJobEnded(*k.h.srv, *job);
  EXPECT_EQ(done.Status, "failed");
  EXPECT_TRUE(core::Contains(reembedJobLog(done), "the local AI did not answer")) << reembedJobLog(done);
  auto listed = learning::ReadReembedList(k.h.dir.path());
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, list);
}

}  // namespace
}  // namespace vemo::server
