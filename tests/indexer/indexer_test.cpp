#include "internal/indexer/indexer.h"

#include <gtest/gtest.h>

#include <utility>

#include "internal/indexer/ids.h"
#include "internal/indexer/manifest_json.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "internal/demo/qdrant_standin.h"

namespace vemo::indexer {
namespace {

TEST(Indexer, BeginImportFilePosition) {
  Indexer ix;
  ix.progressContext = core::Context::Background();
  sources::SourceIdentity id;
  // The spaces, the backslash and the trailing slash must all be normalized away; dropping the
  // scheme and the batch "upload-stable" then leaves "notes/plan.md".
  id.DisplayOrigin = "  upload://upload-stable/notes\\plan.md/ ";
  ix.beginImportFile(2, 5, id);
  EXPECT_EQ(ix.importCurrentFile, 2);
  EXPECT_EQ(ix.importTotalFiles, 5);
  EXPECT_EQ(ix.importSourceName, "notes/plan.md");
  EXPECT_TRUE(ix.progressContext.has_value());

  // With no DisplayOrigin the name falls back to IdentityOrigin, cut to its last two segments.
  sources::SourceIdentity bare;
  bare.IdentityOrigin = "/home/u/docs/a.txt";
  ix.beginImportFile(1, 1, bare);
  EXPECT_EQ(ix.importSourceName, "docs/a.txt");

  // The file's name with the folder it is in, so that files of one name
  // are told apart; an upload's batch and a vault's scheme are no folder.
  const std::pair<std::string, std::string> named[] = {
      {"/home/u/src/mawk/README.md", "mawk/README.md"},
      {"/home/u/src/gawk/README.md", "gawk/README.md"},
      {"upload://upload-stable/plan.md", "plan.md"},
      {"upload://copy-1/birds/README.md", "birds/README.md"},
      {"obsidian-vault://Vault/Trips/ohrid.md", "Trips/ohrid.md"},
      {"obsidian-vault://Vault/ohrid.md", "Vault/ohrid.md"},
      {"README", "README"},
  };
  for (const auto& [origin, want] : named) {
    sources::SourceIdentity one;
    one.DisplayOrigin = origin;
    ix.beginImportFile(1, 2, one);
    EXPECT_EQ(ix.importSourceName, want) << origin;
  }

  // A position past the total, a zero position and a zero total are all refused. Each round first
  // sets a valid 2 of 5 and a context, since otherwise the values cleared by the round before
  // would satisfy the checks.
  for (auto [pos, total] : {std::pair{3, 2}, std::pair{0, 2}, std::pair{1, 0}}) {
    ix.beginImportFile(2, 5, id);
    ix.progressContext = core::Context::Background();
    ix.beginImportFile(pos, total, id);
    EXPECT_EQ(ix.importCurrentFile, 0) << pos << "/" << total;
    EXPECT_EQ(ix.importTotalFiles, 0);
    EXPECT_EQ(ix.importSourceName, "");
    EXPECT_FALSE(ix.progressContext.has_value()) << "the stored context is cleared";
  }
}

TEST(Indexer, ReportProgressClampsAndRoutes) {
  Indexer ix;
  std::vector<ImportProgress> records;
  std::vector<std::tuple<std::string, int64_t, int64_t>> counters;
  ix.OnImportProgress = [&](const core::Context&, const ImportProgress& p) { records.push_back(p); };
  ix.OnProgress = [&](std::string_view s, int64_t c, int64_t t) { counters.emplace_back(std::string(s), c, t); };

  // The context gates only OnImportProgress; OnProgress still fires, so this call becomes
  // counters[0] and the first call with a context is counters[1].
  ix.reportProgress("indexing", 3, 4);
  EXPECT_TRUE(records.empty()) << "no structured progress without a context";
  ASSERT_EQ(counters.size(), 1u);

  ix.progressContext = core::Context::Background();
  ix.importCurrentFile = 2;
  ix.importTotalFiles = 7;
  ix.importSourceName = "a.pdf";
  // Current is cut to a positive total, so 20 of 16 is reported as 16 of 16.
  ix.reportProgress("indexing", 20, 16);
  ix.reportProgress("reading_source", 0, 0);
  // The total of -3 becomes 0, and a 0 total sets no upper limit, so current stays 5. In the next
  // call only the lower limit applies: -2 becomes 0.
  ix.reportProgress("summarizing", 5, -3);
  ix.reportProgress("analyzing", -2, 4);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (ImportProgress{"indexing", 16, 16, "passage", 2, 7, "a.pdf"}));
  EXPECT_EQ(records[1], (ImportProgress{"reading_source", 0, 0, "", 2, 7, "a.pdf"}));
  EXPECT_EQ(records[2], (ImportProgress{"summarizing", 5, 0, "part", 2, 7, "a.pdf"}))
      << "current stays above a 0 total";
  EXPECT_EQ(records[3].Current, 0);
  EXPECT_EQ(counters[1], std::make_tuple(std::string("indexing"), int64_t{16}, int64_t{16}));

  // Every stage's unit.
  struct Unit {
    const char* stage;
    const char* unit;
  } units[] = {{"indexing", "passage"},       {"suggesting_perspective", "step"},
               {"analyzing", "step"},         {"finding_connections", "source"},
               {"summarizing", "part"},       {"merging_summary", "part"},
               {"preparing_summary", "part"}, {"benchmarking", ""},
               {"Reading website pages", ""}};
  // A stage without a unit of its own gives an empty string, not an error.
  for (const Unit& u : units) EXPECT_EQ(importProgressUnit(u.stage), u.unit) << u.stage;

  Indexer silent;
  silent.reportProgress("indexing", 1, 1);  // no callbacks: nothing happens
}

TEST(Indexer, SourceNoticesDeliveredOnce) {
  Indexer ix;
  std::vector<std::string> lines;
  std::vector<sources::SourceNotice> delivered;
  ix.Progress = [&](std::string_view l) { lines.emplace_back(l); };
  ix.OnSourceNotice = [&](const sources::SourceNotice& n) { delivered.push_back(n); };
  // The fields are code, source and message; the progress line joins the last two and leaves the
  // code out.
  ix.sourceNotices = {{"pdf_pages_without_text", "a.pdf", "Two pages had no text."}, {"c2", "a.pdf", "Second."}};
  ix.reportSourceNotices();
  EXPECT_EQ(lines, (std::vector<std::string>{"a.pdf: Two pages had no text.", "a.pdf: Second."}));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].Code, "c2");
  EXPECT_TRUE(ix.sourceNotices.empty());
  ix.reportSourceNotices();
  EXPECT_EQ(delivered.size(), 2u);

  Indexer bare;  // no callbacks installed
  // The list is emptied even when nobody listens, so old notices cannot turn up in a later report.
  bare.sourceNotices = {{"x", "y", "z"}};
  bare.reportSourceNotices();
  EXPECT_TRUE(bare.sourceNotices.empty());
}

TEST(Indexer, ErrorsAndCounts) {
  // The reason is trimmed only for the message; the Reason field keeps its spaces, as the check
  // through the wrapped error shows.
  core::Error err = NewCandidateNotStoredError("  the owner rejected this topic  ");
  EXPECT_EQ(err.message(), "candidate pattern was not stored: the owner rejected this topic");
  core::Error wrapped = core::Errorf("intake: {}", err);
  const auto* c = wrapped.As<CandidateNotStoredError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Reason, "  the owner rejected this topic  ");
  // A blank reason trims to nothing, and the colon goes with it.
  EXPECT_EQ(NewCandidateNotStoredError(" ").message(), "candidate pattern was not stored");
  EXPECT_EQ(core::NewError("x").As<CandidateNotStoredError>(), nullptr);

  core::Error skipped = core::Errorf("{} (source was unchanged or duplicated)", ErrNoFilesImported);
  EXPECT_EQ(skipped.message(), "no files imported (source was unchanged or duplicated)");
  EXPECT_ERR_IS(skipped, ErrNoFilesImported);
  EXPECT_FALSE(skipped.Is(ErrReplacementRollback));

  // An empty Error means success and must stay so when wrapped, or a compensation that worked
  // would be reported as failed.
  EXPECT_OK(indexerCompensationError("restore points", core::Error()));
  core::Error cause = core::NewError("qdrant upsert: down");
  core::Error comp = indexerCompensationError("restore points", cause);
  EXPECT_EQ(comp.message(), "compensation failed (restore points): qdrant upsert: down");
  EXPECT_ERR_IS(comp, cause);

  IngestResult total;
  // Addition goes field by field: 1+2+3+4+5 is 15, and one more success makes a total of 16 with
  // Succeeded at 2.
  total += IngestResult{1, 2, 3, 4, 5};
  total += IngestResult{1, 0, 0, 0, 0};
  EXPECT_EQ(total.Total(), 16);
  EXPECT_EQ(total.Succeeded, 2);
}

TEST(Indexer, IngestResultJSON) {
  auto out = core::json::Marshal(IngestResult{1, 2, 0, 3, 4});
  ASSERT_OK(out);
  // The exact text fixes the key order and requires a zero count to be written too.
  EXPECT_EQ(*out, R"({"succeeded":1,"failed":2,"skipped":0,"unsupported":3,"cancelled":4})");
  IngestResult back;
  ASSERT_OK(core::json::Unmarshal(*out, back));
  EXPECT_EQ(back, (IngestResult{1, 2, 0, 3, 4}));
}

TEST(Indexer, CopiesShareReferencesOnly) {
  Indexer start;
  start.ChunkTokens = 400;
  start.seen.insert("k");
  // The copy takes the settings made so far but gets its own seen set: adding "j" to the job
  // leaves only "k" in start.
  Indexer job = start;
  job.Collection = "Work";
  job.seen.insert("j");
  EXPECT_EQ(start.Collection, "");
  EXPECT_EQ(start.seen.size(), 1u);
  EXPECT_EQ(job.ChunkTokens, 400);
}

// The ID derives from the document and the index, so each index gives a separate point that can be
// found by ID in a request body. The three vector components match the dimension the collections
// are created with.
store::Point makePoint(int i) {
  store::Point p;
  p.ID = pointID(DocIDFor("/doc.md"), i);
  p.Vector = {1.0f, static_cast<float>(i % 7), 0.5f};
  p.Payload["doc_id"] = core::json::Value(DocIDFor("/doc.md"));
  p.Payload["chunk_index"] = core::json::Value(i);
  return p;
}

TEST(RestoreStorePoints, BatchesOf500InOrder) {
  auto qd = demo::QdrantStandIn::Start();
  ASSERT_OK(qd);
  auto& q = **qd;
  ASSERT_OK(q.CreateCollection("vemo", 3));
  store::Client client(q.URL(), "vemo");
  std::vector<store::Point> points;
  // 1001 points need three requests: indexes 0 to 499, 500 to 999, and 1000 alone.
  for (int i = 0; i < 1001; ++i) points.push_back(makePoint(i));
  ASSERT_OK(restoreStorePoints(client, points));
  EXPECT_EQ(q.PointCount("vemo"), 1001);
  auto upserts = q.Requests(demo::QdrantStandIn::kUpsert);
  ASSERT_EQ(upserts.size(), 3u);
  EXPECT_NE(upserts[0].Body.find(pointID(DocIDFor("/doc.md"), 0)), std::string::npos);
  EXPECT_NE(upserts[1].Body.find(pointID(DocIDFor("/doc.md"), 500)), std::string::npos);
  EXPECT_EQ(upserts[1].Body.find(pointID(DocIDFor("/doc.md"), 1000)), std::string::npos);
  EXPECT_NE(upserts[2].Body.find(pointID(DocIDFor("/doc.md"), 1000)), std::string::npos);

  EXPECT_OK(restoreStorePoints(client, {}));
}

TEST(RestoreStorePoints, FirstErrorStops) {
  auto qd = demo::QdrantStandIn::Start();
  ASSERT_OK(qd);
  auto& q = **qd;
  ASSERT_OK(q.CreateCollection("vemo", 3));
  // The second upsert fails. Of the three batches 1200 points need, the third is then never sent,
  // and the 500 points of the first stay stored.
  q.FailWith(demo::QdrantStandIn::kUpsert, 2, 500, "disk full");
  store::Client client(q.URL(), "vemo");
  std::vector<store::Point> points;
  for (int i = 0; i < 1200; ++i) points.push_back(makePoint(i));
  core::Error err = restoreStorePoints(client, points);
  ASSERT_ERR(err);
  const auto* status = err.As<store::StatusError>();
  ASSERT_NE(status, nullptr) << err.message();
  EXPECT_EQ(status->Status, 500);
  EXPECT_EQ(q.Calls(demo::QdrantStandIn::kUpsert), 2);
  EXPECT_EQ(q.PointCount("vemo"), 500);
}

}  // namespace
}  // namespace vemo::indexer
