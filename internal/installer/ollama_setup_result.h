// The outcome of the local-AI setup step of an install, as the install
// sequence prints it and grading reads it: which Ollama is in use, whether
// the installer started it, whether its service answered, whether the
// pinned runtime was provisioned, and, for an Ollama the installer started,
// the owner's handle with its stop state. The setup step fills it; this
// header only holds the record so that the sequence and grading can be built
// and tested without the step.
//
// A result is a plain value; the lifecycle it may point to is shared and
// guards its stop state with its own lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/error.h"

namespace vemo::installer {

// Returned unwrapped by the setup step when no Ollama could be found or
// provisioned.
inline const core::Error errOllamaNotFound = core::NewError("Ollama is not installed");

// What is known about stopping an installer-started Ollama.
struct installerOllamaStopState {
  bool Attempted = false;
  bool Stopped = false;
  core::Error Err;
};

// The owner's handle on an Ollama that the installer started: a look at
// its guardian's completion without waiting (nullopt: nothing yet; an empty
// error: the guardian ended without reporting a failure) and its stop,
// which runs once and records its outcome here.
class installerOllamaLifecycle {
 public:
  using pollFunc = std::function<std::optional<core::Error>()>;
  using stopFunc = std::function<core::Error()>;
  installerOllamaLifecycle() = default;
  installerOllamaLifecycle(pollFunc poll, stopFunc stop) : poll_(std::move(poll)), stop_(std::move(stop)) {}

  // Success while the guardian has reported nothing, its completion as a
  // failure otherwise ("guardian exited without reporting a failure" for
  // an empty one). Without a completion queue: success.
  core::Error observeGuardian() const {
    if (!poll_) return {};
    std::optional<core::Error> got = poll_();
    if (!got) return {};
    if (*got) return *got;
    return core::NewError("guardian exited without reporting a failure");
  }
  // "ownership guardian completion monitoring is unavailable" without a queue.
  core::Error requireGuardianMonitoring() const {
    if (!poll_) return core::NewError("ownership guardian completion monitoring is unavailable");
    return {};
  }
  // The first call asks the stop ("installer-started Ollama has no stop
  // control" without one) and records it; every call returns its result.
  core::Error stop() {
    std::call_once(once_, [this] {
      core::Error err = stop_ ? stop_() : core::NewError("installer-started Ollama has no stop control");
      recordStop(true, !err, err);
    });
    return stopState().Err;
  }
  void recordStop(bool attempted, bool stopped, core::Error err) {
    std::lock_guard lock(mu_);
    state_ = {attempted, stopped, std::move(err)};
  }
  installerOllamaStopState stopState() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  pollFunc poll_;
  stopFunc stop_;
  std::once_flag once_;
  mutable std::mutex mu_;
  installerOllamaStopState state_;
};

struct ollamaSetupResult {
  std::string Path;     // the Ollama executable in use
  std::string Version;  // its version (the service's once it answered)
  bool Started = false;
  bool ServiceVerified = false;
  bool Provisioned = false;
  std::shared_ptr<installerOllamaLifecycle> ownedLifecycle;  // set when Started
};

// The lifecycle's stop state; a result without a lifecycle gives a stop that
// was neither attempted nor confirmed.
inline installerOllamaStopState installerOllamaStopStateOf(const ollamaSetupResult& result) {
  if (!result.ownedLifecycle) return {};
  return result.ownedLifecycle->stopState();
}

}  // namespace vemo::installer
