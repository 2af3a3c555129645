// A child process adds or removes one lesson against the stand-ins of this
// test process and kills itself just before its Nth durable file step, for
// every N the change makes (arming the marker, saving learning.json,
// removing the marker). After each kill the learning repair runs as a
// start would, with the local AI not answering yet: it must leave no
// marker file behind, a healthy store, the lessons that were there before
// the change untouched, and every lesson either with its point or listed
// for a new embedding; the run over the list then brings learning.json and
// the lesson points in line and empties the list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "internal/learning/learning.h"
#include "internal/learning/learning_repair.h"
#include "internal/learning/reembed_list.h"
#include "internal/learning/transaction.h"
#include "tests/learning/learning_fixture.h"
#include "tests/support/kill_child.h"
#include "tests/support/kill_points.h"
#include "tests/support/printers.h"

namespace vemo::learning {
namespace {

// In the child: "<data folder> <steps file> <qdrant> <ollama> <add|delete> <N> <lesson id>". Adds a
// lesson or deletes the one named, killing itself before file step N (0:
// never), then writes how many file steps it made.
const bool kChild = testsupport::RegisterKillChild("learning-lesson-change", [](std::string_view arg) {
  std::istringstream in{std::string(arg)};
  std::string dir, steps, qdrant, ollama, op, id;
  int killAt = 0;
  in >> dir >> steps >> qdrant >> ollama >> op >> killAt >> id;
  llm::ClientOptions opts;
  opts.Warmup = false;
  auto llm = std::make_shared<llm::Client>(ollama, "bge-m3:latest", "qwen2.5:3b", "", 0, 0, opts);
  auto store = std::make_shared<store::Client>(qdrant, testing::kCollection);
  auto counter = std::make_shared<std::atomic<int>>(0);
  learningHooks hooks;
  hooks.ops = testsupport::KillAtFileStep({}, killAt, counter);
  auto l = LoadLearningWithHooks(dir, llm, store, std::move(hooks));
  core::Error err = op == "add" ? l->AddLesson(core::Context::Background(), "a lesson added at the end", "").err
                                : l->DeleteLesson(id);
  std::ofstream(steps) << (err ? -1 : counter->load());
});

class LearningRepairKill : public ::testing::Test, public testing::Services {
 protected:
  void SetUp() override { ASSERT_OK(Start()); }

  // A fresh data folder holding lessons "first" and "second" (and "third",
  // the one a deletion removes), with their points and nothing else.
  void seed(const std::string& dir) {
    ASSERT_OK(store_->DeleteLevels({"lesson", "pattern"}));
    std::filesystem::create_directories(dir);
    auto l = load(dir);
    before_.clear();
    for (const char* text : {"first", "second", "third"}) {
      LessonResult r = l->AddLesson(core::Context::Background(), text, "");
      ASSERT_OK(r.err);
      before_.insert(r.lesson.ID);
      third_ = r.lesson.ID;
    }
  }

  pid_t spawn(const std::string& dir, const std::string& op, int killAt) {
    const pid_t pid = testsupport::StartKillChild("learning-lesson-change", dir + " " + steps() + " " + qdrant_->URL() +
                                                                                " " + ollama_->URL() + " " + op + " " +
                                                                                std::to_string(killAt) + " " + third_);
    EXPECT_GT(pid, 0);
    return pid;
  }

  std::string steps() const { return root_.path() + "/steps"; }

  vemo::testing::TempDir root_;
  std::set<std::string> before_;
  std::string third_;
};

TEST_F(LearningRepairKill, EveryKillPointOfALessonChangeIsRepaired) {
  for (const std::string op : {"add", "delete"}) {
    SCOPED_TRACE(op);
    // The whole change once, to learn its file steps.
    const std::string counted = root_.path() + "/" + op + "-whole";
    seed(counted);
    ASSERT_FALSE(testsupport::EndedBySIGKILL(spawn(counted, op, 0)));
    int total = 0;
    std::ifstream(steps()) >> total;
    ASSERT_GT(total, 3) << "the change made its durable steps";

    int markers = 0, empty = 0, completed = 0, reembedded = 0, deleted = 0;
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE("killed before file step " + std::to_string(n));
      const std::string dir = root_.path() + "/" + op + "-" + std::to_string(n);
      seed(dir);
      ASSERT_TRUE(testsupport::EndedBySIGKILL(spawn(dir, op, n)));
      testsupport::Settle({qdrant_.get(), ollama_.get()});

      ollama_->FailWith(demo::OllamaStandIn::kEmbed, 0, 500, "model not loaded");
      auto r = RepairLearningAgainstStore(core::Context::Background(), dir, *store_, false);
      ollama_->ClearFaults(demo::OllamaStandIn::kEmbed);
      ASSERT_OK(r);
      EXPECT_TRUE(r->inLine()) << r->attention;
      if (r->markerFound) {
        ++markers;
        EXPECT_TRUE(r->markersRemoved);
      }
      for (const std::string& line : r->found) empty += line.find("marker is empty") != std::string::npos;
      for (const std::string& line : r->repaired) {
        completed += line.starts_with("Completed the removal");
        deleted += line.starts_with("Deleted");
      }
      reembedded += static_cast<int>(r->reembedListed);
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(kUnsafeMarkerFile)) << e.path();
      }
      auto l = load(dir);
      EXPECT_OK(l->PersistenceError());
      const std::set<std::string> lessons = Services::lessonIDs(l->List());
      std::set<std::string> pointOrListed = pointLessonIDs();
      auto listed = ReadReembedList(dir);
      ASSERT_OK(listed);
      for (const ReembedEntry& e : *listed) pointOrListed.insert(e.ID);
      EXPECT_EQ(lessons, pointOrListed);
      ReembedRun run = EmbedListedEntries(core::Context::Background(), *l, std::chrono::seconds(60));
      EXPECT_OK(run.err);
      EXPECT_FALSE(std::filesystem::exists(ReembedListPath(dir)));
      EXPECT_EQ(lessons, pointLessonIDs());
      for (const std::string& id : before_) {
        if (op == "delete" && id == third_) continue;
        EXPECT_TRUE(lessons.count(id)) << "lesson " << id << " was there before the change";
      }
    }
    std::printf("%s: %d kill points, %d left a marker (%d empty); repaired: %d points deleted, %d lessons "
                "listed for a new embedding, %d removals completed\n",
                op.c_str(), total, markers, empty, deleted, reembedded, completed);
    EXPECT_GT(markers, 0) << "some kills left a marker";
  }
}

}  // namespace
}  // namespace vemo::learning
