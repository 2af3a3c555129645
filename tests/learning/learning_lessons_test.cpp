// Lessons on the Qdrant and Ollama stand-ins: the prefix rule, ids, adding,
// listing and removing in both stores, and the relevance search by meaning
// and scope.
#include "internal/learning/lessons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "internal/platform/file.h"
#include "tests/learning/learning_fixture.h"
#include "tests/learning/notes_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::learning {
namespace {

using testsupport::MessageOf;
using testing::kDim;
using testing::StandInsTest;
using Q = demo::QdrantStandIn;

// The prefix goes as often as it repeats, with the white space around it, and case matters. It
// counts only as a whole word: the end of the text, a space, a colon or another "!" ends it, while
// a letter or digit, including a non-ASCII letter such as "ё", makes it ordinary text that is kept
// whole.
TEST(InstructionText, PrefixRule) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"!learn Use metric units", "Use metric units"},
      {"  !learn   Use metric units  ", "Use metric units"},
      {"!learn !learn x", "x"},
      {"!learn!learn x", "x"},
      {"!learn", ""},
      {"!learn   ", ""},
      {"!learned", "!learned"},
      {"!learn2", "!learn2"},
      {"!learnё", "!learnё"},
      {"!Learn x", "!Learn x"},
      {"!learn: x", ": x"},
      {"!learn\t\nx", "x"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(instructionText(c.in), c.want) << c.in;
}

// The same text must give two different ids, because the text alone does not identify a lesson:
// two lessons may share their words and still need separate points.
TEST(LessonID, ShapeAndUniqueness) {
  std::string a = lessonID("same");
  std::string b = lessonID("same");
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    // Groups of 8, 4, 4, 4 and 12 hex digits make 32, and the four dashes at 8, 13, 18 and 23
    // bring the id to 36 characters.
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        // Upper-case hex digits fail here.
        EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
  }
}

// The helpers write points past the learning store, so a test can choose rank, scope and payload
// freely, including points that AddLesson would not produce.
class LessonsTest : public StandInsTest {
 protected:
  core::Context bg() const { return core::Context::Background(); }

  // A point of level "lesson" written directly, with a vector whose cosine
  // to the unit vector e0 falls with rank; when of is given and the text is
  // one, of holds its lesson too (only such points are ever used).
  void putHit(int rank, const core::json::Value& text, std::string scope, Learning* of = nullptr) {
    store::Point p;
    // The id comes from the rank alone, so rank 7 ends in 000000000007, and a second call with the
    // same rank replaces the earlier point.
    p.ID = "00000000-0000-0000-0000-" + fmt::format("{:012d}", rank);
    p.Vector.assign(kDim, 0.0f);
    p.Vector[0] = 1.0f;
    // The cosine to e0 is 1/sqrt(1 + 0.01 * rank²): about 0.995 for rank 1, 0.894 for rank 5 and
    // 0.743 for rank 9. Lower ranks therefore come first in the search.
    p.Vector[1] = 0.1f * static_cast<float>(rank);
    p.Payload["level"] = core::json::Value("lesson");
    // A null text leaves the key out altogether, which is a different case from a text that is
    // present but not a string.
    if (!text.IsNull()) p.Payload["text"] = text;
    p.Payload["scope"] = core::json::Value(scope);
    p.Payload["doc_id"] = core::json::Value("lesson-" + p.ID);
    // The held lesson gets the point's own id and text, since a hit whose text differs from its
    // lesson's is not used.
    if (of && text.IsString()) learningTestAccess::holdLesson(*of, {p.ID, text.String(), scope, core::Now()});
    // A failed assertion here leaves this helper only; the calling test runs on.
    ASSERT_OK(store_->Upsert(std::span(&p, 1)));
  }
  std::vector<float> e0() const {
    std::vector<float> v(kDim, 0.0f);
    v[0] = 1.0f;
    return v;
  }
  // A store that holds one lesson, so that the search runs.
  std::shared_ptr<Learning> storeWithALesson() {
    // The scope names something no query in these tests mentions, so the filler is not returned.
    // Its point still sits in the vector store and can take up a hit.
    auto l = load();
    EXPECT_OK(l->AddLesson(bg(), "unrelated filler about gardening", "book:nothing-matches-this").err);
    return l;
  }
};

TEST_F(LessonsTest, AddWritesTheRecordAndThePoint) {
  auto l = load();
  auto r = l->AddLesson(bg(), "!learn  Use metric units", "book:Atlas");
  ASSERT_OK(r.err);
  EXPECT_EQ(r.lesson.Text, "Use metric units");
  EXPECT_EQ(r.lesson.Scope, "book:Atlas");
  auto points = qdrant_->Points(testing::kCollection);
  ASSERT_TRUE(points.has_value());
  // Later lines index the first point, so the test has to stop here if the count is wrong.
  ASSERT_EQ(points->size(), 1u);
  const auto& p = (*points)[0];
  EXPECT_EQ(p.ID.String(), r.lesson.ID);
  core::json::Value want = core::json::Value::NewMap({
      {"level", core::json::Value("lesson")},
      {"text", core::json::Value("Use metric units")},
      {"scope", core::json::Value("book:Atlas")},
      {"lesson_id", core::json::Value(r.lesson.ID)},
      {"doc_id", core::json::Value("lesson-" + r.lesson.ID)},
      {"title", core::json::Value("lesson")},
  });
  // Comparing the whole encoded payload also catches a key too many, not just a missing or wrong
  // one.
  EXPECT_EQ(demo::EncodeJSON(p.Payload), demo::EncodeJSON(want));
  // The vector is the embedding of the text (the stand-in normalises both).
  auto embedded = demo::HashEmbed("Use metric units", kDim);
  ASSERT_EQ(p.Vector.size(), embedded.size());
  for (size_t i = 0; i < embedded.size(); ++i) EXPECT_NEAR(p.Vector[i], embedded[i], 1e-5);

  learningDisk disk;
  ASSERT_OK(core::json::Unmarshal(*platform::ReadFile(dir_ / "learning.json"), disk));
  EXPECT_EQ(disk.SchemaVersion, 2);
  ASSERT_TRUE(disk.Lessons.has_value());
  ASSERT_EQ(disk.Lessons->size(), 1u);
  EXPECT_EQ((*disk.Lessons)[0].ID, r.lesson.ID);
  // Compared in nanoseconds, so a creation time rounded on its way to the file would fail.
  EXPECT_EQ((*disk.Lessons)[0].Created.UnixNano(), r.lesson.Created.UnixNano());
  EXPECT_FALSE(disk.Patterns.has_value()) << "a list that never held an entry stays null";

  // A second load from the same folder shows that the saved file alone is enough to bring the
  // lesson back.
  auto again = load();
  ASSERT_OK(again->PersistenceError());
  ASSERT_EQ(again->List().size(), 1u);
  EXPECT_EQ(again->List()[0].Scope, "book:Atlas");
}

// An empty scope is stored as "global". Equal texts are not merged: each call adds its own lesson
// and its own point.
TEST_F(LessonsTest, DefaultScopeAndTwoIdsForTheSameText) {
  auto l = load();
  auto a = l->AddLesson(bg(), "Cite page numbers", "");
  auto b = l->AddLesson(bg(), "Cite page numbers", "");
  ASSERT_OK(a.err);
  ASSERT_OK(b.err);
  EXPECT_EQ(a.lesson.Scope, "global");
  EXPECT_NE(a.lesson.ID, b.lesson.ID);
  EXPECT_EQ(pointLessonIDs(), (std::set<std::string>{a.lesson.ID, b.lesson.ID}));
  EXPECT_EQ(l->LessonCount(), 2u);
}

TEST_F(LessonsTest, BadTextsAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The \xe9 byte opens a multi-byte UTF-8 sequence, but a space follows it, so the text is
  // invalid. The repeated command strips down to nothing and counts as empty.
  const std::vector<Case> cases = {
      {"empty", "", "lesson text is empty; nothing was stored"},
      {"blank", " \t\n", "lesson text is empty; nothing was stored"},
      {"only the command", "!learn", "lesson text is empty; nothing was stored"},
      {"command, scope prefix removed by the caller, command", "!learn !learn ",
       "lesson text is empty; nothing was stored"},
      {"not UTF-8", "caf\xe9 au lait", "lesson text is not valid UTF-8; nothing was stored"},
  };
  auto l = load();
  for (const Case& c : cases) {
    auto r = l->AddLesson(bg(), c.text, "");
    EXPECT_EQ(MessageOf(r.err), c.want) << c.name;
    EXPECT_TRUE(r.lesson.ID.empty()) << c.name;
  }
  EXPECT_EQ(l->LessonCount(), 0u);
  // No embedding and no scroll was requested and learning.json was not created, so the text is
  // checked before any of these steps. The store also stays usable after a refusal.
  EXPECT_EQ(ollama_->Calls(demo::OllamaStandIn::kEmbed), 0);
  EXPECT_EQ(qdrant_->Calls(Q::kScroll), 0);
  EXPECT_FALSE(platform::ReadFile(dir_ / "learning.json").has_value());
  EXPECT_OK(l->PersistenceError());
}

TEST_F(LessonsTest, DeleteRemovesBothAndUnknownIdsChangeNothing) {
  auto l = load();
  auto a = l->AddLesson(bg(), "Keep answers short", "");
  auto b = l->AddLesson(bg(), "Use metric units", "");
  ASSERT_OK(a.err);
  ASSERT_OK(b.err);
  ASSERT_OK(l->DeleteLesson(a.lesson.ID));
  EXPECT_EQ(pointLessonIDs(), (std::set<std::string>{b.lesson.ID}));
  ASSERT_EQ(l->List().size(), 1u);
  EXPECT_EQ(l->List()[0].ID, b.lesson.ID);

  const std::string before = *platform::ReadFile(dir_ / "learning.json");
  // Deleting an unknown id succeeds, and the file must stay the same byte for byte.
  ASSERT_OK(l->DeleteLesson("no-such-lesson"));
  EXPECT_EQ(*platform::ReadFile(dir_ / "learning.json"), before);
  EXPECT_EQ(pointLessonIDs(), (std::set<std::string>{b.lesson.ID}));

  ASSERT_OK(l->DeleteLesson(b.lesson.ID));
  EXPECT_TRUE(pointLessonIDs().empty());
  // A list that has lost its last lesson is saved as [], unlike one that never held an entry,
  // which is saved as null.
  EXPECT_NE(platform::ReadFile(dir_ / "learning.json")->find("\"lessons\": []"), std::string::npos);
}

TEST_F(LessonsTest, ListStripsThePrefixWhileSearchReturnsTheStoredText) {
  // The file is written by hand because AddLesson strips the prefix before it stores a text. Its
  // id is the one putHit builds for rank 1, so the point and the lesson belong together without
  // passing the store to putHit.
  dir_.Write(
      "learning.json",
      R"({"schema_version":2,"lessons":[{"id":"00000000-0000-0000-0000-000000000001","text":"!learn Be brief","scope":"global"}],"patterns":[],"proposals":{}})");
  putHit(1, core::json::Value("!learn Be brief"), "global");
  auto l = load();
  ASSERT_OK(l->PersistenceError());
  ASSERT_EQ(l->List().size(), 1u);
  EXPECT_EQ(l->List()[0].Text, "Be brief");
  EXPECT_EQ(l->RelevantLessonsContext(bg(), e0(), "anything", 3), std::vector<std::string>{"!learn Be brief"});
}

// A scope with a name after its first colon applies when the query contains that name, in any case
// and even inside a longer word: "atlases" matches Atlas. For "topic:tariffs:eu" the name is
// "tariffs:eu", so "tariffs" alone is not enough. A scope without a colon, or with nothing after
// it, applies to any query.
TEST_F(LessonsTest, RelevanceByScope) {
  struct Case {
    const char* scope;
    const char* query;
    bool used;
  };
  const Case cases[] = {
      {"book:Atlas", "What does the ATLAS say?", true},
      {"book:Atlas", "Which atlases cover it?", true},
      {"book:Atlas", "What does the map say?", false},
      {"topic:", "anything at all", true},
      {"misc", "anything at all", true},
      {"Global", "anything at all", true},
      {"global", "anything at all", true},
      {"", "anything at all", true},
      {"topic:tariffs:eu", "about tariffs:eu rules", true},
      {"topic:tariffs:eu", "about tariffs rules", false},
  };
  auto l = storeWithALesson();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Every round overwrites the rank 1 point, and the text carries the case number, so a result
    // left from an earlier round cannot pass for this one.
    putHit(1, core::json::Value(fmt::format("lesson {}", i)), c.scope, l.get());
    // With topK 1 the search asks for two hits, enough for both points in the store, so the filler
    // cannot push the tested one out.
    auto got = l->RelevantLessonsContext(bg(), e0(), c.query, 1);
    if (c.used) {
      EXPECT_EQ(got, std::vector<std::string>{fmt::format("lesson {}", i)}) << c.scope << " / " << c.query;
    } else {
      EXPECT_TRUE(got.empty() || got[0] != fmt::format("lesson {}", i)) << c.scope << " / " << c.query;
    }
  }
}

TEST_F(LessonsTest, RelevanceLooksAtTwiceTopKHitsOnly) {
  auto l = storeWithALesson();
  // Removes the filler's point but not its lesson: the store still holds a lesson, and none of the
  // four hits is spent on the filler.
  ASSERT_OK(store_->DeleteByDoc("lesson-" + l->List()[0].ID));
  putHit(1, core::json::Value("about atlas one"), "book:One", l.get());
  putHit(2, core::json::Value("about atlas two"), "book:Two", l.get());
  putHit(3, core::json::Value("about atlas three"), "book:Three", l.get());
  putHit(4, core::json::Value("fourth"), "global", l.get());
  putHit(5, core::json::Value("fifth"), "global", l.get());
  qdrant_->ClearRecord();
  // topK 2 asks for four hits. Ranks 1 to 3 drop out by scope and rank 4 stays; "fifth" would
  // apply too but lies beyond the limit, so one text comes back instead of two.
  EXPECT_EQ(l->RelevantLessonsContext(bg(), e0(), "a question", 2), std::vector<std::string>{"fourth"});
  auto searches = qdrant_->Requests(Q::kSearch);
  // A short result does not lead to a second search.
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_NE(searches[0].Body.find("\"limit\":4"), std::string::npos) << searches[0].Body;
  EXPECT_NE(searches[0].Body.find("\"lesson\""), std::string::npos) << searches[0].Body;
}

TEST_F(LessonsTest, RelevanceSkipsHitsWithoutTextAndStopsAtTopK) {
  auto l = storeWithALesson();
  // Ranks 1 and 2 come first but offer no usable text: one has no text key, the other a number.
  // Three good lessons follow, so getting two shows the cut at topK, best first.
  putHit(1, core::json::Value(), "global");
  putHit(2, core::json::Value(42), "global");
  putHit(3, core::json::Value("kept one"), "global", l.get());
  putHit(4, core::json::Value("kept two"), "global", l.get());
  putHit(5, core::json::Value("kept three"), "global", l.get());
  EXPECT_EQ(l->RelevantLessonsContext(bg(), e0(), "q", 2), (std::vector<std::string>{"kept one", "kept two"}));
}

// Points of lessons learning.json does not hold (deleted, the index kept
// them) and a point holding another text than its lesson's rank above the
// lessons held: none of them is used, and they never crowd out the rest.
TEST_F(LessonsTest, RelevanceUsesOnlyTheLessonsHeldNow) {
  auto l = storeWithALesson();
  // Six deleted points outrank everything held, more than the four hits that topK 2 allows, so
  // hits spent on them would leave no room for the held lessons.
  for (int rank = 1; rank <= 6; ++rank) putHit(rank, core::json::Value(fmt::format("deleted {}", rank)), "global");
  putHit(7, core::json::Value("older words"), "global");
  // Same id as the rank 7 point but other words: neither the old text nor the new one may be
  // returned.
  learningTestAccess::holdLesson(*l, {"00000000-0000-0000-0000-000000000007", "newer words", "global", core::Now()});
  putHit(8, core::json::Value("held one"), "global", l.get());
  putHit(9, core::json::Value("held two"), "global", l.get());
  EXPECT_EQ(l->RelevantLessonsContext(bg(), e0(), "q", 2), (std::vector<std::string>{"held one", "held two"}));
}

TEST_F(LessonsTest, RelevanceReturnsNothingWithoutSearchingWhenItNeedNot) {
  // Loaded before any lesson is saved in the folder, so it holds none, and the orphan point alone
  // must not produce a result.
  auto empty = load();
  putHit(1, core::json::Value("orphan point"), "global");
  qdrant_->ClearRecord();
  EXPECT_TRUE(empty->RelevantLessonsContext(bg(), e0(), "q", 3).empty()) << "no lessons";
  auto l = storeWithALesson();
  qdrant_->ClearRecord();
  EXPECT_TRUE(l->RelevantLessonsContext(bg(), e0(), "q", 0).empty()) << "topK 0";
  EXPECT_TRUE(l->RelevantLessonsContext(bg(), e0(), "q", -1).empty()) << "topK below 0";
  EXPECT_EQ(qdrant_->Calls(Q::kSearch), 0);
  qdrant_->FailWith(Q::kSearch, 0, 500, "down");
  // A failed search looks to the caller just like one that found nothing: an empty list and no
  // error.
  EXPECT_TRUE(l->RelevantLessonsContext(bg(), e0(), "q", 3).empty()) << "failed search";
  // One call in total, so the failed search was not tried again.
  EXPECT_EQ(qdrant_->Calls(Q::kSearch), 1);
}

}  // namespace
}  // namespace vemo::learning
