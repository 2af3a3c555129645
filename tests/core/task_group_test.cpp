#include "internal/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/wait.h"

namespace vemo::core {
namespace {

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(TaskGroup, WaitJoinsEveryTaskIncludingOnesStartedDuringTheWait) {
  TaskGroup group;
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    group.Start([&] {
      gate.Wait();
      ++ran;
    });
  }
  EXPECT_EQ(group.Size(), 4u);
  // A task that starts another one while the group is being waited for.
  group.Start([&] {
    gate.Wait();
    group.Start([&] { ++ran; });
    ++ran;
  });
  gate.Open();
  group.Wait();
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroup, StartJoinsFinishedTasks) {
  TaskGroup group;
  for (int i = 0; i < 3; ++i) group.Start([] {});
  // Each Start joins the tasks that have finished; wait until all three are
  // done, then one more Start leaves only itself (or nothing) behind.
  for (;;) {
    group.Start([] {});
    if (group.Size() <= 1) break;
    std::this_thread::yield();
  }
  group.Wait();
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroup, AFreeThreadRunsTheNextTaskAndWaitReleasesCaptures) {
  TaskGroup group;
  std::thread::id first, second;
  auto held = std::make_shared<int>(1);
  group.Start([&first, held] { first = std::this_thread::get_id(); });
  group.Wait();
  // The task's copy of held is gone once Wait returns.
  EXPECT_EQ(held.use_count(), 1);
  group.Start([&second] { second = std::this_thread::get_id(); });
  group.Wait();
  EXPECT_EQ(first, second) << "a parked thread is reused instead of starting a new one";

  // Tasks that run at once each get a thread: none waits for another.
  Gate gate;
  std::atomic<int> waiting{0};
  for (int i = 0; i < 3; ++i) {
    group.Start([&] {
      ++waiting;
      gate.Wait();
    });
  }
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return waiting.load() == 3; }));
  EXPECT_EQ(group.Size(), 3u);
  gate.Open();
  group.Wait();
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroup, DestructionJoinsRunningTasks) {
  std::atomic<bool> finished{false};
  Gate gate;
  {
    TaskGroup group;
    group.Start([&] {
      gate.Wait();
      finished = true;
    });
    gate.Open();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vemo::core
