// A helper process adds and removes lessons, changes working-knowledge
// notes and proposals (adding, rejecting, editing, approving, pausing and
// resuming notes, filing and resolving proposals, stale marking), and saves
// new rulebook versions and switches the evidence mode in place, against the
// stand-ins of this test process on the real file system; it is killed
// (SIGKILL) at random moments. After each kill both stores are loaded again.
// The learning store: either a marker stops it, and the learning repair
// (learning_repair.h) gives a healthy start, or the two stores agree: the
// same lessons, the same notes, each note point with its note's status. The rulebook:
// every history file holds the version of its name, and it loads healthy.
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

#include "internal/core/strconv.h"
#include "internal/core/strings.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_repair.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/learning/policy_store.h"
#include "internal/learning/reembed_list.h"
#include "internal/platform/file.h"
#include "tests/learning/learning_fixture.h"

extern char** environ;

namespace vemo::learning {
namespace {

using testing::Services;

constexpr const char* kDirEnv = "VEMO_LEARNING_KILL_DIR";
constexpr const char* kQdrantEnv = "VEMO_LEARNING_KILL_QDRANT";
constexpr const char* kOllamaEnv = "VEMO_LEARNING_KILL_OLLAMA";

std::string policyPath(const std::string& dir) { return dir + "/policy.json"; }

core::Context bg() { return core::Context::Background(); }

// Every document is at version "a…a", so approvals pass their evidence
// check, except d9, which is unknown: approving a note on it marks it stale.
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

// One change of notes or proposals, picked at random.
void changeNotes(Learning& l, std::mt19937& rng) {
  const SourceVersionLookup lookups[] = {currentVersion};
  auto notes = l.ListPatterns();
  const std::string some = notes.empty() ? "none" : notes[rng() % notes.size()].ID;
  switch (notes.size() < 4 ? 0 : rng() % 9) {
    case 0:
      (void)l.AddPattern(bg(), noteOn(rng));
      break;
    case 1:
      (void)l.RejectPattern(some, lookups[0]);
      break;
    case 2:
      (void)l.UpdatePatternReview(bg(), some, "edited " + std::to_string(rng() % 9), "new text", "", "", 0, {});
      break;
    case 3:
      (void)l.ValidatePatternReview(some, "", "", 0, lookups);
      break;
    case 4:
      (void)l.PausePattern(some);
      break;
    case 5:
      (void)l.ResumePattern(some);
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
      (void)l.AddProposal(p);
      break;
    }
    case 7: {
      auto pending = l.PendingProposals();
      if (!pending.empty()) (void)l.Resolve(bg(), pending[rng() % pending.size()].ID, rng() % 4 != 0, lookups);
      break;
    }
    default:
      (void)l.MarkPatternsStaleForDocs({"d" + std::to_string(rng() % 10)}, "The document changed.");
  }
}

// Runs only inside the helper process that KillTest starts. Each step is one
// of these changes, picked at random: save a new rulebook version, switch
// the current version's evidence mode, change notes or proposals
// (changeNotes), add a lesson or delete one.
TEST(KillHelper, ChangeLessonsAndRulebookUntilKilled) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "the helper of LearningKill.ReloadKeepsTheStoresInStep";
  llm::ClientOptions opts;
  opts.Warmup = false;
  auto llm = std::make_shared<llm::Client>(std::getenv(kOllamaEnv), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, opts);
  auto store = std::make_shared<store::Client>(std::getenv(kQdrantEnv), testing::kCollection);
  auto l = LoadLearning(dir, llm, store);
  auto rules = LoadPolicyStore(policyPath(dir), dir);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  constexpr const char* kModes[] = {"strict", "guided", "open"};
  for (;;) {
    switch (rng() % 5) {
      case 0: {
        Policy p = rules->Get();
        p.TopK = 1 + rng() % 20;
        p.GlobalKeywords = std::vector<std::string>{"keyword " + std::to_string(rng() % 100)};
        (void)rules->Update(std::move(p));
        break;
      }
      case 1:
        (void)rules->SetEvidenceMode(kModes[rng() % 3]);
        break;
      case 2:
        if (l->PersistenceError()) break;
        changeNotes(*l, rng);
        break;
      default: {
        if (l->PersistenceError()) break;
        auto lessons = l->List();
        if (lessons.size() < 3 || rng() % 3 != 0) {
          (void)l->AddLesson(core::Context::Background(), "lesson " + std::to_string(rng()), "");
        } else {
          (void)l->DeleteLesson(lessons[rng() % lessons.size()].ID);
        }
      }
    }
    if (l->PersistenceError() && rules->PersistenceError()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  std::string filter = "--gtest_filter=KillHelper.ChangeLessonsAndRulebookUntilKilled";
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

// The history files as the kill left them: each "v<N>.json" decodes and
// holds version N. Returns how many there are.
int expectHistoryHoldsItsVersions(const std::string& dir) {
  int files = 0;
  const std::filesystem::path history = std::filesystem::path(dir) / "policy_versions";
  if (!std::filesystem::exists(history)) return 0;
  for (const auto& e : std::filesystem::directory_iterator(history)) {
    const std::string name = e.path().filename().string();
    auto n = core::ScanVersionFileName(name);
    if (!n) continue;
    ++files;
    auto raw = platform::ReadFile(e.path().string());
    EXPECT_OK(raw) << name;
    if (!raw) continue;
    auto decoded = decodePersistedPolicy(*raw);
    EXPECT_OK(decoded) << name;
    if (decoded) {
      EXPECT_EQ(decoded->policy.Version, *n) << name;
    }
  }
  return files;
}

TEST(LearningKill, ReloadKeepsTheStoresInStep) {
  Services s;
  ASSERT_OK(s.Start());
  vemo::testing::TempDir dir;
  std::mt19937 rng(20261214);
  int refused = 0;
  int agreed = 0;
  int versions = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t before = s.qdrant_->Requests().size();
    pid_t pid = spawnHelper(dir.path(), s);
    ASSERT_GT(pid, 0);
    // The kill lands a random time after the helper's first request, not
    // after its start: on a loaded machine starting the process alone can
    // take longer than the whole window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s.qdrant_->Requests().size() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (s.qdrant_->Requests().size() == before) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the helper sent no request to the vector store within 30 s";
    }
    // The kill lands a random time after that request, and not before the
    // helper sent a random number of further requests: on a slow or loaded
    // machine the time alone leaves it too few changes to reach every kind
    // (notes need four before their status changes).
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(60 + rng() % 240);
    const size_t killAfter = before + 8 + rng() % 16;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((std::chrono::steady_clock::now() < killAt || s.qdrant_->Requests().size() < killAfter) &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper stopped on its own with status " << status;
    settle(s);

    auto l = s.load(dir.path());
    if (core::Error err = l->PersistenceError()) {
      EXPECT_TRUE(err.message().starts_with("learning consistency is unsafe")) << err.message();
      ++refused;
      auto r = RepairLearningAgainstStore(core::Context::Background(), dir.path(), *s.store_, false);
      ASSERT_OK(r);
      ASSERT_TRUE(r->inLine()) << r->attention;
      EXPECT_TRUE(r->markersRemoved);
      l = s.load(dir.path());
      ASSERT_OK(l->PersistenceError());
      // What needs a new embedding is embedded after start.
      EXPECT_OK(EmbedListedEntries(core::Context::Background(), *l, std::chrono::seconds(60)).err);
    } else {
      ++agreed;
    }
    EXPECT_EQ(Services::lessonIDs(l->List()), s.pointLessonIDs());
    EXPECT_EQ(Services::noteStatuses(l->ListPatterns()), s.pointNoteStatuses());
    // Whatever the notes went through (review, pausing, stale marking,
    // approval), a point in line with its entry is not taken for different.
    auto again = RepairLearningAgainstStore(core::Context::Background(), dir.path(), *s.store_, false);
    ASSERT_OK(again);
    EXPECT_TRUE(again->inLine()) << again->attention;
    EXPECT_TRUE(again->found.empty()) << core::JoinStrings(again->found, "\n");

    // The rulebook has no marker: the kill leaves it whole.
    versions = expectHistoryHoldsItsVersions(dir.path());
    auto rules = LoadPolicyStore(policyPath(dir.path()), dir.path());
    ASSERT_OK(rules->PersistenceError());
    const int64_t current = rules->Get().Version;
    EXPECT_TRUE(rules->Version(current).has_value()) << "the current number " << current << " has a history file";
    expectHistoryHoldsItsVersions(dir.path());
  }
  // A kill inside a durable write leaves its temporary file behind: these
  // show how many kills landed in the middle of a rulebook write.
  int torn = 0;
  for (const std::string& folder : {dir.path(), dir.path() + "/policy_versions"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos && !name.starts_with(".learning")) ++torn;
    }
  }
  std::printf("kills: %d refused and repaired, %d agreed; %d rulebook versions, %d rulebook writes cut short\n",
              refused, agreed, versions, torn);
  EXPECT_GT(s.qdrant_->Calls(demo::QdrantStandIn::kUpsert), 12) << "the helper changed lessons";
  EXPECT_GT(versions, 0) << "the helper saved rulebook versions";
  EXPECT_GT(s.qdrant_->Calls(demo::QdrantStandIn::kSetPayload), 0) << "the helper changed notes";
}

}  // namespace
}  // namespace vemo::learning
