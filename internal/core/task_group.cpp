#include "internal/core/task_group.h"

#include <atomic>

namespace vemo::core {

struct TaskGroup::entry {
  std::thread thread;
  std::atomic<bool> done{false};
};

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  std::erase_if(tasks_, [&](const std::shared_ptr<entry>& e) {
    if (!e->done.load()) return false;
    out.push_back(std::move(e->thread));
    return true;
  });
}

void TaskGroup::Start(std::function<void()> task) {
  std::vector<std::thread> finished;
  auto e = std::make_shared<entry>();
  {
    std::lock_guard lock(mu_);
    reapLocked(finished);
    tasks_.push_back(e);
    // Started under the lock so that Wait never sees an entry without its
    // thread.
    e->thread = std::thread([e, task = std::move(task)] {
      task();
      e->done.store(true);
    });
  }
  // A finished task has at most its last statements left to run.
  for (auto& t : finished) t.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::shared_ptr<entry>> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& e : all) {
      if (e->thread.joinable()) e->thread.join();
    }
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace vemo::core
