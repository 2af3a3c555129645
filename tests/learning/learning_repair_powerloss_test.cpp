// Power loss at every file step of the learning repair at a start whose
// local AI is not up: a lesson lost its point in a change cut short, so the
// repair lists it for a new embedding and removes the marker. From the cut
// on every file step fails and the vector store refuses every call; then
// the disk keeps only what was flushed. Whenever the marker is gone after
// that, the list naming the lesson must have survived; whenever it is
// still there, the next repair finishes the work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/learning/learning_repair.h"
#include "internal/learning/lessons.h"
#include "internal/learning/reembed_list.h"
#include "internal/learning/transaction.h"
#include "tests/learning/learning_fixture.h"
#include "tests/support/printers.h"
#include "tests/support/sim_fs.h"

namespace vemo::learning {
namespace {

constexpr const char* kRepairCutDir = "/sim/repair";

bool repairCutMarkerLeft(const testsupport::SimFS& fs) {
  for (const std::string& name : fs.List(kRepairCutDir)) {
    if (name.starts_with(kUnsafeMarkerFile)) return true;
  }
  return false;
}

TEST(RepairPowerLoss, MarkerGoesOnlyOnceTheListIsDurable) {
  using Q = demo::QdrantStandIn;
  const std::vector<const char*> storeRoutes = {Q::kUpsert, Q::kScroll, Q::kDeletePoints, Q::kSearch};
  int markerKept = 0, markerGone = 0, cut = 0;
  for (; cut < 200; ++cut) {
    SCOPED_TRACE(fmt::format("cut after {} file steps", cut));
    testing::Services s;
    ASSERT_OK(s.Start());
    testsupport::SimFS fs;
    learningHooks hooks;
    hooks.ops = fs.Ops();
    auto l = s.load(kRepairCutDir, hooks);
    LessonResult a = l->AddLesson(core::Context::Background(), "quote the clause number", "");
    ASSERT_OK(a.err);
    ASSERT_OK(l->AddLesson(core::Context::Background(), "keep a friendly tone", "").err);
    // An add whose save was cut short after its upsert was retried: the
    // lesson is in learning.json, its point is not, and the marker stays.
    ASSERT_OK(s.store_->DeleteByDoc(lessonDocID(a.lesson.ID)));
    learningUnsafeMarker m{2,
                           std::string(kTxnKind),
                           "00112233445566778899aabbccddeeff",
                           "add lesson " + a.lesson.ID,
                           "cross-store learning transaction did not complete",
                           "2026-12-15T10:00:00Z"};
    const std::string marker = std::string(kRepairCutDir) + "/" + std::string(kUnsafeMarkerFile);
    ASSERT_OK(createLearningUnsafeMarker(marker, m, fs.Ops()));
    s.ollama_->FailWith(demo::OllamaStandIn::kEmbed, 0, 500, "model not loaded");
    fs.FlushDir(kRepairCutDir);
    fs.ResetSteps();
    fs.failFrom = cut + 1;
    fs.onCrash = [&] {
      for (const char* route : storeRoutes) s.qdrant_->FailWith(route, 0, 500, "power cut");
    };
    auto r = RepairLearningAgainstStoreWithOps(core::Context::Background(), kRepairCutDir, *s.store_, false, fs.Ops());
    ASSERT_OK(r);
    const bool crashed = fs.Steps() >= *fs.failFrom;

    fs.PowerLoss();
    fs.failFrom.reset();
    for (const char* route : storeRoutes) s.qdrant_->ClearFaults(route);
    const std::vector<ReembedEntry> want{{"lesson", a.lesson.ID}};
    if (repairCutMarkerLeft(fs)) {
      ++markerKept;
      auto again =
          RepairLearningAgainstStoreWithOps(core::Context::Background(), kRepairCutDir, *s.store_, false, fs.Ops());
      ASSERT_OK(again);
      EXPECT_TRUE(again->inLine()) << again->attention;
      EXPECT_FALSE(repairCutMarkerLeft(fs));
    } else {
      ++markerGone;
    }
    auto listed = ReadReembedList(kRepairCutDir, fs.Ops());
    ASSERT_OK(listed);
    EXPECT_EQ(*listed, want) << "the marker is gone, so the lesson must be listed";
    EXPECT_OK(s.load(kRepairCutDir, hooks)->PersistenceError());
    if (!crashed || ::testing::Test::HasFailure()) break;
  }
  EXPECT_LT(cut, 200) << "the repair never finished";
  EXPECT_GT(markerKept, 0);
  EXPECT_GT(markerGone, 0);
  std::printf("repair: %d cuts, marker kept %d, gone %d\n", cut + 1, markerKept, markerGone);
}

}  // namespace
}  // namespace vemo::learning
