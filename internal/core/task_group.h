// TaskGroup: threads that may outlive the call that started them, owned by
// one group that joins them. A finished thread is joined by the next Start;
// Wait (and the group's destruction) joins every thread started before or
// during the wait. Nothing is detached: a group held in a static joins its
// stragglers at process exit, so each task must end on its own (its own
// time-out or a cancelled context).
//
// Thread-safe: Start, Wait and Size may be called from any thread at once.
// A task must not call Wait on its own group.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vemo::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs task on a new thread owned by the group.
  void Start(std::function<void()> task);
  // Blocks until every task started before or during the wait has ended.
  void Wait();
  // Tasks not yet joined.
  size_t Size() const;

 private:
  struct entry;
  void reapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<entry>> tasks_;
};

}  // namespace vemo::core
