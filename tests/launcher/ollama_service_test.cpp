// Finding Ollama, adopting one that answers and starting one of the
// launcher's own, against the vemo-standins "ollama" and its faults.
#include "internal/launcher/ollama_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "internal/launcher/identity.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/service_command.h"
#include "internal/launcher/service_record.h"
#include "internal/platform/process.h"
#include "internal/server/first_run.h"
#include "tests/launcher/recording_writer.h"
#include "tests/launcher/service_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/listener.h"
#include "internal/demo/ollama_standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::launcher {
namespace {

using launchertest::RecordingWriter;
using testsupport::ScopedEnv;

size_t ollamaServiceCount(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LocateLauncherOllama, SearchOrder) {
  const std::string base = "/opt/vemo";
  const std::string pinned = "/opt/vemo/runtime/ollama-v0.32.0-linux-amd64/bin/ollama";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;  // existing non-folders
    std::string onPath;              // LookPath's hit, or ""
    std::string want;                // "" for not found
  } cases[] = {
      {"explicit path alone, even with the pinned runtime",
       {{"VEMO_OLLAMA_PATH", "/x/ollama"}},
       {pinned},
       "/usr/bin/ollama",
       ""},
      {"explicit path found", {{"VEMO_OLLAMA_PATH", " /x/ollama "}}, {"/x/ollama", pinned}, "", "/x/ollama"},
      {"pinned runtime before PATH", {}, {pinned}, "/usr/bin/ollama", pinned},
      {"PATH", {}, {}, "/home/u/bin/ollama", "/home/u/bin/ollama"},
      {"standard places", {}, {"/usr/bin/ollama"}, "", "/usr/bin/ollama"},
      {"PATH only", {{"VEMO_LAUNCHER_PATH_ONLY", "1"}}, {"/usr/bin/ollama"}, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = locateLauncherOllama(
        base, "linux", "amd64",
        [&](const std::string&) -> core::Result<std::string> {
          if (tc.onPath.empty()) return std::unexpected(platform::ErrNotFound);
          return tc.onPath;
        },
        [&](std::string_view k) {
          auto it = tc.env.find(std::string(k));
          return it == tc.env.end() ? std::string() : it->second;
        },
        [&](const std::string& p) -> core::Result<setup::FileInfo> {
          for (const auto& f : tc.files) {
            if (f == p) return setup::FileInfo{false};
          }
          return std::unexpected(core::ErrNotExist);
        });
    if (tc.want.empty()) {
      EXPECT_ERR_IS(got, core::ErrNotExist);
    } else {
      EXPECT_EQ(got.value_or("<none>"), tc.want);
    }
  }
  EXPECT_EQ(bundledOllamaPath("/a", "linux", "arm64"), "/a/runtime/ollama-v0.32.0-linux-arm64/bin/ollama");
  EXPECT_EQ(bundledOllamaPath("/a", "linux", "riscv64"), "");
  EXPECT_EQ(bundledOllamaPath("/a", "windows", "amd64"), "");
}

TEST(LauncherFolderProfile, DependsOnTheResolvedFolder) {
  testing::TempDir dir;
  ::symlink(dir.path().c_str(), (dir / "link").c_str());
  auto a = launcherFolderProfile(dir.path(), "ollama-v1");
  auto b = launcherFolderProfile(dir / "link/", "ollama-v1");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), std::string("ollama-v1-").size() + 64);
  EXPECT_NE(*a, launcherFolderProfile(dir / "other", "ollama-v1").value_or(""));
}

class OllamaSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(app_.Err());
    ::chmod(app_.path().c_str(), 0755);
    exe_ = launchertest::linkStandin(bin_ / "b", "ollama");
    url_ = launchertest::loopbackURL(launchertest::freePort());
    // A stand-in that listens answers its model list: the bounds only end a
    // test whose stand-in hangs, so a busy machine (or a sanitizer) never
    // turns a slow answer into the hardware notice or a missing Ollama.
    opts_.probeTimeout = 30 * core::Second;
    opts_.readiness = 60 * core::Second;
    opts_.readyPoll = 20 * core::Millisecond;
    opts_.listeningPoll = 20 * core::Millisecond;
    opts_.searchPause = 20 * core::Millisecond;
    opts_.locate = [this]() -> core::Result<std::string> { return exe_; };
    opts_.openURL = [this](const std::string& u) { opened_.push_back(u); };
  }
  std::string record() const { return state_ / "data/vemo-ollama.pid"; }
  core::Result<std::optional<ownedCommand>> ensure() {
    return ensureOllamaRunning(core::Context::Background(), app_.path(), state_.path(), exe_, &progress_, url_, out_,
                               err_, opts_);
  }
  std::unique_ptr<demo::OllamaStandIn> handStarted() {
    demo::OllamaStandIn::Options o;
    o.Addr = url_.substr(7);
    auto s = demo::OllamaStandIn::Start(o);
    EXPECT_OK(s);
    return s ? std::move(*s) : nullptr;
  }

  testing::TempDir app_, state_, bin_, scratch_;
  std::string exe_, url_;
  ollamaOptions opts_;
  std::vector<std::string> opened_;
  server::FirstRunSetup progress_;
  RecordingWriter out_, err_;
};

TEST_F(OllamaSetup, StartsItsOwnOnTheConfiguredAddress) {
  ScopedEnv faults("VEMO_STANDIN_FAULTS", ("record=" + (scratch_ / "calls")).c_str());
  auto owned = ensure();
  ASSERT_OK(owned);
  ASSERT_TRUE(owned->has_value());
  // A busy machine may keep the stand-in's API from answering once its port
  // is open; the start then says it keeps checking, and nothing else.
  const std::string started = "Starting Ollama for private local AI...\n";
  const std::string waited = started + std::string(ollamaHardwareWaitNotice) + "\n";
  EXPECT_TRUE(out_.text() == started || out_.text() == waited) << out_.text();
  EXPECT_TRUE(launchertest::exists(record()));
  auto calls = launchertest::readInvocations(scratch_ / "calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{exe_, "serve"}));
  EXPECT_EQ(calls[0].envValue("OLLAMA_HOST"), url_.substr(7));
  EXPECT_EQ(calls[0].envValue("OLLAMA_KEEP_ALIVE"), "30m");
  EXPECT_EQ(calls[0].envValue("OLLAMA_MAX_LOADED_MODELS"), "2");
  EXPECT_EQ(calls[0].envValue("OLLAMA_NUM_PARALLEL"), "1");
  EXPECT_EQ(calls[0].envValue("OLLAMA_FLASH_ATTENTION"), "1");
  EXPECT_EQ(calls[0].envValue("OLLAMA_KV_CACHE_TYPE"), "q8_0");
  EXPECT_OK(stopOwnedCommand(core::Context::Background(), &**owned));
  EXPECT_FALSE(launchertest::exists(record()));

  // A saved Ollama of this folder is restarted, never adopted.
  auto first = ensure();
  ASSERT_OK(first);
  const int64_t oldPID = (*first)->record.PID;
  out_.clear();
  auto second = ensure();
  ASSERT_OK(second);
  ASSERT_TRUE(second->has_value());
  // A busy machine may still be ending the earlier service; the start then
  // says it waits for it, and nothing else.
  const std::string restarted = "Restarting this folder's saved Ollama service...\n";
  const std::string starting = "Starting Ollama for private local AI...\n";
  const std::string waitedForEarlier = restarted + "Waiting for the earlier Ollama service to finish stopping...\n" + starting;
  EXPECT_TRUE(out_.text() == restarted + starting || out_.text() == waitedForEarlier) << out_.text();
  EXPECT_TRUE(launchertest::waitGone(oldPID));
  EXPECT_OK(stopOwnedCommand(core::Context::Background(), &**second));
}

// A program on the configured port whose model list never answers: the
// start gives up at its readiness bound and says so in words naming the
// model server and the bound, never the client's time-out text.
TEST_F(OllamaSetup, AListenerThatNeverAnswersIsNamedWithTheBound) {
  auto listening = handStarted();
  ASSERT_NE(listening, nullptr);
  listening->SetFault(demo::OllamaStandIn::kTags, {.Stall = true});
  opts_.probeTimeout = 100 * core::Millisecond;
  opts_.readiness = 300 * core::Millisecond;
  auto owned = ensure();
  ASSERT_ERR(owned);
  EXPECT_EQ(owned.error().message(),
            "The model server (Ollama) did not answer within 300 ms, though a program listens on its port.");
  const std::string said = owned.error().message() + out_.text() + err_.text();
  for (const char* raw : {"deadline", "Client.Timeout", "timed out", "timeout"})
    EXPECT_EQ(said.find(raw), std::string::npos) << raw << " in: " << said;
  EXPECT_FALSE(launchertest::exists(record())) << "nothing was started";
}

// A saved Ollama whose main thread ended while its other threads still run:
// the restart waits, saying so, until it is gone, then starts its own. With
// its port still held, starting at once would take the dying one's port for
// another program's; with its port already free, only the process itself
// says that it has not ended.
TEST_F(OllamaSetup, AnEarlierOllamaStillExitingIsWaitedFor) {
  for (const std::string fault : {"slow-exit", "slow-exit-closed"}) {
    SCOPED_TRACE(fault);
    const std::string release = scratch_ / ("release-" + fault);
    int64_t oldPID = 0;
    {
      ScopedEnv faults("VEMO_STANDIN_FAULTS", (fault + "=" + release).c_str());
      out_.clear();
      auto first = ensure();
      ASSERT_OK(first);
      ASSERT_TRUE(first->has_value());
      oldPID = (*first)->record.PID;
    }
    out_.clear();
    std::atomic<bool> returned{false};
    std::jthread releaser([&] {
      testing::WaitUntil(
          [&] {
            return returned.load() ||
                   out_.text().find("Waiting for the earlier Ollama service to finish stopping...\n") !=
                       std::string::npos;
          },
          std::chrono::seconds(60));
      std::ofstream(release) << "";
    });
    auto second = ensure();
    returned = true;
    releaser.join();
    ASSERT_OK(second);
    ASSERT_TRUE(second->has_value()) << "the dying Ollama's port was taken for another program's";
    EXPECT_EQ(out_.text(),
              "Restarting this folder's saved Ollama service...\n"
              "Waiting for the earlier Ollama service to finish stopping...\n"
              "Starting Ollama for private local AI...\n");
    EXPECT_FALSE(processAlive(oldPID));
    EXPECT_OK(stopOwnedCommand(core::Context::Background(), &**second));
  }
}

TEST_F(OllamaSetup, AnOllamaStartedByHandIsUsedAndLeftRunning) {
  auto hand = handStarted();
  ASSERT_NE(hand, nullptr);
  auto prepared =
      prepareOllama(core::Context::Background(), app_.path(), state_.path(), url_, &progress_, out_, err_, opts_);
  ASSERT_OK(prepared);
  EXPECT_EQ(prepared->path, exe_);
  EXPECT_FALSE(prepared->process.has_value());
  EXPECT_EQ(out_.text(), "");
  EXPECT_FALSE(launchertest::exists(record()));
  EXPECT_GE(hand->Calls(demo::OllamaStandIn::kTags), 1);
}

TEST_F(OllamaSetup, AdoptedWithoutAnExecutable) {
  opts_.locate = []() -> core::Result<std::string> { return std::unexpected(core::ErrNotExist); };
  auto hand = handStarted();
  auto prepared =
      prepareOllama(core::Context::Background(), app_.path(), state_.path(), url_, &progress_, out_, err_, opts_);
  ASSERT_OK(prepared);
  EXPECT_EQ(prepared->path, "");
  EXPECT_FALSE(prepared->process.has_value());
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(out_.text(), "");
}

TEST_F(OllamaSetup, MissingEverywhereAnnouncesOnceThenFindsTheInstall) {
  std::atomic<int> searches{0};
  opts_.locate = [&]() -> core::Result<std::string> {
    if (++searches < 4) return std::unexpected(core::ErrNotExist);
    return exe_;
  };
  opts_.downloadPage = "https://download.invalid/ollama";
  auto prepared =
      prepareOllama(core::Context::Background(), app_.path(), state_.path(), url_, &progress_, out_, err_, opts_);
  ASSERT_OK(prepared);
  ASSERT_TRUE(prepared->process.has_value());
  EXPECT_EQ(opened_, std::vector<std::string>{"https://download.invalid/ollama"});
  EXPECT_EQ(ollamaServiceCount(out_.text(),
                  "VE MO needs Ollama for private local AI; install it from "
                  "https://download.invalid/ollama, and VE MO will continue automatically.\n"),
            1u);
  EXPECT_OK(stopOwnedCommand(core::Context::Background(), &*prepared->process));

  // Cancelled while waiting: the launcher's cancellation.
  opts_.locate = []() -> core::Result<std::string> { return std::unexpected(core::ErrNotExist); };
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(100));
  auto stopped = prepareOllama(ctx, app_.path(), state_.path(), url_, nullptr, out_, err_, opts_);
  cancel();
  EXPECT_ERR_IS(stopped, errLauncherCancelled);
}

// The model list answers only once the notice was said, so a loaded
// machine that keeps the start off the processor cannot skip it. A list
// asked before the release waits until its caller gives up (the probe's
// bound), so the bounds here leave room for two such looks.
TEST_F(OllamaSetup, TheHardwareNoticeExactlyOnceThenAccepted) {
  opts_.probeTimeout = 5 * core::Second;
  opts_.readiness = 120 * core::Second;
  const std::string ready = scratch_ / "ready";
  ScopedEnv faults("VEMO_STANDIN_FAULTS", ("late-until=" + ready).c_str());
  std::jthread release([&] {
    (void)vemo::testing::WaitUntil(
        [&] { return out_.text().find(ollamaHardwareWaitNotice) != std::string::npos; }, std::chrono::seconds(90));
    std::ofstream(ready) << "";
  });
  auto owned = ensure();
  release.join();
  ASSERT_OK(owned);
  ASSERT_TRUE(owned->has_value());
  EXPECT_EQ(ollamaServiceCount(out_.text(), std::string(ollamaHardwareWaitNotice) + "\n"), 1u) << out_.text();
  auto snap = server::FirstRunSetup::Snapshot(&progress_);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Phase, "Starting local AI");
  EXPECT_OK(stopOwnedCommand(core::Context::Background(), &**owned));
}

// The start tells a model list refused at the connection (asked just before
// the new Ollama's port opened, so no sign of a hardware search, even when
// the port is open by the time it looks) from one an open port left
// unanswered.
TEST_F(OllamaSetup, AModelListRefusedAtTheConnectionIsToldApart) {
  auto refused = readOllamaModelsForPlatform(core::Context::Background(), url_, opts_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(connectionRefused(refused.error())) << refused.error().message();

  // A port that takes the connection into its queue and never answers.
  testsupport::Listener silent("127.0.0.1");
  ASSERT_NE(silent.port, 0);
  opts_.probeTimeout = 200 * core::Millisecond;
  auto unanswered =
      readOllamaModelsForPlatform(core::Context::Background(), launchertest::loopbackURL(silent.port), opts_);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_FALSE(connectionRefused(unanswered.error())) << unanswered.error().message();
}

TEST_F(OllamaSetup, FailuresStopWhatWasStarted) {
  struct Case {
    const char* faults;
    std::string message;
  } cases[] = {
      {"exit", "Ollama stopped before it was ready; open Ollama, then try again."},
      {"bind-any", "Ollama did not become ready after hardware discovery retries; open Ollama, then try again."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.faults);
    const std::string calls = scratch_ / (std::string("calls-") + tc.faults);
    ScopedEnv faults("VEMO_STANDIN_FAULTS", (std::string(tc.faults) + ",record=" + calls).c_str());
    // The readiness time counts from when the service has run far enough to
    // say it started, so a slow machine cannot end the wait before the
    // service got its chance; a service that exits is waited for as long as
    // it takes, since only its end is awaited.
    opts_.started = [&calls](const ownedCommand&) {
      EXPECT_TRUE(vemo::testing::WaitUntil([&] { return !launchertest::readInvocations(calls).empty(); },
                                           std::chrono::seconds(60)));
    };
    opts_.readiness = std::string_view(tc.faults) == "exit" ? 60 * core::Second : 800 * core::Millisecond;
    auto owned = ensure();
    ASSERT_ERR(owned);
    EXPECT_EQ(owned.error().message(), tc.message);
    EXPECT_FALSE(launchertest::exists(record()));
    auto started = launchertest::readInvocations(calls);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(launchertest::waitGone(started[0].pid));
  }
}

// An Ollama that exits as soon as it starts can be gone before its
// ownership record is written (a loaded machine lets it): that is told as
// the stop it is, not as an ownership failure.
TEST_F(OllamaSetup, AnOllamaGoneBeforeItsRecordStoppedBeforeItWasReady) {
  const std::string calls = scratch_ / "calls-gone";
  ScopedEnv faults("VEMO_STANDIN_FAULTS", ("exit,record=" + calls).c_str());
  opts_.started = [](const ownedCommand& owned) {
    ASSERT_TRUE(owned.done.has_value());
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return owned.done->Len() > 0 || owned.done->Closed(); },
                                         std::chrono::seconds(60)));
  };
  auto owned = ensure();
  ASSERT_ERR(owned);
  EXPECT_EQ(owned.error().message(), "Ollama stopped before it was ready; open Ollama, then try again.");
  EXPECT_FALSE(launchertest::exists(record()));
  EXPECT_EQ(launchertest::readInvocations(calls).size(), 1u);
}

TEST_F(OllamaSetup, AMissingExplicitPathIsNotFound) {
  ScopedEnv explicitPath("VEMO_OLLAMA_PATH", (scratch_ / "no-such-ollama").c_str());
  const std::string runtime = app_ / ("runtime/ollama-v0.32.0-linux-" + launcherGOARCH());
  ::mkdir((app_ / "runtime").c_str(), 0755);
  ::mkdir(runtime.c_str(), 0755);
  const std::string pinned = launchertest::linkStandin(runtime + "/bin", "ollama");
  ASSERT_EQ(pinned, bundledOllamaPath(app_.path(), "linux", launcherGOARCH()));
  EXPECT_ERR_IS(locateLauncherOllama(app_.path()), core::ErrNotExist);
  // So the setup announces that Ollama is missing.
  opts_.locate = nullptr;
  // Cancelled once the download page is opened, so the announcement came
  // first however slow the machine is.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  opts_.openURL = [this, stop = cancel](const std::string& u) {
    opened_.push_back(u);
    stop();
  };
  auto prepared = prepareOllama(ctx, app_.path(), state_.path(), url_, nullptr, out_, err_, opts_);
  cancel();
  EXPECT_ERR_IS(prepared, errLauncherCancelled);
  EXPECT_EQ(ollamaServiceCount(out_.text(), "VE MO needs Ollama for private local AI"), 1u);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(OllamaSetup, AnUnsafeExecutableIsRefused) {
  ::chmod((bin_ / "b").c_str(), 0777);
  auto owned = ensure();
  ASSERT_ERR(owned);
  EXPECT_EQ(owned.error().message(),
            "VE MO will not start " + exe_ + ": other accounts on this computer can change it.");
  EXPECT_FALSE(launchertest::exists(record()));
}

TEST_F(OllamaSetup, AForeignRecordRefusesAndTouchesNoProcess) {
  // A running process of another program recorded as this folder's Ollama.
  platform::ServiceCommand cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"sh", "-c", "exec sleep 30"};
  auto other = startOwnedCommand(cmd);
  ASSERT_OK(other);
  const int64_t pid = other->process->Pid();
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto id = launcherServiceIdentity(pid);
    return id && id->executable != "/usr/bin/dash" && id->executable != "/bin/sh";
  }));
  auto id = launcherServiceIdentity(pid);
  ASSERT_OK(id);
  auto profile = launcherFolderProfile(app_.path(), ollamaProfilePrefix);
  ASSERT_OK(profile);
  launcherServiceRecord rec{pid, id->executable, id->started, *profile};
  ::mkdir((state_ / "data").c_str(), 0700);
  ASSERT_OK(writeServiceRecordAtomic(record(), rec.marshal()));
  auto owned = ensure();
  ASSERT_ERR(owned);
  EXPECT_EQ(owned.error().message(), "VE MO could not verify its saved Ollama ownership; no process was changed.");
  EXPECT_TRUE(processAlive(pid));
  EXPECT_TRUE(launchertest::exists(record()));
  EXPECT_OK(stopOwnedCommand(core::Context::Background(), &*other));
}

}  // namespace
}  // namespace vemo::launcher
