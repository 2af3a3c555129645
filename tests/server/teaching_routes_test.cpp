// Proposals, lessons and working-note review over a real learning and
// rulebook store: the review states a note moves through, proposal
// decisions with their statuses and guide notices, and one decision at a
// time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/filepath.h"
#include "internal/learning/patterns.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "internal/server/library/library.h"
#include "tests/server/knowledge_fixture.h"

namespace vemo::server::testing {
namespace {

// A body that doesn't decode is reported without ending the test, so the caller gets whatever was
// filled in and its own comparison usually fails as well. The raw body is printed because a
// refusal answers plain text, not JSON.
learning::Pattern patternOf(const testsupport::RawResponse& r) {
  learning::Pattern p;
  EXPECT_OK(core::json::Unmarshal(r.Body, p)) << r.Body;
  return p;
}

TEST(TeachingRoutes, ListsAnswerEmptyListsWhenTheStoresAreEmpty) {
  KnowledgeHarness k;
  // The bodies must be an empty JSON array with its line end, not null, so a client can walk the
  // answer without a special case for a fresh store.
  for (std::string_view path : {"/api/proposals", "/api/lessons", "/api/patterns"}) {
    auto r = k.get(path);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200) << path;
    EXPECT_EQ(r->Body, "[]\n") << path;
  }
}

TEST(TeachingRoutes, ReviewStatesOfANoteThroughTheRoutes) {
  KnowledgeHarness k;
  // The sources are kept apart so that one note can lose its support without touching the others:
  // a and b carry only the first note, d only the second. Document c carries both "winds alone"
  // and "loose words".
  StoredDoc a = k.addDoc("a.txt", "Tides", {"The tide turns at noon."}, "Tides summary");
  StoredDoc b = k.addDoc("b.txt", "Moons", {"The moon pulls the sea."}, "Moons summary");
  StoredDoc c = k.addDoc("c.txt", "Winds", {"Winds follow the sun."}, "Winds summary");
  StoredDoc d = k.addDoc("d.txt", "Rain", {"Rain falls in spring."}, "Rain summary");
  learning::Pattern keep = k.addNote("tides and moons", {a, b});
  learning::Pattern changed = k.addNote("rain alone", {d});
  learning::Pattern removed = k.addNote("winds alone", {c});
  // This note is stored without source versions, which is what brings out the longer removal
  // answer near the end of the test.
  learning::Pattern loose = k.addNote("loose words", {c}, /*withVersions=*/false);

  const std::string stale(learning::kStaleSourceMessage);
  // Steps run in order against one store, so each row starts from the state the rows before it
  // left. Moving or inserting a row changes what later rows may expect.
  struct Step {
    std::string name, method, path, body;
    int status;
    std::string text;       // whole body for failures, "" to skip
    std::string wantStatus;  // the note's status afterwards ("" to skip)
    std::string noteID;
  };
  const std::string P = "/api/patterns/";
  // The first note is traced as validated, paused, paused again, validated; the second resume is
  // then refused with 400 and leaves it validated. The refused edits further down must leave it
  // validated too, so wantStatus is checked after failures as well as successes.
  std::vector<Step> steps = {
      {"validate without body", "POST", P + keep.ID + "/validate", "", 200, "{\"status\":\"validated\"}\n",
       "validated", keep.ID},
      {"pause validated", "POST", P + keep.ID + "/pause", "", 200, "", "paused", keep.ID},
      {"pause paused is unchanged", "POST", P + keep.ID + "/pause", "", 200, "", "paused", keep.ID},
      {"resume", "POST", P + keep.ID + "/resume", "", 200, "", "validated", keep.ID},
      {"resume not paused", "POST", P + keep.ID + "/resume", "", 400, "this working knowledge is not paused\n",
       "validated", keep.ID},
      {"validate changed source", "POST", P + changed.ID + "/validate", "{}", 404, stale + "\n", "stale",
       changed.ID},
      {"validate removed source", "POST", P + removed.ID + "/validate", R"({"review_note":"x"})", 404, stale + "\n",
       "stale", removed.ID},
      {"pause stale", "POST", P + changed.ID + "/pause", "", 400,
       "this working knowledge needs source review and cannot be paused normally\n", "stale", changed.ID},
      {"edit stale", "PUT", P + changed.ID, R"({"topic":"t","text":"x"})", 400,
       "this working knowledge is stale; review its supporting sources first\n", "stale", changed.ID},
      {"edit not json", "PUT", P + keep.ID, "{", 400, "working knowledge details required\n", "validated", keep.ID},
      {"edit empty topic", "PUT", P + keep.ID, R"({"topic":" ","text":"x"})", 400,
       "topic and working knowledge are required\n", "validated", keep.ID},
      {"pause unknown", "POST", P + "nope/pause", "", 400, "working knowledge nope not found\n", "", ""},
      {"validate unknown", "POST", P + "nope/validate", "", 404, "pattern nope not found\n", "", ""},
  };
  // Several steps share the changed note, so these flags make each source change happen once, just
  // before the first step that names the note. Until then the documents stay as they were when the
  // notes were added.
  bool changedDone = false, removedDone = false;
  for (const auto& s : steps) {
    if (!changedDone && s.noteID == changed.ID) {
      k.changeDoc(d);
      changedDone = true;
    }
    if (!removedDone && s.noteID == removed.ID) {
      // Only the manifest entry of the source goes; the note itself stays, so validating it must
      // find the source gone and mark the note stale.
      ASSERT_OK(k.h.manifest->Remove(c.ID));
      removedDone = true;
    }
    auto r = k.send(s.method, s.path, s.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, s.status) << s.name << ": " << r->Body;
    if (!s.text.empty()) {
      EXPECT_EQ(r->Body, s.text) << s.name;
    }
    if (!s.wantStatus.empty()) {
      auto n = k.note(s.noteID);
      ASSERT_TRUE(n.has_value()) << s.name;
      EXPECT_EQ(n->Status, s.wantStatus) << s.name;
      // Pause and resume answer the whole note, while validate answers a small status object, so
      // only the first two can be decoded as a Pattern. The check for 200 keeps the plain text of
      // a refusal out of the decoder.
      if (s.status == 200 && (s.path.ends_with("/pause") || s.path.ends_with("/resume"))) {
        EXPECT_EQ(patternOf(*r).Status, s.wantStatus) << s.name;
      }
    }
  }
  // The note went through pause and resume above, so a value left here would mean the resume
  // restored the status without clearing where it came from.
  EXPECT_EQ(k.note(keep.ID)->PausedFrom, "");
  EXPECT_EQ(k.note(keep.ID)->Category, keep.Category) << "validation keeps the note's own category";
  EXPECT_EQ(k.note(removed.ID)->ReviewNote, "") << "a refused validation stores no review note";

  // An edit of a healthy note answers the updated note.
  auto r = k.send("PUT", P + keep.ID, R"({"topic":"tides, moons","text":"New text.","tags":["sea"]})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  // The text is read from the answer to the edit itself, so the route must return the note as it
  // is after the change.
  EXPECT_EQ(patternOf(*r).Text, "New text.");

  // Removal: validated without a message, a candidate without source
  // versions with the message, an unknown id is 404 in words.
  r = k.send("DELETE", P + keep.ID);
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "{\"status\":\"removed\"}\n");
  r = k.send("DELETE", P + loose.ID);
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "{\"status\":\"removed\",\"message\":\"" + std::string(learning::kRejectionNotRemembered) +
                         "\"}\n");
  r = k.send("DELETE", P + "nope");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(r->Body, std::string(library::noSuchNote) + "\n");
  // The store is asked directly, so the answers above can't claim a removal that didn't happen.
  EXPECT_FALSE(k.note(keep.ID).has_value());
  EXPECT_FALSE(k.note(loose.ID).has_value());

  auto list = k.get("/api/patterns");
  std::vector<learning::Pattern> notes;
  ASSERT_OK(core::json::Unmarshal(list->Body, notes));
  // Four notes were added and two removed, which leaves the two stale ones: a stale note still
  // appears in the list until someone removes it.
  EXPECT_EQ(notes.size(), 2u);
}

// Stores a pending proposal and returns the stored copy, whose ID the routes need. The lesson text
// differs from the summary, which lets the tests tell whether a notice carries one or the other.
learning::Proposal addProposal(KnowledgeHarness& k, std::string kind, std::string summary) {
  learning::Proposal p;
  p.Kind = std::move(kind);
  p.Summary = std::move(summary);
  if (p.Kind == "lesson") p.Lesson = learning::Lesson{"", "Answer in short sentences.", "global", {}};
  // The policy is the current rulebook unchanged, so approving it has nothing new to save. A test
  // that needs a real change has to build its own proposal.
  if (p.Kind == "policy") p.Policy = k.agent->Policies->Get();
  auto res = k.agent->Learning->AddProposal(p);
  EXPECT_OK(res.err);
  return res.proposal;
}

TEST(TeachingRoutes, ProposalDecisions) {
  KnowledgeHarness k;
  // All four proposals are pending before the first decision, and each decision below must take
  // out exactly its own.
  learning::Proposal lesson = addProposal(k, "lesson", "Keep answers short");
  learning::Proposal declined = addProposal(k, "lesson", "Always cite twice");
  learning::Proposal policy = addProposal(k, "policy", "Same rulebook");
  learning::Proposal otherWord = addProposal(k, "lesson", "Declined by another word");

  auto r = k.send("POST", "/api/proposals/" + lesson.ID + "/approve");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(r->Body, "{\"approved\":true}\n");
  // Fatal, because the next line reads the first element. The approved lesson takes its text from
  // the proposal's Lesson, not from its summary.
  ASSERT_EQ(k.agent->Learning->List().size(), 1u);
  EXPECT_EQ(k.agent->Learning->List()[0].Text, "Answer in short sentences.");

  r = k.send("POST", "/api/proposals/" + declined.ID + "/reject");
  EXPECT_EQ(r->Body, "{\"approved\":false}\n");
  // The capital letter makes this a decline, not a bad request: the proposal leaves the pending
  // list and the guide is told it was declined.
  r = k.send("POST", "/api/proposals/" + otherWord.ID + "/Approve");
  EXPECT_EQ(r->Body, "{\"approved\":false}\n") << "only the exact word approves";

  // A policy equal to the rulebook: no new version, the proposal leaves.
  const int64_t version = k.agent->Policies->Get().Version;
  // Both the current version number and the length of the history are taken before the approval,
  // since a needless save could show in either.
  const size_t versions = k.agent->Policies->Versions().size();
  r = k.send("POST", "/api/proposals/" + policy.ID + "/approve");
  EXPECT_EQ(r->Body, "{\"approved\":true}\n");
  EXPECT_EQ(k.agent->Policies->Get().Version, version);
  EXPECT_EQ(k.agent->Policies->Versions().size(), versions);
  // Four proposals and four decisions, so nothing may be left waiting, including the policy that
  // changed nothing.
  EXPECT_TRUE(k.agent->Learning->PendingProposals().empty());

  // The guide hears of lesson proposals only.
  EXPECT_EQ(k.takeNotices(),
            (std::vector<std::string>{"instruction|Keep answers short|added", "instruction|Always cite twice|declined",
                                      "instruction|Declined by another word|declined"}));

  // Unknown ids: the two texts differ.
  r = k.send("POST", "/api/proposals/missing/approve");
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(r->Body, "proposal not found\n");
  r = k.send("POST", "/api/proposals/missing/decline");
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(r->Body, "proposal missing not found\n");
  // The earlier takeNotices call already took the three notices, so an empty list here shows that
  // the two unknown ids sent none.
  EXPECT_TRUE(k.takeNotices().empty());

  // Removing a lesson tells the guide its text; an unknown one is 404 in
  // words, and the guide hears nothing of it.
  const std::string lessonID = k.agent->Learning->List()[0].ID;
  r = k.send("DELETE", "/api/lessons/" + lessonID);
  EXPECT_EQ(r->Body, "{\"status\":\"removed\"}\n");
  r = k.send("DELETE", "/api/lessons/unknown");
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(r->Body, std::string(library::noSuchLesson) + "\n");
  // The notice carries the lesson's text, whereas the proposal notices above carried the summary.
  // The single entry also shows that the failed removal added nothing.
  EXPECT_EQ(k.takeNotices(), (std::vector<std::string>{"instruction|Answer in short sentences.|retired"}));
  EXPECT_EQ(k.agent->Learning->LessonCount(), 0u);
}

// A removal of a lesson or a note removes what the list holds (200) and
// answers 404 in words for an id it does not hold: never there, or removed
// by an earlier press. What is left stays as it was.
TEST(TeachingRoutes, RemovalsOfWhatTheListsDoNotHoldAnswer404InWords) {
  KnowledgeHarness k;
  StoredDoc a = k.addDoc("a.txt", "Tides", {"The tide turns at noon."}, "Tides summary");
  learning::Pattern first = k.addNote("tides first", {a});
  learning::Pattern other = k.addNote("tides other", {a});
  // The lessons are added straight to the store, not through a proposal. That sends no notice, so
  // the list checked at the end holds only the removal.
  auto lesson = k.agent->Learning->AddLesson(core::Context::Background(), "Answer in short sentences.", "");
  ASSERT_OK(lesson.err);
  auto kept = k.agent->Learning->AddLesson(core::Context::Background(), "Cite every source.", "");
  ASSERT_OK(kept.err);
  const std::string gone(library::noSuchLesson), noNote(library::noSuchNote);
  // The rows depend on their order: each "again" row repeats the path of the row before it and
  // expects 404 because that row succeeded.
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"a lesson", "/api/lessons/" + lesson.lesson.ID, 200, "{\"status\":\"removed\"}\n"},
      {"the same lesson again", "/api/lessons/" + lesson.lesson.ID, 404, gone + "\n"},
      {"a lesson never there", "/api/lessons/never-there", 404, gone + "\n"},
      {"a note's id as a lesson's", "/api/lessons/" + first.ID, 404, gone + "\n"},
      {"a note", "/api/patterns/" + first.ID, 200, "{\"status\":\"removed\"}\n"},
      {"the same note again", "/api/patterns/" + first.ID, 404, noNote + "\n"},
      {"a note never there", "/api/patterns/never-there", 404, noNote + "\n"},
      {"a lesson's id as a note's", "/api/patterns/" + kept.lesson.ID, 404, noNote + "\n"},
  };
  // A note's id sent to the lesson route must not remove the note. The row after it proves this,
  // as the same id still answers 200 on the note route.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = k.send("DELETE", c.path);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Body, c.body);
  }
  // One of two lessons was removed, and the kept one also survived having its id sent to the note
  // route.
  ASSERT_EQ(k.agent->Learning->List().size(), 1u);
  EXPECT_EQ(k.agent->Learning->List()[0].ID, kept.lesson.ID);
  EXPECT_FALSE(k.note(first.ID).has_value());
  EXPECT_TRUE(k.note(other.ID).has_value());
  // Two removals succeeded but only the lesson's reaches the guide; removing a note sends no
  // notice.
  EXPECT_EQ(k.takeNotices(), (std::vector<std::string>{"instruction|Answer in short sentences.|retired"}));
}

TEST(TeachingRoutes, PolicyProposalThatDiffersSavesAVersion) {
  KnowledgeHarness k;
  learning::Proposal p;
  p.Kind = "policy";
  p.Summary = "More passages";
  p.Policy = k.agent->Policies->Get();
  // One field that differs from the current rulebook is enough to make the approval save a new
  // version.
  p.Policy->TopK = 23;
  auto stored = k.agent->Learning->AddProposal(p);
  ASSERT_OK(stored.err);
  // The store accepts a policy proposal that carries no policy, so the refusal can only come when
  // someone approves it.
  learning::Proposal noPolicy;
  noPolicy.Kind = "policy";
  noPolicy.Summary = "Policy without a rulebook";
  auto bare = k.agent->Learning->AddProposal(noPolicy);
  ASSERT_OK(bare.err);

  auto r = k.send("POST", "/api/proposals/" + stored.proposal.ID + "/approve");
  EXPECT_EQ(r->Body, "{\"approved\":true}\n");
  EXPECT_EQ(k.agent->Policies->Get().TopK, 23);
  // The one approved change in a fresh harness brings the version to 2.
  EXPECT_EQ(k.agent->Policies->Get().Version, 2);
  r = k.send("POST", "/api/proposals/" + bare.proposal.ID + "/approve");
  EXPECT_EQ(r->Status, 400);
  EXPECT_EQ(r->Body, "policy proposal has no policy\n");
}

TEST(TeachingRoutes, AnUnhealthyLearningStoreRefusesDecisionsInThePersonsWords) {
  KnowledgeHarness k;
  learning::Proposal lesson = addProposal(k, "lesson", "Keep answers short");
  // A store loaded over a damaged file is unhealthy.
  vemo::testing::TempDir broken;
  broken.Write("learning.json", "{not json");
  auto sick = learning::LoadLearning(broken.path(), k.agent->LLM, k.agent->Store);
  // Loading still returns a store object and keeps the failure inside it. Without this check the
  // test could go on with a healthy store and prove nothing.
  ASSERT_ERR(sick->PersistenceError());
  auto healthy = k.agent->Learning;
  // The proposal lives in the healthy store, not in this one. A 409 instead of a 404 therefore
  // shows that the store's health is checked before the id is looked up.
  k.agent->Learning = sick;

  // Refused up front, in the person's words, never with the store's error.
  for (const char* action : {"approve", "decline"}) {
    SCOPED_TRACE(action);
    auto r = k.send("POST", "/api/proposals/" + lesson.ID + "/" + action);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 409);
    EXPECT_EQ(r->Body, std::string(attentionTeachingRefusal) + "\n");
  }
  k.agent->Learning = healthy;
  // With the first store back in place, its proposal must still be pending: neither refused
  // decision may have touched it.
  EXPECT_EQ(healthy->PendingProposals().size(), 1u);
  EXPECT_TRUE(k.takeNotices().empty());
}

TEST(TeachingRoutes, TwoApprovalsOfOneProposalAtOnceApproveOnce) {
  KnowledgeHarness k;
  // Whether the two calls really overlap depends on timing, so several rounds give the race more
  // chances to show.
  for (int round = 0; round < 4; ++round) {
    learning::Proposal p = addProposal(k, "lesson", "Round " + std::to_string(round));
    std::atomic<int> ok{0}, notFound{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      // The lambda holds the proposal and counters by reference, which is valid because both
      // threads are joined before the round ends.
      callers.emplace_back([&] {
        auto r = k.send("POST", "/api/proposals/" + p.ID + "/approve");
        // Results are only counted here and checked after the join. A failed request raises
        // neither counter, so it fails the expectations below instead of passing unseen.
        if (r && r->Status == 200) ++ok;
        if (r && r->Status == 404 && r->Body == "proposal not found\n") ++notFound;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    EXPECT_EQ(notFound.load(), 1) << "round " << round;
  }
  // Four rounds with one lesson each. A proposal approved twice could add a fifth lesson even if
  // the answers looked right.
  EXPECT_EQ(k.agent->Learning->LessonCount(), 4u);
}

TEST(TeachingRoutes, AddWorkingPatternStoresACandidate) {
  KnowledgeHarness k;
  learning::Pattern n;
  n.Topic = "a stored draft";
  n.Text = "Text.";
  n.Origin = "local_model";
  // Calls the library function directly, without a route. The draft sets neither ID nor status, so
  // both must come from the call.
  auto res = library::addWorkingPattern(*k.h.srv, core::Context::Background(), n);
  ASSERT_OK(res.err);
  EXPECT_EQ(res.pattern.Status, "candidate");
  EXPECT_FALSE(res.pattern.ID.empty());
  EXPECT_TRUE(k.note(res.pattern.ID).has_value());
  // Without a learning store nothing can be stored.
  auto store = k.agent->Learning;
  k.agent->Learning = nullptr;
  res = library::addWorkingPattern(*k.h.srv, core::Context::Background(), n);
  // The store is put back before the fatal check, because a failing ASSERT returns at once and
  // would leave the harness without one.
  k.agent->Learning = store;
  ASSERT_ERR(res.err);
  EXPECT_EQ(res.err.message(), "learning service is unavailable");
}

}  // namespace
}  // namespace vemo::server::testing
