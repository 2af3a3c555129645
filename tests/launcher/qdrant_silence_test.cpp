// The watch on the search index a launcher cycle started, when the index
// runs but holds every request without answering (a stopped process): once
// the served clients found it not answering for a while and it does not
// answer a last look either, the watch stops it and starts it again, as it
// does for one that ended. One that answers that look is left alone.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/launcher/qdrant_service.h"
#include "internal/launcher/qdrant_watch.h"
#include "internal/platform/file.h"
#include "internal/server/search_index.h"
#include "internal/store/index_watch.h"
#include "internal/store/store.h"
#include "tests/launcher/recording_writer.h"
#include "tests/launcher/service_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::launcher {
namespace {

using launchertest::RecordingWriter;

class SilentIndexWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(app_.Err());
    ASSERT_OK(state_.Err());
    ::chmod(app_.path().c_str(), 0755);
    (void)launchertest::linkStandin(app_ / "bin", "qdrant");
    url_ = launchertest::loopbackURL(launchertest::freePort());
    // Bounds that only end a hang: a loaded machine starts the stand-in
    // slowly.
    options_.timing.readiness = 60 * core::Second;
    options_.timing.poll = 20 * core::Millisecond;
    options_.timing.probe = 2 * core::Second;
    options_.index = watch_;
    options_.silentFor = 300 * core::Millisecond;
    options_.lastLook = 500 * core::Millisecond;
    options_.lookEvery = 50 * core::Millisecond;
  }
  void TearDown() override {
    stopWatch_.cancel();
    watcher_ = {};
    if (services_) {
      auto res = services_->prepare(core::Context::Background());
      EXPECT_EQ(res.state, "stopped") << res.err.message();
    }
  }

  // Starts the index and its watch; returns the index's pid.
  pid_t startWatched() {
    auto c = startNativeQdrant(core::Context::Background(), app_.path(), state_.path(), url_, out_, options_.timing);
    EXPECT_OK(c);
    if (!c) return 0;
    watchedQdrant first = watchedFrom(**c);
    services_ = std::make_unique<launcherServicesController>(std::move(*c), false, &err_);
    watcher_ = std::jthread([this, first]() mutable {
      watchOwnedQdrant(stopWatch_.ctx, *services_, std::move(first), app_.path(), state_.path(), url_, said_, out_,
                       err_, options_);
    });
    return indexPID();
  }
  pid_t indexPID() const {
    const std::string raw = platform::ReadFile(state_ / "data/vemo-qdrant.pid").value_or("");
    const size_t at = raw.find("pid=");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(raw.substr(at + 4)));
  }
  // One request of a served client with a short bound: against a stopped
  // index it gets no answer, and the shared watch finds it not answering.
  core::Error askOnce() {
    store::ClientOptions o;
    o.Watch = watch_;
    o.Bounds.Count = std::chrono::milliseconds(300);
    o.HeldAfter = std::chrono::milliseconds(100);
    auto key = readQdrantAPIKey(state_.path());
    if (key && *key) o.APIKey = **key;
    auto n = store::Client(url_, "vemo", o).CountWhere(nullptr);
    return n ? core::Error() : n.error();
  }

  vemo::testing::TempDir app_, state_;
  std::string url_;
  RecordingWriter out_, err_;
  std::shared_ptr<store::IndexWatch> watch_ = store::IndexWatch::New();
  std::shared_ptr<server::SearchIndexRestarts> said_ = std::make_shared<server::SearchIndexRestarts>();
  qdrantWatchOptions options_;
  core::WithCancelResult stopWatch_ = core::WithCancel(core::Context::Background());
  std::unique_ptr<launcherServicesController> services_;
  std::jthread watcher_;
};

TEST_F(SilentIndexWatch, AnIndexThatHoldsEveryRequestIsStoppedAndStartedAgain) {
  const pid_t first = startWatched();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  EXPECT_ERR_IS(askOnce(), store::ErrNoAnswer);
  ASSERT_TRUE(watch_->Now().NotAnswering);

  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return said_->Read().state == "restarted"; }, std::chrono::seconds(120)))
      << out_.text() << err_.text();
  EXPECT_TRUE(launchertest::waitGone(first));
  const pid_t second = indexPID();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  const std::string said = out_.text();
  EXPECT_NE(said.find("The private search index holds every request without answering; VE MO stops it and starts "
                      "it again.\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("The private search index stopped (it stopped answering, so VE MO stopped it); VE MO is "
                      "starting it again (restart 1 of 3).\n"),
            std::string::npos)
      << said;
  // The index started again answers (any reply: the stand-in has no
  // collection): the clients are told at once, without waiting for their
  // quiet pause, and their next request is answered.
  EXPECT_FALSE(watch_->Now().NotAnswering);
  EXPECT_FALSE(askOnce().Is(store::ErrNoAnswer));
  EXPECT_FALSE(watch_->Now().NotAnswering);
}

TEST_F(SilentIndexWatch, AnIndexThatAnswersItsLastLookIsLeftAlone) {
  const pid_t first = startWatched();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  EXPECT_ERR_IS(askOnce(), store::ErrNoAnswer);
  ASSERT_EQ(::kill(first, SIGCONT), 0);
  // The clients stopped asking, so the watch still finds the index not
  // answering; its own look finds it answers, many times over.
  ASSERT_TRUE(watch_->Now().NotAnswering);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(indexPID(), first);
    ASSERT_EQ(said_->Read().state, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(out_.text().find("without answering"), std::string::npos) << out_.text();
}

}  // namespace
}  // namespace vemo::launcher
