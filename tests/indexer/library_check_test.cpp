// The start's check of the search index against the library's record over
// the Qdrant stand-in and a real manifest: documents imported from real
// files, then points removed, changed or added as a lost or stale index
// leaves them, and the disagreements the check reports.
#include "internal/indexer/library_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "internal/indexer/ids.h"
#include "internal/indexer/import.h"
#include "tests/indexer/ingest_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::indexer {
namespace {

class LibraryCheckTest : public testing::IngestTest {
 protected:
  // Imports a real file whole, its absolute path as its origin.
  DocRecord importWhole(const std::string& name) {
    const std::string path = dir_.Write(name, testing::sections(5, name));
    IngestOutcome got = IngestFileResultAtSource(ix_, core::Context::Background(), path, testing::originOf(path, path));
    EXPECT_EQ(got.Result.Succeeded, 1) << got.Err.message();
    auto rec = ix_.Manifest->Get(DocIDFor(path));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(DocRecord{});
  }

  // Leaves only `keep` of the document's points.
  void keepPoints(const DocRecord& rec, size_t keep) {
    auto pts = ix_.Store->DocPoints(rec.DocID);
    EXPECT_OK(pts);
    pts->resize(std::min(pts->size(), keep));
    EXPECT_OK(ix_.Store->DeleteByDoc(rec.DocID));
    if (!pts->empty()) {
      EXPECT_OK(ix_.Store->Upsert(*pts));
    }
  }
};

// The start's check: the leaf points against the records' passages,
// documents already listed left out of both, a missing collection as none.
TEST_F(LibraryCheckTest, ThePassageCountTellsDamageNoMarkerShows) {
  const DocRecord a = importWhole("a.md");
  const DocRecord b = importWhole("b.md");
  const auto records = *LoadManifest(state_)->Records();
  ASSERT_EQ(records.size(), 2u);

  const int counts = qdrant_->Calls(demo::QdrantStandIn::kCount);
  const int scrolls = qdrant_->Calls(demo::QdrantStandIn::kScroll);
  auto whole = CheckLibraryAgainstIndex(*ix_.Store, records, {});
  ASSERT_OK(whole);
  EXPECT_TRUE(whole->agree()) << whole->Describe();
  EXPECT_EQ(whole->Describe(), "");
  EXPECT_EQ(whole->recorded, a.Chunks + b.Chunks);
  EXPECT_EQ(whole->stored, a.Chunks + b.Chunks);
  // A small library: one page of passages and one of summaries.
  EXPECT_EQ(qdrant_->Calls(demo::QdrantStandIn::kScroll), scrolls + 2);
  EXPECT_EQ(qdrant_->Calls(demo::QdrantStandIn::kCount), counts);

  ASSERT_GT(b.Chunks, 1);
  keepPoints(b, 1);
  auto lost = CheckLibraryAgainstIndex(*ix_.Store, records, {});
  ASSERT_OK(lost);
  EXPECT_FALSE(lost->agree());
  EXPECT_EQ(lost->stored, a.Chunks + 1);
  EXPECT_EQ(lost->miscounted, std::vector<std::string>{b.DocID});

  // A listed document is known to be incomplete: left out of both sides.
  const RecoveryEntry listedB{b.DocID, b.Title, b.Origin, "", "lost", true};
  auto known = CheckLibraryAgainstIndex(*ix_.Store, records, {listedB});
  ASSERT_OK(known);
  EXPECT_TRUE(known->agree()) << known->Describe();
  EXPECT_EQ(known->stored, known->recorded);

  store::Client gone(qdrant_->URL(), "not-there");
  auto none = CheckLibraryAgainstIndex(gone, records, {});
  ASSERT_OK(none);
  EXPECT_EQ(none->stored, 0);
  EXPECT_FALSE(none->agree());
  EXPECT_EQ(none->missing.size(), 2u);
  EXPECT_ERR(CheckLibraryAgainstIndex(store::Client("http://127.0.0.1:1", "vemo"), records, {}));
}

// Losses whose totals cancel out: the check compares documents and
// versions, so each is found although the index holds as many passages as
// the records name.
TEST_F(LibraryCheckTest, TheStartCheckFindsLossesThatCancelOutInTheTotal) {
  struct Case {
    const char* name;
    // Builds the state over a fresh library; returns the ids expected in
    // unrecorded, missing and otherVersion.
    std::function<std::array<std::vector<std::string>, 3>()> build;
  };
  const Case cases[] = {
      {"a removal and an import of the same size, both lost by the index",
       [&]() -> std::array<std::vector<std::string>, 3> {
         importWhole("keep.md");
         const DocRecord removed = importWhole("old1.md");
         const DocRecord added = importWhole("new1.md");
         EXPECT_EQ(removed.Chunks, added.Chunks);
         // The removal reached the records only; the import's points were
         // lost.
         EXPECT_OK(LoadManifest(state_)->Remove(removed.DocID));
         EXPECT_OK(ix_.Store->DeleteByDoc(added.DocID));
         return {{{removed.DocID}, {added.DocID}, {}}};
       }},
      {"a new version of the same passage count lost",
       [&]() -> std::array<std::vector<std::string>, 3> {
         importWhole("keep.md");
         const DocRecord changed = importWhole("changed.md");
         // The index kept the old version's passages, at the same point ids.
         EXPECT_OK(ix_.Store->SetPayloadByDoc(
             changed.DocID,
             {{std::string(payload::ContentHash), core::json::Value(HashContent("older text"))}}));
         return {{{}, {}, {changed.DocID}}};
       }},
      {"a removed document's summary alone came back",
       [&]() -> std::array<std::vector<std::string>, 3> {
         const DocRecord kept = importWhole("keep.md");
         auto pts = ix_.Store->DocPoints(kept.DocID);
         EXPECT_OK(pts);
         store::Point summary = pts->front();
         summary.ID = pointID(std::string(32, 'e'), -1);
         summary.Payload[std::string(payload::DocID)] = core::json::Value(std::string(32, 'e'));
         summary.Payload[std::string(payload::Level)] = core::json::Value(LevelDocSummary);
         EXPECT_OK(ix_.Store->Upsert(std::vector<store::Point>{summary}));
         return {{{std::string(32, 'e')}, {}, {}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto want = c.build();
    const auto records = *LoadManifest(state_)->Records();
    auto found = CheckLibraryAgainstIndex(*ix_.Store, records, {});
    ASSERT_OK(found);
    EXPECT_EQ(found->stored, found->recorded) << "the totals agree";
    EXPECT_FALSE(found->agree());
    EXPECT_EQ(found->unrecorded, want[0]);
    EXPECT_EQ(found->missing, want[1]);
    EXPECT_EQ(found->otherVersion, want[2]);
    EXPECT_TRUE(found->miscounted.empty());
    EXPECT_TRUE(found->Describe().starts_with("The start found the search index holding ")) << found->Describe();
  }
}

}  // namespace
}  // namespace vemo::indexer
