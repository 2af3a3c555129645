#include "internal/launcher/server_lifecycle.h"

#include <optional>

#include "internal/platform/signals.h"

namespace vemo::launcher {

restartQueue newRestartQueue() { return restartQueue(1); }

void requestRestart(const restartQueue& queue) { (void)queue.TrySend(std::monostate{}); }

serverRunContext newServerRunContext(const core::Context* parent) {
  if (parent != nullptr) {
    auto [ctx, cancel] = core::WithCancel(*parent);
    return {ctx, [cancel] { cancel(); }};
  }
  platform::NotifyContextResult n = platform::NotifyContext(core::Context::Background());
  return {n.ctx, n.stop};
}

lifecycleResult coordinateServerLifecycle(const core::Context& runCtx, lifecycleServer& srv,
                                          const restartQueue& restart, core::Clock::duration shutdownTimeout,
                                          core::Clock::duration serveWait, core::TaskGroup& tasks) {
  // 1. The serve task reports its one result through a queue of one, so it
  // never blocks on a reader that has stopped looking.
  core::Chan<core::Error> served(1);
  tasks.Start([&srv, served] { (void)served.TrySend(srv.ListenAndServe()); });

  // 2. The first of: the run context ends, a restart request, serving ends.
  bool restartRequested = false;
  bool servedByItself = false;
  core::Error serveErr;
  std::optional<std::monostate> restartIn;
  std::optional<core::Error> servedIn;
  switch (core::Select(runCtx, {core::SelectRecv(restart, restartIn), core::SelectRecv(served, servedIn)})) {
    case 0:
      restartRequested = true;
      break;
    case 1:
      servedByItself = true;
      if (servedIn) serveErr = *servedIn;
      break;
    default:
      break;  // the run context ended
  }

  // 3. Shut down within shutdownTimeout.
  core::Error shutdownErr;
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), shutdownTimeout);
    core::CancelScope release(cancel);
    if (core::Error err = srv.Shutdown(ctx)) shutdownErr = core::Errorf("server shutdown: {}", err);
  }

  // 4. Serving ended by itself: its error, then any shutdown failure.
  if (servedByItself) {
    core::Error wrapped = serveErr ? core::Errorf("server: {}", serveErr) : core::Error{};
    return {false, core::Join(wrapped, shutdownErr)};
  }
  // 5. The serve task must end soon after the shutdown.
  auto result = served.RecvFor(serveWait);
  if (!result) return {false, core::Join(shutdownErr, core::NewError("server shutdown timed out; exiting"))};
  if (*result) return {false, core::Join(shutdownErr, core::Errorf("server: {}", *result))};
  // 6. A failed shutdown keeps a requested restart (a repair is one): the
  // next run starts from what is on disk and repairs what was left open,
  // so a person who asked for it finds VE MO serving again.
  return {restartRequested, shutdownErr};
}

}  // namespace vemo::launcher
