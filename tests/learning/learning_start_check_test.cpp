// The start's check of the learned points: with no learning marker on disk,
// lessons and notes whose points the search index lost are listed for a
// new embedding; nothing else changes, and a marker leaves the comparison
// to the repair.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/learning/learning_repair.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/learning/reembed_list.h"
#include "internal/learning/transaction.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/learning/learning_fixture.h"

namespace vemo::learning {
namespace {

using StartCheckQ = demo::QdrantStandIn;

class LearnedPointsStartCheckTest : public testing::StandInsTest {
 protected:
  Lesson addStartCheckLesson(Learning& l, const std::string& text) {
    LessonResult r = l.AddLesson(core::Context::Background(), text, "");
    EXPECT_OK(r.err);
    return r.lesson;
  }
  Pattern addStartCheckNote(Learning& l, const std::string& topic) {
    Pattern p;
    p.Topic = topic;
    p.Text = "what the sources say about " + topic;
    p.DocIDs = std::vector<std::string>{"d1"};
    p.SourceRefs = {{"d1", "", "", std::string(64, 'a'), "", ""}};
    PatternResult r = l.AddPattern(core::Context::Background(), p);
    EXPECT_OK(r.err);
    return r.pattern;
  }
  std::vector<ReembedEntry> listedNow() const {
    auto l = ReadReembedList(dir_.path());
    EXPECT_OK(l);
    return l ? *l : std::vector<ReembedEntry>{};
  }
};

// The index lost a lesson's and a note's points (a power cut took its last
// changes): the check lists both, keeps an entry listed before, changes no
// point and no file but the list, and a second check lists nothing new.
TEST_F(LearnedPointsStartCheckTest, EntriesWhosePointsTheIndexLostAreListed) {
  auto l = load();
  const Lesson kept = addStartCheckLesson(*l, "cite the page number");
  const Lesson lost = addStartCheckLesson(*l, "prefer the newest source");
  const Pattern note = addStartCheckNote(*l, "river crossings");
  ASSERT_OK(AddToReembedList(dir_.path(), {{std::string(kReembedLesson), "listed-before"}}));
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(lost.ID)));
  ASSERT_OK(store_->DeleteByDoc(patternDocID(note.ID)));
  const std::string learningBefore = platform::ReadFile(dir_.path() + "/learning.json").value_or("");
  const auto pointsBefore = pointLessonIDs();

  const int scrolls = qdrant_->Calls(StartCheckQ::kScroll);
  const int requests = static_cast<int>(qdrant_->Requests().size());
  auto found = ListLearningLostFromStore(dir_.path(), *store_);
  ASSERT_OK(found);
  EXPECT_FALSE(found->markerFound);
  EXPECT_EQ(found->entries, 3u);
  EXPECT_EQ(found->listed, (std::vector<ReembedEntry>{{"lesson", lost.ID}, {"note", note.ID}}));
  EXPECT_EQ(found->unrecorded, 0u);
  // One scroll per level, and nothing else.
  EXPECT_EQ(qdrant_->Calls(StartCheckQ::kScroll), scrolls + 2);
  EXPECT_EQ(static_cast<int>(qdrant_->Requests().size()), requests + 2);
  EXPECT_EQ(listedNow(), (std::vector<ReembedEntry>{
                             {"lesson", "listed-before"}, {"lesson", lost.ID}, {"note", note.ID}}));
  EXPECT_EQ(platform::ReadFile(dir_.path() + "/learning.json").value_or(""), learningBefore);
  EXPECT_EQ(pointLessonIDs(), pointsBefore);
  EXPECT_TRUE(pointLessonIDs().count(kept.ID));

  // The run the job makes embeds them; the next check finds nothing.
  ReembedRunHooks hooks;
  hooks.poll = std::chrono::milliseconds(20);
  ASSERT_OK(EmbedListedEntries(core::Context::Background(), *l, std::chrono::seconds(60), hooks).err);
  auto again = ListLearningLostFromStore(dir_.path(), *store_);
  ASSERT_OK(again);
  EXPECT_TRUE(again->listed.empty());
  EXPECT_TRUE(pointLessonIDs().count(lost.ID));
}

// A point without an entry is counted, never deleted at start; an empty
// store and learning file need nothing; a damaged list is set aside and
// rebuilt from what the check found.
TEST_F(LearnedPointsStartCheckTest, OrphansAreCountedAndADamagedListIsSetAside) {
  auto l = load();
  const Lesson lost = addStartCheckLesson(*l, "write dates as day month year");
  Lesson stray{"0badc0de-0000-4000-8000-000000000009", "a lesson removed", "global", core::Now()};
  store::Point p = lessonPoint(stray, std::vector<float>(testing::kDim, 0.5f));
  ASSERT_OK(store_->Upsert(std::span(&p, 1)));
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(lost.ID)));
  ASSERT_OK(persist::WriteBytes(ReembedListPath(dir_.path()), R"({"schema_version": 1, "entries": [)", 0600));

  auto found = ListLearningLostFromStore(dir_.path(), *store_);
  ASSERT_OK(found);
  EXPECT_EQ(found->unrecorded, 1u);
  EXPECT_TRUE(pointLessonIDs().count(stray.ID)) << "nothing is deleted at start";
  EXPECT_FALSE(found->setAside.empty());
  EXPECT_TRUE(std::filesystem::exists(found->setAside));
  EXPECT_EQ(listedNow(), (std::vector<ReembedEntry>{{"lesson", lost.ID}}));
}

// A learning marker on disk: the repair after the interrupted change
// compares everything, so the check lists nothing and reads no point.
TEST_F(LearnedPointsStartCheckTest, AMarkerLeavesTheComparisonToTheRepair) {
  auto l = load();
  const Lesson lost = addStartCheckLesson(*l, "spell out abbreviations");
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(lost.ID)));
  ASSERT_OK(persist::WriteBytes(dir_.path() + "/" + std::string(kUnsafeMarkerFile),
                                R"({"schema_version": 1, "reason": "x", "recorded_at": "2026-01-01T00:00:00Z"})",
                                0600));
  const int scrolls = qdrant_->Calls(StartCheckQ::kScroll);
  auto found = ListLearningLostFromStore(dir_.path(), *store_);
  ASSERT_OK(found);
  EXPECT_TRUE(found->markerFound);
  EXPECT_TRUE(found->listed.empty());
  EXPECT_EQ(qdrant_->Calls(StartCheckQ::kScroll), scrolls);
  EXPECT_FALSE(std::filesystem::exists(ReembedListPath(dir_.path())));
}

}  // namespace
}  // namespace vemo::learning
