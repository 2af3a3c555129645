// Working-knowledge notes on the Qdrant and Ollama stand-ins: the pure
// helpers (confidence bands, categories, tags, canonical topics, tombstones,
// source currency against a real manifest), adding, listing and rejecting
// notes in both stores, the refusals of notes the next load would refuse,
// and every vector-store and file failure of the note change sequence.
#include "internal/learning/patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/learning/learning_json.h"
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

// A positive value is rounded up to the next multiple of 20, except that 81 to 99 stay at 80, so
// 100 is reached only by a value of 100 or more. Zero and negative values count as unset and take
// their band from the status: 60 for validated, 20 for candidate.
TEST(NoteHelpers, OwnerConfidenceBands) {
  struct Case {
    int64_t given;
    const char* status;
    int64_t want;
  };
  // Each band is tested on both sides of its edge: 20 stays 20 while 21 becomes 40, and 60 stays
  // 60 while 61 becomes 80. The status matters only for the unset values, so a paused note given 1
  // gets 20 from the number alone.
  const Case cases[] = {
      {0, "validated", 60},  {0, "candidate", 20}, {-5, "candidate", 20},
      {-5, "validated", 60}, {1, "paused", 20},    {19, "", 20},
      {20, "", 20},          {21, "", 40},         {40, "", 40},
      {41, "", 60},          {60, "", 60},         {61, "", 80},
      {80, "", 80},          {81, "", 80},         {95, "", 80},
      {99, "", 80},          {100, "", 100},       {250, "validated", 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeOwnerConfidence(c.given, c.status), c.want) << c.given << " " << c.status;
  }
}

// The category is trimmed and lower-cased, and a known one wins over the tags. Only an unknown or
// empty category looks at them: a tag that reads "connection" after the same folding selects that
// category, and anything else falls back to "insight".
TEST(NoteHelpers, Categories) {
  struct Case {
    const char* category;
    std::vector<std::string> tags;
    const char* want;
  };
  // "procedure" keeps its category although a connection tag is present, which pins the
  // precedence. "connections" becomes "insight", so the match is on the whole word and not on a
  // prefix.
  const Case cases[] = {
      {"  Agreement ", {}, "agreement"},
      {"CONTRADICTION", {}, "contradiction"},
      {"misc", {"law", " CONNECTION "}, "connection"},
      {"misc", {"law"}, "insight"},
      {"", {}, "insight"},
      {"", {"Connection"}, "connection"},
      {"procedure", {"connection"}, "procedure"},
      {"connections", {}, "insight"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeWorkingCategory(c.category, c.tags), c.want) << c.category;
}

// Tags are trimmed, blanks are dropped, and duplicates are found without regard to case. The first
// spelling is the one kept, so "Law" survives and "law " goes.
TEST(NoteHelpers, CleanTags) {
  EXPECT_EQ(cleanTags({"Law", "law ", "", "Tax"}), (std::vector<std::string>{"Law", "Tax"}));
  // Case folding has to cover letters outside ASCII too, otherwise these two spellings would both
  // be kept.
  EXPECT_EQ(cleanTags({"  Ünïcode ", "ÜNÏCODE"}), (std::vector<std::string>{"Ünïcode"}));
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back("t" + std::to_string(i));
  // The list is cut at 12 tags, keeping the earliest: of t0 to t14, t0 to t11 remain.
  std::vector<std::string> want(fifteen.begin(), fifteen.begin() + 12);
  EXPECT_EQ(cleanTags(fifteen), want);
  EXPECT_TRUE(cleanTags({" ", ""}).empty());
}

// Two forms of a topic are compared here. The text form lower-cases, turns punctuation into gaps
// and collapses white space, but keeps the × sign. The rejection form also puts the two sides of a
// single × in sorted order, so that a pair of subjects compares equal whichever is named first.
TEST(NoteHelpers, CanonicalTopics) {
  struct Case {
    const char* topic;
    const char* text;
    const char* rejection;
  };
  // Sorting applies only to exactly two non-empty sides: three parts, or a missing left side, keep
  // their order. "athens×ROME!" has no spaces in its text form but gets them round the × in its
  // rejection form. A topic of punctuation alone becomes empty, which the removal tests below rely
  // on.
  const Case cases[] = {
      {"Rome × Athens", "rome × athens", "athens × rome"},
      {"athens×ROME!", "athens×rome", "athens × rome"},
      {"A × B × C", "a × b × c", "a × b × c"},
      {"× Rome", "× rome", "× rome"},
      {"  Tax\tlaw,  2024 ", "tax law 2024", "tax law 2024"},
      {"???", "", ""},
      // Decomposed é composes first; Σ lower-cases by the simple mapping.
      {"Cafe\u0301 ΣΟΦΙΑ", "café σοφια", "café σοφια"},
      {"a\u00a0b\u2003c", "a b c", "a b c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalTopicText(c.topic), c.text) << c.topic;
    EXPECT_EQ(canonicalRejectionTopic(c.topic), c.rejection) << c.topic;
  }
  // The length is counted in bytes and pins the wording of the message, so an edit that changes
  // its length must change this number too.
  EXPECT_EQ(kStaleSourceMessage.size(), 96u);
}

// A tombstone holds the rejection form of the topic and one entry for each document. Ids and
// hashes are trimmed before merging, a later non-blank hash replaces an earlier one, and blank ids
// are dropped even when they carry a hash.
TEST(NoteHelpers, TombstoneOfANote) {
  Pattern p;
  p.Topic = "Rome × Athens";
  p.SourceRefs = {{" d1 ", "", "", "h1", "", ""}, {"d1", "", "", " h2 ", "", ""}, {"  ", "", "", "h9", "", ""}};
  // The id list adds only documents that the refs did not name: " d1" is already present after
  // trimming and keeps h2, while d2 comes in with an empty hash.
  p.DocIDs = std::vector<std::string>{"d2", " d1", ""};
  PatternRejection r = rejectionForPattern(p);
  EXPECT_EQ(r.Topic, "athens × rome");
  ASSERT_EQ(r.Sources.size(), 2u);
  EXPECT_EQ(r.Sources[0].DocID, "d1");
  EXPECT_EQ(r.Sources[0].ContentHash, "h2");
  EXPECT_EQ(r.Sources[1].DocID, "d2");
  EXPECT_EQ(r.Sources[1].ContentHash, "");
}

// A candidate is refused only if its topic and its whole set of documents and versions match a
// tombstone. The same documents at another version make the tombstone obsolete, and it is dropped;
// a larger or smaller set of documents neither refuses the note nor drops the tombstone.
TEST(NoteHelpers, TombstoneRule) {
  const PatternRejection stored{"athens × rome", {{"d1", "h1"}, {"d2", "h2"}}};
  const PatternRejection other{"tax", {{"d1", "h1"}}};
  auto candidate = [](const char* topic, std::vector<std::pair<std::string, std::string>> refs) {
    Pattern p;
    p.Topic = topic;
    for (auto& [id, hash] : refs) p.SourceRefs.push_back({id, "", "", hash, "", ""});
    return p;
  };
  struct Case {
    const char* name;
    Pattern note;
    bool refused;
    // Counts the tombstones left out of the two passed in, so 1 means that the matching one was
    // dropped.
    size_t kept;
  };
  const Case cases[] = {
      {"same topic either order, same versions", candidate("ROME×athens.", {{"d2", "h2"}, {"d1", "h1"}}), true, 2},
      {"one document at a new version", candidate("Rome × Athens", {{"d1", "h1"}, {"d2", "h3"}}), false, 1},
      {"one more document", candidate("Rome × Athens", {{"d1", "h1"}, {"d2", "h2"}, {"d3", "h3"}}), false, 2},
      {"one fewer document", candidate("Rome × Athens", {{"d1", "h1"}}), false, 2},
      {"other topic", candidate("Rome × Sparta", {{"d1", "h1"}, {"d2", "h2"}}), false, 2},
  };
  for (const Case& c : cases) {
    tombstoneVerdict v = applyRejectionTombstones({other, stored}, c.note);
    EXPECT_EQ(v.refused, c.refused) << c.name;
    EXPECT_EQ(v.kept.size(), c.kept) << c.name;
    // The count alone would not show which tombstone went. The unrelated "tax" entry has to be the
    // survivor, although it names d1 at h1 as well.
    if (!c.refused && c.kept == 1) {
      EXPECT_EQ(v.kept[0].Topic, "tax") << c.name;
    }
  }
  // A stored topic is canonicalised again before comparing.
  EXPECT_TRUE(
      applyRejectionTombstones({{"Rome × Athens", {{"d1", "h1"}}}}, candidate("athens×rome", {{"d1", "h1"}})).refused);
}

// Sources count as current only when there is at least one ref, each listed document has a ref,
// and each ref's hash equals the one in the manifest. Anything that cannot be checked gives false
// and not an error.
TEST_F(NotesTest, SourceCurrencyAgainstTheManifest) {
  putDoc("d1", hashOf('a'));
  putDoc("d2", hashOf('b'));
  auto refs = [](std::vector<std::pair<std::string, std::string>> r) {
    std::vector<SourceRef> out;
    for (auto& [id, hash] : r) out.push_back({id, "", "", hash, "", ""});
    return out;
  };
  using Ids = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Ids ids;
    std::vector<SourceRef> refs;
    bool withLookup;
    bool want;
  };
  // Blank ids and blank hashes make the answer false instead of being skipped, because skipping
  // them would pass a note whose sources were never compared. Surrounding space alone does no
  // harm, and a missing id list is accepted when the refs themselves are current.
  const Case cases[] = {
      {"current", Ids{{"d1", "d2"}}, refs({{"d1", hashOf('a')}, {"d2", hashOf('b')}}), true, true},
      {"hash with surrounding space", Ids{{" d1 "}}, refs({{" d1", " " + hashOf('a') + "\n"}}), true, true},
      {"no doc ids at all", std::nullopt, refs({{"d1", hashOf('a')}}), true, true},
      {"no refs", Ids{{"d1"}}, {}, true, false},
      {"no lookup", Ids{{"d1"}}, refs({{"d1", hashOf('a')}}), false, false},
      {"doc listed without a ref", Ids{{"d1", "d2"}}, refs({{"d1", hashOf('a')}}), true, false},
      {"blank doc id", Ids{{"d1", " "}}, refs({{"d1", hashOf('a')}}), true, false},
      {"blank hash", Ids{{"d1"}}, refs({{"d1", "  "}}), true, false},
      {"changed document", Ids{{"d1"}}, refs({{"d1", hashOf('c')}}), true, false},
      {"unknown document", Ids{{"d9"}}, refs({{"d9", hashOf('a')}}), true, false},
  };
  for (const Case& c : cases) {
    // A default-constructed lookup means that there is nothing to compare with. It must give false
    // even when the hashes would have matched.
    EXPECT_EQ(sourceRefsCurrent(c.ids, c.refs, c.withLookup ? lookup() : SourceVersionLookup{}), c.want) << c.name;
  }
  // Without a manifest the returned lookup can still be called and answers that the document is
  // unknown.
  EXPECT_FALSE(manifestSourceVersionLookup(nullptr)("d1").has_value());
}

// One add has to produce two matching records, the note in the file and a point in the vector
// store under the same id. The input leaves several fields to be filled in or normalised, while
// the tags must come through untouched.
TEST_F(NotesTest, AddStoresTheRecordAndThePoint) {
  auto l = load();
  Pattern in = note("Rome × Athens", {{"d1", hashOf('a')}});
  in.Systems = std::vector<std::string>{"History", "Law"};
  in.Tags = {" Law ", "law"};  // stored exactly as passed
  in.Category = "misc";
  // 73 lies in the band from 61 to 80, so the stored value is 80.
  in.OwnerConfidence = 73;
  auto r = l->AddPattern(bg(), in);
  ASSERT_OK(r.err);
  const Pattern& n = r.pattern;
  EXPECT_EQ(n.ID.size(), 36u);
  EXPECT_EQ(n.Status, "candidate");
  EXPECT_EQ(n.Origin, "source_derived");
  EXPECT_EQ(n.Category, "insight");
  EXPECT_EQ(n.OwnerConfidence, 80);
  EXPECT_EQ(n.Tags, in.Tags);
  EXPECT_FALSE(n.Created.IsZero());

  auto points = notePoints();
  ASSERT_EQ(points.size(), 1u);
  const auto& p = points.begin()->second;
  EXPECT_EQ(points.begin()->first, n.ID);
  const core::Time now = core::Now();
  // The expected payload is spelled out in full, including the fields that stay empty. Several
  // systems are joined with " + ", and doc_id is the note's id behind "pattern-", the key by which
  // the tests below delete points.
  core::json::Value want = core::json::Value::NewMap({
      {"level", "pattern"},
      {"text", n.Text},
      {"title", "working knowledge: Rome × Athens"},
      {"system", "History + Law"},
      {"status", "candidate"},
      {"doc_id", "pattern-" + n.ID},
      {"section_path", "(working knowledge)"},
      {"source_doc_ids", core::json::Value::NewArray({"d1"})},
      {"source_refs", core::json::Value::NewArray({core::json::Value::NewMap(
                          {{"doc_id", "d1"}, {"title", "Document d1"}, {"content_hash", hashOf('a')}})})},
      {"origin", "source_derived"},
      {"provider", ""},
      {"model", ""},
      {"evidence_basis", ""},
      {"category", "insight"},
      {"owner_confidence", 80},
      {"tags", core::json::Value::NewArray({" Law ", "law"})},
      {"review_note", ""},
      {"stale_reason", ""},
      {"paused_from", ""},
      {"date", now.Local().Format("2006-01-02")},
  });
  // Comparing the encoded payloads whole also catches a key that was added or left out, which
  // checks of single fields would miss.
  EXPECT_EQ(demo::EncodeJSON(p.Payload), demo::EncodeJSON(want));
  // The text that gets embedded is the topic, a line break and then the note's text. Changing that
  // composition would change the vector of each note added afterwards.
  auto embedded = demo::HashEmbed("Rome × Athens\n" + n.Text, kDim);
  ASSERT_EQ(p.Vector.size(), embedded.size());
  for (size_t i = 0; i < embedded.size(); ++i) EXPECT_NEAR(p.Vector[i], embedded[i], 1e-5);

  // The file holds it; a reload lists it with the normalised copy.
  auto reloaded = load();
  ASSERT_OK(reloaded->PersistenceError());
  auto listed = reloaded->ListPatterns();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, n.ID);
  EXPECT_FALSE(markerLeft());
}

TEST_F(NotesTest, ListNormalisesCopiesOnly) {
  // A file written by an older version: unknown category, unset confidence.
  dir_.Write("learning.json", R"({"schema_version":2,"lessons":null,"proposals":{},"patterns":[
    {"id":"n1","topic":"t","text":"x","systems":null,"doc_ids":null,"category":"Odd","tags":["connection"],
     "status":"validated","created":"2024-01-01T00:00:00Z"}]})");
  auto l = load();
  ASSERT_OK(l->PersistenceError());
  auto listed = l->ListPatterns();
  ASSERT_EQ(listed.size(), 1u);
  // "Odd" is not a known category, so the connection tag decides. The absent confidence reads as
  // zero and becomes 60 because the note is validated.
  EXPECT_EQ(listed[0].Category, "connection");
  EXPECT_EQ(listed[0].OwnerConfidence, 60);
  // The file is decoded again to show that neither loading nor listing wrote the normalised values
  // back.
  learningDisk disk;
  ASSERT_OK(core::json::Unmarshal(file(), disk));
  EXPECT_EQ((*disk.Patterns)[0].Category, "Odd");
}

// Follows one topic through rejection, refusal, renewal and a second rejection, watching the
// stored tombstones after each step. The order matters, since each add is judged by the tombstones
// that the earlier steps left.
TEST_F(NotesTest, RejectionTombstonesEndToEnd) {
  auto l = load();
  const auto docs = std::vector<std::pair<std::string, std::string>>{{"d1", hashOf('a')}, {"d2", hashOf('b')}};
  auto first = l->AddPattern(bg(), note("Rome × Athens", docs));
  ASSERT_OK(first.err);
  // The message starts out filled, so finding it empty afterwards shows that the call cleared it
  // and did not merely leave it alone.
  PatternRemovalOutcome out{true, "stale"};
  ASSERT_OK(l->RejectPattern(first.pattern.ID, lookup(), &out));
  EXPECT_TRUE(out.RejectionRemembered);
  EXPECT_EQ(out.Message, "");
  EXPECT_TRUE(notePoints().empty());
  ASSERT_EQ(learningTestAccess::rejections(*l).size(), 1u);

  // A second candidate on the same versions, rejected too: no second tombstone.
  auto second = l->AddPattern(bg(), note("athens × rome", {{"d1", hashOf('a')}}));
  ASSERT_OK(second.err);
  // Refused: same topic in another spelling, same documents and versions.
  auto refused = l->AddPattern(bg(), note("ATHENS×rome?", docs));
  ASSERT_ERR(refused.err);
  // A refusal because of the owner's earlier rejection has its own error type, which lets a caller
  // tell it from a failure to store.
  const auto* cns = refused.err.As<indexer::CandidateNotStoredError>();
  ASSERT_NE(cns, nullptr);
  EXPECT_EQ(cns->Reason, "the owner rejected this topic from the same unchanged source versions");
  // The one note in the list is the second candidate. It was stored because it names d1 alone,
  // which is not the tombstone's set of documents.
  EXPECT_EQ(l->ListPatterns().size(), 1u);

  // Other origins and statuses are stored whatever the tombstones say.
  ASSERT_OK(l->AddPattern(bg(), note("Rome × Athens", docs, "", "local_model")).err);
  ASSERT_OK(l->AddPattern(bg(), note("Rome × Athens", docs, "validated")).err);
  // One more document: stored, the tombstone stays.
  ASSERT_OK(l->AddPattern(bg(), note("Rome × Athens", {docs[0], docs[1], {"d3", hashOf('c')}})).err);
  EXPECT_EQ(learningTestAccess::rejections(*l).size(), 1u);
  // A new version: stored, and the tombstone is gone.
  auto renewed = l->AddPattern(bg(), note("Rome × Athens", {docs[0], {"d2", hashOf('z')}}));
  ASSERT_OK(renewed.err);
  // d2 now has another hash, so the add that succeeded also removed the tombstone for the old pair
  // of versions.
  EXPECT_TRUE(learningTestAccess::rejections(*l).empty());

  // Rejecting the renewed one remembers it; rejecting another candidate with
  // the same topic and versions adds nothing.
  ASSERT_OK(l->RejectPattern(renewed.pattern.ID, lookup(), &out));
  // The local_model origin carries the twin past the tombstone that was just written, while its
  // candidate status still lets its rejection be remembered.
  auto twin = l->AddPattern(bg(), note("Rome × Athens", {docs[0], {"d2", hashOf('z')}}, "candidate", "local_model"));
  ASSERT_OK(twin.err);
  ASSERT_OK(l->RejectPattern(twin.pattern.ID, lookup(), &out));
  EXPECT_TRUE(out.RejectionRemembered);
  EXPECT_EQ(learningTestAccess::rejections(*l).size(), 1u);

  auto reloaded = load();
  ASSERT_OK(reloaded->PersistenceError());
  EXPECT_EQ(learningTestAccess::rejections(*reloaded).size(), 1u);
}

// Removing a note always succeeds here, but whether the rejection is remembered depends on the
// note. Only candidates leave a tombstone, and only if the topic is not empty in canonical form
// and each named document has a version.
TEST_F(NotesTest, RemovalOutcomes) {
  auto l = load();
  auto add = [&](Pattern p) {
    auto r = l->AddPattern(bg(), std::move(p));
    EXPECT_OK(r.err);
    return r.pattern.ID;
  };
  // The two refs for d1 merge into one version, so they are no obstacle. It is d2, named without a
  // hash, that makes this rejection impossible to remember and brings the message.
  Pattern mixed = note("Tax", {{"d1", "h1"}});
  mixed.SourceRefs.push_back({"d1", "", "", "h2", "", ""});
  mixed.DocIDs->push_back("d2");  // named without a version
  struct Case {
    const char* name;
    std::string id;
    bool remembered;
    std::string message;
  };
  // The notes are added while the table is being built, before the first removal, so no tombstone
  // can get in the way of a later add.
  const std::vector<Case> cases = {
      {"candidate without versions", add(mixed), false, std::string(kRejectionNotRemembered)},
      {"validated", add(note("Law", {{"d1", "h1"}}, "validated")), false, ""},
      {"paused", add(note("Law", {{"d1", "h1"}}, "paused")), false, ""},
      {"punctuation-only topic", add(note("???", {{"d1", "h1"}})), false, ""},
      {"no sources at all", add(note("Bare")), true, ""},
      {"unknown id", "no-such-note", false, ""},
  };
  for (const Case& c : cases) {
    // The outcome starts with the opposite flag and an old message, so a call that left either one
    // unset would fail the test.
    PatternRemovalOutcome out{!c.remembered, "old"};
    // An unknown id is not an error, so removing the same note twice does no harm.
    ASSERT_OK(l->RejectPattern(c.id, lookup(), &out)) << c.name;
    EXPECT_EQ(out.RejectionRemembered, c.remembered) << c.name;
    EXPECT_EQ(out.Message, c.message) << c.name;
    EXPECT_EQ(notePoints().count(c.id), 0u) << c.name;
  }
  EXPECT_TRUE(l->ListPatterns().empty());
  // Only the note without sources left a tombstone (with no sources); the
  // punctuation topic left none, so the next load is healthy.
  auto stored = learningTestAccess::rejections(*l);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Topic, "bare");
  EXPECT_OK(load()->PersistenceError());
  EXPECT_FALSE(markerLeft());
}

// A note that learning.json's own check refuses is refused before anything
// changes, with an ordinary error, so that the intake reports it and goes on.
TEST_F(NotesTest, AddRefusesWhatTheNextLoadWouldRefuse) {
  auto l = load();
  auto seeded = l->AddPattern(bg(), note("Seed"));
  ASSERT_OK(seeded.err);
  // The file's bytes after seeding are the reference: a refused add may not alter them at all.
  const std::string before = file();
  // Starts from a note that would be accepted and spoils one field, so each case is refused for
  // that single reason.
  auto with = [](std::function<void(Pattern&)> edit) {
    Pattern p = NotesTest::note("Topic", {{"d1", "h1"}});
    edit(p);
    return p;
  };
  struct Case {
    const char* name;
    Pattern note;
    const char* wantPrefix;
  };
  // Status is matched exactly, so "Validated" is refused, unlike a category, where case is
  // ignored. An id given by the caller must be neither blank, padded nor already in use, and each
  // text field must be valid UTF-8, down to the excerpt of a ref.
  const std::vector<Case> cases = {
      {"empty topic", with([](Pattern& p) { p.Topic = ""; }), "working knowledge "},
      {"blank topic", with([](Pattern& p) { p.Topic = " \t\n"; }), "working knowledge "},
      {"blank text (an empty model reply)", with([](Pattern& p) { p.Text = "  "; }), "working knowledge "},
      {"unknown status", with([](Pattern& p) { p.Status = "Validated"; }), "working knowledge "},
      {"id with a trailing blank", with([](Pattern& p) { p.ID = "abc "; }), "working knowledge id "},
      {"blank id", with([](Pattern& p) { p.ID = "   "; }), "working knowledge id "},
      {"id already stored", with([&](Pattern& p) { p.ID = seeded.pattern.ID; }), "working knowledge "},
      {"topic not UTF-8", with([](Pattern& p) { p.Topic = "Rome \xff"; }), "working knowledge topic is not valid"},
      {"text not UTF-8", with([](Pattern& p) { p.Text = "\xc3"; }), "working knowledge text is not valid"},
      {"tag not UTF-8", with([](Pattern& p) {
         p.Tags = {"ok", "\xfe"};
       }),
       "working knowledge tags is not valid"},
      {"ref not UTF-8", with([](Pattern& p) { p.SourceRefs[0].Excerpt = "\x80"; }),
       "working knowledge source_refs is not"},
  };
  const int upserts = qdrant_->Calls(Q::kUpsert);
  for (const Case& c : cases) {
    auto r = l->AddPattern(bg(), c.note);
    ASSERT_ERR(r.err) << c.name;
    // These must not look like a refusal due to the owner's rejection, which has a type of its
    // own.
    EXPECT_EQ(r.err.As<indexer::CandidateNotStoredError>(), nullptr) << c.name;
    EXPECT_TRUE(MessageOf(r.err).starts_with(c.wantPrefix)) << c.name << ": " << MessageOf(r.err);
    EXPECT_EQ(r.pattern.ID, "") << c.name;
  }
  // No new upsert call means that the check ran before the vector store was touched, so there was
  // nothing to undo.
  EXPECT_EQ(qdrant_->Calls(Q::kUpsert), upserts);
  EXPECT_EQ(file(), before);
  EXPECT_OK(l->PersistenceError());

  // Accepted notes stay exactly as passed: control characters, a huge text,
  // surrounding blanks in the topic.
  Pattern odd = note("  Tabs\tand\u0001control  ");
  odd.Text = std::string(200000, 'w') + "\n\x7f end";
  auto r = l->AddPattern(bg(), odd);
  ASSERT_OK(r.err);
  auto reloaded = load();
  ASSERT_OK(reloaded->PersistenceError());
  auto listed = reloaded->ListPatterns();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].Topic, odd.Topic);
  EXPECT_EQ(listed[1].Text, odd.Text);
}

// An id is checked for UTF-8 before anything is looked up, and the bad byte appears escaped in the
// message. The last call shows that a valid id which matches no note passes.
TEST_F(NotesTest, RemovalRefusesAnIDThatIsNotUTF8) {
  auto l = load();
  auto err = l->RejectPattern("bad\xff", lookup());
  ASSERT_ERR(err);
  EXPECT_EQ(MessageOf(err), "delete working knowledge \"bad\\xff\": the id is not valid UTF-8; nothing was changed");
  EXPECT_OK(l->PersistenceError());
  EXPECT_FALSE(markerLeft());
  EXPECT_OK(l->RejectPattern("fine-id", lookup()));
}

// The marker file is put in place before the load, as if an earlier change had failed. Both adding
// and removing must then refuse, and neither may create learning.json.
TEST_F(NotesTest, RefusedWhileUnhealthy) {
  dir_.Write("learning_unhealthy.json", R"({"schema_version":1,"reason":"earlier failure","recorded_at":""})");
  auto l = load();
  auto r = l->AddPattern(bg(), note("Tax"));
  EXPECT_TRUE(MessageOf(r.err).starts_with("learning persistence is unhealthy: learning consistency is unsafe: "))
      << MessageOf(r.err);
  EXPECT_TRUE(MessageOf(l->RejectPattern("x", lookup())).starts_with("learning persistence is unhealthy: "));
  EXPECT_EQ(file(), "<missing>");
}

// Every vector-store failure of the change sequence, for adding and
// removal: nothing is lost, and the marker stays exactly when the restore
// failed.
TEST_F(NotesTest, VectorStoreFailuresOfTheChangeSequence) {
  struct Case {
    const char* name;
    bool removal;
    std::vector<std::pair<const char*, int>> faults;  // route, offset from the next call
    const char* wantFirstLine;
    bool markerStays;
  };
  // Each pair names a route and how many calls from now it fails. When the change itself fails,
  // the store undoes it with the opposite call, a delete after a failed upsert and an upsert after
  // a failed delete; only if that fails as well does the marker stay.
  const Case cases[] = {
      {"add: snapshot", false, {{Q::kScroll, 0}}, "snapshot working knowledge before add: ", false},
      {"add: upsert", false, {{Q::kUpsert, 0}}, "qdrant ", false},
      {"add: upsert and restore delete", false, {{Q::kUpsert, 0}, {Q::kDeletePoints, 0}}, "qdrant ", true},
      {"remove: snapshot", true, {{Q::kScroll, 0}}, "snapshot working knowledge before removal: ", false},
      {"remove: delete", true, {{Q::kDeletePoints, 0}}, "qdrant ", false},
      {"remove: delete and restore upsert", true, {{Q::kDeletePoints, 0}, {Q::kUpsert, 0}}, "qdrant ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files get a fresh directory for each case, but the vector store is shared, which is why
    // the loop empties it at the end.
    vemo::testing::TempDir dir;
    auto l = Services::load(dir.path());
    auto seeded = l->AddPattern(bg(), note("Seed", {{"d1", "h1"}}));
    ASSERT_OK(seeded.err);
    const std::string before = *platform::ReadFile(dir / "learning.json");
    const auto pointsBefore = notePoints();
    // Faults are armed only after the seed note is stored, and next() makes them relative to the
    // calls already made, so seeding is unaffected.
    for (auto [route, offset] : c.faults) qdrant_->FailWith(route, next(route) + offset, 500, "injected");
    core::Error err = c.removal ? l->RejectPattern(seeded.pattern.ID, lookup())
                                : l->AddPattern(bg(), note("New", {{"d1", "h1"}})).err;
    ASSERT_ERR(err);
    EXPECT_TRUE(MessageOf(err).starts_with(c.wantFirstLine)) << MessageOf(err);
    EXPECT_EQ(*platform::ReadFile(dir / "learning.json"), before);
    // The marker on disk says that the two stores may differ. It has to survive a failed restore,
    // because a later load has no other sign of it.
    EXPECT_EQ(platform::ReadFile(dir / "learning_unhealthy.json").has_value(), c.markerStays);
    EXPECT_EQ(l->ListPatterns().size(), 1u);
    if (c.markerStays) {
      EXPECT_EQ(core::Split(MessageOf(err), "\n").size(), 3u) << MessageOf(err);
      // A newly loaded store has to see the marker and report itself unhealthy, so a restart does
      // not hide the mismatch.
      EXPECT_ERR(Services::load(dir.path())->PersistenceError());
    } else {
      EXPECT_OK(l->PersistenceError());
      EXPECT_EQ(notePoints().size(), pointsBefore.size());
      EXPECT_EQ(notePoints().count(seeded.pattern.ID), 1u);
    }
    // Faults are lifted before the clean-up, since its deletes use a route that some cases made
    // fail.
    for (auto [route, offset] : c.faults) qdrant_->ClearFaults(route);
    // Start the next case on an empty collection.
    for (auto& [id, p] : notePoints()) ASSERT_OK(store_->DeleteByDoc("pattern-" + id));
  }
}

TEST_F(NotesTest, FileFailuresOfTheChangeSequence) {
  // A plain failure means that the file was not replaced. A committed one means that the new
  // content is in place but its durability is in doubt, so it cannot be treated as if nothing had
  // happened.
  for (bool isCommitted : {false, true}) {
    SCOPED_TRACE(isCommitted ? "committed" : "not committed");
    vemo::testing::TempDir dir;
    learningHooks hooks;
    bool fail = false;
    hooks.writeJSON = [&](const std::string& path, const learningDisk& doc, mode_t mode) -> core::Error {
      if (!fail) return persist::WriteJSON(path, doc, mode);
      if (!isCommitted) return core::NewError("disk full");
      (void)persist::WriteJSON(path, doc, mode);
      return testing::committed(core::NewError("sync failed"));
    };
    auto l = Services::load(dir.path(), hooks);
    auto seeded = l->AddPattern(bg(), note("Seed"));
    ASSERT_OK(seeded.err);
    fail = true;
    auto r = l->AddPattern(bg(), note("New"));
    ASSERT_ERR(r.err);
    EXPECT_TRUE(MessageOf(r.err).starts_with("save working knowledge: save learning state: ")) << MessageOf(r.err);
    EXPECT_EQ(r.pattern.ID, "");
    // After a committed failure the new file already holds the note, so memory and the vector
    // store keep it as well. Undoing them would leave the stores disagreeing with the file. After
    // a plain failure the note is taken back out.
    EXPECT_EQ(l->ListPatterns().size(), isCommitted ? 2u : 1u);
    EXPECT_EQ(notePoints().size(), isCommitted ? 2u : 1u);
    // Only the committed failure leaves the marker on disk.
    EXPECT_EQ(platform::ReadFile(dir / "learning_unhealthy.json").has_value(), isCommitted);
    // In both cases the running store refuses further changes, even where no marker was left.
    EXPECT_TRUE(MessageOf(l->AddPattern(bg(), note("Later")).err).starts_with("learning persistence is unhealthy: "));
    for (auto& [id, p] : notePoints()) ASSERT_OK(store_->DeleteByDoc("pattern-" + id));
  }
}

// The embedding is computed before anything is written, so a failing model leaves no file and the
// store stays healthy.
TEST_F(NotesTest, EmbeddingFailureChangesNothing) {
  auto l = load();
  ollama_->FailWith(demo::OllamaStandIn::kEmbed, 0, 500, "model crashed");
  auto r = l->AddPattern(bg(), note("Tax"));
  EXPECT_TRUE(MessageOf(r.err).starts_with("embedding pattern: ")) << MessageOf(r.err);
  EXPECT_EQ(file(), "<missing>");
  EXPECT_OK(l->PersistenceError());
}

// Several notes go in one transaction: one marker and one rewrite of
// learning.json however many notes; a note refused on its own (a tombstone,
// no text) carries its error and the others are stored; a failed rewrite
// leaves none of them in either store.
TEST_F(NotesTest, AddPatternsStoresABatchInOneTransaction) {
  int writes = 0, markers = 0;
  bool failWrite = false;
  learningHooks hooks;
  // Counts the attempts to write, including those that fail, and passes the others on to the real
  // writer.
  hooks.writeJSON = [&](const std::string& path, const learningDisk& doc, mode_t mode) -> core::Error {
    ++writes;
    if (failWrite) return core::NewError("disk full");
    return persist::WriteJSON(path, doc, mode);
  };
  hooks.armUnsafe = [&](const std::string& path, const learningUnsafeMarker& marker) {
    ++markers;
    return createLearningUnsafeMarker(path, marker, persist::osFileOps());
  };
  auto l = load(hooks);
  const auto docs = std::vector<std::pair<std::string, std::string>>{{"d1", hashOf('a')}, {"d2", hashOf('b')}};
  auto rejected = l->AddPattern(bg(), note("Rome × Athens", docs));
  ASSERT_OK(rejected.err);
  ASSERT_OK(l->RejectPattern(rejected.pattern.ID, lookup()));

  Pattern blankText = note("No text");
  blankText.Text = " ";
  // Notes that will be stored surround two that will not: the second meets the tombstone for Rome
  // and Athens, the third has blank text.
  std::vector<Pattern> batch = {note("Rome × Sparta", docs), note("athens × ROME", docs), blankText,
                                note("Athens × Sparta", docs)};
  // The setup above went through the same hooks, so the counters start again here.
  writes = markers = 0;
  std::vector<PatternResult> got = l->AddPatterns(bg(), batch);
  // There is one result for each input at the same position, including those that were refused.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_OK(got[0].err);
  ASSERT_NE(got[1].err.As<indexer::CandidateNotStoredError>(), nullptr) << MessageOf(got[1].err);
  EXPECT_ERR(got[2].err);
  EXPECT_OK(got[3].err);
  EXPECT_EQ(got[0].pattern.Topic, "Rome × Sparta");
  EXPECT_EQ(got[3].pattern.Topic, "Athens × Sparta");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(markers, 1);
  EXPECT_FALSE(markerLeft());
  auto points = notePoints();
  EXPECT_EQ(points.size(), 2u);
  EXPECT_TRUE(points.contains(got[0].pattern.ID) && points.contains(got[3].pattern.ID));
  auto reloaded = load();
  ASSERT_OK(reloaded->PersistenceError());
  std::vector<std::string> topics;
  for (const Pattern& p : reloaded->ListPatterns()) topics.push_back(p.Topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"Rome × Sparta", "Athens × Sparta"}));
  // The refused note named the same versions, so the tombstone that stopped it is still there
  // after the reload.
  EXPECT_EQ(learningTestAccess::rejections(*reloaded).size(), 1u);

  // A rewrite that fails takes every note of the batch back out of both stores.
  failWrite = true;
  writes = 0;
  got = l->AddPatterns(bg(), {note("Delphi × Thebes", docs), note("Corinth × Argos", docs)});
  ASSERT_EQ(got.size(), 2u);
  // A failed write belongs to the whole batch, so each note carries the same error and none
  // reports an id.
  for (const PatternResult& r : got) {
    EXPECT_TRUE(MessageOf(r.err).starts_with("save working knowledge: save learning state: ")) << MessageOf(r.err);
    EXPECT_EQ(r.pattern.ID, "");
  }
  EXPECT_EQ(writes, 1);
  // The two notes are those of the first batch; nothing from the failed one remains.
  EXPECT_EQ(l->ListPatterns().size(), 2u);
  EXPECT_EQ(notePoints().size(), 2u);
}

// Notes added one transaction at a time go to the journal while it is
// smaller than learning.json, and learning.json is written whole again
// once it would not be; a load gives every note in order either way.
TEST_F(NotesTest, AddedNotesAreAppendedUntilTheJournalIsAsLargeAsLearningJson) {
  auto l = load();
  ASSERT_OK(l->AddPattern(bg(), note("First")).err);
  // A note of another kind's change: learning.json is written whole.
  const std::string whole = file();
  ASSERT_NE(whole, "<missing>");
  std::vector<std::string> want = {"First"};
  int appended = 0, rewritten = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string before = file(), journalBefore = file("learning-journal.json");
    want.push_back("Note " + std::to_string(i));
    ASSERT_OK(l->AddPattern(bg(), note(want.back())).err);
    // An unchanged learning.json means that the note went to the journal, which must have grown
    // yet be no larger than learning.json. Otherwise the file was written whole and the journal
    // must be gone, or its notes would be held twice.
    if (file() == before) {
      ++appended;
      EXPECT_GT(file("learning-journal.json").size(), journalBefore == "<missing>" ? 0 : journalBefore.size());
      EXPECT_LE(file("learning-journal.json").size(), file().size());
    } else {
      ++rewritten;
      EXPECT_EQ(file("learning-journal.json"), "<missing>");
    }
    std::vector<std::string> topics;
    // Reloading after each add checks that file and journal together give the full list at each
    // point, on both sides of a rewrite.
    auto reloaded = load();
    ASSERT_OK(reloaded->PersistenceError());
    for (const Pattern& p : reloaded->ListPatterns()) topics.push_back(p.Topic);
    EXPECT_EQ(topics, want);
  }
  // Both ways of saving must have occurred in the twelve adds, with appending the more frequent,
  // or the branches above would prove little.
  EXPECT_GT(appended, rewritten);
  EXPECT_GT(rewritten, 0);
}

// What a load makes of a journal that is not as an append leaves it: an
// unfinished last line (a transaction that never ended) is left out, a
// journal of another learning.json adds nothing, a damaged line before the
// last makes the store refuse changes; after an unfinished line the next
// change writes learning.json whole.
TEST_F(NotesTest, AJournalIsReadOnlyAsFarAsItContinuesLearningJson) {
  {
    auto l = load();
    ASSERT_OK(l->AddPattern(bg(), note("Base")).err);
    ASSERT_OK(l->AddPattern(bg(), note("Journaled")).err);
  }
  const std::string journal = file("learning-journal.json");
  ASSERT_NE(journal, "<missing>");
  // The first line of the journal ties it to one learning.json by hash; what follows it is the
  // appended note.
  const std::string header = journal.substr(0, journal.find('\n') + 1);
  const std::string line = journal.substr(header.size());
  struct Case {
    const char* name;
    std::string journal;
    std::vector<std::string> topics;  // empty: the load refuses changes
  };
  std::string otherHeader = header;
  // The searched text is 18 characters long, the 15 of the name and 3 of punctuation, so the
  // offset lands on the first character of the hash. Overwriting four of them makes the journal
  // belong to another file.
  otherHeader.replace(otherHeader.find("learning_sha256\":\"") + 18, 4, "0000");
  // The damage is judged by where it sits. A broken end is what an interrupted append leaves, so
  // the lines before it still count. A broken line with another after it cannot come about that
  // way, and the load refuses changes instead of dropping a note silently.
  const Case cases[] = {
      {"as written", journal, {"Base", "Journaled"}},
      {"an unfinished last line", journal + line.substr(0, line.size() / 2), {"Base", "Journaled"}},
      {"a first line cut off", header.substr(0, header.size() / 2), {"Base"}},
      {"another learning.json's journal", otherHeader + line, {"Base"}},
      {"a damaged line before the last", header + "{\"patterns\":[{\"id\":\n" + line, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("learning-journal.json", c.journal, 0600);
    auto l = load();
    if (c.topics.empty()) {
      EXPECT_TRUE(MessageOf(l->PersistenceError()).find("decode learning journal") != std::string::npos)
          << MessageOf(l->PersistenceError());
      continue;
    }
    ASSERT_OK(l->PersistenceError());
    std::vector<std::string> topics;
    for (const Pattern& p : l->ListPatterns()) topics.push_back(p.Topic);
    EXPECT_EQ(topics, c.topics);
  }
  // Leaves ten characters of a line without its end. Appending after them would run the new line
  // into the broken one, so the next add has to write learning.json whole and remove the journal.
  dir_.Write("learning-journal.json", journal + line.substr(0, 10), 0600);
  auto l = load();
  ASSERT_OK(l->AddPattern(bg(), note("After")).err);
  EXPECT_EQ(file("learning-journal.json"), "<missing>");
  std::vector<std::string> topics;
  for (const Pattern& p : load()->ListPatterns()) topics.push_back(p.Topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"Base", "Journaled", "After"}));
}

}  // namespace
}  // namespace vemo::learning
