// SearchIndexRestarts: the launcher's word on the search index it started.
// When that index ends while VE MO serves, the launcher starts it again
// (same data folder, port and key), a bounded number of times in a window;
// it says each step here, and GET /api/status carries the last one in its
// "qdrant" object as "restart" (state "restarting", "restarted" or
// "gave_up", how many restarts so far, the limit and the sentence the
// terminal printed), which the page shows. A server without a launcher has
// no record (a null pointer) and says nothing of restarts.
//
// Each step is counted and the last ones kept, and WaitForSteps hands them
// to those waiting, so that GET /api/status/events tells an open page of
// each at once, rather than at the page's next status poll.
//
// Thread-safe: the launcher's watcher writes while requests read and wait.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/context.h"

namespace vemo::server {

class SearchIndexRestarts {
 public:
  struct Snapshot {
    std::string state;  // "" until the index first ended
    int restarts = 0;   // restarts begun in the current window
    int limit = 0;      // the most restarts in one window
    std::string message;
  };

  // The index ended; restart number attempt (of limit) begins.
  void Restarting(int attempt, int limit, std::string message) { set("restarting", attempt, limit, std::move(message)); }
  // Restart number attempt answered.
  void Restarted(int attempt, int limit, std::string message) { set("restarted", attempt, limit, std::move(message)); }
  // The restarts are spent: the index stays down until the person restarts
  // VE MO.
  void GaveUp(int attempts, int limit, std::string message) { set("gave_up", attempts, limit, std::move(message)); }

  Snapshot Read() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  // How many steps were said so far.
  uint64_t Changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }

  // Blocks until a step after the first seen ones was said, or ctx ends;
  // returns those steps, oldest first, and moves seen past them (nothing once
  // ctx ended). A reader more than kKeptSteps behind gets the kept ones: the
  // last step is always among them.
  std::vector<Snapshot> WaitForSteps(const core::Context& ctx, uint64_t& seen) const {
    core::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return changes_ != seen || ctx.Done(); });
    if (ctx.Done()) return {};
    const uint64_t missed = std::min<uint64_t>(changes_ - seen, steps_.size());
    seen = changes_;
    return {steps_.end() - static_cast<std::ptrdiff_t>(missed), steps_.end()};
  }

  static constexpr size_t kKeptSteps = 16;

 private:
  void set(const char* state, int restarts, int limit, std::string message) {
    std::lock_guard lock(mu_);
    now_ = Snapshot{state, restarts, limit, std::move(message)};
    steps_.push_back(now_);
    if (steps_.size() > kKeptSteps) steps_.pop_front();
    ++changes_;
    changed_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Snapshot now_;
  std::deque<Snapshot> steps_;  // the last kKeptSteps steps said
  uint64_t changes_ = 0;
};

}  // namespace vemo::server
