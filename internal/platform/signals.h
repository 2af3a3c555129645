// The stop signals of a program: SIGINT, SIGTERM and SIGHUP (a closed
// terminal ends a program as a termination does).
//
// A program blocks them first thing in main, before any thread starts, so
// that no thread is ever interrupted by them; one watcher thread then reads
// them from a signalfd and ends every context registered with
// NotifyContext. While nothing is registered a stop signal does what it
// would do without the watcher: the process ends by that signal. Children
// started through process.h get an empty signal mask and default
// dispositions, whatever this process blocks or ignores.
//
// Every function is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vemo::platform {

// Blocks the three stop signals in the calling thread, and so in every
// thread it starts afterwards, and ignores SIGPIPE (a write to a closed pipe
// or socket then fails with EPIPE instead of ending the program).
// "pthread_sigmask: …" or "sigaction: …" on failure.
core::Error BlockStopSignals();

// The one thread that receives the stop signals. Create it after
// BlockStopSignals, at most one per process; destroying it stops and joins
// the thread (signals arriving afterwards stay blocked and pending).
class StopSignalWatcher {
 public:
  StopSignalWatcher();
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Why the thread could not start (signalfd or eventfd failed); empty when
  // it runs.
  const core::Error& Err() const { return err_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  core::Error err_;
};

struct NotifyContextResult {
  core::Context ctx;
  // Ends ctx and stops its watching; harmless more than once.
  std::function<void()> stop;
};

// Go's signal.NotifyContext for the stop signals: a child of parent that
// also ends (ErrCanceled) at the first stop signal the watcher receives
// while it is registered; later signals change nothing. stop unregisters
// it. Without a running watcher the context ends only with its parent or
// stop.
NotifyContextResult NotifyContext(const core::Context& parent);

// Waits on the calling thread for a stop signal, at most within when set: a
// program without a StopSignalWatcher that serves from other threads. Call
// it after BlockStopSignals, so that the signal waits for this call. The
// signal taken, or 0 when the time passed first. SIGTERM is not taken while
// it is ignored (IgnoreTerminationSignal).
int WaitStopSignal(std::optional<std::chrono::milliseconds> within = std::nullopt);

// SIGTERM no longer stops this process: its action becomes "ignore" and
// WaitStopSignal waits for the other stop signals only, as a service that
// does not answer a termination. "sigaction: …".
core::Error IgnoreTerminationSignal();

}  // namespace vemo::platform
