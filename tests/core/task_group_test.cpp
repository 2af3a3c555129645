#include "internal/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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
