#include "internal/core/call_time.h"

namespace vemo::core {
namespace {

// Measured calls open on this thread, not counting an outer call while it
// runs a callback of its caller; touched only when a hook is set.
thread_local int openCalls = 0;

}  // namespace

void CallTimer::begin(const CallTimeHook& hook) {
  counted_ = true;
  if (openCalls++ > 0) return;
  hook_ = &hook;
  running_ = true;
  begin_ = CallClock::now();
}

void CallTimer::end() {
  if (!hook_) {
    --openCalls;
    return;
  }
  Pause();
}

void CallTimer::pause() {
  const CallClock::time_point end = CallClock::now();
  running_ = false;
  --openCalls;
  (*hook_)(begin_, end);
}

void CallTimer::resume() {
  ++openCalls;
  running_ = true;
  begin_ = CallClock::now();
}

}  // namespace vemo::core
