// Crash tests with real processes: a helper (this test program started again
// with a test filter and extra environment) works against stand-ins hosted by
// the test, whose state outlives it, and is killed with SIGKILL: by the test
// at a moment of its choosing, or by itself just before its Nth durable file
// step. Settle waits until the stand-ins have served what the killed helper
// sent, so that the test compares a state that no longer moves.
//
// A Helper is owned by one test thread. KillAtFileStep's operations may run
// on any thread of the helper; its counter is shared by every copy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/persist/persist.h"
#include "tests/support/standin.h"

namespace vemo::testsupport {

class Helper {
 public:
  // Starts /proc/self/exe with --gtest_filter=testFilter and the current
  // environment plus env; its standard output and error go to /dev/null.
  static core::Result<std::unique_ptr<Helper>> SpawnSelf(std::string_view testFilter,
                                                         const std::vector<std::pair<std::string, std::string>>& env);
  // Kills and reaps a helper still running.
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends SIGKILL (unless it has ended) and reaps it; its wait status.
  int Kill();
  // The wait status once the helper has ended by itself within timeout;
  // nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

 private:
  explicit Helper(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

// True when a wait status says the process died of SIGKILL.
bool KilledBySIGKILL(int status);

// Waits until none of the stand-ins runs a handler and no new request
// arrived for quiet (a request the helper sent in full just before it died
// is still served after the kill).
void Settle(const std::vector<StandIn*>& standins, std::chrono::milliseconds quiet = std::chrono::milliseconds(100));

// The file operations of base, counting every step that changes the disk
// (creating, writing, flushing, closing, renaming, removing or linking a
// file, opening a folder to flush it) in *counter; just before step n
// (n >= 1) the process kills itself with SIGKILL. n <= 0 only counts.
persist::fileOps KillAtFileStep(persist::fileOps base, int n, std::shared_ptr<std::atomic<int>> counter);

}  // namespace vemo::testsupport
