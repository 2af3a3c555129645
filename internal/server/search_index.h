// SearchIndexRestarts: the launcher's word on the search index it started.
// When that index ends while VE MO serves, the launcher starts it again
// (same data folder, port and key), a bounded number of times in a window;
// it says each step here, and GET /api/status carries the last one in its
// "qdrant" object as "restart" (state "restarting", "restarted" or
// "gave_up", how many restarts so far, the limit and the sentence the
// terminal printed), which the page shows. A server without a launcher has
// no record (a null pointer) and says nothing of restarts.
//
// Thread-safe: the launcher's watcher writes while requests read.
#pragma once

#include <mutex>
#include <string>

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

 private:
  void set(const char* state, int restarts, int limit, std::string message) {
    std::lock_guard lock(mu_);
    now_ = Snapshot{state, restarts, limit, std::move(message)};
  }
  mutable std::mutex mu_;
  Snapshot now_;
};

}  // namespace vemo::server
