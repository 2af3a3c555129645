// The server's life cycle inside one server run: the run context, the
// restart queue and the routine that serves until the first of a context
// end, a restart request or the serve task ending by itself, then shuts the
// server down within a bound.
//
// coordinateServerLifecycle runs on the server run's thread; the restart
// queue may be filled from any thread (the web server's request tasks).
#pragma once

#include <functional>
#include <variant>

#include "internal/core/chan.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/task_group.h"

namespace vemo::launcher {

// What the server run drives: the web server, or a scripted one in tests.
class lifecycleServer {
 public:
  virtual ~lifecycleServer() = default;
  // Serves until Shutdown; an error when serving failed or ended by itself.
  virtual core::Error ListenAndServe() = 0;
  virtual core::Error Shutdown(const core::Context& ctx) = 0;
};

// A queue of capacity one that carries no value.
using restartQueue = core::Chan<std::monostate>;
// A queue of capacity one.
restartQueue newRestartQueue();
// Puts one request without waiting; a request already waiting absorbs it,
// so several requests count as one.
void requestRestart(const restartQueue& queue);

struct serverRunContext {
  core::Context ctx;
  // Ends ctx (and stops watching the signals); harmless more than once.
  std::function<void()> stop;
};
// With a parent: a cancellable child of it. Without one: a context that ends
// at the first stop signal the process receives (SIGINT, SIGTERM, SIGHUP).
serverRunContext newServerRunContext(const core::Context* parent);

struct lifecycleResult {
  bool restart = false;
  core::Error err;
};

// Starts ListenAndServe on a task of tasks, waits for the first of runCtx's
// end, a restart request or the serve result, then calls Shutdown with a
// deadline of shutdownTimeout ("server shutdown: %w" on failure) and waits
// up to serveWait for the serve result. Errors: "server: %w" when serving
// failed (joined after any shutdown failure), the shutdown failure alone,
// or "server shutdown timed out; exiting" when the serve task has not
// ended by then (each joined after a shutdown failure). A requested restart
// is returned with no error, or with the shutdown failure alone: serving
// ended, so the restart still follows. The serve task
// stays in tasks until ListenAndServe returns; srv must outlive tasks.
lifecycleResult coordinateServerLifecycle(const core::Context& runCtx, lifecycleServer& srv,
                                          const restartQueue& restart, core::Clock::duration shutdownTimeout,
                                          core::Clock::duration serveWait, core::TaskGroup& tasks);

}  // namespace vemo::launcher
