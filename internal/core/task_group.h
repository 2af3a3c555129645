// TaskGroup: threads that may outlive the call that started them, owned by
// one group that joins them. Each task runs at once on a thread of its own:
// a parked thread of the group when one is free, a new one otherwise, so a
// group that runs a task per request starts a thread only when more tasks
// run at once than before. A thread left without work for a while ends; the
// group joins it. Wait blocks until every task started before or during the
// wait has ended (its function returned and was destroyed); the group's
// destruction waits likewise and then ends and joins every thread. Nothing is
// detached: a group held in a static joins its stragglers at process exit,
// so each task must end on its own (its own time-out or a cancelled
// context).
//
// Thread-safe: Start, Wait and Size may be called from any thread at once.
// A task must not call Wait on its own group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vemo::core {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Runs task on a thread owned by the group, at once.
  void Start(std::function<void()> task);
  // Blocks until every task started before or during the wait has ended.
  void Wait();
  // Tasks started and not yet ended.
  size_t Size() const;

  // How long a thread without work stays parked before it ends.
  static constexpr std::chrono::seconds kIdleThreadLinger{10};

 private:
  struct worker;
  void work(worker* w);
  void takeEndedLocked(std::vector<std::unique_ptr<worker>>& out);

  mutable std::mutex mu_;
  std::condition_variable ended_;  // running_ fell to zero
  size_t running_ = 0;
  bool closing_ = false;
  std::vector<std::unique_ptr<worker>> workers_;  // every thread not yet joined
  std::vector<worker*> idle_;                      // parked, most recent last
};

}  // namespace vemo::core
