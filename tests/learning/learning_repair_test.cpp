// The learning repair against the stand-ins: each broken state is built
// directly (points written or deleted behind the store's back, a marker
// armed by hand), the repair runs, and the test checks what learning.json,
// the points, the marker files and the list of entries waiting for a new
// embedding hold afterwards, and that the ordinary load is healthy again
// (or, where nothing can be proved, that nothing changed at all). The run
// over the list (the job after start) embeds what the repair listed.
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
#include <thread>
#include <vector>

#include "internal/core/strings.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/learning/reembed_list.h"
#include "internal/learning/transaction.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/learning/learning_fixture.h"
#include "tests/support/printers.h"
#include "tests/support/wait.h"

namespace vemo::learning {
namespace {

using Q = demo::QdrantStandIn;
using O = demo::OllamaStandIn;

core::Context learningRepairBg() { return core::Context::Background(); }

// A failing comparison of re-embed lists names each entry's kind and id.
TEST(ReembedEntryPrinter, NamesTheKindAndTheID) {
  const std::vector<ReembedEntry> list{{std::string(kReembedLesson), "4f1c"}, {std::string(kReembedNote), "n-2"}};
  EXPECT_EQ(::testing::PrintToString(list), R"({ lesson "4f1c", note "n-2" })");
}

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
    auto r = RepairLearningAgainstStore(ctx, dir_.path(), *store_, personAsked);
    EXPECT_OK(r);
    return r ? *r : LearningRepair{};
  }

  // The entries waiting for a new embedding; a list that cannot be read
  // fails the test.
  std::vector<ReembedEntry> listed() const {
    auto l = ReadReembedList(dir_.path());
    EXPECT_OK(l);
    return l ? *l : std::vector<ReembedEntry>{};
  }

  // The run over the list that the job makes after start.
  ReembedRun runList(Learning& l, std::chrono::milliseconds modelWait = std::chrono::seconds(60)) {
    ReembedRunHooks hooks;
    hooks.poll = std::chrono::milliseconds(20);
    return EmbedListedEntries(learningRepairBg(), l, modelWait, hooks);
  }

  // The cosine of the stored point's vector with the embedding of text.
  double cosineWithEmbedding(const std::string& pointID, const std::string& text) {
    auto want = llm_->Embed(learningRepairBg(), text);
    EXPECT_OK(want);
    std::vector<float> have = pointVector(pointID);
    if (!want || have.size() != want->size()) return 0;
    double dot = 0, nw = 0, nh = 0;
    for (size_t i = 0; i < have.size(); ++i) {
      dot += double(have[i]) * (*want)[i];
      nw += double((*want)[i]) * (*want)[i];
      nh += double(have[i]) * have[i];
    }
    return dot / std::sqrt(nw * nh);
  }

  // After a whole repair (and the run over what it listed): the ordinary
  // load is healthy, no marker file and no list is left, and every lesson
  // and note has exactly its point.
  void expectRepairedAndInLine(const LearningRepair& r) {
    EXPECT_TRUE(r.inLine()) << r.attention;
    EXPECT_TRUE(r.markersRemoved);
    EXPECT_TRUE(markerFiles().empty());
    EXPECT_FALSE(std::filesystem::exists(ReembedListPath(dir_.path())));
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
  // Named by its words, never by its id.
  EXPECT_TRUE(mentions(r.repaired, "Deleted the point of the lesson \"a lesson that was never saved\""))
      << core::JoinStrings(r.repaired, "\n");
  EXPECT_FALSE(mentions(r.repaired, lost.ID)) << core::JoinStrings(r.repaired, "\n");
  EXPECT_TRUE(mentions(r.found, "holds a point of the lesson \"a lesson that was never saved\", which is not in"))
      << core::JoinStrings(r.found, "\n");
  EXPECT_EQ(pointLessonIDs(), std::set<std::string>{kept.ID});
  EXPECT_EQ(ollama_->Calls(O::kEmbed), embeds) << "a deletion needs no model";
  expectRepairedAndInLine(r);
}

// The repair runs before the local AI is started: a lesson without its
// point is listed (durably, before the marker goes) and never embedded by
// the repair; the run over the list embeds it and empties the list.
TEST_F(LearningRepairTest, LessonWithoutPointIsListedThenEmbeddedByTheRun) {
  auto l = load();
  const Lesson a = addLesson(*l, "cite the page number");
  const Lesson b = addLesson(*l, "prefer the newest source");
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(a.ID)));
  // The older marker form does not say what was in flight.
  writeMarker(R"({"schema_version": 1, "reason": "a compensation failed", "recorded_at": "2026-01-01T00:00:00Z"})");

  const int embeds = ollama_->Calls(O::kEmbed);
  LearningRepair r = repair();
  EXPECT_EQ(ollama_->Calls(O::kEmbed), embeds) << "the repair never asks the local AI";
  EXPECT_TRUE(r.inLine()) << r.attention;
  EXPECT_TRUE(r.operation.empty());
  EXPECT_TRUE(r.markersRemoved);
  EXPECT_TRUE(mentions(r.found, a.ID)) << core::JoinStrings(r.found, "\n");
  EXPECT_TRUE(mentions(r.repaired, "Listed 1 lesson or note")) << core::JoinStrings(r.repaired, "\n");
  EXPECT_EQ(r.reembedListed, 1u);
  EXPECT_EQ(listed(), (std::vector<ReembedEntry>{{"lesson", a.ID}}));
  EXPECT_FALSE(pointLessonIDs().count(a.ID));

  auto served = load();
  ASSERT_OK(served->PersistenceError());
  ReembedRun run = runList(*served);
  EXPECT_OK(run.err);
  EXPECT_EQ(run.stored, 1u);
  EXPECT_EQ(run.left, 0u);
  auto points = learnedPoints();
  ASSERT_TRUE(points.count(a.ID));
  EXPECT_EQ(points[a.ID].Find("text")->String(), a.Text);
  EXPECT_EQ(points[a.ID].Find("doc_id")->String(), lessonDocID(a.ID));
  // The vector is the lesson text's embedding (the stand-in keeps it
  // normalised, so compare directions).
  EXPECT_NEAR(cosineWithEmbedding(a.ID, a.Text), 1.0, 1e-5);
  EXPECT_EQ(Services::lessonIDs(load()->List()), (std::set<std::string>{a.ID, b.ID}));
  expectRepairedAndInLine(r);
}

// Hundreds of lessons cut off from their points after a power cut: the
// report counts them instead of naming each by its id.
TEST_F(LearningRepairTest, ManyLessonsWithoutPointsAreCountedNotListedByID) {
  auto l = load();
  std::vector<Lesson> lessons;
  for (int i = 0; i < 8; ++i) lessons.push_back(addLesson(*l, fmt::format("rule number {} of the house style", i)));
  for (const Lesson& x : lessons) ASSERT_OK(store_->DeleteByDoc(lessonDocID(x.ID)));
  writeMarker(R"({"schema_version": 1, "reason": "a compensation failed", "recorded_at": "2026-01-01T00:00:00Z"})");

  LearningRepair r = repair();
  EXPECT_TRUE(r.inLine()) << r.attention;
  EXPECT_TRUE(mentions(r.found, "8 lessons or notes have no point in the vector store."))
      << core::JoinStrings(r.found, "\n");
  for (const Lesson& x : lessons) {
    EXPECT_FALSE(mentions(r.found, x.ID)) << core::JoinStrings(r.found, "\n");
    EXPECT_FALSE(mentions(r.repaired, x.ID)) << core::JoinStrings(r.repaired, "\n");
  }
  EXPECT_EQ(r.reembedListed, 8u);
}

// A point that still holds its entry's text but other payload values (a
// validation cut short after its payload change) is written back from its
// stored vector: no model, nothing listed.
TEST_F(LearningRepairTest, NoteWhosePayloadDiffersIsRestoredFromItsStoredVector) {
  auto l = load();
  const Pattern n = addNote(*l, "shipping times");
  const Pattern other = addNote(*l, "return policy");
  ASSERT_OK(store_->SetPayloadByDoc(patternDocID(n.ID), {{"status", core::json::Value("validated")},
                                                         {"owner_confidence", core::json::Value(int64_t(80))}}));
  const std::vector<float> vectorBefore = pointVector(n.ID);
  arm("validate working knowledge " + n.ID);

  const int embeds = ollama_->Calls(O::kEmbed);
  LearningRepair r = repair();
  EXPECT_EQ(ollama_->Calls(O::kEmbed), embeds) << "the stored vector still embeds the note's text";
  EXPECT_TRUE(mentions(r.found, "owner_confidence, status")) << core::JoinStrings(r.found, "\n");
  EXPECT_FALSE(mentions(r.found, other.ID)) << "the other note's point matches it";
  EXPECT_TRUE(mentions(r.repaired, "from its stored embedding")) << core::JoinStrings(r.repaired, "\n");
  EXPECT_TRUE(listed().empty());
  auto points = learnedPoints();
  EXPECT_EQ(points[n.ID].Find("status")->String(), "candidate");
  EXPECT_EQ(points[n.ID].Find("owner_confidence")->Int64(), n.OwnerConfidence);
  EXPECT_EQ(pointVector(n.ID), vectorBefore);
  expectRepairedAndInLine(r);
}

// A point of another text (an edit cut short after its upsert) cannot keep
// its vector: the note is listed and embedded from its text by the run.
TEST_F(LearningRepairTest, NoteWhosePointHoldsAnotherTextIsListed) {
  auto l = load();
  const Pattern n = addNote(*l, "opening hours");
  ASSERT_OK(store_->SetPayloadByDoc(patternDocID(n.ID), {{"text", core::json::Value("an edit never saved")}}));
  arm("update working knowledge " + n.ID);

  LearningRepair r = repair();
  EXPECT_TRUE(r.inLine()) << r.attention;
  EXPECT_EQ(listed(), (std::vector<ReembedEntry>{{"note", n.ID}}));
  auto served = load();
  EXPECT_OK(runList(*served).err);
  EXPECT_EQ(learnedPoints()[n.ID].Find("text")->String(), n.Text);
  EXPECT_NEAR(cosineWithEmbedding(n.ID, n.Topic + "\n" + n.Text), 1.0, 1e-5);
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

  LearningRepair r = repair();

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
        // Every key of the current form, only the version is one this
        // version does not know.
        UnprovableCase{"WrongVersionWithEveryKey", "cannot check",
                       [](LearningRepairTest& t) {
                         std::filesystem::remove(t.markerPath());
                         t.writeMarker(R"({"schema_version": 1, "kind": "cross_store_transaction", )"
                                       R"("token": "00112233445566778899aabbccddeeff", "operation": "add lesson x", )"
                                       R"("reason": "cross-store learning transaction \"add lesson x\" did not )"
                                       R"(complete", "recorded_at": "2026-12-15T10:00:00Z"})");
                       }},
        // A detached marker beside the live one is checked the same way.
        UnprovableCase{
            "DetachedMarkerOfAnotherVersion", "cannot check",
            [](LearningRepairTest& t) {
              const std::string token = "00112233445566778899aabbccddeeff";
              ASSERT_OK(persist::WriteBytes(
                  t.markerPath() + std::string(kClearingInfix) + token,
                  R"({"schema_version": 3, "kind": "cross_store_transaction", "token": ")" + token +
                      R"(", "operation": "add lesson x", "reason": "r", "recorded_at": "2026-12-15T10:00:00Z"})",
                  0600));
            }},
        UnprovableCase{"ReembedListUnreadable", "cannot be read",
                       [](LearningRepairTest& t) { std::filesystem::create_directory(ReembedListPath(t.dataDir())); }},
        UnprovableCase{"StoreDown", "vector store did not answer", [](LearningRepairTest& t) { t.refuseStore(); }}),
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
  EXPECT_EQ(listed(), (std::vector<ReembedEntry>{{"lesson", a.ID}}));
  EXPECT_OK(runList(*load()).err);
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
  auto r = RepairLearningAgainstStoreWithOps(learningRepairBg(), dataDir(), *store_, false, ops);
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

// The start after a power cut, with the local AI not up yet: the repair
// does every step that needs no model (an orphan point deleted, a removal
// completed, a point written back from its vector), lists the entries that
// need a new embedding, lets the marker go, and the store is healthy and
// takes the person's changes. The run waits for the local AI, gives up
// after its bound leaving the list as it was, and empties it once the local
// AI answers.
TEST_F(LearningRepairTest, ModelDownAtStartRepairsTheRestAndListsWhatNeedsEmbedding) {
  auto l = load();
  const Lesson a = addLesson(*l, "answer in short paragraphs");
  const Lesson b = addLesson(*l, "name the author");
  const Lesson removed = addLesson(*l, "a lesson being removed");
  const Pattern n = addNote(*l, "delivery areas");
  const Pattern restored = addNote(*l, "payment terms");
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(a.ID)));
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(b.ID)));
  ASSERT_OK(store_->DeleteByDoc(patternDocID(n.ID)));
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(removed.ID)));
  ASSERT_OK(store_->SetPayloadByDoc(patternDocID(restored.ID), {{"status", core::json::Value("validated")}}));
  Lesson lost{"0badc0de-0000-4000-8000-000000000005", "never saved", "global", core::Now()};
  store::Point p = lessonPoint(lost, std::vector<float>(testing::kDim, 0.5f));
  ASSERT_OK(store_->Upsert(std::span(&p, 1)));
  arm(std::string(kOpDeleteLesson) + removed.ID);
  ollama_->FailWith(O::kEmbed, 0, 500, "model not loaded");
  const int embeds = ollama_->Calls(O::kEmbed);

  LearningRepair r = repair();
  EXPECT_TRUE(r.inLine()) << r.attention;
  EXPECT_TRUE(r.markersRemoved);
  EXPECT_TRUE(markerFiles().empty());
  EXPECT_EQ(ollama_->Calls(O::kEmbed), embeds) << "the repair never asks the local AI";
  EXPECT_FALSE(pointLessonIDs().count(lost.ID)) << "the orphan point is deleted";
  EXPECT_EQ(pointNoteStatuses()[restored.ID], "candidate") << "the point is written back from its vector";
  EXPECT_EQ(listed(), (std::vector<ReembedEntry>{{"lesson", a.ID}, {"lesson", b.ID}, {"note", n.ID}}));
  EXPECT_EQ(r.reembedListed, 3u);

  auto served = load();
  ASSERT_OK(served->PersistenceError());
  EXPECT_EQ(Services::lessonIDs(served->List()), (std::set<std::string>{a.ID, b.ID})) << "the removal completed";

  // The local AI does not answer within the run's bound: nothing listed is
  // lost, and the run said it was waiting.
  std::vector<bool> waiting;
  ReembedRunHooks hooks;
  hooks.poll = std::chrono::milliseconds(20);
  hooks.waiting = [&](bool on) { waiting.push_back(on); };
  ReembedRun down = EmbedListedEntries(learningRepairBg(), *served, std::chrono::milliseconds(200), hooks);
  EXPECT_NE(testsupport::MessageOf(down.err).find("local AI did not answer"), std::string::npos)
      << testsupport::MessageOf(down.err);
  EXPECT_EQ(down.left, 3u);
  EXPECT_EQ(listed().size(), 3u);
  ASSERT_FALSE(waiting.empty());
  EXPECT_TRUE(waiting.front());
  EXPECT_FALSE(waiting.back());

  ollama_->ClearFaults(O::kEmbed);
  // The store takes the person's changes while entries wait.
  const Lesson added = addLesson(*served, "a lesson added while the list waits");
  EXPECT_TRUE(pointLessonIDs().count(added.ID));
  ReembedRun up = runList(*served);
  EXPECT_OK(up.err);
  EXPECT_EQ(up.stored, 3u);
  EXPECT_EQ(up.left, 0u);
  EXPECT_NEAR(cosineWithEmbedding(b.ID, b.Text), 1.0, 1e-5);
  EXPECT_NEAR(cosineWithEmbedding(n.ID, n.Topic + "\n" + n.Text), 1.0, 1e-5);
  expectRepairedAndInLine(r);
}

// Between the repair and the run the person removes a listed lesson and
// edits a listed note: the lesson is only dropped from the list (no point
// comes back), the note is embedded from its new text.
TEST_F(LearningRepairTest, EntriesChangedBeforeTheRunAreDroppedOrEmbeddedFromTheirCurrentText) {
  auto l = load();
  const Lesson gone = addLesson(*l, "a lesson the person removes");
  const Lesson kept = addLesson(*l, "a lesson that stays");
  const Pattern n = addNote(*l, "warranty terms");
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(gone.ID)));
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(kept.ID)));
  ASSERT_OK(store_->DeleteByDoc(patternDocID(n.ID)));
  arm("add lesson " + kept.ID);
  ASSERT_TRUE(repair().inLine());
  ASSERT_EQ(listed().size(), 3u);

  auto served = load();
  ASSERT_OK(served->DeleteLesson(gone.ID));
  PatternResult edited = served->UpdatePatternReview(learningRepairBg(), n.ID, "warranty terms",
                                                     "two years on every appliance", "", "", 0, {});
  ASSERT_OK(edited.err);

  ReembedRun run = runList(*served);
  EXPECT_OK(run.err);
  EXPECT_EQ(run.stored, 2u);
  EXPECT_EQ(run.gone, 1u);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(pointLessonIDs(), std::set<std::string>{kept.ID}) << "no point comes back for the removed lesson";
  auto points = learnedPoints();
  EXPECT_EQ(points[n.ID].Find("text")->String(), "two years on every appliance");
  EXPECT_NEAR(cosineWithEmbedding(n.ID, "warranty terms\ntwo years on every appliance"), 1.0, 1e-5);
  EXPECT_EQ(Services::lessonIDs(load()->List()), pointLessonIDs());
}

// A note edited while the run embeds its old text: the run sees the change
// when it takes the change lock to write, and embeds the new text instead,
// so the point never pairs the new text with the old text's vector. (The
// run's first embedding is held back long enough for the edit to take the
// lock first; the other order ends in the same state.)
TEST_F(LearningRepairTest, AnEntryEditedWhileItIsEmbeddedIsEmbeddedFromItsNewText) {
  auto l = load();
  const Pattern n = addNote(*l, "store hours");
  ASSERT_OK(store_->DeleteByDoc(patternDocID(n.ID)));
  ASSERT_OK(AddToReembedList(dataDir(), {{"note", n.ID}}));

  const int before = ollama_->Calls(O::kEmbed);
  ollama_->FailCall(O::kEmbed, before + 1, {.Delay = std::chrono::seconds(2)});
  ReembedRun run;
  std::thread runner([&] { run = runList(*l); });
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return ollama_->Calls(O::kEmbed) > before; }));
  PatternResult edited =
      l->UpdatePatternReview(learningRepairBg(), n.ID, "store hours", "open until nine on Fridays", "", "", 0, {});
  runner.join();
  ASSERT_OK(edited.err);
  EXPECT_OK(run.err);
  EXPECT_EQ(run.stored, 1u);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(learnedPoints()[n.ID].Find("text")->String(), "open until nine on Fridays");
  EXPECT_NEAR(cosineWithEmbedding(n.ID, "store hours\nopen until nine on Fridays"), 1.0, 1e-5);
}

// An entry leaves the list only once its point is stored: a vector store
// that refuses the write stops the run with the entry still listed (and no
// point half-written under another text); the next run stores it.
TEST_F(LearningRepairTest, EntryStaysListedUntilItsPointIsStored) {
  auto l = load();
  const Lesson a = addLesson(*l, "give the units of every figure");
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(a.ID)));
  arm("add lesson " + a.ID);
  ASSERT_TRUE(repair().inLine());
  ASSERT_EQ(listed(), (std::vector<ReembedEntry>{{"lesson", a.ID}}));

  auto served = load();
  qdrant_->FailWith(Q::kUpsert, 0, 500, "disk full");
  ReembedRun failed = runList(*served);
  EXPECT_NE(testsupport::MessageOf(failed.err).find("disk full"), std::string::npos)
      << testsupport::MessageOf(failed.err);
  EXPECT_EQ(failed.stored, 0u);
  EXPECT_EQ(failed.left, 1u);
  EXPECT_EQ(listed(), (std::vector<ReembedEntry>{{"lesson", a.ID}}));
  EXPECT_FALSE(pointLessonIDs().count(a.ID));

  qdrant_->ClearFaults(Q::kUpsert);
  ReembedRun run = runList(*served);
  EXPECT_OK(run.err);
  EXPECT_EQ(run.stored, 1u);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(pointLessonIDs(), std::set<std::string>{a.ID});
}

// A list that does not decode is set aside (its bytes kept beside it) and
// said: by the run, which asks for the repair, and by the repair, which
// finds every entry out of line again and lists them anew.
TEST_F(LearningRepairTest, DamagedListIsSetAsideAndSaid) {
  const std::string damaged = R"({"schema_version": 1, "entries": [{"kind": "lesson", )";
  auto copies = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(std::string(kReembedListFile) + ".corrupt-copy-")) out.push_back(e.path().string());
    }
    return out;
  };
  auto l = load();
  const Lesson a = addLesson(*l, "write dates as day month year");
  ASSERT_OK(store_->DeleteByDoc(lessonDocID(a.ID)));

  {
    SCOPED_TRACE("the run");
    ASSERT_OK(persist::WriteBytes(ReembedListPath(dataDir()), damaged, 0600));
    ReembedRun run = runList(*l);
    EXPECT_NE(testsupport::MessageOf(run.err).find("damaged"), std::string::npos) << testsupport::MessageOf(run.err);
    EXPECT_NE(testsupport::MessageOf(run.err).find("Repair the library"), std::string::npos)
        << testsupport::MessageOf(run.err);
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(run.setAside, copies()[0]);
    EXPECT_EQ(platform::ReadFile(copies()[0]).value_or(""), damaged);
    EXPECT_FALSE(std::filesystem::exists(ReembedListPath(dataDir())));
    std::filesystem::remove(copies()[0]);
  }
  {
    SCOPED_TRACE("the repair");
    ASSERT_OK(persist::WriteBytes(ReembedListPath(dataDir()), damaged, 0600));
    arm("add lesson " + a.ID);
    LearningRepair r = repair();
    EXPECT_TRUE(r.inLine()) << r.attention;
    EXPECT_TRUE(mentions(r.found, "damaged")) << core::JoinStrings(r.found, "\n");
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_TRUE(mentions(r.repaired, copies()[0])) << core::JoinStrings(r.repaired, "\n");
    EXPECT_EQ(listed(), (std::vector<ReembedEntry>{{"lesson", a.ID}}));
    EXPECT_OK(runList(*load()).err);
    expectRepairedAndInLine(r);
  }
}

}  // namespace
}  // namespace vemo::learning
