// Working-knowledge review on the Qdrant and Ollama stand-ins: the status
// table (every operation on every status), what edits and approvals keep or
// replace, resuming, stale marking of notes and pending note proposals for
// changed documents, its failure rows, and bad input.
#include "internal/learning/review.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/strings.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/patterns.h"
#include "internal/persist/persist_json.h"
#include "tests/learning/notes_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::learning {
namespace {

using testsupport::MessageOf;
using testing::hashOf;
using testing::kDim;
using testing::NotesTest;
using Q = demo::QdrantStandIn;

// Gives the tests two known documents, d1 at hash a and d2 at hash b, registered after the base
// fixture's own setup. A note citing either of them with that hash counts as backed by a current
// source. Citing d1 with hash c, or a document such as d7 that setup does not register, makes an
// approval fail.
class ReviewTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    putDoc("d1", hashOf('a'));
    putDoc("d2", hashOf('b'));
  }
  std::vector<SourceVersionLookup> current() const { return {lookup()}; }
  // Looks the note up again through ListPatterns and returns a copy, so a value taken before a
  // later change can still be compared with the one after it. An unknown id fails the test without
  // stopping it and yields a default Pattern, so the checks that follow may fail as well.
  Pattern stored(Learning& l, const std::string& id) {
    for (Pattern& p : l.ListPatterns()) {
      if (p.ID == id) return p;
    }
    ADD_FAILURE() << "no note " << id;
    return {};
  }
  // Returns the id from the pattern AddPattern hands back, which is the key the later calls, the
  // payload checks and the point lookups use. A failed add is reported but does not stop the test.
  std::string add(Learning& l, Pattern p) {
    auto r = l.AddPattern(bg(), std::move(p));
    EXPECT_OK(r.err);
    return r.pattern.ID;
  }
};

// Runs each row on a fresh folder and a freshly loaded store: a note is added in the row's status,
// one operation is applied, and the error, the vector store calls, the bytes of learning.json, the
// listed note and the point's payload are compared with the row.
TEST_F(ReviewTest, StatusTable) {
  enum Op { Edit, Approve, Pause, Resume, DocsChanged };
  // Indexed by Op for the trace text, so the names must stay in the order of the enum.
  const char* opNames[] = {"edit", "approve", "pause", "resume", "documents changed"};
  struct Case {
    const char* status;
    Op op;
    const char* wantStatus;  // "" for an error
    // Compared only when wantStatus is not empty; rows that expect an error leave it blank.
    const char* wantPausedFrom;
    const char* wantError;
    // Covers the vector store and learning.json together: true means both must change, false means
    // neither may. Pausing a paused note therefore succeeds with no error and still writes
    // nothing.
    bool writes;
  };
  const char* notPaused = "this working knowledge is not paused";
  const char* reason = "The document was re-imported with new content.";
  // Paused notes start with PausedFrom "validated", which is why approving or resuming one gives
  // "validated", while editing it or marking it stale keeps that value. A stale note refuses edit,
  // approval, pause and resume, and a second document change leaves it as it was.
  const Case cases[] = {
      {"candidate", Edit, "candidate", "", "", true},
      {"candidate", Approve, "validated", "", "", true},
      {"candidate", Pause, "paused", "candidate", "", true},
      {"candidate", Resume, "", "", notPaused, false},
      {"candidate", DocsChanged, "stale", "", "", true},
      {"validated", Edit, "validated", "", "", true},
      {"validated", Approve, "validated", "", "", true},
      {"validated", Pause, "paused", "validated", "", true},
      {"validated", Resume, "", "", notPaused, false},
      {"validated", DocsChanged, "stale", "", "", true},
      {"paused", Edit, "paused", "validated", "", true},
      {"paused", Approve, "validated", "", "", true},
      {"paused", Pause, "paused", "validated", "", false},
      {"paused", Resume, "validated", "", "", true},
      {"paused", DocsChanged, "stale", "validated", "", true},
      {"stale", Edit, "", "", "this working knowledge is stale; review its supporting sources first", false},
      {"stale", Approve, "", "", kStaleSourceMessage.data(), false},
      {"stale", Pause, "", "", "this working knowledge needs source review and cannot be paused normally", false},
      {"stale", Resume, "", "", notPaused, false},
      {"stale", DocsChanged, "stale", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} × {}", c.status, opNames[c.op]));
    vemo::testing::TempDir dir;
    auto l = Services::load(dir.path());
    Pattern n = note("Tax", {{"d1", hashOf('a')}}, c.status);
    if (std::string_view(c.status) == "paused") n.PausedFrom = "validated";
    if (std::string_view(c.status) == "stale") n.StaleReason = "first reason";
    // An hour back is far enough from now for the one-minute checks below to tell a renewed review
    // time from a kept one.
    n.ReviewedAt = core::Now().Add(-core::Hour);
    const std::string id = add(*l, n);
    const std::string before = *platform::ReadFile(dir / "learning.json");
    const int writesBefore = qdrant_->Calls(Q::kUpsert) + qdrant_->Calls(Q::kSetPayload);
    core::Error err;
    switch (c.op) {
      case Edit:
        err = l->UpdatePatternReview(bg(), id, "Tax law", "new text", "", "", 0, {}).err;
        break;
      case Approve:
        // The lookup reports d1 at hash a, the hash the note cites, so the source check passes
        // here and the outcome depends on the status alone.
        err = l->ValidatePatternReview(id, "", "", 0, current());
        break;
      case Pause:
        err = l->PausePattern(id).err;
        break;
      case Resume:
        err = l->ResumePattern(id).err;
        break;
      case DocsChanged:
        err = l->MarkPatternsStaleForDocs({"d1"}, reason);
        break;
    }
    EXPECT_EQ(MessageOf(err), c.wantError);
    const int writes = qdrant_->Calls(Q::kUpsert) + qdrant_->Calls(Q::kSetPayload) - writesBefore;
    EXPECT_EQ(writes > 0, c.writes);
    EXPECT_EQ(*platform::ReadFile(dir / "learning.json") != before, c.writes);
    Pattern after = stored(*l, id);
    // An operation that is refused must leave the note in the status it started with.
    const std::string wantStatus = *c.wantStatus ? c.wantStatus : c.status;
    EXPECT_EQ(after.Status, wantStatus);
    // The status is held both in the learning store and in the point's payload, and the two must
    // agree after a refusal as well as after a change.
    EXPECT_EQ(payloadText(id, "status"), wantStatus);
    if (*c.wantStatus) {
      EXPECT_EQ(after.PausedFrom, c.wantPausedFrom);
      EXPECT_EQ(payloadText(id, "paused_from"), c.wantPausedFrom);
    }
    if (c.op == DocsChanged) {
      // A note that is already stale keeps the reason it was first given; the others take the
      // reason passed in.
      const std::string wantReason = std::string_view(c.status) == "stale" ? "first reason" : reason;
      EXPECT_EQ(after.StaleReason, wantReason);
    }
    if (c.op == Approve && c.writes) {
      ASSERT_TRUE(after.ReviewedAt.has_value());
      EXPECT_TRUE(after.ReviewedAt->After(core::Now().Add(-core::Minute)));
      EXPECT_EQ(after.StaleReason, "");
    }
    if (c.op == Edit && c.writes) {
      // An edit is not a review, so the time set an hour ago must still be there.
      EXPECT_TRUE(after.ReviewedAt->Before(core::Now().Add(-core::Minute)));
    }
    EXPECT_FALSE(platform::ReadFile(dir / "learning_unhealthy.json").has_value());
    EXPECT_OK(Services::load(dir.path())->PersistenceError());
    // The folder is new for each row but the vector store is shared, so the row's points are
    // deleted before the next one starts.
    for (auto& [pid, p] : notePoints()) ASSERT_OK(store_->DeleteByDoc("pattern-" + pid));
  }
}

// An approval whose sources cannot be confirmed does more than fail: it returns the stale message
// and also moves the note to stale, with that same message as the stored reason. What the reviewer
// passed in is not saved.
TEST_F(ReviewTest, ApprovalWithoutCurrentSourcesMarksTheNoteStale) {
  auto l = load();
  Pattern noRefs = note("Tax");
  // Naming d1 by id alone gives no hash to compare with the current version, so this note cannot
  // be approved although d1 is registered.
  noRefs.DocIDs = std::vector<std::string>{"d1"};
  struct Case {
    const char* name;
    Pattern note;
    bool withLookup;
  };
  const Case cases[] = {
      {"no source refs", noRefs, true},
      {"no lookup", note("Tax", {{"d1", hashOf('a')}}), false},
      {"changed hash", note("Tax", {{"d1", hashOf('c')}}), true},
      {"paused, unknown document",
       [] {
         // The lambda captures nothing, so note is called through the class name instead of
         // through the fixture object.
         Pattern p = NotesTest::note("Tax", {{"d7", hashOf('a')}}, "paused");
         p.PausedFrom = "candidate";
         return p;
       }(),
       true},
  };
  for (const Case& c : cases) {
    const std::string id = add(*l, c.note);
    // Left empty for the "no lookup" row, where the cited hash is right but nothing can confirm
    // it.
    std::vector<SourceVersionLookup> lookups;
    if (c.withLookup) lookups = current();
    EXPECT_EQ(MessageOf(l->ValidatePatternReview(id, "looks right", "agreement", 80, lookups)), kStaleSourceMessage)
        << c.name;
    Pattern after = stored(*l, id);
    EXPECT_EQ(after.Status, "stale") << c.name;
    EXPECT_EQ(after.StaleReason, kStaleSourceMessage) << c.name;
    // A paused note that turns stale still remembers the status it was paused from.
    EXPECT_EQ(after.PausedFrom, c.note.PausedFrom) << c.name;
    // The call passed "looks right"; a refused approval must not record it.
    EXPECT_EQ(after.ReviewNote, "") << c.name;
    EXPECT_EQ(payloadText(id, "stale_reason"), kStaleSourceMessage) << c.name;
  }
  // Marking failing too: the reason first, then the marking's error.
  const std::string id = add(*l, noRefs);
  // Fails the very next scroll, which is the snapshot taken before the note is marked stale.
  // Marking then stops before any change, so the note is still a candidate below and no marker
  // stays behind.
  qdrant_->FailWith(Q::kScroll, next(Q::kScroll), 500, "injected");
  const std::string joined = MessageOf(l->ValidatePatternReview(id, "", "", 0, current()));
  auto lines = core::Split(joined, "\n");
  SCOPED_TRACE(joined);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kStaleSourceMessage);
  EXPECT_TRUE(lines[1].starts_with("snapshot working knowledge before stale-evidence update: ")) << lines[1];
  EXPECT_EQ(stored(*l, id).Status, "candidate");
  EXPECT_FALSE(markerLeft());
}

// Follows one note through edits and approvals in turn, so each step relies on the values left by
// the step before it. The blank and zero arguments matter most: in an edit a blank review note
// clears the stored one, while in an approval it keeps it.
TEST_F(ReviewTest, WhatEditsAndApprovalsKeep) {
  auto l = load();
  Pattern n = note("Tax", {{"d1", hashOf('a')}});
  n.Tags = {"law"};
  n.ReviewNote = "first";
  n.Category = "connection";
  n.OwnerConfidence = 40;
  const std::string id = add(*l, n);

  // Edit: blank category keeps "connection"; no tags and a blank review note
  // clear them; confidence 0 keeps 40; topic and text are trimmed and the
  // vector is recomputed.
  ASSERT_EQ(stored(*l, id).Category, "connection");
  auto r = l->UpdatePatternReview(bg(), id, "  Tax law ", " New text ", "  ", " ", 0, {});
  ASSERT_OK(r.err);
  Pattern e = stored(*l, id);
  EXPECT_EQ(e.Topic, "Tax law");
  EXPECT_EQ(e.Text, "New text");
  EXPECT_TRUE(e.Tags.empty());
  EXPECT_EQ(e.ReviewNote, "");
  EXPECT_EQ(e.Category, "connection");
  EXPECT_EQ(e.OwnerConfidence, 40);
  EXPECT_EQ(r.pattern.Topic, "Tax law");
  // The expected vector is built from the trimmed topic, a newline and the trimmed text. Had the
  // untrimmed input been embedded, the stored point would not match what the note now says.
  auto embedded = demo::HashEmbed("Tax law\nNew text", kDim);
  auto point = notePoints().at(id);
  for (size_t i = 0; i < embedded.size(); ++i) EXPECT_NEAR(point.Vector[i], embedded[i], 1e-5);
  EXPECT_EQ(payloadText(id, "title"), "working knowledge: Tax law");

  // Tags are cleaned; a blank category keeps the current one.
  ASSERT_OK(l->UpdatePatternReview(bg(), id, "Tax law", "New text", "note", "", 0, {" Law ", "law", "", "Tax"}).err);
  e = stored(*l, id);
  EXPECT_EQ(e.Category, "connection");
  // " Law " is trimmed to "Law", "law" is dropped as the same tag in another case, the empty tag
  // is dropped, and "Tax" stays. The first spelling wins and the order is kept.
  EXPECT_EQ(e.Tags, (std::vector<std::string>{"Law", "Tax"}));

  // Approve with confidence 0, blank category and review note: all kept.
  ASSERT_OK(l->ValidatePatternReview(id, " ", "", 0, current()));
  Pattern v = stored(*l, id);
  EXPECT_EQ(v.Status, "validated");
  EXPECT_EQ(v.ReviewNote, "note");
  EXPECT_EQ(v.Category, "connection");
  EXPECT_EQ(v.OwnerConfidence, 40);
  // The approval replaced the payload but kept the vector.
  auto approved = notePoints().at(id);
  for (size_t i = 0; i < embedded.size(); ++i) EXPECT_NEAR(approved.Vector[i], embedded[i], 1e-5);
  // Approving again renews ReviewedAt and takes the given values.
  ASSERT_OK(l->ValidatePatternReview(id, " checked ", "Definition", 95, current()));
  Pattern again = stored(*l, id);
  // Strictly later than the first approval, so approving a note that is already validated must set
  // a new time and not return early.
  EXPECT_TRUE(again.ReviewedAt->After(*v.ReviewedAt));
  EXPECT_EQ(again.ReviewNote, "checked");
  // The category is stored in lower case, and a confidence of 95 is stored as 80, so neither value
  // is kept exactly as given.
  EXPECT_EQ(again.Category, "definition");
  EXPECT_EQ(again.OwnerConfidence, 80);
  // Editing a validated note keeps it validated and its ReviewedAt.
  ASSERT_OK(l->UpdatePatternReview(bg(), id, "Tax law", "Newer text", "", "", 0, {}).err);
  EXPECT_EQ(stored(*l, id).Status, "validated");
  // Compared with the time of the second approval, the last one before this edit.
  EXPECT_TRUE(stored(*l, id).ReviewedAt->Equal(*again.ReviewedAt));

  // A note without a confidence gets 60 at approval (stored unset by a file).
  const std::string bare = add(*l, note("Rates", {{"d2", hashOf('b')}}));
  ASSERT_OK(l->ValidatePatternReview(bare, "", "", 0, current()));
  // The zero passed at approval keeps the stored 20, just as it kept 40 for the first note.
  EXPECT_EQ(stored(*l, bare).OwnerConfidence, 20);  // AddPattern snapped the unset value for a candidate
}

// A category stored by an older version that is none of the seven: a blank
// category with the new tag connection gives "connection".
TEST_F(ReviewTest, UnknownStoredCategoryFollowsTheTags) {
  // The file is written before load() so that the store starts from it; the category "odd" gets in
  // this way and not through AddPattern.
  dir_.Write("learning.json", R"({"schema_version":2,"lessons":null,"proposals":{},"patterns":[
    {"id":"00000000-0000-0000-0000-000000000001","topic":"t","text":"x","systems":null,"doc_ids":null,"category":"odd","status":"candidate",
     "created":"2024-01-01T00:00:00Z"}]})");
  auto l = load();
  ASSERT_OK(l->PersistenceError());
  auto r = l->UpdatePatternReview(bg(), "00000000-0000-0000-0000-000000000001", "t", "x", "", "", 0, {"connection"});
  ASSERT_OK(r.err);
  EXPECT_EQ(r.pattern.Category, "connection");
  auto other = l->UpdatePatternReview(bg(), "00000000-0000-0000-0000-000000000001", "t", "x", "", "", 0, {"law"});
  // The first edit replaced "odd" with "connection". From then on a blank category keeps the
  // stored one, so the tag "law" no longer has a say.
  EXPECT_EQ(other.pattern.Category, "connection");  // now stored as one of the seven
}

// Resuming returns to "validated" only when PausedFrom is exactly that word. An empty value,
// "stale" and the capitalised "Validated" all give "candidate", so a damaged or unexpected value
// cannot raise a note's status. The notes cite no sources, and resuming does not ask for any.
TEST_F(ReviewTest, ResumeFallsBackToCandidate) {
  auto l = load();
  for (const char* from : {"", "stale", "Validated", "candidate", "validated"}) {
    Pattern n = note("Tax", {}, "paused");
    n.PausedFrom = from;
    const std::string id = add(*l, n);
    auto r = l->ResumePattern(id);
    ASSERT_OK(r.err) << from;
    const std::string want = std::string_view(from) == "validated" ? "validated" : "candidate";
    EXPECT_EQ(r.pattern.Status, want) << from;
    EXPECT_EQ(r.pattern.PausedFrom, "") << from;
    EXPECT_EQ(stored(*l, id).Status, want) << from;
  }
  // Pause then resume a validated note.
  const std::string id = add(*l, note("Rates", {}, "validated"));
  // The note was added with no PausedFrom, so the resume below can return to "validated" only if
  // pausing recorded it.
  EXPECT_EQ(l->PausePattern(id).pattern.Status, "paused");
  EXPECT_EQ(l->ResumePattern(id).pattern.Status, "validated");
}

// Runs every bad call against one store holding one good note, then checks once at the end that
// the file, the note's status and the store's health are as before.
TEST_F(ReviewTest, NotFoundAndBadInput) {
  auto l = load();
  const std::string id = add(*l, note("Tax", {{"d1", hashOf('a')}}));
  const std::string before = file();
  struct Case {
    const char* name;
    std::function<core::Error()> op;
    std::string want;
  };
  // Builds the call now and runs it later from the table. The arguments arrive as views, so the
  // closure holds its own string copies; the store is captured by reference and must outlive the
  // table.
  auto edit = [&](std::string_view eid, std::string_view topic, std::string_view text, std::string_view review = "",
                  std::string_view category = "", std::vector<std::string> tags = {}) {
    return [&l, this, eid = std::string(eid), topic = std::string(topic), text = std::string(text),
            review = std::string(review), category = std::string(category),
            tags] { return l->UpdatePatternReview(bg(), eid, topic, text, review, category, 0, tags).err; };
  };
  // The rows also fix the order of the checks and how ids are read. A blank topic with an unknown
  // id reports the topic, so the fields are checked first. The id "nope " is reported with its
  // trailing space, so ids are matched as given, without trimming.
  const std::vector<Case> cases = {
      {"edit: empty topic", edit(id, "", "x"), "topic and working knowledge are required"},
      {"edit: blank text", edit(id, "x", " \t "), "topic and working knowledge are required"},
      {"edit: blank topic, unknown id", edit("nope", " ", "x"), "topic and working knowledge are required"},
      {"edit: unknown id", edit("nope ", "x", "y"), "working knowledge nope  not found"},
      {"edit: topic not UTF-8", edit(id, "x\xff", "y"),
       "working knowledge topic is not valid UTF-8; nothing was changed"},
      {"edit: review not UTF-8", edit(id, "x", "y", "\xc3"),
       "working knowledge review note is not valid UTF-8; nothing was changed"},
      {"edit: category not UTF-8", edit(id, "x", "y", "", "\x80"),
       "working knowledge category is not valid UTF-8; nothing was changed"},
      {"edit: tag not UTF-8", edit(id, "x", "y", "", "", {"ok", "\xfe"}),
       "working knowledge tag is not valid UTF-8; nothing was changed"},
      {"approve: unknown id", [&] { return l->ValidatePatternReview("", "", "", 0, current()); }, "pattern  not found"},
      {"approve: review not UTF-8", [&] { return l->ValidatePatternReview(id, "\xff", "", 0, current()); },
       "working knowledge review note is not valid UTF-8; nothing was changed"},
      {"pause: unknown id", [&] { return l->PausePattern("x\x01").err; }, "working knowledge x\x01 not found"},
      {"resume: unknown id", [&] { return l->ResumePattern("\xff").err; }, "working knowledge \xff not found"},
      {"stale: reason not UTF-8", [&] { return l->MarkPatternsStaleForDocs({"d1"}, "\xff"); },
       "the stale reason is not valid UTF-8; nothing was changed"},
      {"stale: no document ids", [&] { return l->MarkPatternsStaleForDocs({}, "why"); }, ""},
      {"stale: unknown, blank and padded ids",
       [&] {
         // The note does cite d1, but " d1" with a leading space is a different id, so nothing is
         // marked and no error is returned.
         return l->MarkPatternsStaleForDocs({"d9", "", " d1"}, "why");
       },
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageOf(c.op()), c.want) << c.name;
  EXPECT_EQ(file(), before);
  EXPECT_EQ(stored(*l, id).Status, "candidate");
  EXPECT_OK(l->PersistenceError());
  // A huge edit with control characters is kept as given (trimmed).
  const std::string text = "line\x01" + std::string(300000, 'z');
  ASSERT_OK(l->UpdatePatternReview(bg(), id, "Tax\ttopic", text, "", "", 0, {}).err);
  // Loading a second store from the same folder shows that the control character and the 300000
  // letters survive being written to JSON and read back.
  auto reloaded = load();
  ASSERT_OK(reloaded->PersistenceError());
  EXPECT_EQ(stored(*reloaded, id).Text, text);
}

TEST_F(ReviewTest, StaleMarkingForDocuments) {
  learningHooks hooks;
  // Declared before the hook so that the hook can call into it. It is null until load(hooks)
  // returns, so the hook must not fire during the load itself.
  std::shared_ptr<Learning> l;
  bool tookNoLock = false;
  // Called while another change holds the change lock: an empty id list
  // must return without waiting for it.
  hooks.beforeStateStep = [&](std::string_view) {
    if (!tookNoLock) {
      // Set before the nested call, so the hook calls in once and cannot repeat itself if it is
      // reached again.
      tookNoLock = true;
      EXPECT_OK(l->MarkPatternsStaleForDocs({}, "why"));
    }
  };
  l = load(hooks);
  Pattern viaRef = note("Via ref", {{"d1", hashOf('a')}});
  viaRef.DocIDs.reset();  // names d1 only through its source ref
  const std::string a = add(*l, viaRef);
  // Without this the check inside the hook could pass by never having run.
  ASSERT_TRUE(tookNoLock);
  const std::string b = add(*l, note("Other doc", {{"d2", hashOf('b')}}));
  Pattern pausedNote = note("Paused", {{"d1", hashOf('a')}}, "paused");
  pausedNote.PausedFrom = "validated";
  const std::string c = add(*l, pausedNote);

  // A pending note proposal naming d3 only: only the proposal changes, in
  // learning.json, without a transaction.
  Proposal p;
  p.Kind = "pattern";
  p.Summary = "Pattern from analysis: Rates";
  p.Pattern = note("Rates", {{"d3", hashOf('c')}});
  p = l->AddProposal(p).proposal;
  Proposal marked;
  marked.Kind = "pattern";
  // This summary already ends with the stale message, so marking must leave it alone, while the
  // one above gets the message appended after a dash.
  marked.Summary = std::string("Earlier \u2014 ") + std::string(kStaleSourceMessage);
  marked.Pattern = note("Rates", {{"d3", hashOf('c')}});
  marked = l->AddProposal(marked).proposal;
  const int scrolls = qdrant_->Calls(Q::kScroll);
  ASSERT_OK(l->MarkPatternsStaleForDocs({"d3"}, "The document was removed."));
  // A transaction over notes begins with a snapshot read by scrolling, so an unchanged scroll
  // count shows that none was started.
  EXPECT_EQ(qdrant_->Calls(Q::kScroll), scrolls);
  for (const Proposal& q : l->PendingProposals()) {
    EXPECT_EQ(q.Pattern->Status, "stale");
    // Proposals get the fixed stale message and not the reason passed in; notes, further down,
    // store the caller's reason.
    EXPECT_EQ(q.Pattern->StaleReason, kStaleSourceMessage);
    if (q.ID == p.ID) {
      EXPECT_EQ(q.Summary, "Pattern from analysis: Rates \u2014 " + std::string(kStaleSourceMessage));
    } else {
      EXPECT_EQ(q.Summary, marked.Summary);
    }
  }
  for (const Pattern& n : l->ListPatterns()) EXPECT_NE(n.Status, "stale");
  // Marking again changes nothing.
  const std::string once = file();
  ASSERT_OK(l->MarkPatternsStaleForDocs({"d3"}, "Again."));
  // Identical bytes mean that the summary did not get the message a second time and that "Again."
  // was not stored.
  EXPECT_EQ(file(), once);

  ASSERT_OK(l->MarkPatternsStaleForDocs({"d1"}, "The document was re-imported."));
  EXPECT_EQ(stored(*l, a).Status, "stale");
  EXPECT_EQ(stored(*l, a).StaleReason, "The document was re-imported.");
  // This note cites d2 and was not named in the call, so it stays a candidate.
  EXPECT_EQ(stored(*l, b).Status, "candidate");
  EXPECT_EQ(stored(*l, c).Status, "stale");
  EXPECT_EQ(stored(*l, c).PausedFrom, "validated");
  EXPECT_EQ(payloadText(c, "stale_reason"), "The document was re-imported.");
  EXPECT_EQ(payloadText(c, "paused_from"), "validated");
  // Already stale: the first reason stays.
  ASSERT_OK(l->MarkPatternsStaleForDocs({"d1", "d2"}, "Later reason."));
  EXPECT_EQ(stored(*l, a).StaleReason, "The document was re-imported.");
  // The same call that skips the notes already stale from d1 still marks this one, which cites d2.
  EXPECT_EQ(stored(*l, b).StaleReason, "Later reason.");
  EXPECT_FALSE(markerLeft());
  EXPECT_OK(load()->PersistenceError());
}

// The failure rows of stale marking: a failed snapshot changes nothing; when
// the second of three payload writes fails, every point is restored,
// learning.json is unchanged and no marker is left.
TEST_F(ReviewTest, StaleMarkingFailures) {
  for (const char* row : {"snapshot", "second payload write", "save"}) {
    SCOPED_TRACE(row);
    vemo::testing::TempDir dir;
    learningHooks hooks;
    bool failSave = false;
    // Stands in for the writer of learning.json. It passes through to the real one until failSave
    // is set, so the three notes can be added normally in each row.
    hooks.writeJSON = [&](const std::string& path, const learningDisk& doc, mode_t mode) -> core::Error {
      if (failSave) return core::NewError("disk full");
      return persist::WriteJSON(path, doc, mode);
    };
    auto l = Services::load(dir.path(), hooks);
    std::vector<std::string> ids;
    // Three notes that all cite d1: when the second write fails, one point has been changed, one
    // has failed and one has not been reached, and all of them must end as they began.
    for (const char* t : {"One", "Two", "Three"}) ids.push_back(add(*l, note(t, {{"d1", hashOf('a')}})));
    const std::string before = *platform::ReadFile(dir / "learning.json");
    const auto pointsBefore = notePoints();
    std::string wantPrefix;
    if (std::string_view(row) == "snapshot") {
      // One past the next scroll is the second snapshot. Snapshots are taken note by note in the
      // order added, so the error names the second id.
      qdrant_->FailWith(Q::kScroll, next(Q::kScroll) + 1, 500, "injected");
      wantPrefix = "snapshot working knowledge before source-stale update: snapshot pattern-" + ids[1] + ": ";
    } else if (std::string_view(row) == "second payload write") {
      qdrant_->FailWith(Q::kSetPayload, next(Q::kSetPayload) + 1, 500, "injected");
      wantPrefix = "qdrant ";
    } else {
      failSave = true;
      wantPrefix = "save learning state: disk full";
    }
    core::Error err = l->MarkPatternsStaleForDocs({"d1"}, "Changed.");
    ASSERT_ERR(err);
    EXPECT_TRUE(MessageOf(err).starts_with(wantPrefix)) << MessageOf(err);
    EXPECT_EQ(*platform::ReadFile(dir / "learning.json"), before);
    EXPECT_FALSE(platform::ReadFile(dir / "learning_unhealthy.json").has_value());
    for (const std::string& id : ids) {
      EXPECT_EQ(stored(*l, id).Status, "candidate");
      EXPECT_EQ(payloadText(id, "status"), "candidate");
      // Compares the whole encoded payload, so a restore that put back the status but lost or
      // added another field would be noticed.
      EXPECT_EQ(demo::EncodeJSON(notePoints().at(id).Payload),
                demo::EncodeJSON(pointsBefore.at(id).Payload));
    }
    // Faults are cleared before the cleanup so that none carries over into the next row.
    qdrant_->ClearFaults(Q::kScroll);
    qdrant_->ClearFaults(Q::kSetPayload);
    for (auto& [pid, p] : notePoints()) ASSERT_OK(store_->DeleteByDoc("pattern-" + pid));
  }
}

// The whole-payload rows: a failed payload write restores the point and
// reports the client's error; a failed save gives the row's file error.
TEST_F(ReviewTest, PayloadRowFailures) {
  struct Case {
    const char* name;
    std::function<core::Error(Learning&, const std::string&)> op;
    const char* fileError;
  };
  // The refused approval passes no lookup, so it takes the path that marks the note stale and
  // fails there. Its fileError differs from that of a normal approval, which shows which of the
  // two saves went wrong.
  const Case cases[] = {
      {"approve", [&](Learning& l, const std::string& id) { return l.ValidatePatternReview(id, "", "", 0, current()); },
       "save working knowledge: "},
      {"refused approval", [&](Learning& l, const std::string& id) { return l.ValidatePatternReview(id, "", "", 0); },
       "save stale working knowledge: "},
      {"pause", [](Learning& l, const std::string& id) { return l.PausePattern(id).err; }, "pause working knowledge: "},
      {"edit",
       [&](Learning& l, const std::string& id) { return l.UpdatePatternReview(bg(), id, "t", "x", "", "", 0, {}).err; },
       "save working knowledge: "},
  };
  for (const Case& c : cases) {
    for (bool failSave : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, failSave ? "save fails" : "vector store fails"));
      vemo::testing::TempDir dir;
      learningHooks hooks;
      // Stays false while the note is added, since that add saves through the same hook and has to
      // succeed.
      bool armed = false;
      hooks.writeJSON = [&](const std::string& path, const learningDisk& doc, mode_t mode) -> core::Error {
        if (armed && failSave) return core::NewError("disk full");
        return persist::WriteJSON(path, doc, mode);
      };
      auto l = Services::load(dir.path(), hooks);
      const std::string id = add(*l, note("Tax", {{"d1", hashOf('a')}}));
      const std::string before = *platform::ReadFile(dir / "learning.json");
      const std::string payloadBefore = demo::EncodeJSON(notePoints().at(id).Payload);
      armed = true;
      if (!failSave) {
        // The edit upserts the point; every other row replaces its payload.
        const char* route = std::string_view(c.name) == "edit" ? Q::kUpsert : Q::kSetPayload;
        qdrant_->FailWith(route, next(route), 500, "injected");
      }
      core::Error err = c.op(*l, id);
      ASSERT_ERR(err);
      const std::string msg = MessageOf(err);
      if (std::string_view(c.name) == "refused approval") {
        // The refusal comes first and the storage error follows on its own line, so the caller
        // learns both.
        EXPECT_TRUE(msg.starts_with(std::string(kStaleSourceMessage) + "\n")) << msg;
      }
      // Searched for anywhere in the message because the refused approval has its stale message in
      // front.
      EXPECT_NE(msg.find(failSave ? c.fileError : "qdrant "), std::string::npos) << msg;
      EXPECT_EQ(*platform::ReadFile(dir / "learning.json"), before);
      // Holds for both kinds of failure: when the save fails, the point must be back to its old
      // payload as well, or the vector store and the file would disagree.
      EXPECT_EQ(demo::EncodeJSON(notePoints().at(id).Payload), payloadBefore);
      EXPECT_EQ(stored(*l, id).Status, "candidate");
      EXPECT_FALSE(platform::ReadFile(dir / "learning_unhealthy.json").has_value());
      qdrant_->ClearFaults(Q::kSetPayload);
      qdrant_->ClearFaults(Q::kUpsert);
      for (auto& [pid, p] : notePoints()) ASSERT_OK(store_->DeleteByDoc("pattern-" + pid));
    }
  }
}

}  // namespace
}  // namespace vemo::learning
