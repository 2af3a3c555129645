// Timing of the calls into a service client, for a caller that wants to tell
// its own time from the time spent inside the client (building the request,
// the exchange, decoding the reply). A client that offers it takes a
// CallTimeHook in its options; without one, the default, nothing is read
// from the clock and nothing is called.
//
// A CallTimer lives on the stack of one call and is not shared between
// threads. The hook is called on the calling thread of each client call, so
// a hook given to a client used from several threads must be safe to call
// from them at once.
#pragma once

#include <chrono>
#include <functional>

namespace vemo::core {

using CallClock = std::chrono::steady_clock;

// Receives one stretch of time spent inside a client call. A call is one
// stretch, from entering the client to leaving it, unless it runs callbacks
// of its caller: the time in each callback is left out and splits the call
// into more stretches.
using CallTimeHook = std::function<void(CallClock::time_point begin, CallClock::time_point end)>;

// Measures one client call: from construction to destruction, reported to
// the hook. A measured call made within another measured call of the same
// thread (a client method built on another) belongs to the outer one and is
// not reported on its own; calls made from a caller's callback are reported
// on their own.
class CallTimer {
 public:
  explicit CallTimer(const CallTimeHook& hook) {
    if (hook) begin(hook);
  }
  ~CallTimer() {
    if (counted_) end();
  }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

  // Around a callback into the caller: Pause reports the stretch so far,
  // Resume starts the next one.
  void Pause() {
    if (hook_ && running_) pause();
  }
  void Resume() {
    if (hook_ && !running_) resume();
  }

 private:
  void begin(const CallTimeHook& hook);
  void end();
  void pause();
  void resume();

  const CallTimeHook* hook_ = nullptr;  // null: no hook, or a nested call
  bool counted_ = false;                // a hook is set: the call is open on this thread
  bool running_ = false;                // in a stretch (not in a callback)
  CallClock::time_point begin_;
};

}  // namespace vemo::core
