// Receives stop signals as vemo's main does, for the signal tests.
//   signal_child registered   prints "ready", waits for its signal context
//                             to end, prints "ended", then exits 0 at the end
//                             of its standard input.
//   signal_child unregistered prints "ready" with no context registered and
//                             waits for the end of its standard input.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "internal/core/context.h"
#include "internal/platform/signals.h"

namespace {
void say(std::string_view s) {
  [[maybe_unused]] ssize_t n = ::write(1, s.data(), s.size());
}
void waitForEndOfInput() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}
}  // namespace

int main(int argc, char** argv) {
  (void)vemo::platform::BlockStopSignals();
  vemo::platform::StopSignalWatcher watcher;
  if (watcher.Err()) return 3;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "registered") {
    auto [ctx, stop] = vemo::platform::NotifyContext(vemo::core::Context::Background());
    say("ready\n");
    ctx.Wait();
    say("ended\n");
    waitForEndOfInput();
    stop();
    return 0;
  }
  if (mode == "unregistered") {
    auto [ctx, stop] = vemo::platform::NotifyContext(vemo::core::Context::Background());
    stop();
    say("ready\n");
    waitForEndOfInput();
    return 0;
  }
  return 2;
}
