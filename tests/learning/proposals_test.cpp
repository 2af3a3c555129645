// Proposals on the Qdrant and Ollama stand-ins: filing (and what it
// refuses), listing, rejecting, approving lessons, rulebooks and notes with
// the evidence check against a real manifest, the "changed while ..."
// refusals, equality, and consolidation's prompt.
#include "internal/learning/proposals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/learning/learning_json.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "tests/learning/notes_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::learning {
namespace {

using testsupport::MessageOf;
using testing::hashOf;
using testing::NotesTest;
using Q = demo::QdrantStandIn;

// Runs proposals through Learning from filing to Resolve, on the storage and model fixture of
// NotesTest. The helpers build a proposal, file it and look it up again; a test then approves or
// rejects it and compares the pending list, the text of the state file and the points in Qdrant. A
// refusal is proved by what stays the same in those places, so the file text is captured after
// filing and before Resolve. Hooks passed to load run code in the middle of a change or make the
// save fail.
class ProposalsTest : public NotesTest {
 protected:
  Proposal lessonProposal(std::string text, std::string scope = "") {
    Proposal p;
    p.Kind = "lesson";
    p.Summary = "Learn from correction: " + text;
    // The text is moved only here, after the summary has copied it; the other order would leave
    // the summary without its text. The empty id and zero creation time are for approval to fill
    // in.
    p.Lesson = Lesson{"", std::move(text), std::move(scope), {}};
    return p;
  }
  Proposal patternProposal(Pattern n) {
    Proposal p;
    p.Kind = "pattern";
    p.Summary = "Pattern from analysis: " + n.Topic;
    // Overwrites whatever origin the caller's note had, so the approval test can check that this
    // value reaches the stored note.
    n.Origin = "local_model";
    p.Pattern = std::move(n);
    return p;
  }
  // Hides the fixture's own file(), which is why tests write NotesTest::file() for the state text.
  // The expectation is not fatal, so a refused filing still returns its result and the test goes
  // on.
  Proposal file(Learning& l, Proposal p) {
    auto r = l.AddProposal(std::move(p));
    EXPECT_OK(r.err);
    return r.proposal;
  }
  // Returns a copy, so what a test holds does not change with later edits; nullopt means the id is
  // no longer, or never was, pending.
  std::optional<Proposal> pending(Learning& l, const std::string& id) {
    for (Proposal& p : l.PendingProposals()) {
      if (p.ID == id) return p;
    }
    return std::nullopt;
  }
};

TEST(ProposalEquality, EveryFieldCounts) {
  Proposal base;
  base.ID = "p1";
  base.Kind = "pattern";
  base.Summary = "s";
  base.Created = core::Now();
  base.Pattern = Pattern{};
  base.Pattern->Topic = "t";
  EXPECT_TRUE(proposalsEqual(base, Proposal(base)));
  // Each case makes one edit, so a failure names the field that the comparison overlooks.
  struct Case {
    const char* name;
    std::function<void(Proposal&)> edit;
  };
  // The edits are as small as possible: one trailing space, one nanosecond, an empty list in place
  // of an unset one. An optional part that is present but holds only defaults must also differ
  // from an absent one.
  const Case cases[] = {
      {"id", [](Proposal& p) { p.ID = "p2"; }},
      {"kind", [](Proposal& p) { p.Kind = "lesson"; }},
      {"summary", [](Proposal& p) { p.Summary = "s "; }},
      {"created", [](Proposal& p) { p.Created = p.Created.Add(core::Nanosecond); }},
      {"note topic", [](Proposal& p) { p.Pattern->Topic = "u"; }},
      {"note status", [](Proposal& p) { p.Pattern->Status = "stale"; }},
      {"note doc ids null vs empty", [](Proposal& p) { p.Pattern->DocIDs = std::vector<std::string>{}; }},
      {"lesson added", [](Proposal& p) { p.Lesson = Lesson{}; }},
      {"empty rulebook added", [](Proposal& p) { p.Policy = Policy{}; }},
      {"note removed", [](Proposal& p) { p.Pattern.reset(); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the edits from adding up, which would hide a field that is
    // not compared.
    Proposal other = base;
    c.edit(other);
    EXPECT_FALSE(proposalsEqual(base, other)) << c.name;
  }
}

TEST_F(ProposalsTest, AddListAndReject) {
  auto l = load();
  Proposal in = lessonProposal("Use metric units");
  // Filing assigns the id and creation time itself. The values set here must be replaced: the id
  // by one of 36 characters, the length of a hyphenated UUID, and the hour-old time by one no
  // earlier than the moment before filing.
  in.ID = "ignored";
  in.Created = core::Now().Add(-core::Hour);
  const core::Time before = core::Now();
  Proposal p = file(*l, in);
  EXPECT_EQ(p.ID.size(), 36u);
  EXPECT_FALSE(p.Created.Before(before));
  EXPECT_EQ(p.Summary, in.Summary);
  ASSERT_EQ(l->PendingProposals().size(), 1u);
  EXPECT_TRUE(proposalsEqual(l->PendingProposals()[0], p));
  // Survives a reload.
  auto reloaded = load();
  ASSERT_OK(reloaded->PersistenceError());
  ASSERT_TRUE(pending(*reloaded, p.ID).has_value());
  // Equality counts single nanoseconds, so this also shows that the creation time is written and
  // read back without rounding.
  EXPECT_TRUE(proposalsEqual(*pending(*reloaded, p.ID), p));

  // Rejecting hands back the removed proposal and takes it out of both memory and the file, so a
  // second Resolve with the same id finds nothing.
  auto r = l->Resolve(bg(), p.ID, false);
  ASSERT_OK(r.err);
  ASSERT_TRUE(r.proposal.has_value());
  EXPECT_TRUE(proposalsEqual(*r.proposal, p));
  EXPECT_TRUE(l->PendingProposals().empty());
  EXPECT_TRUE(load()->PendingProposals().empty());
  auto again = l->Resolve(bg(), p.ID, false);
  EXPECT_EQ(MessageOf(again.err), "proposal " + p.ID + " not found");
  EXPECT_FALSE(again.proposal.has_value());
}

TEST_F(ProposalsTest, FilingRefusesWhatTheNextLoadWouldRefuse) {
  auto l = load();
  struct Case {
    const char* name;
    std::function<void(Proposal&)> edit;
    const char* want;
  };
  // The kind must match exactly, capitals included, and the message shows it quoted with control
  // characters escaped: the byte 01 appears as \x01.
  const Case cases[] = {
      {"empty kind", [](Proposal& p) { p.Kind = ""; },
       "proposal kind \"\" is not one of lesson, policy, pattern; nothing was stored"},
      {"kind in capitals", [](Proposal& p) { p.Kind = "Lesson"; },
       "proposal kind \"Lesson\" is not one of lesson, policy, pattern; nothing was stored"},
      {"other kind", [](Proposal& p) { p.Kind = "rule\x01"; },
       "proposal kind \"rule\\x01\" is not one of lesson, policy, pattern; nothing was stored"},
      {"summary not UTF-8", [](Proposal& p) { p.Summary = "x\xff"; },
       "proposal summary is not valid UTF-8; nothing was stored"},
      {"lesson not UTF-8", [](Proposal& p) { p.Lesson->Text = "\xc0"; },
       "proposal lesson is not valid UTF-8; nothing was stored"},
  };
  for (const Case& c : cases) {
    Proposal p = lessonProposal("Use metric units");
    c.edit(p);
    auto r = l->AddProposal(p);
    EXPECT_EQ(MessageOf(r.err), c.want) << c.name;
    EXPECT_EQ(r.proposal.ID, "") << c.name;
  }
  EXPECT_TRUE(l->PendingProposals().empty());
  // No state file exists yet, so not one of the refused filings got as far as a save.
  EXPECT_EQ(NotesTest::file(), "<missing>");
  // A blank summary and a huge one are stored as given.
  Proposal blank = lessonProposal("x");
  blank.Summary = "";
  file(*l, blank);
  Proposal huge = lessonProposal("x");
  huge.Summary = std::string(100000, 's');
  file(*l, huge);
  auto reloaded = load();
  ASSERT_OK(reloaded->PersistenceError());
  EXPECT_EQ(reloaded->PendingProposals().size(), 2u);
}

TEST_F(ProposalsTest, FilingWhileAChangeIsArmedIsRefused) {
  learningHooks hooks;
  // Declared before the hook that captures it by reference and assigned by load afterwards; the
  // hook first runs in AddPattern, when the pointer is set.
  std::shared_ptr<Learning> l;
  ProposalResult during;
  hooks.beforeStateStep = [&](std::string_view) { during = l->AddProposal(lessonProposal("mid-change")); };
  l = load(hooks);
  ASSERT_OK(l->AddPattern(bg(), note("Tax")).err);
  // rfind with position 0 tests for a prefix. The rest of the message is left open because it goes
  // on with details of the running change.
  EXPECT_EQ(MessageOf(during.err)
                .rfind("learning persistence is unhealthy: learning cross-store transaction "
                       "\"add working knowledge ",
                       0),
            0u)
      << MessageOf(during.err);
  EXPECT_TRUE(l->PendingProposals().empty());
  // The file is checked as well as memory, since the surrounding change saves its own state after
  // the refused filing.
  learningDisk disk;
  ASSERT_OK(core::json::Unmarshal(NotesTest::file(), disk));
  EXPECT_TRUE(disk.Proposals.empty());
  // Healthy again afterwards.
  EXPECT_OK(l->AddProposal(lessonProposal("after")).err);
}

TEST_F(ProposalsTest, ApprovingALesson) {
  auto l = load();
  // Text and scope carry extra blanks on purpose: approval trims the text, and a scope of only
  // blanks becomes global.
  Proposal p = file(*l, lessonProposal("  Prefer primary sources  ", "  "));
  auto r = l->Resolve(bg(), p.ID, true);
  ASSERT_OK(r.err);
  auto lessons = l->List();
  ASSERT_EQ(lessons.size(), 1u);
  // The lesson takes over the proposal's id, and its point is found under the same id with the
  // prefix lesson-. This link ties the three records together.
  EXPECT_EQ(lessons[0].ID, p.ID);
  EXPECT_EQ(lessons[0].Text, "Prefer primary sources");
  EXPECT_EQ(lessons[0].Scope, "global");
  EXPECT_FALSE(lessons[0].Created.IsZero());
  EXPECT_TRUE(l->PendingProposals().empty());
  auto points = qdrant_->Points(testing::kCollection);
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].Payload.Find("doc_id")->String(), "lesson-" + p.ID);
  EXPECT_FALSE(markerLeft());
}

TEST_F(ProposalsTest, ApprovalRefusalsBeforeTheTransaction) {
  auto l = load();
  // The manifest matches the hash used by the note cases, so their refusals cannot come from stale
  // evidence.
  putDoc("d1", hashOf('a'));
  struct Case {
    const char* name;
    Proposal proposal;
    // Filing would refuse an unsupported kind, so that case is filed as a lesson and altered in
    // memory afterwards. Cases with nullptr give an empty function, which the loop skips.
    std::function<void(Proposal&)> afterFiling;  // through test access
    const char* want;                            // "{id}" is the proposal id
  };
  auto withLesson = [&](std::function<void(Lesson&)> edit) {
    Proposal p = lessonProposal("x");
    edit(*p.Lesson);
    return p;
  };
  auto withNote = [&](std::function<void(Pattern&)> edit) {
    Proposal p = patternProposal(note("Tax", {{"d1", hashOf('a')}}));
    edit(*p.Pattern);
    return p;
  };
  Proposal noLesson = lessonProposal("x");
  noLesson.Lesson.reset();
  Proposal noPolicy;
  noPolicy.Kind = "policy";
  Proposal noNote = patternProposal(note("x"));
  noNote.Pattern.reset();
  const std::vector<Case> cases = {
      {"lesson without lesson", noLesson, nullptr, "lesson proposal {id} has no lesson"},
      {"policy without policy", noPolicy, nullptr, "policy proposal {id} has no policy"},
      {"pattern without note", noNote, nullptr, "pattern proposal {id} has no working knowledge"},
      {"unsupported kind", lessonProposal("x"), [](Proposal& p) { p.Kind = "rule"; },
       "proposal {id} has unsupported kind \"rule\""},
      {"lesson id conflict", withLesson([](Lesson& l) { l.ID = "other"; }), nullptr,
       "lesson proposal {id} has conflicting artifact id other"},
      {"blank lesson text", withLesson([](Lesson& l) { l.Text = " \n"; }), nullptr,
       "lesson proposal {id} has no lesson text"},
      {"note id conflict", withNote([](Pattern& n) { n.ID = "other"; }), nullptr,
       "pattern proposal {id} has conflicting artifact id other"},
      {"blank note text", withNote([](Pattern& n) { n.Text = "  "; }), nullptr,
       "pattern proposal {id} requires a topic and working knowledge"},
  };
  for (const Case& c : cases) {
    Proposal p = file(*l, c.proposal);
    if (c.afterFiling) learningTestAccess::editProposal(*l, p.ID, c.afterFiling);
    std::string want = c.want;
    // Each expected message must contain the four-character placeholder; without it find returns
    // npos and replace throws.
    want.replace(want.find("{id}"), 4, p.ID);
    // Taken after filing, which itself writes the file, so any difference later would come from
    // the refused approval.
    const std::string before = NotesTest::file();
    auto r = l->Resolve(bg(), p.ID, true, std::vector<SourceVersionLookup>{lookup()});
    EXPECT_EQ(MessageOf(r.err), want) << c.name;
    EXPECT_EQ(NotesTest::file(), before) << c.name;
    EXPECT_TRUE(pending(*l, p.ID).has_value()) << c.name;
  }
  EXPECT_EQ(qdrant_->PointCount(testing::kCollection), 0);
  EXPECT_OK(l->PersistenceError());
}

TEST_F(ProposalsTest, ApprovingAPolicyOnlyConsumesIt) {
  auto l = load();
  Proposal p;
  p.Kind = "policy";
  p.Summary = "Rule change: be brief";
  p.Policy = DefaultPolicy();
  p = file(*l, p);
  // Approval succeeds without evidence lookups and writes no point; the visible effect is that the
  // proposal leaves the pending list.
  ASSERT_OK(l->Resolve(bg(), p.ID, true).err);
  EXPECT_TRUE(l->PendingProposals().empty());
  EXPECT_EQ(qdrant_->PointCount(testing::kCollection), 0);
}

TEST_F(ProposalsTest, ApprovingANoteChecksItsEvidence) {
  putDoc("d1", hashOf('a'));
  putDoc("d2", hashOf('b'));
  auto l = load();
  const std::vector<SourceVersionLookup> current{lookup()};
  struct Case {
    const char* name;
    Pattern note;
    bool withLookup;
  };
  Pattern noRefs = note("Tax");
  // Names a document but carries no hash for it, so there is no version to compare and the
  // evidence counts as stale.
  noRefs.DocIDs = std::vector<std::string>{"d1"};
  // One bad reference is enough: in the changed case d1 still matches, but d2 was recorded with
  // the hash of x while the manifest has that of b.
  const Case stale[] = {
      {"no lookup", note("Tax", {{"d1", hashOf('a')}}), false},
      {"no source refs", noRefs, true},
      {"changed document", note("Tax", {{"d1", hashOf('a')}, {"d2", hashOf('x')}}), true},
      {"document gone", note("Tax", {{"d9", hashOf('a')}}), true},
  };
  for (const Case& c : stale) {
    Proposal p = file(*l, patternProposal(c.note));
    std::vector<SourceVersionLookup> lookups;
    if (c.withLookup) lookups = current;
    auto r = l->Resolve(bg(), p.ID, true, lookups);
    EXPECT_EQ(MessageOf(r.err), kStaleSourceMessage) << c.name;
    auto after = pending(*l, p.ID);
    ASSERT_TRUE(after.has_value()) << c.name;
    // A failed evidence check does change the proposal: it stays pending, its note is marked stale
    // with the reason, and the reason is appended to the summary.
    EXPECT_EQ(after->Pattern->Status, "stale") << c.name;
    EXPECT_EQ(after->Pattern->StaleReason, kStaleSourceMessage) << c.name;
    EXPECT_EQ(after->Summary, "Pattern from analysis: Tax \u2014 " + std::string(kStaleSourceMessage)) << c.name;
    // The carried note of the filed copy was not changed in place.
    EXPECT_EQ(p.Pattern->Status, "") << c.name;
    // Approving again fails at once and does not mark it twice.
    const std::string before = NotesTest::file();
    // The lookup is passed here even in the case that lacked it before. Its reference to d1 is
    // current, yet approval still fails: a stale mark is not lifted by later good evidence.
    EXPECT_EQ(MessageOf(l->Resolve(bg(), p.ID, true, current).err), kStaleSourceMessage) << c.name;
    EXPECT_EQ(NotesTest::file(), before) << c.name;
  }
  EXPECT_EQ(qdrant_->PointCount(testing::kCollection), 0);

  struct Confidence {
    int64_t given;
    int64_t want;
  };
  // Confidence is adjusted on approval: 0 becomes 60, 73 becomes 80, and 150 is brought down to
  // 100.
  for (Confidence c : {Confidence{0, 60}, Confidence{73, 80}, Confidence{150, 100}}) {
    // The space before the second hash must not make the evidence stale, so surrounding blanks are
    // ignored in the comparison.
    Pattern n = note("Rates", {{"d1", hashOf('a')}, {"d2", " " + hashOf('b')}});
    n.OwnerConfidence = c.given;
    n.Topic = "  Rates  ";
    Proposal p = file(*l, patternProposal(n));
    ASSERT_OK(l->Resolve(bg(), p.ID, true, current).err);
    auto notes = l->ListPatterns();
    // The new note is expected at the end of the list; the reference stays valid because the local
    // copy of the list outlives it.
    const Pattern& stored = notes.back();
    EXPECT_EQ(stored.ID, p.ID);
    EXPECT_EQ(stored.Topic, "Rates");
    EXPECT_EQ(stored.Status, "validated");
    EXPECT_EQ(stored.Origin, "local_model");
    EXPECT_EQ(stored.OwnerConfidence, c.want) << c.given;
    EXPECT_FALSE(stored.ReviewedAt.has_value());
    EXPECT_EQ(payloadText(p.ID, "status"), "validated");
    EXPECT_FALSE(pending(*l, p.ID).has_value());
  }
  EXPECT_OK(load()->PersistenceError());
  EXPECT_FALSE(markerLeft());
}

// An approval whose record exists already, or whose upsert fails, restores
// the points it touched: the existing lesson's point survives.
TEST_F(ProposalsTest, FailedApprovalsRestoreThePoints) {
  const std::string id = "11111111-2222-3333-4444-555555555555";
  // Written by hand because the lesson and the pending proposal must share one id, while approval
  // normally consumes the proposal. Doubled braces are literal in fmt, and each {0} becomes the
  // id.
  dir_.Write("learning.json", fmt::format(R"({{"schema_version":2,"patterns":null,
    "lessons":[{{"id":"{0}","text":"Use metric units","scope":"global","created":"2024-01-01T00:00:00Z"}}],
    "proposals":{{"{0}":{{"id":"{0}","kind":"lesson","summary":"s","lesson":{{"id":"","text":"Other text",
      "scope":"","created":"0001-01-01T00:00:00Z"}},"created":"2024-01-01T00:00:00Z"}}}}}})",
                                          id));
  // The point has the stored lesson's text and the proposal has another, so the text read back
  // after the refusal tells which version survived.
  store::Point existing = lessonPoint({id, "Use metric units", "global", {}}, std::vector<float>(testing::kDim, 0.5f));
  ASSERT_OK(store_->Upsert(std::span(&existing, 1)));
  auto l = load();
  ASSERT_OK(l->PersistenceError());
  const std::string before = NotesTest::file();

  auto r = l->Resolve(bg(), id, true);
  EXPECT_EQ(MessageOf(r.err), "lesson " + id + " already exists");
  auto points = qdrant_->Points(testing::kCollection);
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].Payload.Find("text")->String(), "Use metric units");
  EXPECT_EQ(NotesTest::file(), before);
  EXPECT_FALSE(markerLeft());
  EXPECT_OK(l->PersistenceError());

  // The upsert failing: no lesson, still pending, points restored.
  Proposal p = file(*l, lessonProposal("Prefer primary sources"));
  const std::string withProposal = NotesTest::file();
  // The failure is set after filing and aimed at the approval's upsert. The one lesson and one
  // point expected below are those seeded above.
  qdrant_->FailWith(Q::kUpsert, next(Q::kUpsert), 500, "injected");
  EXPECT_TRUE(MessageOf(l->Resolve(bg(), p.ID, true).err).starts_with("qdrant "));
  EXPECT_EQ(l->List().size(), 1u);
  EXPECT_TRUE(pending(*l, p.ID).has_value());
  EXPECT_EQ(qdrant_->PointCount(testing::kCollection), 1);
  EXPECT_EQ(NotesTest::file(), withProposal);
  EXPECT_FALSE(markerLeft());
}

// A proposal changed between the lookup and the state step is refused; for
// an approval the point it wrote is removed again.
TEST_F(ProposalsTest, ChangedWhileResolving) {
  putDoc("d1", hashOf('a'));
  struct Case {
    const char* name;
    bool approve;
    bool patternKind;
    bool withLookup;
    const char* want;
  };
  // Every route through Resolve that changes state is covered: rejecting, both kinds of approval,
  // and marking stale, which is reached by leaving out the lookup.
  const Case cases[] = {
      {"reject", false, false, true, "proposal {id} changed while it was being resolved"},
      {"approve lesson", true, false, true, "proposal {id} changed while it was being approved"},
      {"approve note", true, true, true, "proposal {id} changed while it was being approved"},
      {"stale marking", true, true, false, "proposal {id} changed while its evidence was being checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vemo::testing::TempDir dir;
    learningHooks hooks;
    std::shared_ptr<Learning> l;
    std::string id;
    // Edits the proposal after Resolve has read it but before the state changes. It captures l and
    // id by reference, so both must be set before Resolve runs.
    hooks.beforeStateStep = [&](std::string_view) {
      learningTestAccess::editProposal(*l, id, [](Proposal& p) { p.Summary += " (edited)"; });
    };
    l = Services::load(dir.path(), hooks);
    Proposal p = c.patternKind ? patternProposal(note("Tax", {{"d1", hashOf('a')}})) : lessonProposal("x");
    id = file(*l, p).ID;
    std::vector<SourceVersionLookup> lookups;
    if (c.withLookup) lookups.push_back(lookup());
    auto r = l->Resolve(bg(), id, c.approve, lookups);
    std::string want = c.want;
    want.replace(want.find("{id}"), 4, id);
    const std::string got = MessageOf(r.err);
    // The stale marking's refusal comes after the stale-evidence reason.
    EXPECT_NE(got.find(want), std::string::npos) << got;
    EXPECT_EQ(l->PendingProposals().size(), 1u);
    // The concurrent edit survives, and exactly once: the refused step neither overwrites the
    // summary nor drops the proposal.
    EXPECT_EQ(l->PendingProposals()[0].Summary, p.Summary + " (edited)");
    EXPECT_EQ(qdrant_->PointCount(testing::kCollection), 0);
    EXPECT_TRUE(l->List().empty());
    EXPECT_TRUE(l->ListPatterns().empty());
    EXPECT_FALSE(platform::ReadFile(dir / "learning_unhealthy.json").has_value());
  }
}

TEST_F(ProposalsTest, RefusedWhileUnhealthy) {
  learningHooks hooks;
  // Every save fails. The first filing reports the save error itself and leaves nothing pending;
  // from then on calls are refused with that error behind the unhealthy prefix.
  hooks.writeJSON = [](const std::string&, const learningDisk&, mode_t) { return core::NewError("disk full"); };
  auto l = load(hooks);
  auto first = l->AddProposal(lessonProposal("x"));
  EXPECT_EQ(MessageOf(first.err), "save learning state: disk full");
  EXPECT_TRUE(l->PendingProposals().empty());
  EXPECT_EQ(MessageOf(l->AddProposal(lessonProposal("y")).err),
            "learning persistence is unhealthy: save learning state: disk full");
  // No proposal has this id, yet the answer is about health and not a missing proposal, so health
  // is checked before the lookup.
  EXPECT_EQ(MessageOf(l->Resolve(bg(), "any", true).err),
            "learning persistence is unhealthy: save learning state: disk full");
}

TEST_F(ProposalsTest, ConsolidatePromptsWithTheLessons) {
  auto l = load();
  ollama_->SetGenerateText("Merge 1 and 2.");
  // Consolidate runs with no lesson and then with one, each time before another is added. Both
  // give the fixed reply without calling the model, so two lessons are the least it works on.
  for (int lessons = 0; lessons < 2; ++lessons) {
    auto r = l->Consolidate(bg());
    ASSERT_OK(r);
    EXPECT_EQ(*r, "Nothing to consolidate yet.");
    ASSERT_OK(l->AddLesson(bg(), lessons == 0 ? "Use metric units" : "Prefer primary sources",
                           lessons == 0 ? "" : "book:Atlas")
                  .err);
  }
  EXPECT_TRUE(ollama_->GenerateCalls().empty());
  auto r = l->Consolidate(bg());
  ASSERT_OK(r);
  EXPECT_EQ(*r, "Merge 1 and 2.");
  auto calls = ollama_->GenerateCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Model, "qwen2.5:3b");
  EXPECT_EQ(calls[0].System, "You review a notepad of learned rules for an assistant.");
  // Lessons are numbered from 1 in the order they were added, each with its scope in brackets; the
  // lesson added with an empty scope shows as global.
  EXPECT_EQ(calls[0].Prompt,
            "Review these lessons. List any duplicates, contradictions, or stale/overly-specific entries, and suggest "
            "merges. Be brief and concrete.\n\n1. [global] Use metric units\n2. [book:Atlas] Prefer primary "
            "sources\n");
  EXPECT_EQ(calls[0].Format, "");

  // The directory still holds both lessons, so the error comes from the null runtime and not from
  // having too little to consolidate.
  auto none = LoadLearning(dir_.path(), nullptr, store_);
  EXPECT_EQ(MessageOf(none->Consolidate(bg()).error()), "learning runtime is unavailable");
}

}  // namespace
}  // namespace vemo::learning
