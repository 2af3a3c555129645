// Model pulls: attempts, lines and the first-run record, pulls that reach
// the configured Ollama (not the default port), success proven by the model
// list, interruption, and the HTTP pull of an Ollama adopted without an
// executable.
#include "internal/launcher/model_pull.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/launcher/port_probe.h"
#include "internal/server/first_run.h"
#include "internal/server/models.h"
#include "tests/launcher/recording_writer.h"
#include "tests/launcher/service_fixture.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vemo::launcher {
namespace {

using launchertest::RecordingWriter;
using demo::OllamaStandIn;
using testsupport::ScopedEnv;

// The stand-in answers the model list at once; the bound only ends a hang
// (a busy machine can hold one loopback request for seconds).
constexpr core::Duration modelListHangBound = 60 * core::Second;

// Counts every position where the text occurs, stepping one character past each hit, so
// overlapping hits count too: "aa" in "aaa" gives 2. The search text must not be empty, since an
// empty one matches at every position.
size_t modelPullCount(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ModelPulls : public ::testing::Test {
 protected:
  // Also called by hand in AttemptsPerModel, so it has to replace both the server and the model
  // names, not just fill them in once.
  void SetUp() override {
    ASSERT_OK(bin_.Err());
    exe_ = launchertest::linkStandin(bin_ / "b", "ollama");
    OllamaStandIn::Options o;
    o.Addr = "127.0.0.1:" + std::to_string(launchertest::freePort());  // never 11434
    auto s = OllamaStandIn::Start(o);
    ASSERT_OK(s);
    ollama_ = std::move(*s);
    cfg_.OllamaURL = ollama_->URL();
    cfg_.EmbedModel = "bge-m3";    // installed
    cfg_.GenModel = "qwen2.5:7b";  // pullable
    cfg_.PlumbingModel = "qwen2.5:1.5b";
  }
  // Overwrites probeTimeout whatever the caller set; the other options pass through. Tests that
  // need another context, record or executable call prepareConfiguredModels directly.
  core::Result<std::vector<std::string>> pull(const modelPullOptions& o = {}) {
    modelPullOptions opts = o;
    opts.probeTimeout = modelListHangBound;
    return prepareConfiguredModels(core::Context::Background(), exe_, cfg_, &progress_, out_, err_, opts);
  }
  server::FirstRunSnapshot snapshot() { return *server::FirstRunSetup::Snapshot(&progress_); }

  testing::TempDir bin_, scratch_;
  std::string exe_;
  std::unique_ptr<OllamaStandIn> ollama_;
  config::Config cfg_;
  server::FirstRunSetup progress_;
  RecordingWriter out_, err_;
};

TEST_F(ModelPulls, ReachTheConfiguredOllamaOnItsOwnPort) {
  // Has to be set before the pull and stay alive through it, because the pull command is a child
  // process that gets its settings from the environment.
  ScopedEnv faults("VEMO_STANDIN_FAULTS", ("record=" + (scratch_ / "calls")).c_str());
  auto missing = pull();
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
  // Three models are configured, but bge-m3 is already installed, so only the other two are
  // pulled.
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kPull), 2);
  auto calls = launchertest::readInvocations(scratch_ / "calls");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{exe_, "pull", "qwen2.5:7b"}));
  EXPECT_EQ(calls[0].envValue("OLLAMA_HOST"), ollama_->URL().substr(7));
  const std::string text = out_.text();
  EXPECT_NE(text.find("\nVE MO needs its AI models the first time you open it: qwen2.5:7b, qwen2.5:1.5b\n"),
            std::string::npos);
  EXPECT_NE(text.find("Downloading qwen2.5:7b ...\n"), std::string::npos);
  EXPECT_NE(text.find("qwen2.5:1.5b is ready.\n"), std::string::npos);
  EXPECT_EQ(snapshot().Phase, "Ready");
  // Counts the models downloaded in this run; the one that was already installed is not included.
  EXPECT_EQ(snapshot().Completed, 2);
}

// The pull command relays its model library's time-out in its HTTP
// client's words: the terminal gets it in words instead, while any other
// error line of the command passes as it is.
TEST_F(ModelPulls, ATimeOutThePullCommandRelaysIsSaidInWords) {
  struct Case {
    const char* what;
    std::string error;  // what Ollama streams as the pull's error
    std::string said;   // the line the terminal gets
  };
  // In these raw strings the backslash before each quote stays in the text. It is needed because
  // the message is pasted into a JSON string below, where a bare quote would end the string early.
  const std::string timedOut =
      R"(pull model manifest: Get \"https://registry.ollama.ai/v2/library/qwen2.5/manifests/7b\": context )"
      R"(deadline exceeded (Client.Timeout exceeded while awaiting headers))";
  const Case cases[] = {
      {"a time-out", timedOut, server::modelLibraryNoAnswer() + "\n"},
      {"another error", "pull model manifest: file does not exist", "Error: pull model manifest: file does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    err_.clear();
    // The reply starts as a normal stream and fails on its second line, so the error arrives
    // inside the stream after progress has begun.
    ollama_->AnswerWith(OllamaStandIn::kPull, 0,
                        demo::Reply::Text("{\"status\":\"pulling manifest\"}\n{\"error\":\"" + c.error + "\"}\n"));
    auto missing = pull();
    ASSERT_OK(missing);
    EXPECT_EQ(missing->size(), 2u);
    const std::string text = err_.text();
    // Each failed attempt prints the line once: two missing models at three attempts each give 6.
    EXPECT_EQ(modelPullCount(text, c.said), static_cast<size_t>(2 * modelDownloadAttempts)) << text;
    for (const char* raw : {"deadline", "Client.Timeout", "timed out", "timeout"})
      EXPECT_EQ(text.find(raw), std::string::npos) << raw << " in: " << text;
  }
}

TEST_F(ModelPulls, AllPresentDownloadsNothing) {
  cfg_.GenModel = "qwen2.5:3b";
  // A name without a tag means "latest" to Ollama, so this is the installed bge-m3 under its full
  // name and must not count as missing.
  cfg_.PlumbingModel = "bge-m3:latest";
  auto missing = pull();
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kPull), 0);
  EXPECT_EQ(snapshot().Phase, "Ready");
}

TEST_F(ModelPulls, AttemptsPerModel) {
  struct Case {
    const char* name;
    int failures;  // pulls of each model that fail first
    bool ready;
    int attempts;
  } cases[] = {
      {"third attempt succeeds", 2, true, 3},
      {"always fails", 99, false, 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The first case ends with both models installed. Without a new server the second would find
    // them present and never pull.
    SetUp();
    out_.clear();
    // A file name per case, pulls-2 and pulls-99, keeps one case's pull state out of the other.
    const std::string state = scratch_ / (std::string("pulls-") + std::to_string(tc.failures));
    ScopedEnv faults("VEMO_STANDIN_FAULTS",
                     ("pull-fail=" + std::to_string(tc.failures) + ",pull-state=" + state).c_str());
    // A record of its own per case, so the failures checked below cannot mix with an earlier
    // case's result.
    server::FirstRunSetup progress;
    modelPullOptions o;
    o.probeTimeout = modelListHangBound;
    auto missing = prepareConfiguredModels(core::Context::Background(), exe_, cfg_, &progress, out_, err_, o);
    ASSERT_OK(missing);
    const std::string text = out_.text();
    EXPECT_EQ(modelPullCount(text, "Downloading qwen2.5:7b ...\n"), static_cast<size_t>(tc.attempts));
    // The retry line comes before every attempt but the first, so 3 attempts print it twice.
    EXPECT_EQ(modelPullCount(text, "Trying qwen2.5:7b again — this picks up where it stopped, it does not start over.\n"),
              static_cast<size_t>(tc.attempts - 1));
    // The other model is attempted either way.
    EXPECT_EQ(modelPullCount(text, "Downloading qwen2.5:1.5b ...\n"), static_cast<size_t>(tc.attempts));
    auto snap = *server::FirstRunSetup::Snapshot(&progress);
    if (tc.ready) {
      EXPECT_TRUE(missing->empty());
      EXPECT_EQ(modelPullCount(text, "qwen2.5:7b is ready.\n"), 1u);
    } else {
      // Failed models are listed in configuration order, GenModel before PlumbingModel.
      EXPECT_EQ(*missing, (std::vector<std::string>{"qwen2.5:7b", "qwen2.5:1.5b"}));
      EXPECT_EQ(snap.Failed, (std::vector<std::string>{"qwen2.5:7b", "qwen2.5:1.5b"}));
      EXPECT_NE(text.find("VE MO could not finish downloading qwen2.5:7b.\nWhat already downloaded is kept."),
                std::string::npos);
    }
  }
}

TEST_F(ModelPulls, AnExitStatusAloneIsNoSuccess) {
  // A pull that "succeeds" without the configured Ollama gaining the model
  // (as one talking to another server would).
  std::atomic<int> pulls{0};
  modelPullOptions o;
  o.pull = [&](const core::Context&, const std::string&, Writer&, Writer&) {
    ++pulls;
    // An empty Error means success, yet the server's model list has not changed.
    return core::Error();
  };
  auto missing = pull(o);
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, (std::vector<std::string>{"qwen2.5:7b", "qwen2.5:1.5b"}));
  // Each of the two models is tried three times, because the list is what counts: 2 * 3 = 6.
  EXPECT_EQ(pulls.load(), 6);
}

TEST_F(ModelPulls, AModelListThatDoesNotAnswer) {
  // Nothing listens on this port, so the model list cannot be read.
  cfg_.OllamaURL = launchertest::loopbackURL(launchertest::freePort());
  auto missing = pull();
  ASSERT_OK(missing);
  // With no list to check against, every configured model is reported missing, even bge-m3. The
  // call itself still succeeds, so the launcher can go on opening.
  EXPECT_EQ(*missing, (std::vector<std::string>{"bge-m3", "qwen2.5:7b", "qwen2.5:1.5b"}));
  EXPECT_EQ(snapshot().Phase, "Model check stopped");
  EXPECT_EQ(out_.text(),
            "VE MO could not ask Ollama which AI models are already on this computer.\n"
            "VE MO will still open. Go to Settings → Models to see what is missing and install it there.\n");
}

TEST_F(ModelPulls, AnInterruptEndsThePullAndLeavesTheRestUntried) {
  ScopedEnv faults("VEMO_STANDIN_FAULTS", ("pull-lines=100,pull-pace=50,record=" + (scratch_ / "calls")).c_str());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancels only after the second progress line has been seen, so the interrupt lands in a running
  // pull and not before it starts.
  std::jthread interrupter([&, c = cancel] {
    testing::WaitUntil([&] { return out_.text().find("progress line 2 of 100") != std::string::npos; });
    c();
  });
  modelPullOptions o;
  o.probeTimeout = modelListHangBound;
  auto missing = prepareConfiguredModels(ctx, exe_, cfg_, &progress_, out_, err_, o);
  // An interrupt comes back as an error, unlike failed downloads, which return OK with a list of
  // missing models.
  EXPECT_ERR_IS(missing, errLauncherCancelled);
  // The pull was ended, not run to its last line.
  EXPECT_EQ(out_.text().find("progress line 100 of 100"), std::string::npos);
  auto calls = launchertest::readInvocations(scratch_ / "calls");
  // A single recorded call shows that the second model was never started and the first was not
  // retried.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.back(), "qwen2.5:7b");
  // The child process itself must be gone, not merely left behind by the launcher.
  EXPECT_TRUE(launchertest::waitGone(calls[0].pid));
  EXPECT_TRUE(snapshot().Finished);
}

TEST_F(ModelPulls, OverHTTPWithoutAnExecutable) {
  // The empty executable path selects the HTTP pull; the server must see the same two pulls as
  // with the command.
  auto missing = prepareConfiguredModels(core::Context::Background(), "", cfg_, &progress_, out_, err_);
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kPull), 2);
}

// An empty list writes nothing, so the writer needs no clearing before the second call, whose
// whole output is compared.
TEST(AnnounceMissingModels, TheNoticeOrNothing) {
  RecordingWriter out;
  announceMissingModels(out, {});
  EXPECT_EQ(out.text(), "");
  announceMissingModels(out, {"a", "b"});
  EXPECT_EQ(out.text(),
            "\nVE MO is opening, but these AI models are not on this computer yet: a, b\n"
            "Until they are, VE MO cannot read new documents into your library or answer questions about it.\n"
            "To finish: open Settings → Models in the VE MO page and press Install, or close VE MO and open it "
            "again to retry the download.\n\n");
}

}  // namespace
}  // namespace vemo::launcher
