// A helper process adds and removes lessons against the stand-ins of this
// test process on the real file system and is killed (SIGKILL) at random
// moments. After each kill the store is loaded again: either a marker stops
// it, and the repair (make the stand-in's lesson points match learning.json,
// delete the marker files) gives a healthy start, or the two stores agree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/learning/learning.h"
#include "internal/learning/lessons.h"
#include "tests/learning/learning_fixture.h"

extern char** environ;

namespace vemo::learning {
namespace {

using testing::Services;

constexpr const char* kDirEnv = "VEMO_LEARNING_KILL_DIR";
constexpr const char* kQdrantEnv = "VEMO_LEARNING_KILL_QDRANT";
constexpr const char* kOllamaEnv = "VEMO_LEARNING_KILL_OLLAMA";

// Runs only inside the helper process that KillTest starts.
TEST(KillHelper, ChangeLessonsUntilKilled) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "the helper of LearningKill.ReloadKeepsTheStoresInStep";
  llm::ClientOptions opts;
  opts.Warmup = false;
  auto llm = std::make_shared<llm::Client>(std::getenv(kOllamaEnv), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, opts);
  auto store = std::make_shared<store::Client>(std::getenv(kQdrantEnv), testing::kCollection);
  auto l = LoadLearning(dir, llm, store);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int i = 0;; ++i) {
    if (l->PersistenceError()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto lessons = l->List();
    if (lessons.size() < 3 || rng() % 3 != 0) {
      (void)l->AddLesson(core::Context::Background(), "lesson " + std::to_string(rng()), "");
    } else {
      (void)l->DeleteLesson(lessons[rng() % lessons.size()].ID);
    }
  }
}

pid_t spawnHelper(const std::string& dir, const Services& s) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kDirEnv) + "=" + dir);
  env.push_back(std::string(kQdrantEnv) + "=" + s.qdrant_->URL());
  env.push_back(std::string(kOllamaEnv) + "=" + s.ollama_->URL());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KillHelper.ChangeLessonsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // The helper's own test output would only interleave with ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The repair a person makes: the vector store's lesson points are made to
// match learning.json, then the marker files are deleted.
void repair(Services& s, const std::string& dir) {
  auto l = s.load(dir);
  const auto lessons = l->List();
  const auto wanted = Services::lessonIDs(lessons);
  for (const std::string& id : s.pointLessonIDs()) {
    if (!wanted.count(id)) {
      ASSERT_OK(s.store_->DeleteByDoc(lessonDocID(id)));
    }
  }
  const auto present = s.pointLessonIDs();
  for (const Lesson& lesson : lessons) {
    if (present.count(lesson.ID)) continue;
    auto vec = s.llm_->Embed(core::Context::Background(), lesson.Text);
    ASSERT_OK(vec);
    store::Point p = lessonPoint(lesson, *vec);
    ASSERT_OK(s.store_->Upsert(std::span(&p, 1)));
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("learning_unhealthy.json")) std::filesystem::remove(e.path());
  }
}

// A request the helper sent in full just before it died is still served by
// the stand-in after the kill; comparing before it lands would race with it.
// Waits until no handler runs and nothing new arrived for 100 ms.
void settle(Services& s) {
  size_t seen = s.qdrant_->Requests().size();
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(100)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t now = s.qdrant_->Requests().size();
    if (now != seen || s.qdrant_->Server().Active() != 0) {
      seen = now;
      quietSince = std::chrono::steady_clock::now();
    }
  }
}

TEST(LearningKill, ReloadKeepsTheStoresInStep) {
  Services s;
  ASSERT_OK(s.Start());
  vemo::testing::TempDir dir;
  std::mt19937 rng(20261214);
  int refused = 0;
  int agreed = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = spawnHelper(dir.path(), s);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + rng() % 240));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper stopped on its own with status " << status;
    settle(s);

    auto l = s.load(dir.path());
    if (core::Error err = l->PersistenceError()) {
      EXPECT_TRUE(err.message().starts_with("learning consistency is unsafe")) << err.message();
      ++refused;
      repair(s, dir.path());
      l = s.load(dir.path());
      ASSERT_OK(l->PersistenceError());
    } else {
      ++agreed;
    }
    EXPECT_EQ(Services::lessonIDs(l->List()), s.pointLessonIDs());
  }
  std::printf("kills: %d refused and repaired, %d agreed\n", refused, agreed);
  EXPECT_GT(s.qdrant_->Calls(testsupport::QdrantStandIn::kUpsert), 12) << "the helper made changes";
}

}  // namespace
}  // namespace vemo::learning
