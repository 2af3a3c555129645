// The server's life cycle against a scripted server: every order of the run
// context's end, a restart request and serving ending by itself, with
// Shutdown failing or slow and a serve task that outlasts the serve wait;
// and the web server itself reached by a run that ended before it served.
#include "internal/launcher/server_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/server/server.h"
#include "tests/support/assertions.h"
#include "tests/support/listener.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

using namespace std::chrono_literals;
using launcher::coordinateServerLifecycle;
using launcher::lifecycleResult;

// ListenAndServe blocks until it is released (by Shutdown, unless told to
// outlast it, or by the test) and returns serveResult; Shutdown returns
// shutdownResult after shutdownDelay (or when its context ends).
class scriptedServer final : public launcher::lifecycleServer {
 public:
  core::Error serveResult;
  bool serveEndsByItself = false;    // ListenAndServe returns at once
  bool serveOutlastsShutdown = false;
  core::Error shutdownResult;
  std::chrono::milliseconds shutdownDelay{0};

  std::atomic<int> shutdownCalls{0};
  std::atomic<bool> serving{false};
  std::optional<core::Clock::duration> shutdownBudget;

  core::Error ListenAndServe() override {
    serving = true;
    if (!serveEndsByItself) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
    }
    return serveResult;
  }
  core::Error Shutdown(const core::Context& ctx) override {
    ++shutdownCalls;
    if (auto d = ctx.Deadline()) shutdownBudget = *d - core::Clock::now();
    if (shutdownDelay.count() > 0) (void)core::Sleep(ctx, shutdownDelay);
    if (!serveOutlastsShutdown) release();
    if (ctx.Err()) return ctx.Err();
    return shutdownResult;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

struct Outcome {
  lifecycleResult result;
  int shutdownCalls = 0;
};

// Runs the coordinator with trigger applied once the server serves.
Outcome drive(scriptedServer& srv, const std::function<void(const core::CancelFunc&, const launcher::restartQueue&)>& trigger,
              std::chrono::milliseconds shutdownTimeout = 15s, std::chrono::milliseconds serveWait = 2s) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  launcher::restartQueue restart = launcher::newRestartQueue();
  Outcome out;
  {
    core::TaskGroup tasks;
    std::thread t([&] {
      EXPECT_TRUE(testing::WaitUntil([&] { return srv.serving.load(); }));
      trigger(cancel, restart);
    });
    out.result = coordinateServerLifecycle(ctx, srv, restart, shutdownTimeout, serveWait, tasks);
    t.join();
    srv.release();
  }
  cancel();
  out.shutdownCalls = srv.shutdownCalls;
  return out;
}

void endContext(const core::CancelFunc& cancel, const launcher::restartQueue&) { cancel(); }
void restartTwice(const core::CancelFunc&, const launcher::restartQueue& q) {
  launcher::requestRestart(q);
  launcher::requestRestart(q);  // never blocks; counted once
}
void nothing(const core::CancelFunc&, const launcher::restartQueue&) {}

TEST(ServerLifecycle, WaysToEnd) {
  struct Case {
    std::string name;
    std::function<void(scriptedServer&)> script;
    void (*trigger)(const core::CancelFunc&, const launcher::restartQueue&);
    bool restart;
    std::string err;  // "" for success
  };
  const core::Error refused = core::NewError("listen tcp 127.0.0.1:8080: bind: address already in use");
  const core::Error stuck = core::NewError("close listener: stuck");
  const Case cases[] = {
      {"context ends", [](scriptedServer&) {}, endContext, false, ""},
      {"two restart requests", [](scriptedServer&) {}, restartTwice, true, ""},
      {"serving fails by itself",
       [&](scriptedServer& s) {
         s.serveEndsByItself = true;
         s.serveResult = refused;
       },
       nothing, false, "server: " + refused.message()},
      {"serving ends by itself without an error", [](scriptedServer& s) { s.serveEndsByItself = true; }, nothing,
       false, ""},
      {"serving fails and so does the shutdown",
       [&](scriptedServer& s) {
         s.serveEndsByItself = true;
         s.serveResult = refused;
         s.shutdownResult = stuck;
       },
       nothing, false, "server: " + refused.message() + "\nserver shutdown: " + stuck.message()},
      // Serving ended, so a restart asked for still follows: a repair asked
      // for must end in VE MO serving again.
      {"a failed shutdown keeps the restart", [&](scriptedServer& s) { s.shutdownResult = stuck; }, restartTwice,
       true, "server shutdown: " + stuck.message()},
      {"a failed shutdown at the run's end restarts nothing", [&](scriptedServer& s) { s.shutdownResult = stuck; },
       endContext, false, "server shutdown: " + stuck.message()},
      {"serving fails after the shutdown", [&](scriptedServer& s) { s.serveResult = stuck; }, restartTwice, false,
       "server: " + stuck.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer srv;
    c.script(srv);
    Outcome out = drive(srv, c.trigger);
    EXPECT_EQ(out.result.restart, c.restart);
    if (c.err.empty()) {
      EXPECT_OK(out.result.err);
    } else {
      ASSERT_ERR(out.result.err);
      EXPECT_EQ(out.result.err.message(), c.err);
    }
    EXPECT_EQ(out.shutdownCalls, 1);
    // The shutdown gets its own deadline of shutdownTimeout.
    ASSERT_TRUE(srv.shutdownBudget.has_value());
    EXPECT_GT(*srv.shutdownBudget, 14s);
    EXPECT_LE(*srv.shutdownBudget, 15s);
  }
}

TEST(ServerLifecycle, ShutdownBoundedByItsDeadline) {
  scriptedServer srv;
  srv.shutdownDelay = 10s;
  Outcome out = drive(srv, restartTwice, 50ms);
  EXPECT_TRUE(out.result.restart);
  ASSERT_ERR(out.result.err);
  EXPECT_EQ(out.result.err.message(), "server shutdown: context deadline exceeded");
}

TEST(ServerLifecycle, ServeTaskOutlastingTheServeWait) {
  for (auto trigger : {endContext, restartTwice}) {
    scriptedServer srv;
    srv.serveOutlastsShutdown = true;
    Outcome out = drive(srv, trigger, 15s, 50ms);
    EXPECT_FALSE(out.result.restart);
    ASSERT_ERR(out.result.err);
    EXPECT_EQ(out.result.err.message(), "server shutdown timed out; exiting");
  }
}

// The web server as the server run drives it, its serve task held until
// the run's shutdown has returned: a stop that reached the server before
// its serving did.
class serveAfterShutdown final : public launcher::lifecycleServer {
 public:
  explicit serveAfterShutdown(server::Server& srv) : srv_(srv) {}
  core::Error ListenAndServe() override {
    {
      std::unique_lock lock(mu_);
      // The bound only ends a shutdown that never comes.
      cv_.wait_for(lock, 60s, [this] { return shutDown_; });
    }
    return srv_.ListenAndServe();
  }
  core::Error Shutdown(const core::Context& ctx) override {
    core::Error err = srv_.Shutdown(ctx);
    std::lock_guard lock(mu_);
    shutDown_ = true;
    cv_.notify_all();
    return err;
  }

 private:
  server::Server& srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutDown_ = false;
};

// A run that ended while the start was still on its way (a stop signal)
// ends at once and cleanly: the web server never listens, so the serve
// task ends and the run's tasks are joined.
TEST(ServerLifecycle, ARunEndedBeforeServingEndsWithoutServing) {
  const uint16_t port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  config::Config cfg = config::Default();
  cfg.ListenAddr = fmt::format("127.0.0.1:{}", port);
  auto srv = server::Server::New(nullptr, nullptr, cfg);
  std::atomic<bool> announced{false};
  srv->announce = [&](std::string_view) { announced = true; };
  serveAfterShutdown held(*srv);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  launcher::restartQueue restart = launcher::newRestartQueue();
  lifecycleResult result;
  {
    core::TaskGroup tasks;
    result = coordinateServerLifecycle(ctx, held, restart, 15s, 30s, tasks);
    // A server that wrongly went on serving is ended here, so that the
    // task group can be joined and the case fails instead of hanging.
    if (!srv->boundAddr().empty()) (void)srv->Shutdown(core::Context::Background());
  }
  EXPECT_OK(result.err);
  EXPECT_FALSE(result.restart);
  EXPECT_FALSE(announced.load());
  EXPECT_EQ(srv->boundAddr(), "");
}

TEST(ServerLifecycle, RunContextFollowsItsParent) {
  auto [parent, cancel] = core::WithCancel(core::Context::Background());
  launcher::serverRunContext run = launcher::newServerRunContext(&parent);
  EXPECT_OK(run.ctx.Err());
  cancel();
  EXPECT_ERR_IS(run.ctx.Err(), core::ErrCanceled);

  launcher::serverRunContext own = launcher::newServerRunContext(nullptr);
  EXPECT_OK(own.ctx.Err());
  own.stop();
  own.stop();
  EXPECT_ERR_IS(own.ctx.Err(), core::ErrCanceled);
}

}  // namespace
}  // namespace vemo::launchertest
