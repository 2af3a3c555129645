// LocalAIReadiness: the launcher's word on the local AI of this run. A
// launcher cycle serves the page before it prepares Ollama, and it may find
// the Ollama of an earlier run still answering, which it stops and replaces
// by its own: until the launcher says its own local AI answers (or that it
// gave up preparing one), an answer on the model server's address may come
// from a service about to go away. Jobs that need the local AI wait for that
// word first, then ask the model server as before. A server without a
// launcher has no record (a null pointer) and waits for nothing.
//
// Thread-safe: Ready and GaveUp may come from the launcher's setup task while
// jobs wait on their own threads.
#pragma once

#include <chrono>
#include <variant>

#include "internal/core/chan.h"
#include "internal/core/context.h"

namespace vemo::server {

class LocalAIReadiness {
 public:
  // The launcher's own local AI answers (or one it found and uses as it is).
  void Ready() { settled_.Close(); }
  // The launcher's setup of the local AI ended without one (a failure the
  // person was told of); the jobs' own checks decide from here on.
  void GaveUp() { settled_.Close(); }
  // Ready or GaveUp came.
  bool Settled() const { return settled_.Closed(); }
  // Waits until settled: true then; false when ctx ended or the time passed
  // first.
  bool Wait(const core::Context& ctx, std::chrono::nanoseconds within) const {
    if (Settled()) return true;
    auto [wait, cancel] = core::WithTimeout(ctx, within);
    core::CancelScope release(cancel);
    (void)settled_.Recv(wait);
    return Settled();
  }

 private:
  core::Chan<std::monostate> settled_{0};
};

}  // namespace vemo::server
