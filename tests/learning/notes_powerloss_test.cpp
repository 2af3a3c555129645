// Power loss at every file step of the note changes (adding, rejecting,
// editing, approving, pausing), of approving lesson and note proposals, and
// of stale marking: from the cut on, every file step fails and the vector
// store refuses every call; then the disk keeps only what was flushed, the
// service comes back, and the store is loaded again. Either a marker (or a
// detached marker) remains and the load is refused, or learning.json and
// the stand-in's learned points agree: the same lessons, the same notes,
// each point with its note's status.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/learning/learning.h"
#include "internal/learning/patterns.h"
#include "tests/learning/learning_fixture.h"
#include "tests/support/sim_fs.h"

namespace vemo::learning {
namespace {

using testing::Services;
using Q = demo::QdrantStandIn;

// A path inside SimFS; the seed, the change and the reload all load from it, which is how each
// sees the files of the one before.
constexpr const char* kNotesPowerlossDir = "/sim/data";
// Routes that go down with the disk and come back before the reload; a route left out here would
// still answer after the cut.
const char* const kRoutes[] = {Q::kUpsert, Q::kScroll, Q::kDeletePoints, Q::kSearch, Q::kSetPayload};

core::Context notesPowerlossBg() { return core::Context::Background(); }

// Documents d1 and d2 at their current versions.
SourceVersionLookup currentDocs() {
  // An id other than d1 or d2 has no current version, so the lookup gives nullopt.
  return [](std::string_view id) -> std::optional<std::string> {
    if (id == "d1") return std::string(64, 'a');
    if (id == "d2") return std::string(64, 'b');
    return std::nullopt;
  };
}

// Takes the ref's hash from currentDocs, so the note's evidence matches the lookup the approval
// tests pass; a doc unknown there gets an empty hash.
Pattern notesPowerlossNoteOn(const char* topic, const char* doc, const char* status = "") {
  Pattern p;
  p.Topic = topic;
  p.Text = std::string("about ") + topic;
  p.Status = status;
  p.DocIDs = std::vector<std::string>{doc};
  p.SourceRefs = {{doc, "", "", currentDocs()(doc).value_or(""), "", ""}};
  return p;
}

// Totals over all cuts of one change; each run adds one to exactly one of the two.
struct NotesPowerlossOutcomes {
  int refused = 0;
  int agreed = 0;
};

using Seed = std::function<void(Services&, std::shared_ptr<Learning>)>;
using Op = std::function<void(Services&, std::shared_ptr<Learning>)>;
// What the reload shows once the change ran without a cut.
using Done = std::function<bool(Learning&)>;

// Runs the change once on fresh services and a fresh disk, and returns whether the cut was
// reached. False means the change needed no more than `cut` file steps, which ends the caller's
// loop.
bool notesPowerlossRunWithCut(int cut, const Seed& seed, const Op& op, const Done& done, NotesPowerlossOutcomes& out) {
  Services s;
  EXPECT_OK(s.Start());
  testsupport::SimFS fs;
  learningHooks hooks;
  hooks.ops = fs.Ops();
  seed(s, s.load(kNotesPowerlossDir, hooks));
  // Makes the seed durable, so that what the power loss takes away can only come from the change
  // itself.
  fs.FlushDir(kNotesPowerlossDir);
  // Counting restarts before the change's own load, so file steps of that load are cut points too.
  fs.ResetSteps();
  // The first failing step, counted from 1: cut 0 fails step 1, cut 3 lets steps 1 to 3 pass and
  // fails from step 4 on.
  fs.failFrom = cut + 1;
  // Takes the vector store down at the same moment as the disk; otherwise the change could still
  // alter points after the power is gone.
  fs.onCrash = [&s] {
    for (const char* route : kRoutes) s.qdrant_->FailWith(route, 0, 500, "power cut");
  };
  op(s, s.load(kNotesPowerlossDir, hooks));
  // Must be read before failFrom is reset. With cut 3, a change of three steps stops at 3 < 4 and
  // counts as not cut.
  const bool crashed = fs.Steps() >= *fs.failFrom;

  fs.PowerLoss();
  fs.failFrom.reset();
  // The faults have to go before the reload, which should be judged by what the disk and the
  // points hold, not by the outage.
  for (const char* route : kRoutes) s.qdrant_->ClearFaults(route);
  auto reloaded = s.load(kNotesPowerlossDir, hooks);
  bool markerLeft = false;
  for (const std::string& name : fs.List(kNotesPowerlossDir)) {
    if (name == "learning_unhealthy.json" || name.starts_with("learning_unhealthy.json.clearing-")) markerLeft = true;
  }
  core::Error err = reloaded->PersistenceError();
  // Checked in both directions: a marker must refuse the load, and without one the load must
  // succeed with both stores equal. A marker lost too early therefore shows up as a mismatch.
  if (markerLeft) {
    EXPECT_ERR(err);
    EXPECT_TRUE(err.message().starts_with("learning consistency is unsafe")) << err.message();
    ++out.refused;
  } else {
    EXPECT_OK(err);
    EXPECT_EQ(Services::lessonIDs(reloaded->List()), s.pointLessonIDs());
    EXPECT_EQ(Services::noteStatuses(reloaded->ListPatterns()), s.pointNoteStatuses());
    ++out.agreed;
  }
  // After a cut either the old or the new state is fine, so the effect is checked only in the
  // uncut run. That run went through the power loss as well, so the change must have been flushed
  // by the time it returned.
  if (!crashed) {
    EXPECT_TRUE(done(*reloaded)) << "the change did not take effect without a cut";
  }
  return crashed;
}

// Moves the cut one step later per run until a run is not cut. A change of 12 file steps is cut at
// 0 to 11 and completes at cut 12, which makes 13 runs.
void notesPowerlossCutEverywhere(const char* name, const Seed& seed, const Op& op, const Done& done) {
  NotesPowerlossOutcomes out;
  int cut = 0;
  for (; cut < 200; ++cut) {
    SCOPED_TRACE(fmt::format("{}: cut after {} file steps", name, cut));
    if (!notesPowerlossRunWithCut(cut, seed, op, done, out)) break;
    // Stops at the first failing cut, as later cuts would mostly repeat its failures.
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_LT(cut, 200) << name << " never finished";
  EXPECT_GT(out.agreed, 0) << name;
  // At least one cut must fall while a marker is on disk; otherwise the sweep never exercised the
  // refusal.
  EXPECT_GT(out.refused, 0) << name;
  std::printf("%s: %d cuts, %d refused, %d agreed\n", name, cut + 1, out.refused, out.agreed);
}

// Two notes on d1 and d2 (one validated, one paused), a lesson, and a
// pending lesson and note proposal, all durable.
void seedNotes(Services&, std::shared_ptr<Learning> l) {
  EXPECT_OK(l->AddPattern(notesPowerlossBg(), notesPowerlossNoteOn("Tax", "d1")).err);
  EXPECT_OK(l->AddPattern(notesPowerlossBg(), notesPowerlossNoteOn("Rates", "d2", "validated")).err);
  Pattern paused = notesPowerlossNoteOn("Fees", "d1", "paused");
  paused.PausedFrom = "validated";
  EXPECT_OK(l->AddPattern(notesPowerlossBg(), paused).err);
  // The only seeded lesson; ApprovingProposals counts on it when it expects two.
  EXPECT_OK(l->AddLesson(notesPowerlossBg(), "Use metric units", "").err);
  Proposal lesson;
  lesson.Kind = "lesson";
  lesson.Summary = "Learn from correction: prefer primary sources";
  lesson.Lesson = Lesson{"", "Prefer primary sources", "", {}};
  EXPECT_OK(l->AddProposal(lesson).err);
  Proposal note;
  note.Kind = "pattern";
  note.Summary = "Pattern from analysis: Duties";
  note.Pattern = notesPowerlossNoteOn("Duties", "d1");
  EXPECT_OK(l->AddProposal(note).err);
}

// Ids are looked up by topic because the change runs on a newly loaded store, not the one that was
// seeded. If a cut load shows no notes, the change just gets the id "missing".
std::string idOf(Learning& l, const char* topic) {
  for (const Pattern& p : l.ListPatterns()) {
    if (p.Topic == topic) return p.ID;
  }
  return "missing";
}
std::string statusOf(Learning& l, const char* topic) {
  for (const Pattern& p : l.ListPatterns()) {
    if (p.Topic == topic) return p.Status;
  }
  return "missing";
}
// The kind is enough to find a proposal, since the seed files one of each.
std::string proposalOf(Learning& l, const char* kind) {
  for (const Proposal& p : l.PendingProposals()) {
    if (p.Kind == kind) return p.ID;
  }
  return "missing";
}

// The result is dropped here and in the tests below because the call may fail at a cut; only the
// reloaded state counts.
TEST(NotesPowerLoss, AddingANote) {
  notesPowerlossCutEverywhere(
      "add note", seedNotes,
      [](Services&, std::shared_ptr<Learning> l) { (void)l->AddPattern(notesPowerlossBg(), notesPowerlossNoteOn("Levies", "d2")); },
      [](Learning& l) { return idOf(l, "Levies") != "missing"; });
}

TEST(NotesPowerLoss, RejectingACandidate) {
  notesPowerlossCutEverywhere(
      "reject note", seedNotes,
      [](Services&, std::shared_ptr<Learning> l) { (void)l->RejectPattern(idOf(*l, "Tax"), currentDocs()); },
      [](Learning& l) { return idOf(l, "Tax") == "missing"; });
}

TEST(NotesPowerLoss, EditingANote) {
  notesPowerlossCutEverywhere(
      "edit note", seedNotes,
      [](Services&, std::shared_ptr<Learning> l) {
        (void)l->UpdatePatternReview(notesPowerlossBg(), idOf(*l, "Tax"), "Tax law", "new text", "", "", 0, {});
      },
      [](Learning& l) { return idOf(l, "Tax law") != "missing"; });
}

TEST(NotesPowerLoss, ApprovingANote) {
  notesPowerlossCutEverywhere(
      "approve note", seedNotes,
      [](Services&, std::shared_ptr<Learning> l) {
        const SourceVersionLookup lookups[] = {currentDocs()};
        (void)l->ValidatePatternReview(idOf(*l, "Tax"), "", "", 0, lookups);
      },
      [](Learning& l) { return statusOf(l, "Tax") == "validated"; });
}

// The same call as in ApprovingANote but without lookups: the note ends up stale instead of
// validated, so the refusal is itself a change to be cut.
TEST(NotesPowerLoss, RefusingAStaleApproval) {
  notesPowerlossCutEverywhere(
      "refuse approval", seedNotes,
      [](Services&, std::shared_ptr<Learning> l) { (void)l->ValidatePatternReview(idOf(*l, "Tax"), "", "", 0); },
      [](Learning& l) { return statusOf(l, "Tax") == "stale"; });
}

TEST(NotesPowerLoss, PausingANote) {
  notesPowerlossCutEverywhere(
      "pause note", seedNotes, [](Services&, std::shared_ptr<Learning> l) { (void)l->PausePattern(idOf(*l, "Rates")); },
      [](Learning& l) { return statusOf(l, "Rates") == "paused"; });
}

TEST(NotesPowerLoss, ApprovingProposals) {
  notesPowerlossCutEverywhere(
      "approve lesson proposal", seedNotes,
      [](Services&, std::shared_ptr<Learning> l) { (void)l->Resolve(notesPowerlossBg(), proposalOf(*l, "lesson"), true); },
      [](Learning& l) { return l.List().size() == 2; });
  // Starts from its own seed, so the lesson approved above is not present.
  notesPowerlossCutEverywhere(
      "approve note proposal", seedNotes,
      [](Services&, std::shared_ptr<Learning> l) {
        const SourceVersionLookup lookups[] = {currentDocs()};
        (void)l->Resolve(notesPowerlossBg(), proposalOf(*l, "pattern"), true, lookups);
      },
      [](Learning& l) { return statusOf(l, "Duties") == "validated"; });
}

TEST(NotesPowerLoss, StaleMarking) {
  notesPowerlossCutEverywhere(
      "stale marking", seedNotes,
      [](Services&, std::shared_ptr<Learning> l) {
        (void)l->MarkPatternsStaleForDocs({"d1", "d2"}, "The documents were removed.");
      },
      [](Learning& l) {
        // The lesson proposal carries no pattern, so only the note proposal on d1 can set this.
        // The paused note Fees must turn stale too.
        bool proposalStale = false;
        for (const Proposal& p : l.PendingProposals()) {
          if (p.Pattern && p.Pattern->Status == "stale") proposalStale = true;
        }
        return statusOf(l, "Tax") == "stale" && statusOf(l, "Rates") == "stale" && statusOf(l, "Fees") == "stale" &&
               proposalStale;
      });
}

}  // namespace
}  // namespace vemo::learning
