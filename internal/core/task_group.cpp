#include "internal/core/task_group.h"

#include <algorithm>

namespace vemo::core {

struct TaskGroup::worker {
  std::thread thread;
  std::condition_variable wake;  // a task was handed over, or the group closes
  std::function<void()> task;
  bool ended = false;  // the thread has left work(), only a join is left
};

TaskGroup::TaskGroup() = default;

void TaskGroup::work(worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!w->task) {
      if (closing_) {
        w->ended = true;
        return;
      }
      if (w->wake.wait_for(lock, kIdleThreadLinger) == std::cv_status::timeout && !w->task && !closing_) {
        // Idle too long: leave the parked list and end; the next Start, Wait
        // or the destructor joins the thread.
        std::erase(idle_, w);
        w->ended = true;
        return;
      }
    }
    std::function<void()> task = std::move(w->task);
    w->task = nullptr;
    lock.unlock();
    task();
    // The task's captures are released before the task counts as ended, as
    // they were when each task had a thread that ended with it.
    task = nullptr;
    lock.lock();
    idle_.push_back(w);
    if (--running_ == 0) ended_.notify_all();
  }
}

void TaskGroup::takeEndedLocked(std::vector<std::unique_ptr<worker>>& out) {
  for (auto& w : workers_) {
    if (w->ended) out.push_back(std::move(w));
  }
  std::erase(workers_, nullptr);
}

void TaskGroup::Start(std::function<void()> task) {
  std::vector<std::unique_ptr<worker>> ended;
  {
    std::lock_guard lock(mu_);
    takeEndedLocked(ended);
    ++running_;
    if (!idle_.empty()) {
      worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->wake.notify_one();
    } else {
      auto w = std::make_unique<worker>();
      w->task = std::move(task);
      // Started under the lock so that the destructor never sees a worker
      // without its thread.
      w->thread = std::thread([this, p = w.get()] { work(p); });
      workers_.push_back(std::move(w));
    }
  }
  // An ended thread has at most its return left to run.
  for (auto& w : ended) w->thread.join();
}

void TaskGroup::Wait() {
  std::vector<std::unique_ptr<worker>> ended;
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return running_ == 0; });
    takeEndedLocked(ended);
  }
  for (auto& w : ended) w->thread.join();
}

TaskGroup::~TaskGroup() {
  std::vector<std::unique_ptr<worker>> all;
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return running_ == 0; });
    closing_ = true;
    for (worker* w : idle_) w->wake.notify_one();
    all.swap(workers_);
  }
  for (auto& w : all) w->thread.join();
}

size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace vemo::core
