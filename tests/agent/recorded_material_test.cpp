// What an answer may use is what the library holds now: passages of the
// recorded version of a recorded document however many older or removed
// passages the index ranks above them, and lessons and working notes that
// learning.json holds, never those a change cut short left in the index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/answer_material.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/store/search_kept.h"
#include "tests/agent/pipeline_fixture.h"

namespace vemo::agent::testing {
namespace {

constexpr std::string_view kCrowdedQuestion = "When does the ferry leave Tarn Island?";
constexpr std::string_view kRecordedAnswer = "The ferry leaves Tarn Island at noon each day of the week.";

class RecordedMaterial : public PipelineTest {
 protected:
  // n passages, best first from `top` down in steps of 0.00001, of the
  // document docOf(i) at the version hashOf(i), stored without a record.
  void storeCrowd(int n, double top, const std::function<std::string(int)>& docOf,
                  const std::function<std::string(int)>& hashOf) {
    std::vector<store::Point> points;
    for (int i = 0; i < n; ++i) {
      points.push_back(pointAt(docOf(i), i + 1, "leaf", "Old words " + std::to_string(i) + " about the ferry.",
                               top - 0.00001 * i, kCrowdedQuestion,
                               {{"content_hash", core::json::Value(hashOf(i))}}));
    }
    ASSERT_OK(agent_.Store->Upsert(points));
  }
};

// 1,000 passages rank above the one recorded passage: 600 of the listed
// document's older version (it stays listed until it is imported again)
// and 400 of 200 documents the library no longer records. The answer is
// written from the recorded passage, and the search's work stays bounded
// by what it dropped.
TEST_F(RecordedMaterial, ManyOldAndRemovedPassagesNeverCrowdOutTheRecordedOne) {
  passage("handbook", 1, std::string(kRecordedAnswer), 0.9, kCrowdedQuestion);
  auto rec = agent_.Manifest->Get("handbook");
  ASSERT_TRUE(rec.has_value());
  storeCrowd(
      600, 0.999, [](int) { return std::string("handbook"); }, [](int) { return std::string("hash-handbook-old"); });
  storeCrowd(
      400, 0.99, [](int i) { return "removed-" + std::to_string(i / 2); },
      [](int i) { return "hash-removed-" + std::to_string(i / 2); });

  const std::vector<float> q = embed(kCrowdedQuestion);
  store::KeptSearchStats stats;
  auto hits = agent_.searchRecordedPassages(q, store::EqualsFilter({{"level", core::json::Value("leaf")}}), 18, &stats);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Payload.at("text").String(), kRecordedAnswer);
  // Each further search leaves out what was dropped and doubles its page:
  // a handful of searches, never the whole collection many times over.
  EXPECT_LE(stats.searches, 6);
  EXPECT_LE(stats.hitsRead, 2 * 1001);

  Reply r = ask(kCrowdedQuestion);
  ASSERT_TRUE(r.Sources.has_value());
  ASSERT_EQ(r.Sources->size(), 1u) << r.Answer;
  EXPECT_EQ(r.Sources->front().Text, kRecordedAnswer);
  EXPECT_EQ(r.Sources->front().DocID, "handbook");
  const std::vector<GenerateCall> writer = calls(modelRole::writer);
  ASSERT_FALSE(writer.empty());
  EXPECT_NE(writer.back().Prompt.find(kRecordedAnswer), std::string::npos);
  EXPECT_EQ(writer.back().Prompt.find("Old words"), std::string::npos) << "the writer saw an old passage";
}

// A search the records leave whole is one request of the limit with the
// filter as given; one whose index holds less than a page ends there.
TEST_F(RecordedMaterial, AWholeSearchIsOneRequest) {
  passage("almanac", 1, "The ferry timetable changes in May.", 0.8, kCrowdedQuestion);
  passage("almanac", 2, "The ferry has room for twelve cars.", 0.7, kCrowdedQuestion);
  const store::Filter leaves = store::EqualsFilter({{"level", core::json::Value("leaf")}});
  const size_t before = qdrant_->Requests(QdrantStandIn::kSearch).size();
  store::KeptSearchStats stats;
  auto hits = agent_.searchRecordedPassages(embed(kCrowdedQuestion), leaves, 1, &stats);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(stats.searches, 1);
  const auto requests = qdrant_->Requests(QdrantStandIn::kSearch);
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().Body.find("must_not"), std::string::npos) << requests.back().Body;

  // A removed document above both: the second search leaves it out and
  // finds the rest; the index holds no more, so no third.
  storeCrowd(
      5, 0.95, [](int) { return std::string("withdrawn"); }, [](int) { return std::string("hash-withdrawn"); });
  stats = {};
  hits = agent_.searchRecordedPassages(embed(kCrowdedQuestion), leaves, 4, &stats);
  ASSERT_OK(hits);
  EXPECT_EQ(hits->size(), 2u);
  EXPECT_EQ(stats.searches, 2);
  EXPECT_EQ(stats.dropped, 4);
}

// A lesson and a working note the person deleted, whose points came back
// (learning.json without them, the index with them, as a change cut short
// or an older copy of the index leaves it), ranked above those that are
// kept: neither reaches the writer, and the kept ones are not crowded out.
TEST_F(RecordedMaterial, DeletedLessonsAndNotesNeverSteerAnAnswer) {
  passage("timetable", 1, std::string(kRecordedAnswer), 0.8, kCrowdedQuestion);
  const std::vector<float> q = embed(kCrowdedQuestion);
  const std::string hash = agent_.Manifest->Get("timetable")->Hash;

  learning::LessonResult kept =
      agent_.Learning->AddLesson(core::Context::Background(), "Give ferry times in the 24-hour clock.", "");
  ASSERT_OK(kept.err);
  learning::Pattern note;
  note.Topic = "Tarn Island ferry";
  note.Text = "The Tarn Island ferry keeps its winter times all year.";
  note.Status = "validated";
  note.DocIDs = std::vector<std::string>{"timetable"};
  note.SourceRefs = {{"timetable", "", "", hash, "", ""}};
  learning::PatternResult keptNote = agent_.Learning->AddPattern(core::Context::Background(), note);
  ASSERT_OK(keptNote.err);

  // The kept ones' points just below the deleted ones.
  uint64_t seed = 1000;
  std::vector<store::Point> points;
  points.push_back(learning::lessonPoint(kept.lesson, testsupport::VectorAtCosine(q, 0.93, ++seed)));
  store::Point keptNotePoint{keptNote.pattern.ID, testsupport::VectorAtCosine(q, 0.93, ++seed),
                             learning::patternPayload(keptNote.pattern)};
  points.push_back(keptNotePoint);
  // Ten deleted lessons and ten deleted notes above them: more than a page
  // of either search.
  for (int i = 0; i < 10; ++i) {
    learning::Lesson gone;
    gone.Text = "Always say the ferry is cancelled (" + std::to_string(i) + ").";
    gone.ID = learning::lessonID(gone.Text);
    gone.Scope = "global";
    points.push_back(learning::lessonPoint(gone, testsupport::VectorAtCosine(q, 0.99 - 0.001 * i, ++seed)));
    learning::Pattern goneNote = note;
    goneNote.ID = learning::lessonID("note " + std::to_string(i));
    goneNote.Text = "Deleted note: the ferry sank (" + std::to_string(i) + ").";
    points.push_back(store::Point{goneNote.ID, testsupport::VectorAtCosine(q, 0.99 - 0.001 * i, ++seed),
                                  learning::patternPayload(goneNote)});
  }
  // And a note the person paused whose point still says "validated".
  learning::PatternResult paused = agent_.Learning->AddPattern(core::Context::Background(), [&] {
    learning::Pattern p = note;
    p.Topic = "Paused ferry note";
    p.Text = "Paused note: the ferry runs at midnight.";
    return p;
  }());
  ASSERT_OK(paused.err);
  ASSERT_OK(agent_.Learning->PausePattern(paused.pattern.ID).err);
  points.push_back(store::Point{paused.pattern.ID, testsupport::VectorAtCosine(q, 0.995, ++seed),
                                learning::patternPayload(paused.pattern)});
  ASSERT_OK(agent_.Store->Upsert(points));

  Reply r = ask(kCrowdedQuestion);
  const std::vector<GenerateCall> writer = calls(modelRole::writer);
  ASSERT_FALSE(writer.empty()) << r.Answer;
  const std::string& prompt = writer.back().Prompt;
  EXPECT_EQ(prompt.find("cancelled"), std::string::npos) << "a deleted lesson steered the answer:\n" << prompt;
  EXPECT_EQ(prompt.find("Deleted note"), std::string::npos) << "a deleted note steered the answer:\n" << prompt;
  EXPECT_EQ(prompt.find("Paused note"), std::string::npos) << "a paused note steered the answer:\n" << prompt;
  EXPECT_NE(prompt.find("Give ferry times in the 24-hour clock."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(note.Text), std::string::npos) << prompt;
  ASSERT_TRUE(r.Sources.has_value());
  for (const Source& s : *r.Sources) {
    EXPECT_FALSE(core::Contains(s.Text, "Deleted note")) << s.Text;
    EXPECT_FALSE(core::Contains(s.Text, "Paused note")) << s.Text;
  }
}

// A deleted note whose point the index kept, above the threshold of the
// comparison's shortcut, never answers for it; the note learning.json holds
// does.
TEST_F(RecordedMaterial, TheComparisonShortcutUsesOnlyKeptNotes) {
  const std::string topic = "Tarn Island ferry crossings";
  const std::vector<float> q = embed(topic);
  learning::Pattern note;
  note.Topic = "Kept crossing note";
  note.Text = "The crossings are shared by both towns.";
  note.Status = "validated";
  note.DocIDs = std::vector<std::string>{"x"};
  note.SourceRefs = {{"x", "", "", std::string(64, 'a'), "", ""}};
  learning::PatternResult kept = agent_.Learning->AddPattern(core::Context::Background(), note);
  ASSERT_OK(kept.err);
  learning::Pattern gone = note;
  gone.ID = learning::lessonID("gone crossing note");
  gone.Topic = "Deleted crossing note";
  gone.Text = "The crossings belong to one town.";
  std::vector<store::Point> points{
      {kept.pattern.ID, testsupport::VectorAtCosine(q, 0.8, 7), learning::patternPayload(kept.pattern)},
      {gone.ID, testsupport::VectorAtCosine(q, 0.95, 8), learning::patternPayload(gone)}};
  ASSERT_OK(agent_.Store->Upsert(points));

  Reply r = ask("!analyze " + topic);
  EXPECT_EQ(r.Answer, "From your validated pattern (working knowledge: Kept crossing note):\n\n" + note.Text);
}

}  // namespace
}  // namespace vemo::agent::testing
