// The private Qdrant's start against the vemo-standins "qdrant" (and its
// faults), the stop controllers, the port probes and the Docker container
// coordinator of a direct run.
#include "internal/launcher/qdrant_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "internal/httpclient/httpclient.h"
#include "internal/launcher/identity.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/service_command.h"
#include "internal/platform/file.h"
#include "internal/platform/proc.h"
#include "tests/launcher/recording_writer.h"
#include "tests/launcher/service_fixture.h"
#include "tests/support/assertions.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::launcher {
namespace {

using launchertest::RecordingWriter;
using testsupport::ScopedEnv;

qdrantStartTiming quickTiming() {
  qdrantStartTiming t;
  t.readiness = 1500 * core::Millisecond;
  t.poll = 20 * core::Millisecond;
  t.probe = 300 * core::Millisecond;
  return t;
}

core::Result<int> getStatus(const std::string& url, const std::string& apiKey) {
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  httpclient::Client client(o);
  httpclient::Request req;
  req.URL = url;
  if (!apiKey.empty()) req.Headers.Set("api-key", apiKey);
  auto resp = client.Do(core::Context::Background(), req);
  if (!resp) return std::unexpected(resp.error());
  return resp->StatusCode;
}

class QdrantStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(app_.Err());
    ASSERT_OK(state_.Err());
    ::chmod(app_.path().c_str(), 0755);
    exe_ = launchertest::linkStandin(app_ / "bin", "qdrant");
    url_ = launchertest::loopbackURL(launchertest::freePort());
  }
  std::string record() const { return state_ / "data/vemo-qdrant.pid"; }
  core::Result<std::unique_ptr<directQdrantController>> start(const qdrantStartTiming& t = quickTiming()) {
    return startNativeQdrant(core::Context::Background(), app_.path(), state_.path(), url_, out_, t);
  }
  static void stop(directQdrantController& c) {
    auto res = c.prepare(core::Context::Background());
    EXPECT_EQ(res.state, "stopped") << res.err.message();
  }

  testing::TempDir app_, state_, scratch_;
  std::string exe_, url_;
  RecordingWriter out_;
};

TEST_F(QdrantStart, StartsOnTheConfiguredPortWithItsKeyAndStopsOnce) {
  ScopedEnv faults("VEMO_STANDIN_FAULTS", ("grandchild,record=" + (scratch_ / "calls")).c_str());
  auto c = start();
  ASSERT_OK(c);
  EXPECT_EQ(out_.text(), "Starting the private search index...\nPrivate search index ready.\n");
  EXPECT_TRUE(launchertest::exists(record()));

  // The key: 64 hex digits, private, required by the started service.
  auto key = readQdrantAPIKey(state_.path());
  ASSERT_OK(key);
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->size(), 64u);
  auto keyInfo = platform::Lstat(state_ / "data/qdrant-api-key");
  ASSERT_OK(keyInfo);
  EXPECT_EQ(keyInfo->Perm(), 0600u);
  EXPECT_EQ(getStatus(url_ + "/collections", "").value_or(0), 401);
  EXPECT_EQ(getStatus(url_ + "/collections", **key).value_or(0), 200);

  // What the service was given: no arguments, the settings, the port of
  // qdrant_url and the next one for gRPC.
  auto calls = launchertest::readInvocations(scratch_ / "calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{exe_});
  const std::string port = url_.substr(url_.rfind(':') + 1);
  EXPECT_EQ(calls[0].envValue("QDRANT__SERVICE__HOST"), "127.0.0.1");
  EXPECT_EQ(calls[0].envValue("QDRANT__TELEMETRY_DISABLED"), "true");
  EXPECT_EQ(calls[0].envValue("QDRANT__SERVICE__HTTP_PORT"), port);
  EXPECT_EQ(calls[0].envValue("QDRANT__SERVICE__GRPC_PORT"), std::to_string(std::stoi(port) + 1));
  EXPECT_EQ(calls[0].envValue("QDRANT__STORAGE__STORAGE_PATH"), state_ / "data/qdrant");
  EXPECT_EQ(calls[0].envValue("QDRANT__STORAGE__SNAPSHOTS_PATH"), state_ / "data/qdrant/snapshots");
  EXPECT_EQ(calls[0].envValue("QDRANT__SERVICE__API_KEY"), **key);
  EXPECT_TRUE(launchertest::exists(state_ / "data/qdrant.log"));
  // The storage folder the start made is private.
  EXPECT_EQ(platform::Lstat(state_ / "data/qdrant")->Perm(), 0700u);

  // Three stops at once: one outcome, the process gone, the record withdrawn.
  std::vector<std::jthread> callers;
  std::vector<qdrantShutdownController::prepareResult> results(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = (*c)->prepare(core::Context::Background()); });
  }
  callers.clear();
  for (const auto& r : results) {
    EXPECT_EQ(r.state, "stopped") << r.err.message();
    EXPECT_EQ(r.err, results[0].err);
  }
  EXPECT_TRUE((*c)->attemptedBeforeAppShutdown());
  EXPECT_TRUE(launchertest::waitGone(calls[0].pid));
  // The stop reaches the service's whole process tree.
  const int64_t grandchild = launchertest::recordedPID(scratch_ / "calls", "grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(launchertest::waitGone(grandchild));
  EXPECT_FALSE(launchertest::exists(record()));
  // The key is made once.
  auto again = ensureQdrantAPIKey(state_.path());
  ASSERT_OK(again);
  EXPECT_EQ(*again, **key);
}

// A search index that takes a while to answer (a large collection loading)
// is said to be loading, with the seconds waited, until it is ready. The
// index answers only once the notice was said, so a loaded machine that
// keeps the start off the processor cannot skip it.
TEST_F(QdrantStart, ASearchIndexSlowToAnswerIsSaidToBeLoading) {
  const std::string ready = scratch_ / "ready";
  ScopedEnv faults("VEMO_STANDIN_FAULTS", ("late-until=" + ready).c_str());
  qdrantStartTiming t = quickTiming();
  t.readiness = 60 * core::Second;
  t.loadingNotice = 100 * core::Millisecond;
  t.loadingNoticeRepeat = 300 * core::Millisecond;
  std::jthread release([&] {
    (void)vemo::testing::WaitUntil(
        [&] { return out_.text().find("Waiting for the private search index to load (") != std::string::npos; },
        std::chrono::seconds(50));
    std::ofstream(ready) << "";
  });
  auto c = start(t);
  release.join();
  ASSERT_OK(c);
  const std::string text = out_.text();
  EXPECT_TRUE(text.starts_with("Starting the private search index...\nWaiting for the private search index to load ("))
      << text;
  EXPECT_TRUE(text.ends_with(" s)...\nPrivate search index ready.\n")) << text;
  stop(**c);
}

TEST_F(QdrantStart, MissingExecutableCreatesNothing) {
  ::unlink(exe_.c_str());
  ScopedEnv path("PATH", scratch_.path().c_str());
  auto c = start();
  ASSERT_ERR(c);
  EXPECT_EQ(c.error().message(), "The bundled private search index is missing from bin/qdrant.");
  EXPECT_FALSE(launchertest::exists(state_ / "data"));
  EXPECT_EQ(out_.text(), "");
}

TEST_F(QdrantStart, AFolderOthersCanWriteIsRefused) {
  ::chmod((app_ / "bin").c_str(), 0777);
  auto c = start();
  ASSERT_ERR(c);
  EXPECT_EQ(c.error().message(), "VE MO will not start " + exe_ + ": other accounts on this computer can change it.");
  EXPECT_FALSE(launchertest::exists(state_ / "data"));
}

TEST_F(QdrantStart, ASavedQdrantOfAKilledCycleIsRestarted) {
  auto first = start();
  ASSERT_OK(first);
  const int64_t oldPID = (*first)->process().record.PID;
  // The cycle ended without a stop: process and record stay.
  first->reset();
  out_.clear();
  auto second = start();
  ASSERT_OK(second);
  EXPECT_TRUE(core::HasPrefix(out_.text(), "Restarting this folder's saved private search index...\n")) << out_.text();
  EXPECT_TRUE(launchertest::waitGone(oldPID));
  EXPECT_NE((*second)->process().record.PID, oldPID);
  stop(**second);
}

// A Qdrant of this folder whose main thread ended while its other threads
// still run (a large index releasing its memory), holding the port or
// having let it go already: the next start says it waits, waits until the
// process is gone and the port is free, then starts. Its own stop leaves it
// so, or the start finds it already so.
TEST_F(QdrantStart, AnEarlierQdrantStillExitingIsWaitedFor) {
  for (const std::string fault : {"slow-exit", "slow-exit-closed"})
  for (const bool foundExiting : {false, true}) {
    SCOPED_TRACE(fault + (foundExiting ? ", found exiting" : ", left exiting by the stop"));
    const std::string release = scratch_ / ("release-" + fault + (foundExiting ? "-found" : "-stopped"));
    int64_t oldPID = 0;
    std::string oldStarted;
    {
      ScopedEnv faults("VEMO_STANDIN_FAULTS", (fault + "=" + release).c_str());
      auto first = start();
      ASSERT_OK(first);
      oldPID = (*first)->process().record.PID;
      oldStarted = (*first)->process().record.Started;
      first->reset();  // a killed cycle: process and record stay
    }
    if (foundExiting) {
      // Read from the process's own state, not through the rule the start
      // is tested for: its main thread has ended, its others run.
      ASSERT_EQ(::kill(static_cast<pid_t>(oldPID), SIGTERM), 0);
      ASSERT_TRUE(vemo::testing::WaitUntil(
          [&] {
            auto st = platform::ReadProcessStat(static_cast<pid_t>(oldPID));
            return st && st->State == 'Z' && st->Threads > 1;
          },
          std::chrono::seconds(30)));
    }
    out_.clear();
    // The old process ends once the start says that it waits for it (or
    // once the start returned, so that a failed case ends at once).
    std::atomic<bool> returned{false};
    std::jthread releaser([&] {
      vemo::testing::WaitUntil(
          [&] {
            return returned.load() ||
                   out_.text().find("Waiting for the earlier private search index to finish stopping...\n") !=
                       std::string::npos;
          },
          std::chrono::seconds(60));
      std::ofstream(release) << "";
    });
    auto second = start();
    returned = true;
    releaser.join();
    ASSERT_OK(second);
    EXPECT_EQ(out_.text(),
              "Restarting this folder's saved private search index...\n"
              "Waiting for the earlier private search index to finish stopping...\n"
              "Starting the private search index...\nPrivate search index ready.\n");
    EXPECT_FALSE(processAlive(oldPID));
    EXPECT_NE((*second)->process().record.PID, oldPID);
    stop(**second);
  }
}

// A stop of a Qdrant whose main thread ends first (or had ended when the
// stop came) returns only once its last thread ended, and withdraws its
// record then: nothing of it holds the port and no record is left behind
// for the next start.
TEST_F(QdrantStart, AStopWaitsForTheLastThreadOfAnExitingQdrant) {
  for (const bool foundExiting : {false, true}) {
    SCOPED_TRACE(foundExiting ? "found exiting by the stop" : "left exiting by the stop's signal");
    const std::string release = scratch_ / (foundExiting ? "stop-release-found" : "stop-release-signalled");
    ScopedEnv faults("VEMO_STANDIN_FAULTS", ("slow-exit=" + release).c_str());
    auto c = start();
    ASSERT_OK(c);
    const int64_t pid = (*c)->process().record.PID;
    const std::string started = (*c)->process().record.Started;
    if (foundExiting) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
      ASSERT_TRUE(vemo::testing::WaitUntil(
          [&] { return recordedProcessState(pid, started) == recordedProcess::exiting; }, std::chrono::seconds(30)));
    }
    stop(**c);
    EXPECT_EQ(recordedProcessState(pid, started), recordedProcess::gone) << "the stop returned before its last thread";
    EXPECT_FALSE(launchertest::exists(record())) << "the stop left the record behind";
    EXPECT_EQ(launchertest::processesOf(exe_), std::vector<pid_t>{}) << "something of it still runs";
    std::ofstream(release) << "";
    EXPECT_TRUE(launchertest::waitGone(pid));
  }
}

TEST_F(QdrantStart, AForeignListenerIsRefusedAndLeftAlone) {
  demo::QdrantStandIn::Options o;
  o.Addr = url_.substr(7);
  auto foreign = demo::QdrantStandIn::Start(o);
  ASSERT_OK(foreign);
  auto c = start();
  ASSERT_ERR(c);
  EXPECT_EQ(c.error().message(),
            "Another search index is already using the configured local port; stop it before starting this VE MO "
            "folder.");
  EXPECT_FALSE(launchertest::exists(record()));
  EXPECT_EQ(getStatus(url_ + "/", "").value_or(0), 200);
}

// Services that never prove themselves: each is stopped and its record
// withdrawn before the error returns.
TEST_F(QdrantStart, ServicesThatNeverProveThePortAreStopped) {
  const std::string log = state_ / "data/qdrant.log";
  const std::string stopped = "The private search index stopped before it was ready. Start VE MO again; if it stops "
                              "again, its own log, " + log + ", says why.";
  const std::string notReady = "The private search index did not become ready in time. Start VE MO again; if it is "
                               "not ready again, its own log, " + log + ", says what it was doing.";
  struct Case {
    const char* faults;
    std::string message;
  } cases[] = {
      {"exit", stopped}, {"silent", notReady}, {"status=503", notReady}, {"bind-any", notReady}, {"child", notReady},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.faults);
    const std::string calls = scratch_ / (std::string("calls-") + tc.faults);
    ScopedEnv faults("VEMO_STANDIN_FAULTS", (std::string(tc.faults) + ",record=" + calls).c_str());
    // The readiness time counts from when the service has run far enough to
    // say it started, so a slow machine cannot end the wait before the
    // service got its chance; a service that exits is waited for as long as
    // it takes, since only its end is awaited.
    qdrantStartTiming t = quickTiming();
    t.started = [&calls](const ownedCommand&) {
      EXPECT_TRUE(vemo::testing::WaitUntil([&] { return !launchertest::readInvocations(calls).empty(); },
                                           std::chrono::seconds(60)));
    };
    if (std::string_view(tc.faults) == "exit") t.readiness = 60 * core::Second;
    auto c = start(t);
    if (c) stop(**c);  // a service wrongly taken as ready must not outlive the test
    ASSERT_ERR(c);
    EXPECT_EQ(c.error().message(), tc.message);
    EXPECT_FALSE(launchertest::exists(record()));
    auto started = launchertest::readInvocations(calls);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(launchertest::waitGone(started[0].pid));
    if (int64_t child = launchertest::recordedPID(calls, "server-child")) {
      EXPECT_TRUE(launchertest::waitGone(child));
    }
    // Nor anything else it forked.
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return launchertest::processesOf(exe_).empty(); },
                                         std::chrono::seconds(60)))
        << "a process of the failed start still runs";
  }
}

// A Qdrant that exits as soon as it runs can be gone before its identity is
// checked (a loaded machine lets it): that is told as the stop it is, with
// its log to read, not as an ownership failure, and its record is withdrawn.
TEST_F(QdrantStart, AQdrantGoneBeforeItsCheckStoppedBeforeItWasReady) {
  const std::string calls = scratch_ / "calls-gone";
  ScopedEnv faults("VEMO_STANDIN_FAULTS", ("exit,record=" + calls).c_str());
  qdrantStartTiming t = quickTiming();
  t.started = [](const ownedCommand& owned) {
    ASSERT_TRUE(owned.done.has_value());
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return owned.done->Len() > 0 || owned.done->Closed(); },
                                         std::chrono::seconds(60)));
  };
  auto c = start(t);
  ASSERT_ERR(c);
  EXPECT_EQ(c.error().message(), "The private search index stopped before it was ready. Start VE MO again; if it "
                                 "stops again, its own log, " + (state_ / "data/qdrant.log") + ", says why.");
  EXPECT_FALSE(launchertest::exists(record()));
  EXPECT_EQ(launchertest::readInvocations(calls).size(), 1u);
}

// A proven Qdrant whose port outlives its process (a descendant in another
// session keeps it) is "not_stopped" once the stop's time is up, though its
// own process ended; a fault meant for the ollama mode leaves it alone.
TEST_F(QdrantStart, APortThatOutlivesTheProcessIsNotStopped) {
  const std::string calls = scratch_ / "calls";
  {
    ScopedEnv faults("VEMO_STANDIN_FAULTS", ("ollama:outlive-stop=60,qdrant:record=" + calls).c_str());
    auto c = start();
    ASSERT_OK(c);
    stop(**c);
    EXPECT_EQ(launchertest::recordedPID(calls, "survivor"), 0);
  }
  {
    ScopedEnv faults("VEMO_STANDIN_FAULTS", ("qdrant:outlive-stop=60,record=" + calls + "-2").c_str());
    auto c = start();
    ASSERT_OK(c);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(1500));
    core::CancelScope release(cancel);
    auto res = (*c)->prepare(ctx);
    const int64_t survivor = launchertest::recordedPID(calls + "-2", "survivor");
    ASSERT_GT(survivor, 0);
    EXPECT_EQ(res.state, "not_stopped");
    EXPECT_TRUE(res.err.Is(core::ErrDeadlineExceeded)) << res.err.message();
    auto started = launchertest::readInvocations(calls + "-2");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(launchertest::waitGone(started[0].pid));
    EXPECT_FALSE(launchertest::exists(record()));
    EXPECT_TRUE(qdrantPortListening(core::Context::Background(), url_).value_or(false));
    // The survivor is this test's to end.
    ::kill(static_cast<pid_t>(survivor), SIGKILL);
    EXPECT_TRUE(launchertest::waitGone(survivor));
    EXPECT_EQ(launchertest::processesOf(exe_), std::vector<pid_t>{});
  }
}

TEST_F(QdrantStart, CancellationStopsTheStartedService) {
  ScopedEnv faults("VEMO_STANDIN_FAULTS", ("silent,record=" + (scratch_ / "calls")).c_str());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread canceller([&, c = cancel] {
    testing::WaitUntil(
        [&] { return launchertest::exists(record()) && !launchertest::readInvocations(scratch_ / "calls").empty(); });
    c();
  });
  qdrantStartTiming t = quickTiming();
  t.readiness = 60 * core::Second;
  auto c = startNativeQdrant(ctx, app_.path(), state_.path(), url_, out_, t);
  ASSERT_ERR_IS(c, errLauncherCancelled);
  auto started = launchertest::readInvocations(scratch_ / "calls");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(launchertest::waitGone(started[0].pid));
  EXPECT_FALSE(launchertest::exists(record()));
}

// ---------------------------------------------------------------------------
// The services controller

// A Qdrant controller that counts its stops and notes whether the Ollama
// process had ended when it was asked.
class countingQdrant : public qdrantShutdownController {
 public:
  explicit countingQdrant(std::function<void()> onPrepare = nullptr) : onPrepare_(std::move(onPrepare)) {}
  bool attemptedBeforeAppShutdown() override { return calls > 0; }
  prepareResult prepare(const core::Context&) override {
    ++calls;
    if (onPrepare_) onPrepare_();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {"stopped", {}};
  }
  std::atomic<int> calls{0};

 private:
  std::function<void()> onPrepare_;
};

ownedCommand startSleeper() {
  platform::ServiceCommand cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"sh", "-c", "exec sleep 30"};
  auto owned = startOwnedCommand(cmd);
  EXPECT_OK(owned);
  return std::move(*owned);
}

bool ended(const ownedCommand& c) { return c.done->Len() > 0 || c.done->Closed(); }

TEST(LauncherServicesController, OllamaFirstThenQdrantOnceForEveryCaller) {
  ownedCommand ollama = startSleeper();
  std::atomic<bool> ollamaEndedFirst{false};
  auto q = std::make_unique<countingQdrant>([&] { ollamaEndedFirst = ended(ollama); });
  countingQdrant* qp = q.get();
  RecordingWriter err;
  launcherServicesController services(std::move(q), true, &err);
  services.adoptOllama(ollama);
  std::vector<std::jthread> callers;
  std::vector<qdrantShutdownController::prepareResult> results(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = services.prepare(core::Context::Background()); });
  }
  callers.clear();
  EXPECT_EQ(qp->calls.load(), 1);
  EXPECT_TRUE(ollamaEndedFirst.load());
  for (const auto& r : results) EXPECT_EQ(r.state, "stopped");
  EXPECT_TRUE(services.attemptedBeforeAppShutdown());
  EXPECT_EQ(err.text(), "");
}

TEST(LauncherServicesController, AnOllamaHandedOverAfterTheStopBeganIsStoppedAtOnce) {
  launcherServicesController services(std::make_unique<countingQdrant>());
  EXPECT_FALSE(services.attemptedBeforeAppShutdown());
  EXPECT_EQ(services.prepare(core::Context::Background()).state, "stopped");
  ownedCommand late = startSleeper();
  services.adoptOllama(late);
  EXPECT_TRUE(testing::WaitUntil([&] { return ended(late); }));
  services.adoptOllama(std::nullopt);  // nothing to do
}

// A Qdrant started again after the owned one ended takes its place: the
// stop reaches it, not the ended one. One handed over after the stop began
// is stopped at once and not kept.
TEST(LauncherServicesController, AQdrantStartedAgainReplacesTheEndedOneUntilTheStopBegins) {
  launcherServicesController services(std::make_unique<countingQdrant>());
  EXPECT_FALSE(services.closing());
  auto again = std::make_unique<countingQdrant>();
  countingQdrant* againp = again.get();
  EXPECT_TRUE(services.replaceQdrant(std::move(again)));
  EXPECT_EQ(services.prepare(core::Context::Background()).state, "stopped");
  EXPECT_TRUE(services.closing());
  EXPECT_EQ(againp->calls.load(), 1);

  std::atomic<int> lateStops{0};
  EXPECT_FALSE(services.replaceQdrant(std::make_unique<countingQdrant>([&] { ++lateStops; })));
  EXPECT_EQ(lateStops.load(), 1);
}

TEST(LauncherServicesController, AFailedOllamaStopIsReportedAndJoined) {
  ownedCommand ollama = startSleeper();
  // A tree stopper that cannot signal: both passes fail, and the stop's
  // context ends before any exit is seen.
  ollama.stopTree = [](platform::ServiceProcess&, int) { return core::NewError("signal refused"); };
  ownedCommand keep = ollama;
  RecordingWriter err;
  launcherServicesController services(std::make_unique<countingQdrant>(), true, &err);
  services.adoptOllama(ollama);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  auto res = services.prepare(ctx);
  cancel();
  EXPECT_EQ(res.state, "not_stopped");
  EXPECT_ERR(res.err);
  EXPECT_TRUE(core::HasPrefix(err.text(), "stop launcher-owned Ollama: ")) << err.text();
  keep.stopTree = ownedProcessTreeStopper();
  EXPECT_OK(stopOwnedCommand(core::Context::Background(), &keep));
}

// ---------------------------------------------------------------------------
// Port probes

TEST(PortProbes, AddressesAndRefusalsByErrno) {
  EXPECT_EQ(qdrantPortAddress("http://127.0.0.1:6333").value_or(""), "127.0.0.1:6333");
  EXPECT_EQ(qdrantPortAddress("http://[::1]").value_or(""), "[::1]:80");
  EXPECT_EQ(qdrantPortAddress("https://localhost/x").value_or(""), "localhost:443");
  EXPECT_EQ(qdrantPortAddress("ftp://127.0.0.1:1").error().message(),
            "parse configured Qdrant URL: unsupported scheme \"ftp\"");
  EXPECT_EQ(qdrantPortAddress("http://:80").error().message(), "parse configured Qdrant URL: missing host");

  const std::string free = launchertest::loopbackURL(launchertest::freePort());
  EXPECT_FALSE(qdrantPortListening(core::Context::Background(), free).value_or(true));
  // A failure with the text of a refusal but no errno is no refusal.
  auto textOnly = qdrantPortListeningWithDialer(
      core::Context::Background(), free,
      [](const std::string&, std::chrono::milliseconds) { return core::NewError("dial tcp: connection refused"); });
  ASSERT_ERR(textOnly);
  EXPECT_TRUE(core::HasPrefix(textOnly.error().message(), "verify configured Qdrant port 127.0.0.1:"));
}

TEST(PortProbes, ClosedNeedsTwoRefusalsInARow) {
  constexpr int kListening = 0;
  constexpr int kRefused = ECONNREFUSED;
  // A listener closing with connections in its queue resets them.
  constexpr int kReset = ECONNRESET;
  struct Case {
    const char* name;
    std::vector<int> probes;  // what each probe finds: a connection, or its errno
    bool waitForClose;
    bool want;
    int made;  // probes made
  } cases[] = {
      {"listener, no wait", {kListening}, false, false, 1},
      {"two refusals", {kRefused, kRefused}, false, true, 2},
      {"refusal, listener", {kRefused, kListening}, false, false, 2},
      {"listener resets the count", {kRefused, kListening, kRefused, kRefused}, true, true, 4},
      {"a reset is a listener closing", {kReset, kRefused, kRefused}, true, true, 3},
      {"a reset resets the count", {kRefused, kReset, kRefused, kRefused}, true, true, 4},
      {"a reset, no wait", {kReset}, false, false, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t n = 0;
    auto dial = [&](const std::string&, std::chrono::milliseconds) -> core::Error {
      int found = tc.probes[std::min(n, tc.probes.size() - 1)];
      ++n;
      return found == kListening ? core::Error() : core::Errorf("dial tcp x: {}", core::ErrnoError(found));
    };
    auto got =
        verifyQdrantPortClosedWithDialer(core::Context::Background(), "http://127.0.0.1:1", tc.waitForClose, dial);
    ASSERT_OK(got);
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(n, static_cast<size_t>(tc.made));
  }
}

TEST(QdrantAPIKey, MadeOnceAndRefusedWhenDamaged) {
  testing::TempDir state;
  auto none = readQdrantAPIKey(state.path());
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto key = ensureQdrantAPIKey(state.path());
  ASSERT_OK(key);
  EXPECT_EQ(platform::Lstat(state / "data")->Perm(), 0700u);
  EXPECT_EQ(ensureQdrantAPIKey(state.path()).value_or(""), *key);
  const std::string path = state / "data/qdrant-api-key";
  const std::string damaged = "the private search-index key " + path + " is damaged";
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
  EXPECT_EQ(ensureQdrantAPIKey(state.path()).error().message(), damaged);
  ::unlink(path.c_str());
  auto f = platform::OpenFile(path, O_WRONLY | O_CREAT, 0600);
  ASSERT_OK(f);
  ASSERT_OK(f->Write("not-a-key\n"));
  EXPECT_EQ(ensureQdrantAPIKey(state.path()).error().message(), damaged);
}

TEST(QdrantServiceSettings, PortsOfTheConfiguredAddress) {
  struct Case {
    const char* url;
    const char* http;
    const char* grpc;
  } cases[] = {
      {"http://127.0.0.1:6333", "6333", "6334"},
      {"http://127.0.0.1:65535", "65535", "65534"},
      {"http://127.0.0.1", "80", "81"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto s = qdrantServiceSettings("/state", tc.url, "k");
    ASSERT_OK(s);
    EXPECT_EQ(s->at("QDRANT__SERVICE__HTTP_PORT"), tc.http);
    EXPECT_EQ(s->at("QDRANT__SERVICE__GRPC_PORT"), tc.grpc);
  }
}

TEST(ContainerIDMatches, ShortAndFullIDs) {
  const std::string full(64, 'a');
  struct Case {
    std::string recorded, inspected;
    bool want;
  } cases[] = {
      {"aaaaaaaaaaaa", full, true},
      {"AAAAAAAAAAAA", full, true},
      {full, "AAAAAAAAAAAA" + std::string(52, 'A'), true},
      {"aaaaaaaaaaaa", "aaaaaaaaaaa", false},  // 11 digits inspected
      {"bbbbbbbbbbbb", full, false},
      {full, "aaaaaaaaaaaa", false},  // the inspected id is the shorter
      {"aaaaaaaaaaaa", "aaaaaaaaaaaz", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(containerIDMatches(tc.recorded, tc.inspected), tc.want) << tc.recorded << " / " << tc.inspected;
  }
}

// ---------------------------------------------------------------------------
// The direct run's coordinator with a fake docker on PATH

class Coordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(bin_.Err());
    ASSERT_OK(base_.Err());
    const std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$@\" >> " + (bin_ / "docker.log") +
                               "\ncase \"$1\" in\n"
                               "inspect) cat " +
                               (bin_ / "inspect.out") + "; exit $(cat " + (bin_ / "inspect.rc") +
                               ");;\n"
                               "stop) cat " +
                               (bin_ / "stop.out") + "; exit $(cat " + (bin_ / "stop.rc") +
                               ");;\n"
                               "esac\nexit 2\n";
    write(bin_ / "docker", script, 0755);
    setDocker("", 0, "", 0);
    url_ = launchertest::loopbackURL(launchertest::freePort());
  }
  static void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    auto f = platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_OK(f);
    ASSERT_OK(f->Write(text));
    ::chmod(path.c_str(), mode);
  }
  void setDocker(const std::string& inspect, int inspectRC, const std::string& stop, int stopRC) {
    write(bin_ / "inspect.out", inspect);
    write(bin_ / "inspect.rc", std::to_string(inspectRC));
    write(bin_ / "stop.out", stop);
    write(bin_ / "stop.rc", std::to_string(stopRC));
  }
  void mark(const std::string& id) {
    ::mkdir((base_ / "data").c_str(), 0700);
    write(base_ / "data/vemo-qdrant.container", "  " + id + "\n");
  }
  std::string dockerLog() { return platform::ReadFile(bin_ / "docker.log").value_or(""); }
  qdrantShutdownController::prepareResult prepare() {
    shutdownQdrantCoordinator c(base_.path(), url_);
    auto first = c.prepare(core::Context::Background());
    EXPECT_TRUE(c.attemptedBeforeAppShutdown());
    auto second = c.prepare(core::Context::Background());
    EXPECT_EQ(second.state, first.state);
    return first;
  }

  testing::TempDir bin_, base_;
  std::string url_;
};

TEST_F(Coordinator, WithoutAMarker) {
  ScopedEnv path("PATH", bin_.path().c_str());
  EXPECT_EQ(prepare().state, "stopped");
  demo::QdrantStandIn::Options o;
  o.Addr = url_.substr(7);
  auto other = demo::QdrantStandIn::Start(o);
  ASSERT_OK(other);
  EXPECT_EQ(prepare().state, "separate_running");
  EXPECT_EQ(dockerLog(), "");
}

TEST_F(Coordinator, TheMarkedContainer) {
  const std::string id = "0123456789ab";
  const std::string full = id + std::string(52, 'c');
  struct Case {
    const char* name;
    std::string inspect;
    int inspectRC;
    std::string stop;
    int stopRC;
    const char* state;
    const char* err;  // "" for none
    bool stopped;     // docker stop was run
  } cases[] = {
      {"running", full + " true\n", 0, "", 0, "stopped", "", true},
      {"not running", full + " false\n", 0, "", 0, "stopped", "", false},
      {"one field", full + "\n", 0, "", 0, "not_stopped", "verify Qdrant ownership: unexpected inspect response",
       false},
      {"three fields", full + " true extra\n", 0, "", 0, "not_stopped",
       "verify Qdrant ownership: unexpected inspect response", false},
      {"other container", std::string(64, 'f') + " true\n", 0, "", 0, "not_stopped",
       "verify Qdrant ownership: container identity changed", false},
      {"odd state", full + " maybe\n", 0, "", 0, "not_stopped",
       "verify Qdrant ownership: invalid running state \"maybe\"", false},
      {"failing stop", full + " true\n", 0, "no such daemon\n", 1, "not_stopped",
       "stop verified Qdrant: exit status 1: no such daemon", true},
  };
  mark(id);
  ScopedEnv path("PATH", bin_.path().c_str());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unlink((bin_ / "docker.log").c_str());
    setDocker(tc.inspect, tc.inspectRC, tc.stop, tc.stopRC);
    auto res = prepare();
    EXPECT_EQ(res.state, tc.state);
    EXPECT_EQ(res.err ? res.err.message() : "", tc.err);
    EXPECT_EQ(dockerLog().find("stop --time 20 " + full) != std::string::npos, tc.stopped) << dockerLog();
  }
}

TEST_F(Coordinator, MalformedMarkerAndMissingDocker) {
  mark("not-hex");
  ScopedEnv path("PATH", bin_.path().c_str());
  auto res = prepare();
  EXPECT_EQ(res.state, "not_stopped");
  EXPECT_EQ(res.err.message(), "verify Qdrant ownership: malformed container marker");
  mark("0123456789ab");
  ::unlink((bin_ / "docker").c_str());
  res = prepare();
  EXPECT_TRUE(core::HasPrefix(res.err.message(), "verify Qdrant ownership: locate Docker: ")) << res.err.message();
}

}  // namespace
}  // namespace vemo::launcher
