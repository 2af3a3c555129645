// Readers during lesson changes: the relevance search and the list never
// show a lesson whose change is unfinished or was rolled back, and the
// influence gate admits readers once a change ends and refuses them when
// their context ends first. How soon a waiting reader is admitted is
// measured in bench/learning.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/learning/learning.h"
#include "internal/learning/transaction.h"
#include "internal/persist/persist_json.h"
#include "tests/learning/learning_fixture.h"
#include "tests/support/wait.h"

namespace vemo::learning {
namespace {

using testing::kDim;
using testing::StandInsTest;
using Q = demo::QdrantStandIn;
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
  const std::vector<float> query = demo::HashEmbed("river lesson", kDim);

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
  // The readers go on until they have searched more often than the writer
  // changed: on a busy machine they may have fallen behind the writes.
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return searches.load() > kChanges; }, std::chrono::seconds(60)));
  done = true;
  readers.clear();
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(l->LessonCount(), static_cast<size_t>(kChanges));
  EXPECT_EQ(Services::lessonIDs(l->List()), pointLessonIDs());
}

// A change held in its marker clean-up keeps the write side until the test lets it
// go. Meanwhile a reader is refused when its context ends, however it ends,
// and only then; a refusal holds nothing. A reader waiting with a live
// context is admitted once the change is over and sees its result. With the
// gate free, a reader is admitted even with an ended context: the lock is
// tried before the context is looked at.
TEST_F(ConcurrencyTest, GateRefusesWhenTheContextEndsAndAdmitsAfterTheChange) {
  std::promise<void> entered;
  std::promise<void> letGo;
  std::shared_future<void> go = letGo.get_future().share();
  std::atomic<bool> hold{false};
  learningHooks hooks;
  // The marker's clean-up is the change's last step; mu is not held there.
  hooks.clearUnsafe = [&](const std::string& path, const std::string& token) {
    if (hold.exchange(false)) {
      entered.set_value();
      // Bounded, so that a gate that ignores contexts fails here instead of hanging.
      go.wait_for(std::chrono::seconds(10));
    }
    return clearLearningUnsafeMarker(path, token, persist::osFileOps());
  };
  auto l = load(hooks);
  ASSERT_OK(l->AddLesson(core::Context::Background(), "first", "").err);
  hold = true;
  std::jthread change([&] { EXPECT_OK(l->AddLesson(core::Context::Background(), "second", "").err); });
  entered.get_future().wait();

  struct Case {
    const char* name;
    std::function<core::WithCancelResult()> context;
    std::chrono::milliseconds cancelAfter;  // 0: never cancelled by the test
  };
  const core::Context background = core::Context::Background();
  core::WithCancelResult parent = core::WithCancel(background);
  const Case cases[] = {
      {"cancelled before the call",
       [&] {
         auto c = core::WithCancel(background);
         c.cancel();
         return c;
       },
       0ms},
      {"deadline passed before the call", [&] { return core::WithDeadline(background, core::Clock::now() - 1s); }, 0ms},
      {"deadline passes while waiting", [&] { return core::WithTimeout(background, 30ms); }, 0ms},
      {"cancelled while waiting", [&] { return core::WithCancel(background); }, 20ms},
      {"parent cancelled while waiting", [&] { return core::WithTimeout(parent.ctx, 10s); }, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::WithCancelResult ctx = c.context();
    const core::CancelFunc cancel = std::string_view(c.name).starts_with("parent") ? parent.cancel : ctx.cancel;
    std::jthread canceller;
    if (c.cancelAfter > 0ms) {
      canceller = std::jthread([cancel, after = c.cancelAfter] {
        std::this_thread::sleep_for(after);
        cancel();
      });
    }
    influenceRead read = l->beginInfluenceReadContext(ctx.ctx);
    EXPECT_FALSE(read.granted());
    EXPECT_TRUE(ctx.ctx.Done()) << "refused before its context ended";
  }
  // Every refusal came while the change was still armed.
  EXPECT_ERR(l->PersistenceError());

  std::atomic<size_t> countWhenAdmitted{0};
  std::jthread waiting([&] {
    influenceRead read = l->beginInfluenceReadContext(background);
    EXPECT_TRUE(read.granted());
    EXPECT_OK(l->PersistenceError()) << "admitted before the change's end";
    countWhenAdmitted = l->LessonCount();
  });
  // Let the reader reach its wait; it is admitted either way.
  std::this_thread::sleep_for(20ms);
  letGo.set_value();
  change.join();
  waiting.join();
  EXPECT_EQ(countWhenAdmitted.load(), 2u);

  auto ended = core::WithCancel(background);
  ended.cancel();
  EXPECT_TRUE(l->beginInfluenceReadContext(ended.ctx).granted());
  // A refusal that kept the read side would stop this change for good.
  EXPECT_OK(l->AddLesson(background, "third", "").err);
  EXPECT_EQ(Services::lessonIDs(l->List()), pointLessonIDs());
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
  // A writer waiting for the lock holds back new readers: once the change
  // thread has reached its wait (however late it is scheduled), a reader
  // that may wait 30 ms is refused. A reader admitted before that releases
  // its read at once.
  EXPECT_TRUE(vemo::testing::WaitUntil([&] {
    auto ctx = core::WithTimeout(core::Context::Background(), 30ms);
    return !l->beginInfluenceReadContext(ctx.ctx).granted();
  }));
  EXPECT_FALSE(finished.load());
  read.release();
  change.join();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vemo::learning
