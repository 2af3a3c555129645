// The Server's lifecycle, tracked work, and the shutdown and restart routes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/platform/file.h"
#include "internal/server/server.h"
#include "tests/support/assertions.h"
#include "tests/support/listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/server/harness.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;

using Clock = std::chrono::steady_clock;
auto msSince(Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t); }

TEST(Lifecycle, NewAloneAndShutdownWithoutServing) {
  auto s = Server::New(nullptr, nullptr, config::Default());
  EXPECT_EQ(s->Version, "dev");
  EXPECT_FALSE(s->busy());
  auto t = Clock::now();
  // Nothing to wait for: no timer, poll or quiesce period of seconds.
  EXPECT_OK(s->Shutdown(core::Context::Background()));
  EXPECT_LT(msSince(t), 1000ms);
  // Without an indexer the health gate reports the manifest as missing.
  EXPECT_EQ(s->manifestPersistenceError().message(), "manifest service is unavailable");
}

// An orderly stop leaves manifest.json whole: the changes held in its
// journal are written into it, and the journal is emptied.
TEST(Lifecycle, ShutdownFoldsTheManifestJournal) {
  vemo::testing::TempDir dir;
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(dir.path());
  indexer::DocRecord rec;
  rec.Origin = "/a.md";
  rec.DocID = indexer::DocIDFor(rec.Origin);
  rec.Title = "A";
  ASSERT_OK(ix->Manifest->Record(rec));  // creates manifest.json
  rec.Title = "A, retitled";
  ASSERT_OK(ix->Manifest->Record(rec));  // one journal line
  auto before = platform::ReadFile(dir / "manifest.json");
  ASSERT_OK(before);
  EXPECT_EQ(before->find("retitled"), std::string::npos);
  auto s = Server::New(nullptr, ix, config::Default());
  EXPECT_OK(s->Shutdown(core::Context::Background()));
  auto after = platform::ReadFile(dir / "manifest.json");
  ASSERT_OK(after);
  EXPECT_NE(after->find("A, retitled"), std::string::npos);
  auto journal = platform::ReadFile(dir / "manifest.json.journal");
  ASSERT_OK(journal);
  EXPECT_EQ(std::count(journal->begin(), journal->end(), '\n'), 1) << "only the header remains";
}

TEST(Lifecycle, InvalidConfigurationStartsNothing) {
  config::Config cfg = config::Default();
  cfg.ListenAddr = "0.0.0.0:8080";
  auto s = Server::New(nullptr, nullptr, cfg);
  std::string announced;
  s->announce = [&](std::string_view l) { announced += l; };
  core::Error err = s->ListenAndServe();
  ASSERT_ERR(err);
  EXPECT_TRUE(err.message().starts_with("invalid configuration: ")) << err.message();
  EXPECT_EQ(announced, "");
  EXPECT_EQ(s->boundAddr(), "");
}

TEST(Lifecycle, AnnouncesOnlyOnceBoundAndRefusesASecondServing) {
  Harness h;
  EXPECT_EQ(h.announced, "VE MO listening on http://127.0.0.1:0\n");
  core::Error again = h.srv->listenAndServeAt("127.0.0.1:0");
  ASSERT_ERR(again);
  EXPECT_EQ(again.message(), "VE MO server is already running");
  h.Stop();
  EXPECT_OK(h.served);  // an orderly shutdown is no error
}

TEST(Lifecycle, TakenPortReturnsTheErrorWithNothingAnnounced) {
  Harness busyPort;  // holds a port
  Harness h({.standins = false, .serve = false});
  ASSERT_OK(h.srv->Connected->Configure("sk-standin-0123456789abcdef", ""));
  ASSERT_TRUE(h.srv->Connected->Status().Configured);
  std::string addr = "127.0.0.1:" + std::to_string(busyPort.port);
  core::Error err = h.srv->listenAndServeAt(addr);
  ASSERT_ERR(err);
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
  EXPECT_EQ(h.announced, "");
  // Serving ended without Shutdown: the Connected AI key left memory all the same.
  EXPECT_FALSE(h.srv->Connected->Status().Configured);
  // Serving ended, so a new serving may start (step 8 ran: nothing is live).
  core::Error second = h.srv->listenAndServeAt(addr);
  ASSERT_ERR(second);
  EXPECT_NE(second.message(), "VE MO server is already running");
}

// A stop asked while the start is still on its way reaches the server
// before its serving does: the serving that follows returns at once, binds
// nothing and announces nothing. A port another socket holds shows that no
// bind is even tried (it would fail with "address already in use"); a free
// one shows that nothing serves on it afterwards.
TEST(Lifecycle, ShutdownBeforeServingLeavesNothingToServe) {
  struct Case {
    std::string name;
    bool portTaken;
  };
  const Case cases[] = {{"the port is held by another socket", true}, {"the port is free", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::Listener> holder;
    uint16_t port = 0;
    if (c.portTaken) {
      holder.emplace("127.0.0.1");
      ASSERT_GT(holder->port, 0);
      port = holder->port;
    } else {
      port = testsupport::FreeLoopbackPort();
      ASSERT_GT(port, 0);
    }
    config::Config cfg = config::Default();
    cfg.ListenAddr = fmt::format("127.0.0.1:{}", port);
    auto s = Server::New(nullptr, nullptr, cfg);
    std::mutex announcedMu;
    std::string announced;
    s->announce = [&](std::string_view l) {
      std::lock_guard lock(announcedMu);
      announced += l;
    };
    ASSERT_OK(s->Shutdown(core::Context::Background()));

    auto served = std::async(std::launch::async, [&] { return s->ListenAndServe(); });
    // The bound only ends a serving that wrongly goes on.
    if (served.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "a server shut down before serving went on to serve " << s->boundAddr();
      (void)s->Shutdown(core::Context::Background());
    }
    EXPECT_OK(served.get());
    std::lock_guard lock(announcedMu);
    EXPECT_EQ(announced, "");
    EXPECT_EQ(s->boundAddr(), "");
  }
}

TEST(Lifecycle, TrackedWorkCountsAndUnderflow) {
  auto s = Server::New(nullptr, nullptr, config::Default());
  EXPECT_EQ(s->endTrackedWork().message(), "server tracked-work count underflow");
  EXPECT_TRUE(s->beginTrackedWork());
  EXPECT_TRUE(s->beginTrackedWork());
  // The quiesce waits for both units; a short deadline gives up and reopens.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
  EXPECT_FALSE(s->beginShutdownQuiesce(ctx));
  EXPECT_TRUE(s->beginTrackedWork());
  EXPECT_OK(s->endTrackedWork());
  // Drained while the quiesce waits: it succeeds and admission stays closed.
  std::thread ender([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_OK(s->endTrackedWork());
    EXPECT_OK(s->endTrackedWork());
  });
  EXPECT_TRUE(s->beginShutdownQuiesce(core::Context::Background()));
  ender.join();
  EXPECT_FALSE(s->beginTrackedWork());
  EXPECT_FALSE(s->beginShutdownQuiesce(core::Context::Background()));  // already in force
  s->cancelShutdownQuiesce();
  EXPECT_TRUE(s->beginTrackedWork());
  EXPECT_OK(s->endTrackedWork());
  EXPECT_ERR(s->endTrackedWork());
}

// Hooks that record their calls.
struct Hooks {
  std::atomic<int> shutdowns{0}, restarts{0}, qdrantStops{0};
  std::atomic<int64_t> shutdownAtMs{0}, restartAtMs{0};
  Clock::time_point start = Clock::now();
  std::string state = "stopped";
  core::Error err;
  void install(Server& s) {
    s.RequestShutdown = [this] {
      shutdownAtMs = msSince(start).count();
      ++shutdowns;
    };
    s.Restart = [this] {
      restartAtMs = msSince(start).count();
      ++restarts;
    };
    s.ShutdownQdrant = [this](const core::Context&) {
      ++qdrantStops;
      return std::pair{state, err};
    };
  }
};

TEST(ShutdownRoute, WithoutHooksBothRoutesAnswer503) {
  Harness h;
  auto sd = h.send("POST", "/api/shutdown");
  ASSERT_OK(sd);
  EXPECT_EQ(sd->Status, 503);
  EXPECT_EQ(sd->Body, "Shutdown is unavailable from this launcher; close VE MO from its launcher.\n");
  h.srv->RequestShutdown = [] {};
  sd = h.send("POST", "/api/shutdown");
  ASSERT_OK(sd);
  EXPECT_EQ(sd->Status, 503);
  EXPECT_EQ(sd->Body, "Shutdown cannot verify the search index from this launcher; close VE MO from its launcher.\n");
  auto rs = h.send("POST", "/api/restart");
  ASSERT_OK(rs);
  EXPECT_EQ(rs->Status, 503);
  EXPECT_EQ(rs->Body, "Restart is unavailable from this launcher; close VE MO and open it again.\n");
}

TEST(ShutdownRoute, ShutsDownOnceThenRefusesTrackedWork) {
  Harness h;
  Hooks hooks;
  hooks.install(*h.srv);
  hooks.start = Clock::now();
  auto r = h.send("POST", "/api/shutdown");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "{\"qdrant\":\"stopped\",\"shutting_down\":true}\n");
  EXPECT_EQ(r->Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(hooks.qdrantStops.load(), 1);
  // The hook comes about 150 ms after the answer: never sooner, however
  // late this thread gets to look.
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return hooks.shutdowns.load() > 0; }, 30s));
  EXPECT_EQ(hooks.shutdowns.load(), 1);
  EXPECT_GE(hooks.shutdownAtMs.load(), 140);

  auto status = h.get("/api/status");
  ASSERT_OK(status);
  EXPECT_EQ(status->Status, 503);
  EXPECT_EQ(status->Body, "VE MO is turning off; start it again before beginning new work.\n");
  auto page = h.get("/");
  ASSERT_OK(page);
  EXPECT_EQ(page->Status, 200);
  auto again = h.send("POST", "/api/shutdown");
  ASSERT_OK(again);
  EXPECT_EQ(again->Status, 409);
  EXPECT_EQ(again->Body, "Wait for the current answer or import to finish, then turn VE MO off.\n");
}

TEST(ShutdownRoute, QdrantStopOutcomes) {
  struct Case {
    std::string state;
    bool fail;
    std::string want;
  };
  const Case cases[] = {
      {"separate_running", false, "separate_running"},
      {"not_stopped", false, "not_stopped"},
      {"stopped", true, "not_stopped"},
      {"gone", false, "not_stopped"},
      {"", false, "not_stopped"},
  };
  for (const Case& c : cases) {
    Harness h;
    Hooks hooks;
    hooks.state = c.state;
    if (c.fail) hooks.err = core::NewError("taskkill failed");
    hooks.install(*h.srv);
    auto r = h.send("POST", "/api/shutdown");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200) << c.state;
    EXPECT_EQ(r->Body, "{\"qdrant\":\"" + c.want + "\",\"shutting_down\":true}\n") << c.state;
  }
}

TEST(ShutdownRoute, BusyRefusesAndLeavesAdmissionOpen) {
  Harness h;
  Hooks hooks;
  hooks.install(*h.srv);
  h.srv->activeChats = 1;
  auto r = h.send("POST", "/api/shutdown");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 409);
  auto rs = h.send("POST", "/api/restart");
  ASSERT_OK(rs);
  EXPECT_EQ(rs->Status, 409);
  EXPECT_EQ(rs->Body, "Wait for the current answer or import to finish, then restart VE MO.\n");
  h.srv->activeChats = 0;
  h.srv->activeLibrary = 1;
  r = h.send("POST", "/api/shutdown");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 409);
  h.srv->activeLibrary = 0;
  auto status = h.get("/api/settings");
  ASSERT_OK(status);
  EXPECT_EQ(status->Status, 200);
  EXPECT_EQ(hooks.qdrantStops.load(), 0);
  EXPECT_EQ(hooks.restarts.load(), 0);
}

TEST(ShutdownRoute, WaitsForASlowRequestOrGivesUpAfterHalfASecond) {
  struct Case {
    std::chrono::milliseconds delay;  // of the status request's model listing
    std::optional<std::chrono::milliseconds> quiesceWait;  // else the server's own
  };
  // A quiesce long enough for the slow request: the route waits for it and
  // accepts. The default half second against a model listing that outlasts
  // the status probe's 2 s, so its request stays in flight for those 2 s:
  // the route gives up and refuses.
  for (const Case& c : {Case{1000ms, 60s}, Case{5000ms, std::nullopt}}) {
    SCOPED_TRACE(c.delay.count());
    Harness h;
    Hooks hooks;
    hooks.install(*h.srv);
    if (c.quiesceWait) h.srv->quiesceWait = *c.quiesceWait;
    EXPECT_EQ(h.srv->quiesceWait, c.quiesceWait.value_or(500ms));
    h.ollama->SetFault(demo::OllamaStandIn::kPs, {.Delay = c.delay});
    const auto sent = Clock::now();
    auto slow = std::async(std::launch::async, [&] { return h.get("/api/status"); });
    // The status request is in flight once its model listing reached Ollama.
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return h.ollama->Calls(demo::OllamaStandIn::kPs) >= 1; }, 30s));
    auto t = Clock::now();
    auto r = h.send("POST", "/api/shutdown");
    ASSERT_OK(r);
    if (h.srv->quiesceWait > c.delay) {
      EXPECT_EQ(r->Status, 200);
      // Not before the slow request could end.
      EXPECT_GE(msSince(sent), c.delay);
    } else {
      EXPECT_EQ(r->Status, 409);
      EXPECT_GE(msSince(t), h.srv->quiesceWait);
      // Admission opened again.
      auto settings = h.get("/api/settings");
      ASSERT_OK(settings);
      EXPECT_EQ(settings->Status, 200);
    }
    auto s = slow.get();
    ASSERT_OK(s);
    EXPECT_EQ(s->Status, 200);
  }
}

TEST(ShutdownRoute, ConcurrentRequestsGiveExactlyOne200) {
  Harness h;
  Hooks hooks;
  hooks.install(*h.srv);
  std::vector<std::future<core::Result<testsupport::RawResponse>>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(std::async(std::launch::async, [&] { return h.send("POST", "/api/shutdown"); }));
  }
  int ok = 0, refused = 0;
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_OK(r);
    if (r->Status == 200) ++ok;
    if (r->Status == 409) ++refused;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(hooks.qdrantStops.load(), 1);
}

// Requests racing a quiesce either run to their end before the shutdown
// answer, or are refused with 503; none is cut or left half-admitted.
TEST(ShutdownRoute, TrackedRequestsDuringTheQuiesceFinishOrGet503) {
  Harness h;
  Hooks hooks;
  hooks.install(*h.srv);
  // Long enough for the requests in flight, however slow the machine.
  h.srv->quiesceWait = 60s;
  h.ollama->SetFault(demo::OllamaStandIn::kPs, {.Delay = 100ms});
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int> statuses;
  auto seen = [&](int status) {
    std::lock_guard lock(mu);
    return std::count(statuses.begin(), statuses.end(), status) > 0;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        auto r = h.get("/api/status");
        std::lock_guard lock(mu);
        statuses.push_back(r ? r->Status : -1);
      }
    });
  }
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return seen(200); }, 60s)) << "no request was answered before";
  core::Result<testsupport::RawResponse> sd = std::unexpected(core::NewError("not sent"));
  for (int i = 0; i < 20; ++i) {
    sd = h.send("POST", "/api/shutdown");
    if (sd && sd->Status == 200) break;
  }
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return seen(503); }, 60s)) << "no request was refused after";
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_OK(sd);
  EXPECT_EQ(sd->Status, 200);
  int ok = 0, refused = 0;
  for (int s : statuses) {
    EXPECT_TRUE(s == 200 || s == 503) << s;
    ok += s == 200;
    refused += s == 503;
  }
  EXPECT_GT(ok, 0);
  EXPECT_GT(refused, 0);
}

TEST(RestartRoute, AnswersThenCallsTheHookLater) {
  Harness h;
  Hooks hooks;
  hooks.install(*h.srv);
  hooks.start = Clock::now();
  auto r = h.send("POST", "/api/restart");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "{\"restarting\":true}\n");
  for (int i = 0; i < 2000 && hooks.restarts.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hooks.restarts.load(), 1);
  EXPECT_GE(hooks.restartAtMs.load(), 140);
  // No quiesce: the API stays open until the launcher shuts the server down.
  auto s = h.get("/api/settings");
  ASSERT_OK(s);
  EXPECT_EQ(s->Status, 200);
}

// A restart and a shutdown exclude each other: once one is accepted the
// other is refused with 409, and only the accepted one's hook is called.
TEST(RestartRoute, RestartAndShutdownExcludeEachOther) {
  constexpr std::string_view restarting = "VE MO is already restarting.\n";
  constexpr std::string_view turningOff = "VE MO is already turning off.\n";
  auto settle = [](const Hooks& hooks) {
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return hooks.restarts.load() + hooks.shutdowns.load() > 0; }, 30s));
    std::this_thread::sleep_for(30ms);  // a second hook call would come within the delay
  };
  // One after the other, in both orders.
  struct Order {
    const char* first;
    const char* second;
    std::string_view refusal;
    int restarts, shutdowns;
  };
  for (const Order& o : {Order{"/api/restart", "/api/shutdown", restarting, 1, 0},
                         Order{"/api/shutdown", "/api/restart", turningOff, 0, 1}}) {
    SCOPED_TRACE(o.first);
    Harness h({.standins = false});
    h.srv->hookDelay = 10ms;
    Hooks hooks;
    hooks.install(*h.srv);
    auto accepted = h.send("POST", o.first);
    ASSERT_OK(accepted);
    EXPECT_EQ(accepted->Status, 200);
    auto refused = h.send("POST", o.second);
    ASSERT_OK(refused);
    EXPECT_EQ(refused->Status, 409);
    EXPECT_EQ(refused->Body, o.refusal);
    settle(hooks);
    EXPECT_EQ(hooks.restarts.load(), o.restarts);
    EXPECT_EQ(hooks.shutdowns.load(), o.shutdowns);
    EXPECT_EQ(hooks.qdrantStops.load(), o.shutdowns) << "the search index was stopped under a restart";
    if (o.restarts == 1) {
      // The refused shutdown left admission open.
      auto settings = h.get("/api/settings");
      ASSERT_OK(settings);
      EXPECT_EQ(settings->Status, 200);
    }
  }
  // At the same instant, several times: exactly one is accepted.
  std::map<std::string, int> winners;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Harness h({.standins = false});
    h.srv->hookDelay = 10ms;
    Hooks hooks;
    hooks.install(*h.srv);
    std::latch ready(2);
    auto fire = [&](const char* path) {
      ready.arrive_and_wait();
      return h.send("POST", path);
    };
    auto rsF = std::async(std::launch::async, fire, "/api/restart");
    auto sdF = std::async(std::launch::async, fire, "/api/shutdown");
    auto rs = rsF.get();
    auto sd = sdF.get();
    ASSERT_OK(rs);
    ASSERT_OK(sd);
    settle(hooks);
    if (rs->Status == 200) {
      ++winners["restart"];
      EXPECT_EQ(sd->Status, 409);
      EXPECT_EQ(sd->Body, restarting);
      EXPECT_EQ(hooks.restarts.load(), 1);
      EXPECT_EQ(hooks.shutdowns.load(), 0);
      EXPECT_EQ(hooks.qdrantStops.load(), 0);
    } else {
      ++winners["shutdown"];
      EXPECT_EQ(rs->Status, 409);
      EXPECT_EQ(rs->Body, turningOff);
      EXPECT_EQ(sd->Status, 200);
      EXPECT_EQ(hooks.shutdowns.load(), 1);
      EXPECT_EQ(hooks.restarts.load(), 0);
    }
  }
  std::cout << "same instant: restart accepted " << winners["restart"] << ", shutdown accepted "
            << winners["shutdown"] << "\n";
}

// A request whose handler waits on its own context alone, with no end of
// its own: Shutdown ends at its deadline, cuts the request there (the
// handler sees its context end) and marks the library unhealthy, as the
// request held the library lock.
TEST(Shutdown, AHandlerStuckPastTheDeadline) {
  Harness h({.serve = false});
  std::atomic<bool> inHandler{false}, ended{false};
  auto engine = std::make_shared<agent::Agent>();
  engine->Pipeline = [&](const agent::Agent&, const core::Context& ctx, const std::string&,
                         const std::vector<agent::Turn>&, agent::AnswerOptions&, const agent::Emit&) {
    inHandler = true;
    (void)core::Sleep(ctx, std::chrono::minutes(10));
    ended = true;
    return agent::Reply{};
  };
  h.srv->Agent = engine;
  h.Serve();
  auto stuck = std::async(std::launch::async, [&] { return h.send("POST", "/api/chat", R"({"message":"q"})"); });
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return inHandler.load(); }, 60s)) << "the request never reached its handler";
  h.srv->activeLibrary = 1;  // as if the request held the library lock
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
  core::CancelScope scope(cancel);
  core::Error err = h.srv->Shutdown(ctx);
  ASSERT_ERR(err);
  EXPECT_TRUE(err.Is(core::ErrDeadlineExceeded)) << err.message();
  EXPECT_NE(err.message().find("\nlibrary persistence was marked unhealthy because an HTTP transaction did not finish"),
            std::string::npos)
      << err.message();
  core::Error health = h.manifest->PersistenceError();
  ASSERT_ERR(health);
  EXPECT_NE(health.message().find("shutdown timed out while a synchronous library transaction remained active"),
            std::string::npos)
      << health.message();
  // Cut at the deadline: a shutdown that left the request running would
  // leave the handler waiting for minutes.
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return ended.load(); }, 60s)) << "the stuck handler was never cut";
  (void)stuck.get();
  h.srv->activeLibrary = 0;
  h.Stop();
}

TEST(Shutdown, IdleServerShutsDownCleanly) {
  Harness h;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  core::CancelScope scope(cancel);
  EXPECT_OK(h.srv->Shutdown(ctx));
  h.Stop();
  EXPECT_OK(h.served);
  EXPECT_OK(h.manifest->PersistenceError());
}

}  // namespace
}  // namespace vemo::server
