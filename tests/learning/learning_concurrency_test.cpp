// Readers during lesson changes: the relevance search and the list never
// show a lesson whose change is unfinished or was rolled back, and the
// influence gate admits readers once a change ends and refuses them when
// their context ends first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/learning/learning.h"
#include "internal/persist/persist_json.h"
#include "tests/learning/learning_fixture.h"

namespace vemo::learning {
namespace {

using testing::kDim;
using testing::StandInsTest;
using Q = testsupport::QdrantStandIn;
using namespace std::chrono_literals;

class ConcurrencyTest : public StandInsTest {};

// Each save takes a while and records the lesson texts it commits; the last
// change's save fails, so its point, already in the vector store, is
// removed again. Readers searching all the time must only ever see texts
// that a save had committed, and never the rolled-back one.
TEST_F(ConcurrencyTest, ReadersNeverSeeUnfinishedOrRolledBackLessons) {
  constexpr int kChanges = 10;
  const std::string doomed = "river lesson doomed";
  std::mutex committedMu;
  std::set<std::string> committed;
  learningHooks hooks;
  hooks.writeJSON = [&](const std::string& path, const learningDisk& doc, mode_t mode) -> core::Error {
    std::this_thread::sleep_for(5ms);
    for (const Lesson& l : doc.Lessons.value_or(std::vector<Lesson>{})) {
      if (l.Text == doomed) {
        std::this_thread::sleep_for(50ms);
        return core::NewError("disk full");
      }
    }
    if (core::Error err = persist::WriteJSON(path, doc, mode)) return err;
    std::lock_guard lock(committedMu);
    for (const Lesson& l : doc.Lessons.value_or(std::vector<Lesson>{})) committed.insert(l.Text);
    return {};
  };
  auto l = load(hooks);
  const std::vector<float> query = testsupport::HashEmbed("river lesson", kDim);

  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::vector<std::string> problems;
  std::mutex problemsMu;
  auto report = [&](std::string p) {
    std::lock_guard lock(problemsMu);
    problems.push_back(std::move(p));
  };
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto texts = l->RelevantLessonsContext(core::Context::Background(), query, "river lesson", 50);
        {
          std::lock_guard lock(committedMu);
          for (const std::string& t : texts) {
            if (!committed.count(t)) report("search returned " + t + " before a save committed it");
          }
        }
        for (const Lesson& lesson : l->List()) {
          if (lesson.Text == doomed) report("list showed the rolled-back lesson");
        }
        ++searches;
      }
    });
  }
  for (int i = 0; i < kChanges; ++i) {
    EXPECT_OK(l->AddLesson(core::Context::Background(), "river lesson " + std::to_string(i), "").err);
  }
  EXPECT_ERR(l->AddLesson(core::Context::Background(), doomed, "").err);
  std::this_thread::sleep_for(20ms);
  done = true;
  readers.clear();
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(l->LessonCount(), static_cast<size_t>(kChanges));
  EXPECT_EQ(Services::lessonIDs(l->List()), pointLessonIDs());
  EXPECT_GT(searches.load(), kChanges);
}

TEST_F(ConcurrencyTest, GateWaitsForTheChangeAndRefusesWhenTheContextEnds) {
  auto l = load();
  ASSERT_OK(l->AddLesson(core::Context::Background(), "first", "").err);
  qdrant_->SetFault(Q::kUpsert, testsupport::Fault{.Delay = 300ms});
  std::atomic<bool> started{false};
  std::jthread change([&] {
    started = true;
    EXPECT_OK(l->AddLesson(core::Context::Background(), "second", "").err);
  });
  // Wait until the change holds the write side: a reader is refused then.
  while (l->PersistenceError().ok()) std::this_thread::sleep_for(1ms);

  auto shortCtx = core::WithTimeout(core::Context::Background(), 30ms);
  influenceRead refused = l->beginInfluenceReadContext(shortCtx.ctx);
  EXPECT_FALSE(refused.granted());
  EXPECT_TRUE(shortCtx.ctx.Done());

  auto cancelled = core::WithCancel(core::Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelled.cancel();
  });
  EXPECT_FALSE(l->beginInfluenceReadContext(cancelled.ctx).granted());

  auto longCtx = core::WithTimeout(core::Context::Background(), 10s);
  influenceRead admitted = l->beginInfluenceReadContext(longCtx.ctx);
  ASSERT_TRUE(admitted.granted());
  EXPECT_FALSE(longCtx.ctx.Done());
  // Admitted only after the change's in-memory step and marker clean-up.
  EXPECT_EQ(l->LessonCount(), 2u);
  EXPECT_OK(l->PersistenceError());
  admitted.release();
  change.join();
}

TEST_F(ConcurrencyTest, AHeldReadKeepsChangesWaiting) {
  auto l = load();
  influenceRead read = l->beginInfluenceReadContext(core::Context::Background());
  ASSERT_TRUE(read.granted());
  std::atomic<bool> finished{false};
  std::jthread change([&] {
    EXPECT_OK(l->AddLesson(core::Context::Background(), "waits for the reader", "").err);
    finished = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(qdrant_->Calls(Q::kUpsert), 0);
  // A writer waiting for the lock holds back new readers.
  auto ctx = core::WithTimeout(core::Context::Background(), 30ms);
  EXPECT_FALSE(l->beginInfluenceReadContext(ctx.ctx).granted());
  read.release();
  change.join();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vemo::learning
