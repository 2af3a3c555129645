// What crash tests with a killed child process (kill_child.h) add around it:
// the Nth durable file step at which the child kills itself, and the wait
// until the stand-ins have served what a killed child sent, so that the
// test compares a state that no longer moves.
//
// KillAtFileStep's operations may run on any thread of the child; its
// counter is shared by every copy. Settle runs on one test thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "internal/persist/persist.h"
#include "internal/demo/standin.h"

namespace vemo::testsupport {

// Waits until none of the stand-ins runs a handler and no new request
// arrived for quiet (a request the child sent in full just before it died
// is still served after the kill).
void Settle(const std::vector<demo::StandIn*>& standins, std::chrono::milliseconds quiet = std::chrono::milliseconds(100));

// The file operations of base, counting every step that changes the disk
// (creating, writing, flushing, closing, renaming, removing or linking a
// file, opening a folder to flush it) in *counter; just before step n
// (n >= 1) the process kills itself with SIGKILL. n <= 0 only counts.
persist::fileOps KillAtFileStep(persist::fileOps base, int n, std::shared_ptr<std::atomic<int>> counter);

}  // namespace vemo::testsupport
