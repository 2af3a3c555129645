// The learning repair against the stand-ins: each broken state is built
// directly (points written or deleted behind the store's back, a marker
// armed by hand), the repair runs, and the test checks what learning.json,
// the points and the marker files hold afterwards, and that the ordinary
// load is healthy again (or, where nothing can be proved, that nothing
// changed at all).
#include "internal/learning/learning_repair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "internal/core/strings.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/learning/transaction.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/learning/learning_fixture.h"

namespace vemo::learning {
namespace {

using Q = testsupport::QdrantStandIn;
using O = testsupport::OllamaStandIn;

core::Context learningRepairBg() { return core::Context::Background(); }

class LearningRepairTest : public testing::StandInsTest {
 public:
  std::string dataDir() const { return dir_.path(); }
  std::string markerPath() const { return dir_.path() + "/" + std::string(kUnsafeMarkerFile); }

  // Arms a current-form marker naming operation, as a change does before it
  // touches the vector store; returns its token.
  std::string arm(const std::string& operation) {
    auto token = newLearningTxnToken();
    EXPECT_OK(token);
    learningUnsafeMarker m;
    m.SchemaVersion = 2;
    m.Kind = kTxnKind;
    m.Token = *token;
    m.Operation = operation;
    m.Reason = "cross-store learning transaction \"" + operation + "\" did not complete";
    m.RecordedAt = "2026-12-15T10:00:00Z";
    EXPECT_OK(createLearningUnsafeMarker(markerPath(), m, persist::osFileOps()));
    return *token;
  }

  void writeMarker(const std::string& raw) { ASSERT_OK(persist::WriteBytes(markerPath(), raw, 0600)); }

  // Every file of the data folder whose name starts with the marker's.
  std::vector<std::string> markerFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(kUnsafeMarkerFile)) out.push_back(name);
    }
    return out;
  }

  std::string learningBytes() const {
    auto raw = platform::ReadFile(dir_.path() + "/learning.json");
    return raw ? *raw : std::string();
  }

  // The stand-in's learned points: point id -> payload.
  std::map<std::string, core::json::Value> learnedPoints() const {
    std::map<std::string, core::json::Value> out;
    auto points = qdrant_->Points(testing::kCollection);
    if (!points) return out;
    for (const auto& p : *points) out[p.ID.String()] = p.Payload;
    return out;
  }

  std::vector<float> pointVector(const std::string& id) const {
    auto points = qdrant_->Points(testing::kCollection);
    for (const auto& p : *points) {
      if (p.ID.String() == id) return p.Vector;
    }
    return {};
  }

  Lesson addLesson(Learning& l, const std::string& text) {
    LessonResult r = l.AddLesson(learningRepairBg(), text, "");
    EXPECT_OK(r.err);
    return r.lesson;
  }

  Pattern addNote(Learning& l, const std::string& topic) {
    Pattern p;
    p.Topic = topic;
    p.Text = "what the sources say about " + topic;
    p.DocIDs = std::vector<std::string>{"d1"};
    p.SourceRefs = {{"d1", "", "", std::string(64, 'a'), "", ""}};
    PatternResult r = l.AddPattern(learningRepairBg(), p);
    EXPECT_OK(r.err);
    return r.pattern;
  }

  LearningRepair repair(bool personAsked = false, const core::Context& ctx = core::Context::Background()) {
    auto r = RepairLearningAgainstStore(ctx, dir_.path(), *store_, llm_.get(), personAsked);
    EXPECT_OK(r);
    return r ? *r : LearningRepair{};
  }

  // After a whole repair: the ordinary load is healthy, no marker file is
  // left, and every lesson and note has exactly its point.
  void expectRepairedAndInLine(const LearningRepair& r) {
    EXPECT_TRUE(r.inLine()) << r.attention;
    EXPECT_TRUE(r.markersRemoved);
    EXPECT_TRUE(markerFiles().empty());
    auto l = load();
    EXPECT_OK(l->PersistenceError());
    EXPECT_EQ(Services::lessonIDs(l->List()), pointLessonIDs());
    EXPECT_EQ(Services::noteStatuses(l->ListPatterns()), pointNoteStatuses());
  }

  static bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(LearningRepairTest, PointWithoutEntryIsDeleted) {
  auto l = load();
  const Lesson kept = addLesson(*l, "always answer in English");
  // An add cut short after its upsert: the point is there, the lesson never
  // reached learning.json.
  Lesson lost{"0badc0de-0000-4000-8000-000000000001", "a lesson that was never saved", "global", core::Now()};
  store::Point p = lessonPoint(lost, std::vector<float>(testing::kDim, 0.5f));
  ASSERT_OK(store_->Upsert(std::span(&p, 1)));
  arm("add lesson " + lost.ID);

  const int embeds = ollama_->Calls(O::kEmbed);
  LearningRepair r = repair();
  EXPECT_TRUE(r.markerFound);
  EXPECT_EQ(r.operation, "add lesson " + lost.ID);
  EXPECT_TRUE(mentions(r.repaired, "lesson-" + lost.ID)) << core::JoinStrings(r.repaired, "\n");
  EXPECT_EQ(pointLessonIDs(), std::set<std::string>{kept.ID});
  EXPECT_EQ(ollama_->Calls(O::kEmbed), embeds) << "a deletion needs no model";
  expectRepairedAndInLine(r);
}

TEST_F(LearningRepairTest, LessonWithoutPointIsEmbeddedAgain) {
  auto l = load();
  const Lesson a = addLesson(*l, "cite the page number");
  const Lesson b = addLesson(*l, "prefer the newest source");
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(a.ID)));
  // The older marker form does not say what was in flight.
  writeMarker(R"({"schema_version": 1, "reason": "a compensation failed", "recorded_at": "2026-01-01T00:00:00Z"})");

  LearningRepair r = repair();
  EXPECT_TRUE(r.operation.empty());
  EXPECT_TRUE(mentions(r.found, a.ID)) << core::JoinStrings(r.found, "\n");
  EXPECT_TRUE(mentions(r.repaired, "Embedded the lesson")) << core::JoinStrings(r.repaired, "\n");
  auto points = learnedPoints();
  ASSERT_TRUE(points.count(a.ID));
  EXPECT_EQ(points[a.ID].Find("text")->String(), a.Text);
  EXPECT_EQ(points[a.ID].Find("doc_id")->String(), lessonDocID(a.ID));
  // The vector is the lesson text's embedding (the stand-in keeps it
  // normalised, so compare directions).
  auto want = llm_->Embed(learningRepairBg(), a.Text);
  ASSERT_OK(want);
  std::vector<float> have = pointVector(a.ID);
  ASSERT_EQ(have.size(), want->size());
  double dot = 0, nw = 0, nh = 0;
  for (size_t i = 0; i < have.size(); ++i) {
    dot += double(have[i]) * (*want)[i];
    nw += double((*want)[i]) * (*want)[i];
    nh += double(have[i]) * have[i];
  }
  EXPECT_NEAR(dot / std::sqrt(nw * nh), 1.0, 1e-5);
  EXPECT_EQ(Services::lessonIDs(load()->List()), (std::set<std::string>{a.ID, b.ID}));
  expectRepairedAndInLine(r);
}

TEST_F(LearningRepairTest, NoteWhosePointDiffersIsEmbeddedAgain) {
  auto l = load();
  const Pattern n = addNote(*l, "shipping times");
  const Pattern other = addNote(*l, "return policy");
  // A validation cut short after its payload change: the point says
  // validated, learning.json still says candidate.
  ASSERT_OK(store_->SetPayloadByDoc(patternDocID(n.ID), {{"status", core::json::Value("validated")},
                                                         {"owner_confidence", core::json::Value(int64_t(80))}}));
  arm("validate working knowledge " + n.ID);

  LearningRepair r = repair();
  EXPECT_TRUE(mentions(r.found, "owner_confidence, status")) << core::JoinStrings(r.found, "\n");
  EXPECT_FALSE(mentions(r.found, other.ID)) << "the other note's point matches it";
  auto points = learnedPoints();
  EXPECT_EQ(points[n.ID].Find("status")->String(), "candidate");
  EXPECT_EQ(points[n.ID].Find("owner_confidence")->Int64(), n.OwnerConfidence);
  expectRepairedAndInLine(r);
}

// The removal in flight had deleted the point; the person asked for it, so
// it is completed: no model is asked, and the entry leaves learning.json
// (a rejected candidate with versioned sources leaves its tombstone, as the
// rejection would have).
class LearningRemovalRepairTest : public LearningRepairTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LearningRemovalRepairTest, RemovalInFlightIsCompleted) {
  const bool lesson = GetParam();
  auto l = load();
  const Lesson keptLesson = addLesson(*l, "quote exactly");
  const Pattern keptNote = addNote(*l, "warranty");
  std::string id;
  if (lesson) {
    id = addLesson(*l, "an outdated lesson").ID;
    ASSERT_OK(store_->DeleteByDoc(lessonDocID(id)));
    arm(std::string(kOpDeleteLesson) + id);
  } else {
    id = addNote(*l, "an outdated note").ID;
    ASSERT_OK(store_->DeleteByDoc(patternDocID(id)));
    arm(std::string(kOpDeleteNote) + id);
  }
  const int embeds = ollama_->Calls(O::kEmbed);
  LearningRepair r = repair();
  EXPECT_EQ(ollama_->Calls(O::kEmbed), embeds) << "completing a removal needs no model";
  EXPECT_TRUE(mentions(r.repaired, "Completed the removal")) << core::JoinStrings(r.repaired, "\n");
  expectRepairedAndInLine(r);
  auto after = load();
  EXPECT_EQ(Services::lessonIDs(after->List()), std::set<std::string>{keptLesson.ID});
  std::set<std::string> notes;
  for (const Pattern& p : after->ListPatterns()) notes.insert(p.ID);
  EXPECT_EQ(notes, std::set<std::string>{keptNote.ID});
  auto disk = decodeLearningDisk(learningBytes());
  ASSERT_OK(disk);
  if (lesson) {
    EXPECT_TRUE(disk->doc.Rejections.empty());
  } else {
    ASSERT_EQ(disk->doc.Rejections.size(), 1u);
    EXPECT_EQ(disk->doc.Rejections[0].Topic, "an outdated note");
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, LearningRemovalRepairTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Lesson" : "Note"; });

// Where a step cannot be proved, nothing at all changes: learning.json,
// every point and the marker stay byte for byte, and the outcome says why.
// The state needs every kind of repair (an orphan point, a lesson without
// its point), so a repair that went ahead with any step would show.
struct UnprovableCase {
  const char* name;
  const char* why;  // part of the attention sentence
  std::function<void(LearningRepairTest&)> breakIt;
  bool shortContext = false;  // the caller's context ends after 300 ms
};
void PrintTo(const UnprovableCase& c, std::ostream* os) { *os << c.name; }

class LearningUnprovableRepairTest : public LearningRepairTest, public ::testing::WithParamInterface<UnprovableCase> {};

TEST_P(LearningUnprovableRepairTest, NothingChanges) {
  auto l = load();
  const Lesson a = addLesson(*l, "keep answers short");
  addLesson(*l, "name the source");
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(a.ID)));
  Lesson lost{"0badc0de-0000-4000-8000-000000000002", "never saved", "global", core::Now()};
  store::Point p = lessonPoint(lost, std::vector<float>(testing::kDim, 0.5f));
  ASSERT_OK(store_->Upsert(std::span(&p, 1)));
  arm("add lesson " + lost.ID);
  GetParam().breakIt(*this);

  const std::string fileBefore = learningBytes();
  const auto pointsBefore = qdrant_->Points(testing::kCollection);
  auto markerBefore = platform::ReadFile(markerPath());
  ASSERT_OK(markerBefore);
  std::set<std::string> namesBefore;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    namesBefore.insert(e.path().filename().string());

  auto bounded =
      core::WithTimeout(learningRepairBg(), GetParam().shortContext ? std::chrono::milliseconds(300) : std::chrono::hours(1));
  const core::Context& ctx = bounded.ctx;
  const auto start = std::chrono::steady_clock::now();
  LearningRepair r = repair(false, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the repair waited for the model";
  bounded.cancel();

  EXPECT_TRUE(r.markerFound);
  EXPECT_FALSE(r.inLine());
  EXPECT_NE(r.attention.find(GetParam().why), std::string::npos) << r.attention;
  EXPECT_FALSE(r.needsPerson.empty());
  EXPECT_FALSE(r.markersRemoved);
  EXPECT_TRUE(r.repaired.empty()) << core::JoinStrings(r.repaired, "\n");
  EXPECT_EQ(learningBytes(), fileBefore);
  auto pointsAfter = qdrant_->Points(testing::kCollection);
  ASSERT_EQ(pointsAfter->size(), pointsBefore->size());
  for (size_t i = 0; i < pointsAfter->size(); ++i) {
    EXPECT_EQ((*pointsAfter)[i].ID, (*pointsBefore)[i].ID);
    EXPECT_EQ((*pointsAfter)[i].Payload, (*pointsBefore)[i].Payload);
    EXPECT_EQ((*pointsAfter)[i].Vector, (*pointsBefore)[i].Vector);
  }
  EXPECT_EQ(platform::ReadFile(markerPath()).value_or(""), *markerBefore);
  std::set<std::string> namesAfter;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    namesAfter.insert(e.path().filename().string());
  EXPECT_EQ(namesAfter, namesBefore) << "no file was added or removed (no quarantine copy either)";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LearningUnprovableRepairTest,
    ::testing::Values(
        UnprovableCase{"UnknownMarkerSchema", "cannot check",
                       [](LearningRepairTest& t) {
                         std::filesystem::remove(t.markerPath());
                         t.writeMarker(R"({"schema_version": 3, "kind": "cross_store_transaction", )"
                                       R"("token": "00112233445566778899aabbccddeeff", "operation": "add lesson x"})");
                       }},
        UnprovableCase{"MarkerNotJSON", "cannot check",
                       [](LearningRepairTest& t) {
                         std::filesystem::remove(t.markerPath());
                         t.writeMarker("{\"schema_version\": 2, ");
                       }},
        UnprovableCase{"LearningFileDamaged", "learning.json cannot be read",
                       [](LearningRepairTest& t) {
                         ASSERT_OK(persist::WriteBytes(t.dataDir() + "/learning.json", "{\"lessons\": [", 0644));
                       }},
        UnprovableCase{"StoreDown", "vector store did not answer", [](LearningRepairTest& t) { t.refuseStore(); }},
        UnprovableCase{"ModelFails", "local AI did not answer",
                       [](LearningRepairTest& t) { t.ollama_->FailWith(O::kEmbed, 0, 500, "model not loaded"); }},
        UnprovableCase{"ModelStalls", "local AI did not answer",
                       [](LearningRepairTest& t) { t.ollama_->SetFault(O::kEmbed, {.Stall = true}); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A ".clearing-" file is written only after the change ended, done or
// undone: it proves nothing about an entry, so even when it names a
// removal, a lesson without its point is embedded again, never dropped.
TEST_F(LearningRepairTest, UnfinishedMarkerRemovalIsCleanedUpWithoutRollingForward) {
  auto l = load();
  const Lesson a = addLesson(*l, "use metric units");
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(a.ID)));
  const std::string token = arm(std::string(kOpDeleteLesson) + a.ID);
  std::filesystem::rename(markerPath(), markerPath() + std::string(kClearingInfix) + token);

  LearningRepair r = repair();
  EXPECT_TRUE(r.markerFound);
  EXPECT_TRUE(r.operation.empty());
  EXPECT_TRUE(mentions(r.found, "unfinished removal")) << core::JoinStrings(r.found, "\n");
  EXPECT_EQ(Services::lessonIDs(load()->List()), std::set<std::string>{a.ID}) << "the lesson is kept";
  EXPECT_EQ(pointLessonIDs(), std::set<std::string>{a.ID});
  expectRepairedAndInLine(r);
}

// Without a marker nothing says a change was cut short: an automatic start
// reports a difference and leaves it; the person's repair brings it in line.
TEST_F(LearningRepairTest, WithoutMarkerOnlyThePersonsRepairChangesAnything) {
  auto l = load();
  addLesson(*l, "answer politely");
  Lesson lost{"0badc0de-0000-4000-8000-000000000003", "stray", "global", core::Now()};
  store::Point p = lessonPoint(lost, std::vector<float>(testing::kDim, 0.5f));
  ASSERT_OK(store_->Upsert(std::span(&p, 1)));

  LearningRepair automatic = repair(false);
  EXPECT_FALSE(automatic.markerFound);
  EXPECT_FALSE(automatic.inLine());
  EXPECT_TRUE(automatic.repaired.empty());
  EXPECT_TRUE(pointLessonIDs().count(lost.ID));

  LearningRepair asked = repair(true);
  EXPECT_TRUE(asked.inLine()) << asked.attention;
  EXPECT_FALSE(asked.markersRemoved) << "there was none";
  EXPECT_FALSE(pointLessonIDs().count(lost.ID));
  EXPECT_EQ(Services::lessonIDs(load()->List()), pointLessonIDs());

  LearningRepair clean = repair(false);
  EXPECT_TRUE(clean.inLine()) << clean.attention;
  EXPECT_TRUE(clean.found.empty()) << core::JoinStrings(clean.found, "\n");
}

// The marker goes last: when its removal fails, the repairs before it stand
// (each is safe to repeat), the marker stays and the outcome says so; the
// next repair finds the stores in line and removes it.
TEST_F(LearningRepairTest, MarkerStaysWhenItsRemovalFails) {
  auto l = load();
  addLesson(*l, "spell out abbreviations");
  Lesson lost{"0badc0de-0000-4000-8000-000000000004", "never saved", "global", core::Now()};
  store::Point p = lessonPoint(lost, std::vector<float>(testing::kDim, 0.5f));
  ASSERT_OK(store_->Upsert(std::span(&p, 1)));
  arm("add lesson " + lost.ID);

  persist::fileOps ops;
  ops.remove = [](const std::string& path) { return core::Errorf("remove {}: input/output error", path); };
  auto r = RepairLearningAgainstStoreWithOps(learningRepairBg(), dataDir(), *store_, llm_.get(), false, ops);
  ASSERT_OK(r);
  EXPECT_FALSE(r->inLine());
  EXPECT_NE(r->attention.find("input/output error"), std::string::npos) << r->attention;
  EXPECT_FALSE(r->markersRemoved);
  EXPECT_EQ(markerFiles(), std::vector<std::string>{std::string(kUnsafeMarkerFile)});
  EXPECT_FALSE(pointLessonIDs().count(lost.ID));
  EXPECT_ERR(load()->PersistenceError());

  LearningRepair again = repair();
  EXPECT_TRUE(again.found.size() == 1) << core::JoinStrings(again.found, "\n");
  expectRepairedAndInLine(again);
}

}  // namespace
}  // namespace vemo::learning
