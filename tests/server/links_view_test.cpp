// The document links view over stored summary points (written straight into
// the Qdrant stand-in): the reply's sections, every outdated reason once,
// stored lists the reader refuses, and the notes citing the document.
#include <gtest/gtest.h>

#include "internal/core/json_value.h"
#include "internal/server/library/library.h"
#include "tests/server/knowledge_fixture.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;

// Returns a value, so it can't use gtest's fatal assertions, which need a void function. Text that
// does not parse is therefore recorded as a failure with the text shown, and the caller carries on
// with whatever v holds.
Value linksViewParse(std::string_view text) {
  Value v;
  EXPECT_OK(core::json::Unmarshal(text, v)) << text;
  return v;
}

// Builds an evidence list from pairs of document ID and content hash. An empty hash leaves the
// content_hash key out altogether rather than storing an empty string, so {other.ID, ""} becomes
// an entry with a doc_id alone.
Value evidence(const std::vector<std::pair<std::string, std::string>>& refs) {
  Value::Array out;
  for (const auto& [id, hash] : refs) {
    Value e = Value::NewMap();
    e.Set("doc_id", Value(id));
    if (!hash.empty()) e.Set("content_hash", Value(hash));
    out.push_back(std::move(e));
  }
  return Value::NewArray(std::move(out));
}

// Builds one stored suggestion that points at the document other. The defaults with an evidence
// list give a complete edge, and each switched-off argument drops its key, so a test can spoil one
// thing at a time. Passing nullopt for the evidence means no key at all, which differs from an
// empty list.
Value edge(const std::string& other, std::optional<Value> evidenceList, bool machine = true,
           bool created = true) {
  Value e = Value::NewMap();
  e.Set("doc_id", Value(other));
  // Differs on purpose from the titles the tests give their documents, so a check can tell a
  // stored title from a current one.
  e.Set("title", Value("Stored title of " + other));
  e.Set("score", Value(0.75));
  if (machine) e.Set("machine_generated", Value(true));
  if (created) e.Set("created_at", Value("2026-01-02T03:04:05Z"));
  if (evidenceList) e.Set("evidence", *evidenceList);
  return e;
}

TEST(LinksView, PresentsEveryReasonOnceAndTheCitingNotes) {
  KnowledgeHarness k;
  StoredDoc other = k.addDoc("o.txt", "Other", {"Other passage."}, "Other summary");
  StoredDoc gone = k.addDoc("g.txt", "Gone", {"Gone passage."}, "Gone summary");
  // The edges must cite the source before it exists, because they are stored along with its
  // summary. Its ID and hash are therefore worked out ahead from its name.
  const std::string srcID = indexer::DocIDFor("upload://s.txt");
  const std::string srcHash = indexer::HashContent("s.txt");

  struct Case {
    std::string name;
    Value stored;
    std::string reason;  // "" when current
  };
  // The first edge is complete and matches both documents; the others each depart from it in one
  // respect. The order matters: the reply is compared by position, and the checks further down
  // read entries 0 and 6 directly.
  std::vector<Case> cases = {
      {"current", edge(other.ID, evidence({{srcID, srcHash}, {other.ID, other.Hash}})), ""},
      {"no machine_generated", edge(other.ID, evidence({{srcID, srcHash}, {other.ID, other.Hash}}), false),
       "Creation evidence is unavailable for this older suggestion."},
      {"no created_at", edge(other.ID, evidence({{srcID, srcHash}, {other.ID, other.Hash}}), true, false),
       "Creation evidence is unavailable for this older suggestion."},
      {"no evidence", edge(other.ID, std::nullopt), "Content-version evidence is unavailable for this suggestion."},
      {"changed", edge(other.ID, evidence({{srcID, srcHash}, {other.ID, "old-hash"}})),
       "A source has changed since this suggestion was created."},
      {"missing version", edge(other.ID, evidence({{srcID, srcHash}, {other.ID, ""}})),
       "A recorded content version is missing from this suggestion."},
      {"other document removed", edge(gone.ID, evidence({{srcID, srcHash}, {gone.ID, gone.Hash}})),
       "A source used by this suggestion is no longer in the library."},
      {"only the other version", edge(other.ID, evidence({{other.ID, other.Hash}})),
       "The two source versions are not fully recorded for this suggestion."},
  };
  Value::Array related;
  for (const auto& c : cases) related.push_back(c.stored);
  Value contradiction = edge(other.ID, evidence({{srcID, srcHash}, {other.ID, other.Hash}}));
  // A contradiction carries a question where a related document carries a score.
  contradiction.Erase("score");
  contradiction.Set("question", Value("Which is right?"));
  // The summary is padded with spaces at both ends, and the overview is expected back without
  // them.
  StoredDoc src = k.addDoc("s.txt", "Source", {"Source passage."}, "  The source's overview.  ",
                           {{"related_docs", Value::NewArray(related)},
                            {"contradicts", Value::NewArray({contradiction})}});
  // Every edge above was built on the precomputed ID. If the fixture assigned another one, the
  // reasons checked below would mean nothing, so the test stops here.
  ASSERT_EQ(src.ID, srcID);
  // Done only after the edge to this document was built from its ID and hash, and before the
  // request, so that entry 6 names a document the manifest no longer holds.
  ASSERT_OK(k.h.manifest->Remove(gone.ID));

  // Only the first note cites the source. The second cites the other document alone and must stay
  // out of the patterns.
  learning::Pattern citing = k.addNote("source and other", {src, other});
  k.addNote("other only", {other});

  auto r = k.get("/api/docs/" + src.ID + "/links");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  Value reply = linksViewParse(r->Body);
  EXPECT_EQ(reply.Find("overview")->String(), "The source's overview.");
  EXPECT_EQ(reply.Find("doc")->Find("doc_id")->String(), src.ID);
  EXPECT_EQ(reply.Find("doc")->Find("origin")->String(), "upload://s.txt");
  const auto& presented = reply.Find("related")->Items();
  // Fatal, since the loop and the fixed positions below index into this list.
  ASSERT_EQ(presented.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Value& e = presented[i];
    EXPECT_TRUE(e.Find("machine_generated")->Bool()) << cases[i].name;
    EXPECT_EQ(e.Find("outdated")->Bool(), !cases[i].reason.empty()) << cases[i].name;
    const Value* reason = e.Find("outdated_reason");
    // A current edge has no outdated_reason key. Its absence is read as "", which is how the table
    // marks a current edge.
    EXPECT_EQ(reason ? reason->String() : "", cases[i].reason) << cases[i].name;
    EXPECT_EQ(e.Find("score")->Float64(), 0.75) << cases[i].name;
  }
  // Each edge names where its other source is; a removed one has no origin.
  EXPECT_EQ(presented[0].Find("origin") ? presented[0].Find("origin")->String() : "", "upload://o.txt");
  EXPECT_EQ(presented[6].Find("origin"), nullptr);
  // Evidence decorated with current titles; a removed document takes the
  // edge's stored title.
  const Value& current = presented[0].Find("evidence")->Items()[1];
  EXPECT_EQ(current.Find("title")->String(), "Other");
  EXPECT_EQ(current.Find("current_content_hash")->String(), other.Hash);
  const Value& removed = presented[6].Find("evidence")->Items()[1];
  EXPECT_EQ(removed.Find("title")->String(), "Stored title of " + gone.ID);
  EXPECT_EQ(removed.Find("current_content_hash"), nullptr);

  ASSERT_EQ(reply.Find("contradicts")->Items().size(), 1u);
  EXPECT_EQ(reply.Find("contradicts")->Items()[0].Find("question")->String(), "Which is right?");
  EXPECT_FALSE(reply.Find("contradicts")->Items()[0].Find("outdated")->Bool());

  const auto& patterns = reply.Find("patterns")->Items();
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0].Find("id")->String(), citing.ID);
  EXPECT_EQ(patterns[0].Find("topic")->String(), "source and other");
  EXPECT_EQ(patterns[0].Find("status")->String(), "candidate");

  // The stored payload is never changed by presenting it.
  auto stored = k.h.srv->Store->DocSummaryPayload(src.ID);
  ASSERT_OK(stored);
  ASSERT_TRUE(stored->has_value());
  // Compares the whole list, so a key added for the reply, such as outdated or origin, would show
  // up here if it had been written back.
  EXPECT_EQ((**stored).at("related_docs"), Value::NewArray(related));
}

// Absent lists give empty sections, while a list of the wrong shape fails the whole view with a
// 500 instead of being skipped.
TEST(LinksView, SectionsWithoutSummaryKeysAndRefusedLists) {
  KnowledgeHarness k;
  StoredDoc plain = k.addDoc("p.txt", "Plain", {"Plain passage."}, std::nullopt);
  StoredDoc bare = k.addDoc("b.txt", "Bare", {"Bare passage."}, "Bare summary");
  StoredDoc object = k.addDoc("o.txt", "Object", {"x"}, "s", {{"related_docs", edge("z", std::nullopt)}});
  // The first entry is well formed and the second is a number: one bad entry is enough to refuse
  // the list.
  StoredDoc number = k.addDoc("n.txt", "Number", {"x"}, "s",
                              {{"contradicts", Value::NewArray({edge("z", std::nullopt), Value(int64_t{7})})}});
  StoredDoc textual = k.addDoc("t.txt", "Text", {"x"}, "s", {{"related_docs", Value("not a list")}});

  struct Case {
    std::string name, id;
    int status;
    std::string body;  // whole body ("" to check sections)
  };
  std::vector<Case> cases = {
      {"no summary point", plain.ID, 200, ""},
      {"summary without lists", bare.ID, 200, ""},
      {"related as one object", object.ID, 500, "read related suggestions: stored edge payload is not a list\n"},
      {"related as text", textual.ID, 500, "read related suggestions: stored edge payload is not a list\n"},
      {"contradicts holding a number", number.ID, 500,
       "read contradiction suggestions: stored edge payload contains an invalid entry\n"},
      {"unknown document", "nope", 404, "unknown document\n"},
  };
  for (const auto& c : cases) {
    auto r = k.get("/api/docs/" + c.id + "/links");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->Body, c.body) << c.name;
      // The refusals are plain text, not JSON, so they must not reach the parser below.
      continue;
    }
    Value reply = linksViewParse(r->Body);
    EXPECT_EQ(reply.Find("related")->Items().size(), 0u) << c.name;
    EXPECT_EQ(reply.Find("contradicts")->Items().size(), 0u) << c.name;
    // With no citing note the patterns are null, unlike the two edge sections, which are empty
    // lists.
    EXPECT_TRUE(reply.Find("patterns")->IsNull()) << c.name << ": no note cites it";
    EXPECT_EQ(reply.Find("overview")->String(), c.id == plain.ID ? "" : "Bare summary") << c.name;
  }

  // A document with points but no manifest record is unknown.
  ASSERT_OK(k.h.manifest->Remove(bare.ID));
  // The same ID answered 200 in the loop above, so the removed manifest record alone accounts for
  // the 404. The removal has to stay after the loop.
  auto r = k.get("/api/docs/" + bare.ID + "/links");
  EXPECT_EQ(r->Status, 404);
}

// A null pointer, a default-constructed value and an empty list all read as no edges. Anything
// else that is not a list is an error.
TEST(LinksView, EdgeMapsReadsOnlyListsOfObjects) {
  Value empty = Value::NewArray();
  auto none = library::edgeMaps(&empty);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  auto missing = library::edgeMaps(nullptr);
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
  Value null;
  EXPECT_TRUE(library::edgeMaps(&null)->empty());

  Value list = Value::NewArray({Value::NewMap(), Value::NewMap()});
  auto two = library::edgeMaps(&list);
  ASSERT_OK(two);
  ASSERT_EQ(two->size(), 2u);
  // The result holds pointers into the list it was given, so that list must outlive it.
  EXPECT_EQ((*two)[0], &list.Items()[0]) << "entries are not copied";

  Value second = Value::NewArray({Value::NewMap(), Value("text")});
  auto bad = library::edgeMaps(&second);
  ASSERT_ERR(bad);
  EXPECT_EQ(bad.error().message(), "stored edge payload contains an invalid entry");
  // The empty map is refused here although it is a valid entry inside a list: a lone object is not
  // taken as a list of one.
  for (Value v : {Value("x"), Value(int64_t{3}), Value(true), Value::NewMap()}) {
    auto r = library::edgeMaps(&v);
    ASSERT_ERR(r);
    EXPECT_EQ(r.error().message(), "stored edge payload is not a list");
  }
}

}  // namespace
}  // namespace vemo::server::testing
