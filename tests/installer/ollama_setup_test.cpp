// The local AI setup sequence with fake hooks: which Ollama is used, when
// the pinned runtime is provisioned, the service version rules, the started
// Ollama's lifecycle (stopped on success and on every error way out, once),
// the guardian's completion ending the startup wait, and the bounded wait.
#include "internal/installer/ollama_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "tests/support/assertions.h"

namespace vemo::installer {
namespace {

using ::testing::HasSubstr;

// An installer-started Ollama as the lifecycle sees it.
class fakeStarted : public ollamaStartedProcess {
 public:
  core::Chan<core::Error> Done() const override { return done; }
  core::Error Stop() override {
    ++stops;
    return stopErr;
  }
  // Sends the outcome before closing, so a receiver gets the error first and the closed channel
  // after it.
  void Complete(core::Error outcome) {
    done.TrySend(outcome);
    done.Close();
  }
  // Room for one value lets Complete run from inside a probe, on the same thread, with nobody
  // receiving yet.
  core::Chan<core::Error> done{1};
  // Counted rather than flagged, so a test can tell one stop from two.
  int stops = 0;
  core::Error stopErr;
};

// The state behind the hooks. By default a usable 0.32.1 is installed, and each test changes only
// what it needs. The hooks hold a pointer to this object, so it must outlive them, and changes
// made after hooks() still take effect.
struct fakeWorld {
  std::string located = "/usr/local/bin/ollama";
  core::Error locateErr;
  // Keyed by program path. The second key must equal the path that Provision returns, or reading
  // the version of the provisioned runtime fails.
  std::map<std::string, std::string> versions = {{"/usr/local/bin/ollama", "0.32.1"},
                                                 {"/app/runtime/ollama-v0.32.0-linux-amd64/bin/ollama", "0.32.0"}};
  core::Error provisionErr;
  int provisions = 0;
  std::vector<core::Result<ollamaProbe>> probes;  // answered in turn; the last repeats
  int probeCalls = 0;
  std::shared_ptr<fakeStarted> started = std::make_shared<fakeStarted>();
  int starts = 0;
  // Runs during a probe with its zero-based number, before the answer is returned, so a test can
  // make something happen in the middle of the wait.
  std::function<void(int)> onProbe;

  ollamaSetupHooks hooks() {
    ollamaSetupHooks h;
    h.LoadConfig = [](const std::string&) -> core::Result<ollamaSetupConfig> {
      ollamaSetupConfig c;
      c.URL = "http://127.0.0.1:11434";
      c.Host = "127.0.0.1:11434";
      return c;
    };
    h.Locate = [this]() -> core::Result<std::string> {
      if (locateErr) return std::unexpected(locateErr);
      return located;
    };
    h.Provision = [this](const std::string&, const ollamaOutput&) -> core::Result<std::string> {
      ++provisions;
      if (provisionErr) return std::unexpected(provisionErr);
      return std::string("/app/runtime/ollama-v0.32.0-linux-amd64/bin/ollama");
    };
    h.ReadVersion = [this](const std::string& p) -> core::Result<std::string> {
      auto it = versions.find(p);
      if (it == versions.end()) return std::unexpected(core::NewError("no such program"));
      return it->second;
    };
    h.Probe = [this](const std::string&) -> core::Result<ollamaProbe> {
      // With two answers, calls 0, 1 and 2 return answers 0, 1 and 1. A test whose setup gets as
      // far as probing must supply at least one.
      const int i = probeCalls++;
      if (onProbe) onProbe(i);
      return probes[std::min<size_t>(static_cast<size_t>(i), probes.size() - 1)];
    };
    h.Start = [this](const std::string&, const std::string&) -> core::Result<std::shared_ptr<ollamaStartedProcess>> {
      ++starts;
      // Hands out the same object the test holds, which is how the stops are counted afterwards.
      return std::shared_ptr<ollamaStartedProcess>(started);
    };
    // No delay and a sleep that does nothing let the startup wait run through its probes without
    // spending real time.
    h.StartupDelay = std::chrono::milliseconds(0);
    h.Sleep = [](std::chrono::milliseconds) {};
    return h;
  }
};

core::Result<ollamaProbe> answering(std::string version) { return ollamaProbe{std::move(version), {}}; }
core::Result<ollamaProbe> refused() { return std::unexpected(core::NewError("connection refused")); }

// The installed program is 0.32.1 and the service answers 0.33.1. The result reports the version
// of the service, and nothing is started or provisioned.
TEST(OllamaSetup, ARunningServiceOfTheRightVersionIsUsedAsItIs) {
  fakeWorld w;
  w.probes = {answering("0.33.1")};
  auto out = configureOllamaWithHooks("/app", {}, {}, w.hooks());
  ASSERT_OK(out.Err);
  EXPECT_EQ(out.Result.Path, "/usr/local/bin/ollama");
  EXPECT_EQ(out.Result.Version, "0.33.1");
  EXPECT_TRUE(out.Result.ServiceVerified);
  EXPECT_FALSE(out.Result.Started);
  EXPECT_EQ(w.starts, 0);
  EXPECT_EQ(w.provisions, 0);
}

TEST(OllamaSetup, ServiceVersionsBelowTheMinimumOrMalformedFail) {
  // A release candidate sorts below its release, so 0.32.0-rc1 is older than the required 0.32.0.
  // The line break in the malformed version is turned into a space, which keeps the message on one
  // line.
  for (const auto& [version, message] : std::vector<std::pair<std::string, std::string>>{
           {"0.31.9", "the running Ollama service is 0.31.9, older than required 0.32.0; stop or update that separately "
                      "installed service, then rerun"},
           {"0.32.0-rc1", "the running Ollama service is 0.32.0-rc1, older than required 0.32.0; stop or update that "
                          "separately installed service, then rerun"},
           {"garbage\nline", "Ollama service returned invalid version \"garbage line\""},
       }) {
    SCOPED_TRACE(version);
    fakeWorld w;
    w.probes = {answering(version)};
    auto out = configureOllamaWithHooks("/app", {}, {}, w.hooks());
    EXPECT_EQ(out.Err.message(), message);
    EXPECT_FALSE(out.Result.ServiceVerified);
  }
}

// Runs through the ways of finding no usable Ollama. A missing or too old one leads to
// provisioning, while other locate errors end the setup.
TEST(OllamaSetup, MissingOrOlderOllamaLeadsToThePinnedRuntime) {
  fakeWorld missing;
  // The "no such file" error is wrapped in other text, so the setup has to look through the
  // wrapping to recognise it as missing.
  missing.locateErr = core::Errorf("VEMO_OLLAMA_PATH: {}", core::NewPathError("stat", "/nope", ENOENT));
  missing.probes = {answering("0.32.0")};
  auto out = configureOllamaWithHooks("/app", {}, {}, missing.hooks());
  ASSERT_OK(out.Err);
  EXPECT_TRUE(out.Result.Provisioned);
  EXPECT_EQ(out.Result.Path, "/app/runtime/ollama-v0.32.0-linux-amd64/bin/ollama");

  // Nothing on PATH or in the usual places reads the same way.
  fakeWorld nowhere;
  nowhere.locateErr = core::Errorf("exec: \"ollama\": {}", platform::ErrNotFound);
  nowhere.probes = {answering("0.32.0")};
  out = configureOllamaWithHooks("/app", {}, {}, nowhere.hooks());
  ASSERT_OK(out.Err);
  EXPECT_EQ(nowhere.provisions, 1);

  fakeWorld older;
  // Older than the required 0.32.0, so the pinned runtime is installed beside it and its path is
  // the one returned.
  older.versions["/usr/local/bin/ollama"] = "0.31.0";
  older.probes = {answering("0.32.0")};
  out = configureOllamaWithHooks("/app", {}, {}, older.hooks());
  ASSERT_OK(out.Err);
  EXPECT_TRUE(out.Result.Provisioned);
  EXPECT_EQ(out.Result.Path, "/app/runtime/ollama-v0.32.0-linux-amd64/bin/ollama");

  // The same world is used again, now with a failing download. The error says that an older
  // version exists, and the result still carries that version, 0.31.0.
  older.provisionErr = core::NewError("network down");
  out = configureOllamaWithHooks("/app", {}, {}, older.hooks());
  EXPECT_EQ(out.Err.message(), "install pinned Ollama runtime beside an older existing version: network down");
  EXPECT_EQ(out.Result.Version, "0.31.0");

  auto noProvision = missing.hooks();
  // Provision is optional. Without it, a missing Ollama is reported as errOllamaNotFound, which
  // callers can test for.
  noProvision.Provision = nullptr;
  out = configureOllamaWithHooks("/app", {}, {}, noProvision);
  EXPECT_TRUE(out.Err.Is(errOllamaNotFound));
  EXPECT_EQ(out.Err.message(), "Ollama is not installed");

  fakeWorld folder;
  // This path exists but is unusable, which is not the same as missing. The setup stops there
  // instead of quietly installing another Ollama.
  folder.locateErr = core::Errorf("VEMO_OLLAMA_PATH is not a verified executable: {}",
                                  core::NewError("Ollama path is not a regular executable"));
  out = configureOllamaWithHooks("/app", {}, {}, folder.hooks());
  EXPECT_EQ(out.Err.message(), "locate Ollama: VEMO_OLLAMA_PATH is not a verified executable: Ollama path is not a regular executable");
  EXPECT_EQ(folder.provisions, 0);
}

TEST(OllamaSetup, AStartedOllamaIsStoppedOnSuccessAndOnFailureOnce) {
  fakeWorld w;
  // The first refusal causes the start, the second is met while waiting, and the third probe finds
  // the service up.
  w.probes = {refused(), refused(), answering("0.32.0")};
  auto out = configureOllamaWithHooks("/app", {}, {}, w.hooks());
  ASSERT_OK(out.Err);
  EXPECT_TRUE(out.Result.Started);
  EXPECT_TRUE(out.Result.ServiceVerified);
  EXPECT_TRUE(installerOllamaStopStateOf(out.Result).Attempted);
  EXPECT_TRUE(installerOllamaStopStateOf(out.Result).Stopped);
  EXPECT_EQ(w.started->stops, 1);

  fakeWorld old;
  // The started service answers with a version that is too old. The setup fails, yet the process
  // is still stopped exactly once.
  old.probes = {refused(), answering("0.31.9")};
  out = configureOllamaWithHooks("/app", {}, {}, old.hooks());
  EXPECT_THAT(out.Err.message(), ::testing::StartsWith("the running Ollama service is 0.31.9"));
  EXPECT_EQ(old.started->stops, 1);

  fakeWorld failingStop;
  failingStop.probes = {refused(), answering("0.32.0")};
  // A failed stop turns an otherwise good run into an error. It is not tried again, and
  // ServiceVerified stays true because the service did answer correctly.
  failingStop.started->stopErr = core::NewError("guardian gone");
  out = configureOllamaWithHooks("/app", {}, {}, failingStop.hooks());
  EXPECT_EQ(out.Err.message(), "stop the Ollama service the installer started: guardian gone");
  EXPECT_EQ(failingStop.started->stops, 1);
  EXPECT_TRUE(out.Result.ServiceVerified);
}

TEST(OllamaSetup, AGuardianThatEndsDuringStartupEndsTheWait) {
  fakeWorld w;
  // The last answer repeats, so the service never comes up and only the completion of the guardian
  // can end the wait.
  w.probes = {refused()};
  w.onProbe = [&](int i) {
    // Completes during the third probe, numbered 2. That probe still returns its refusal, and the
    // completion is noticed before a fourth, hence the count of 3 below.
    if (i == 2) w.started->Complete(core::NewError("exit status 1"));
  };
  auto out = configureOllamaWithHooks("/app", {}, {}, w.hooks());
  EXPECT_EQ(out.Err.message(),
            "Ollama stopped during startup: installer-started Ollama ownership guardian stopped during setup: exit status 1");
  // The typed error can be found beneath the startup text, so callers need not match on the
  // message.
  EXPECT_NE(out.Err.As<ollamaGuardianLivenessError>(), nullptr);
  EXPECT_EQ(w.probeCalls, 3);  // no probe after the completion was seen
  EXPECT_FALSE(out.Result.ServiceVerified);
}

// Uses real sleeping, unlike the other tests, so that the 30 ms limit actually runs out with 5 ms
// between probes.
TEST(OllamaSetup, TheStartupWaitIsBounded) {
  fakeWorld w;
  w.probes = {refused()};
  auto hooks = w.hooks();
  hooks.StartupLimit = std::chrono::milliseconds(30);
  hooks.StartupDelay = std::chrono::milliseconds(5);
  hooks.Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto out = configureOllamaWithHooks("/app", {}, {}, hooks);
  EXPECT_EQ(out.Err.message(), "Ollama stopped during startup: Ollama did not answer within 30ms");
  // Running out of time also stops the process that was started, and the result still says that it
  // was started.
  EXPECT_EQ(w.started->stops, 1);
  EXPECT_TRUE(out.Result.Started);
}

TEST(OllamaSetup, IncompleteOrNegativeSettingsChangeNothing) {
  fakeWorld w;
  w.probes = {answering("0.32.0")};
  auto hooks = w.hooks();
  // Bad settings are refused before the first probe, as the zero count below shows.
  hooks.StartupDelay = std::chrono::milliseconds(-1);
  EXPECT_EQ(configureOllamaWithHooks("/app", {}, {}, hooks).Err.message(), "Ollama startup delay must not be negative");
  EXPECT_EQ(w.probeCalls, 0);
  hooks = w.hooks();
  // Probe is required, unlike Provision, so leaving it out is an error in itself.
  hooks.Probe = nullptr;
  EXPECT_EQ(configureOllamaWithHooks("/app", {}, {}, hooks).Err.message(), "Ollama setup dependencies are incomplete");
}

}  // namespace
}  // namespace vemo::installer
