/*
 * Checks how a stored link between two documents is prepared for display and when it is called
 * outdated. PresentMachineConnection takes the manifest, the source id and the link as JSON,
 * compares the content hashes recorded as evidence with those in the manifest, and returns a
 * decorated value. The fixture fills a real manifest with "src" (hash "hs") and "dst" (hash "ht"),
 * so a link recorded with these hashes is current. Tests change either the manifest or the link
 * and read the resulting reason.
 */
#include "internal/agent/machine_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/core/json.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::agent {
namespace {

using core::json::Value;

// Uses EXPECT because ASSERT can only be used in functions that return void; broken JSON fails the
// test but does not stop it.
Value parse(std::string_view text) {
  Value v;
  EXPECT_OK(core::json::Unmarshal(text, v));
  return v;
}

std::string marshal(const Value& v) {
  auto out = core::json::Marshal(v);
  EXPECT_OK(out);
  return out ? *out : std::string();
}

// A link without a reason gives an empty string, the same as a reason that is empty.
std::string reasonOf(const Value& presented) {
  const Value* r = presented.Find("outdated_reason");
  return r != nullptr ? r->String() : std::string();
}

class MachineConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops before the folder's path is used if the folder could not be made.
    ASSERT_OK(dir_.Err());
    manifest_ = indexer::LoadManifest(dir_.path());
    ASSERT_OK(manifest_->Record(doc("src", "Source doc", "hs")));
    ASSERT_OK(manifest_->Record(doc("dst", "Target doc", "ht")));
  }
  static indexer::DocRecord doc(std::string id, std::string title, std::string hash) {
    indexer::DocRecord r;
    r.DocID = std::move(id);
    r.Title = std::move(title);
    r.Hash = std::move(hash);
    // Reads r.DocID and not id, which was moved from above.
    r.Origin = "/" + r.DocID;
    return r;
  }

  // Declared before the manifest, so the folder is destroyed after it.
  vemo::testing::TempDir dir_;
  std::shared_ptr<indexer::Manifest> manifest_;
};

// A link that matches the fixture's manifest. Its title differs from the manifest's and it carries
// an old outdated_reason, so the tests can see which values are kept, refreshed or dropped.
constexpr std::string_view kCurrent =
    R"({"doc_id":"dst","title":"Old target title","score":0.8,"machine_generated":true,)"
    R"("created_at":"2026-01-02T03:04:05Z","outdated_reason":"stale",)"
    R"("evidence":[{"doc_id":"src","content_hash":"hs"},{"doc_id":"dst","content_hash":"ht"}]})";

TEST_F(MachineConnectionTest, CurrentLinkDecoratedAndInputUntouched) {
  const Value edge = parse(kCurrent);
  const Value before = edge;
  Value got = PresentMachineConnection(manifest_.get(), "src", edge);
  // The link keeps its own title, while each evidence entry gains the title and current hash from
  // the manifest. The old reason is gone because the link is current. Keys are in alphabetical
  // order in the text, so it can be compared whole.
  EXPECT_EQ(marshal(got), R"({"created_at":"2026-01-02T03:04:05Z","doc_id":"dst","evidence":[)"
                          R"({"content_hash":"hs","current_content_hash":"hs","doc_id":"src","title":"Source doc"},)"
                          R"({"content_hash":"ht","current_content_hash":"ht","doc_id":"dst","title":"Target doc"}],)"
                          R"("machine_generated":true,"outdated":false,"score":0.8,"title":"Old target title"})");
  EXPECT_EQ(edge, before);
}

TEST_F(MachineConnectionTest, ReImportedAndRemovedDocuments) {
  const Value edge = parse(kCurrent);
  // Recording the same id again replaces the document: the link's evidence still says "ht", the
  // manifest now says "ht2".
  ASSERT_OK(manifest_->Record(doc("dst", "Target doc v2", "ht2")));
  Value changed = PresentMachineConnection(manifest_.get(), "src", edge);
  EXPECT_EQ(reasonOf(changed), connectionReasonChanged);
  EXPECT_TRUE(changed.Find("outdated")->Bool());
  EXPECT_EQ(changed.Find("evidence")->Items()[1].Find("current_content_hash")->String(), "ht2");

  // With the document removed, the entry falls back to the title stored in the link and gets no
  // current hash.
  ASSERT_OK(manifest_->Remove("dst"));
  Value gone = PresentMachineConnection(manifest_.get(), "src", edge);
  EXPECT_EQ(reasonOf(gone), connectionReasonGone);
  const Value& entry = gone.Find("evidence")->Items()[1];
  EXPECT_EQ(entry.Find("title")->String(), "Old target title");
  EXPECT_EQ(entry.Find("current_content_hash"), nullptr);
}

TEST_F(MachineConnectionTest, Reasons) {
  struct Case {
    const char* name;
    const char* edge;
    std::string_view reason;
  };
  // The rows also fix the order of the checks. Creation details come first: the row with "true" as
  // text has an empty evidence list too, yet reports the missing creation. Then come the shape of
  // the evidence and its entries, where the first entry with a problem decides. Hashes are
  // compared exactly, so "hs " differs from "hs", but a hash of only spaces counts as missing.
  const Case cases[] = {
      {"older link without evidence", R"({"doc_id":"dst","machine_generated":false})", connectionReasonNoCreation},
      {"machine_generated as text", R"({"doc_id":"dst","machine_generated":"true","created_at":"x","evidence":[]})",
       connectionReasonNoCreation},
      {"blank created_at",
       R"({"doc_id":"dst","machine_generated":true,"created_at":" \t","evidence":[{"doc_id":"src","content_hash":"hs"},{"doc_id":"dst","content_hash":"ht"}]})",
       connectionReasonNoCreation},
      {"evidence not a list", R"({"doc_id":"dst","machine_generated":true,"created_at":"x","evidence":{"a":1}})",
       connectionReasonNoEvidence},
      {"evidence with a non-map element",
       R"({"doc_id":"dst","machine_generated":true,"created_at":"x","evidence":[{"doc_id":"src","content_hash":"hs"},3]})",
       connectionReasonNoEvidence},
      {"only the source recorded",
       R"({"doc_id":"dst","machine_generated":true,"created_at":"x","evidence":[{"doc_id":"src","content_hash":"hs"}]})",
       connectionReasonIncomplete},
      {"blank target hash",
       R"({"doc_id":"dst","machine_generated":true,"created_at":"x","evidence":[{"doc_id":"src","content_hash":"hs"},{"doc_id":"dst","content_hash":" "}]})",
       connectionReasonMissingVersion},
      {"first entry's reason wins over a later one",
       R"({"doc_id":"dst","machine_generated":true,"created_at":"x","evidence":[{"doc_id":"gone","content_hash":"h"},{"doc_id":"src","content_hash":"other"}]})",
       connectionReasonGone},
      {"hash compared exactly, not trimmed",
       R"({"doc_id":"dst","machine_generated":true,"created_at":"x","evidence":[{"doc_id":"src","content_hash":"hs "},{"doc_id":"dst","content_hash":"ht"}]})",
       connectionReasonChanged},
      {"hash not text counts as blank",
       R"({"doc_id":"dst","machine_generated":true,"created_at":"x","evidence":[{"doc_id":"src","content_hash":5},{"doc_id":"dst","content_hash":"ht"}]})",
       connectionReasonMissingVersion},
      {"a later entry for the same id replaces the record",
       R"({"doc_id":"gone","machine_generated":true,"created_at":"x","evidence":[{"doc_id":"src","content_hash":"hs"},{"doc_id":"gone","content_hash":"h"},{"doc_id":"gone","content_hash":""}]})",
       connectionReasonGone},
      {"not an object", R"([1,2])", connectionReasonNoCreation},
      {"absent", "null", connectionReasonNoCreation},
  };
  // Whatever the input, even null or a list, the result is an object with machine_generated true
  // and an evidence array, so a reader of it need not check for them.
  for (const Case& c : cases) {
    Value got = PresentMachineConnection(manifest_.get(), "src", parse(c.edge));
    EXPECT_EQ(reasonOf(got), c.reason) << c.name;
    EXPECT_TRUE(got.Find("outdated")->Bool()) << c.name;
    EXPECT_TRUE(got.Find("machine_generated")->Bool()) << c.name;
    EXPECT_TRUE(got.Find("evidence")->IsArray()) << c.name;
  }
  // The older link said machine_generated false and had no evidence; the result says true and has
  // an empty list.
  Value older = PresentMachineConnection(manifest_.get(), "src", parse(cases[0].edge));
  EXPECT_EQ(marshal(older), R"({"doc_id":"dst","evidence":[],"machine_generated":true,"outdated":true,)"
                            R"("outdated_reason":"Creation evidence is unavailable for this older suggestion."})");
  // A later entry with a blank hash for the same id leaves the pair incomplete.
  Value replaced = PresentMachineConnection(
      manifest_.get(), "src",
      parse(
          R"({"doc_id":"dst","machine_generated":true,"created_at":"x","evidence":[{"doc_id":"src","content_hash":"hs"},{"doc_id":"dst","content_hash":"ht"},{"doc_id":"dst","content_hash":""}]})"));
  // The document "dst" exists and its first entry matches, so the blank hash in the later entry is
  // what decides.
  EXPECT_EQ(reasonOf(replaced), connectionReasonMissingVersion);
}

TEST_F(MachineConnectionTest, WithoutAManifest) {
  // Without a manifest no document can be found, so a complete link reports its documents as gone.
  // The second link lacks creation details, and that check comes first and needs no manifest.
  EXPECT_EQ(reasonOf(PresentMachineConnection(nullptr, "src", parse(kCurrent))), connectionReasonGone);
  EXPECT_EQ(reasonOf(PresentMachineConnection(nullptr, "src", parse(R"({"doc_id":"dst","evidence":[]})"))),
            connectionReasonNoCreation);
}

// Very deep nesting and very many entries must neither exhaust the stack nor change the verdict.
TEST_F(MachineConnectionTest, HostileValues) {
  // A million levels of nesting under a passed-through key and in an
  // evidence entry.
  auto deep = [] {
    Value v = Value("leaf");
    // Builds from the inside out and moves the value at each level; copying it would repeat the
    // whole depth a million times.
    for (int i = 0; i < 1'000'000; ++i) {
      Value::Array a;
      a.push_back(std::move(v));
      v = Value(std::move(a));
    }
    return v;
  };
  Value edge = parse(kCurrent);
  edge.Set("score", deep());
  edge.Find("evidence")->Items()[0].Set("extra", deep());
  // Many repeated evidence ids.
  for (int i = 0; i < 20'000; ++i) {
    // The repeats all carry the current hash, so the link stays current. They are kept and not
    // merged: 2 entries plus 20,000 make the 20,002 expected below.
    edge.Find("evidence")->Append(parse(R"({"doc_id":"dst","content_hash":"ht"})"));
  }
  Value got = PresentMachineConnection(manifest_.get(), "src", edge);
  EXPECT_FALSE(got.Find("outdated")->Bool());
  EXPECT_EQ(got.Find("evidence")->size(), 20'002u);
  size_t depth = 0;
  // Walks down with a loop, not recursion, until it reaches the "leaf" string. The count shows
  // that no level was lost on the way through.
  for (const Value* v = got.Find("score"); v->IsArray(); v = &v->Items()[0]) ++depth;
  EXPECT_EQ(depth, 1'000'000u);
  depth = 0;
  for (const Value* v = got.Find("evidence")->Items()[0].Find("extra"); v->IsArray(); v = &v->Items()[0]) ++depth;
  EXPECT_EQ(depth, 1'000'000u);
}

}  // namespace
}  // namespace vemo::agent
