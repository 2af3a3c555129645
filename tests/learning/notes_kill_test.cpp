// A helper process changes working-knowledge notes and proposals against
// the stand-ins of this test process on the real file system (adding,
// rejecting, editing, approving, pausing and resuming notes, filing and
// approving proposals, stale marking) and is killed (SIGKILL) at random
// moments. After each kill the store is loaded again: either a marker stops
// it, and the repair (make the stand-in's learned points match
// learning.json, delete the marker files) gives a healthy start, or the two
// stores agree: the same lessons, the same notes, each point with its
// note's status.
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
#include "internal/learning/patterns.h"
#include "tests/learning/learning_fixture.h"

extern char** environ;

namespace vemo::learning {
namespace {

using testing::Services;

constexpr const char* kDirEnv = "VEMO_NOTES_KILL_DIR";
constexpr const char* kQdrantEnv = "VEMO_NOTES_KILL_QDRANT";
constexpr const char* kOllamaEnv = "VEMO_NOTES_KILL_OLLAMA";

core::Context bg() { return core::Context::Background(); }

// Every document is at version "a…a", so approvals pass their evidence
// check; d9 is unknown, so approving a note on it marks it stale.
std::optional<std::string> currentVersion(std::string_view id) {
  if (id == "d9") return std::nullopt;
  return std::string(64, 'a');
}

Pattern noteOn(std::mt19937& rng) {
  const std::string doc = "d" + std::to_string(rng() % 10);
  Pattern p;
  p.Topic = "topic " + std::to_string(rng() % 50);
  p.Text = "text " + std::to_string(rng());
  p.DocIDs = std::vector<std::string>{doc};
  p.SourceRefs = {{doc, "", "", std::string(64, 'a'), "", ""}};
  return p;
}

// Runs only inside the helper process that NotesKill starts.
TEST(NotesKillHelper, ChangeNotesUntilKilled) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "the helper of NotesKill.ReloadKeepsTheStoresInStep";
  llm::ClientOptions opts;
  opts.Warmup = false;
  auto llm = std::make_shared<llm::Client>(std::getenv(kOllamaEnv), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, opts);
  auto store = std::make_shared<store::Client>(std::getenv(kQdrantEnv), testing::kCollection);
  auto l = LoadLearning(dir, llm, store);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  const SourceVersionLookup lookups[] = {currentVersion};
  for (;;) {
    if (l->PersistenceError()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto notes = l->ListPatterns();
    const std::string some = notes.empty() ? "none" : notes[rng() % notes.size()].ID;
    switch (notes.size() < 4 ? 0 : rng() % 9) {
      case 0:
        (void)l->AddPattern(bg(), noteOn(rng));
        break;
      case 1:
        (void)l->RejectPattern(some, lookups[0]);
        break;
      case 2:
        (void)l->UpdatePatternReview(bg(), some, "edited " + std::to_string(rng() % 9), "new text", "", "", 0, {});
        break;
      case 3:
        (void)l->ValidatePatternReview(some, "", "", 0, lookups);
        break;
      case 4:
        (void)l->PausePattern(some);
        break;
      case 5:
        (void)l->ResumePattern(some);
        break;
      case 6: {
        Proposal p;
        p.Kind = rng() % 2 ? "pattern" : "lesson";
        p.Summary = "proposal " + std::to_string(rng());
        if (p.Kind == "pattern") {
          p.Pattern = noteOn(rng);
        } else {
          p.Lesson = Lesson{"", "lesson " + std::to_string(rng()), "", {}};
        }
        (void)l->AddProposal(p);
        break;
      }
      case 7: {
        auto pending = l->PendingProposals();
        if (!pending.empty()) (void)l->Resolve(bg(), pending[rng() % pending.size()].ID, rng() % 4 != 0, lookups);
        break;
      }
      default:
        (void)l->MarkPatternsStaleForDocs({"d" + std::to_string(rng() % 10)}, "The document changed.");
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
  std::string filter = "--gtest_filter=NotesKillHelper.ChangeNotesUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The repair a person makes: the vector store's lesson and note points are
// made to match learning.json, then the marker files are deleted.
void repair(Services& s, const std::string& dir) {
  auto l = s.load(dir);
  const auto lessons = l->List();
  const auto wantedLessons = Services::lessonIDs(lessons);
  for (const std::string& id : s.pointLessonIDs()) {
    if (!wantedLessons.count(id)) {
      ASSERT_OK(s.store_->DeleteByDoc(lessonDocID(id)));
    }
  }
  const auto presentLessons = s.pointLessonIDs();
  for (const Lesson& lesson : lessons) {
    if (presentLessons.count(lesson.ID)) continue;
    auto vec = s.llm_->Embed(bg(), lesson.Text);
    ASSERT_OK(vec);
    store::Point p = lessonPoint(lesson, *vec);
    ASSERT_OK(s.store_->Upsert(std::span(&p, 1)));
  }
  const auto notes = l->ListPatterns();
  const auto wantedNotes = Services::noteStatuses(notes);
  for (const auto& [id, status] : s.pointNoteStatuses()) {
    if (!wantedNotes.count(id)) {
      ASSERT_OK(s.store_->DeleteByDoc(patternDocID(id)));
    }
  }
  for (const Pattern& n : notes) {
    auto vec = s.llm_->Embed(bg(), n.Topic + "\n" + n.Text);
    ASSERT_OK(vec);
    store::Point p;
    p.ID = n.ID;
    p.Vector = std::move(*vec);
    p.Payload = patternPayload(n);
    ASSERT_OK(s.store_->Upsert(std::span(&p, 1)));
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("learning_unhealthy.json")) std::filesystem::remove(e.path());
  }
}

// Waits until the stand-in served what the killed helper sent: no handler
// runs and nothing new arrived for 100 ms.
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

TEST(NotesKill, ReloadKeepsTheStoresInStep) {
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
    EXPECT_EQ(Services::noteStatuses(l->ListPatterns()), s.pointNoteStatuses());
  }
  std::printf("kills: %d refused and repaired, %d agreed\n", refused, agreed);
  using Q = testsupport::QdrantStandIn;
  EXPECT_GT(s.qdrant_->Calls(Q::kUpsert), 12) << "the helper made changes";
  EXPECT_GT(s.qdrant_->Calls(Q::kSetPayload), 0) << "the helper made payload changes";
}

}  // namespace
}  // namespace vemo::learning
