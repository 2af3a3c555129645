// An unchanged document whose summary or deferred work was lost (the import
// stopped after its record was written) gets that work again when it is
// imported again; a document whose work is done, queued or in flight is
// left alone.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/indexer/queue.h"
#include "tests/indexer/ingest_fixture.h"

namespace vemo::indexer {
namespace {

using testing::IngestTest;
using testing::sections;

class IngestDeferredTest : public IngestTest {
 protected:
  static constexpr const char* kOrigin = "/docs/a.md";
  const std::string doc_ = DocIDFor(kOrigin);
  const std::string text_ = sections(3, "a");

  // The state an import leaves when it is stopped right after writing the
  // record: leaves and record whole, no summary point, nothing queued.
  void recordWithoutDeferredWork() {
    ix_.SkipSummary = true;
    ASSERT_OK(ingestText(kOrigin, "A", text_));
    ASSERT_TRUE(summaryPayload(doc_).empty());
    ASSERT_FALSE(EnrichPending(ix_.DataDir, doc_));
    ix_.SkipSummary = false;
  }

  std::map<std::string, Stored> leaves() const {
    std::map<std::string, Stored> out;
    for (auto& [id, s] : pointsOf(doc_)) {
      if (s.level == "leaf") out.emplace(id, s);
    }
    return out;
  }

  std::string queuedKind() const {
    auto raw = platform::ReadFile(ix_.DataDir + "/enrich_queue.json");
    if (!raw) return "";
    for (const char* k : {"full_summary", "run_intake"}) {
      if (raw->find(k) != std::string::npos && raw->find(doc_) != std::string::npos) return k;
    }
    return "";
  }
};

// The lost work is done again as for a new document, from the stored
// passages, and nothing else about the document changes.
TEST_F(IngestDeferredTest, LostSummaryAndQueuedWorkAreDoneAgain) {
  struct Case {
    const char* mode;
    bool skipAnalysis;
    bool expectTask;  // fast imports queue the intake (or a full summary) for idle time
  };
  for (const Case& c : {Case{"fast", false, true}, Case{"full", true, false}}) {
    SCOPED_TRACE(c.mode);
    TearDown();
    SetUp();
    recordWithoutDeferredWork();
    const auto before = leaves();
    const DocRecord rec = *ix_.Manifest->Get(doc_);
    const size_t embeds = ollama_->Calls(demo::OllamaStandIn::kEmbed);
    ix_.ImportMode = c.mode;
    ix_.SkipAnalysis = c.skipAnalysis;
    lines_.clear();

    ASSERT_OK(ingestText(kOrigin, "A", text_));
    EXPECT_TRUE(logged("skip (unchanged): A")) << log();
    EXPECT_TRUE(logged("  \"A\" lacks its summary or deferred work; doing it again")) << log();
    EXPECT_TRUE(summaryPayload(doc_).contains("text")) << log();
    EXPECT_EQ(EnrichPending(ix_.DataDir, doc_), c.expectTask) << log();
    EXPECT_EQ(leaves(), before);
    const DocRecord after = *ix_.Manifest->Get(doc_);
    EXPECT_EQ(after.Hash, rec.Hash);
    EXPECT_EQ(after.Chunks, rec.Chunks);
    EXPECT_EQ(after.IndexedAt, rec.IndexedAt);
    // The passages' vectors come from the store; only the summary is embedded.
    EXPECT_LE(ollama_->Calls(demo::OllamaStandIn::kEmbed), embeds + 1);
  }
}

// A summary that was written but whose queued intake was lost (the import
// stopped between the two) gets its intake queued again.
TEST_F(IngestDeferredTest, LostIntakeTaskIsQueuedAgain) {
  recordWithoutDeferredWork();
  ix_.ImportMode = "fast";
  ASSERT_OK(ingestText(kOrigin, "A", text_));
  ASSERT_FALSE(summaryPayload(doc_).empty());
  // The queue write is lost.
  ASSERT_OK(RemoveEnrich(ix_.DataDir, doc_));
  ASSERT_TRUE(ix_.Manifest->Get(doc_)->Intake.empty());

  ASSERT_OK(ingestText(kOrigin, "A", text_));
  EXPECT_NE(queuedKind(), "") << log();
}

// Work that is queued, in flight, done or not wanted is left as it is: no
// model request, no new summary, the queue unchanged.
TEST_F(IngestDeferredTest, PendingDoneOrUnwantedWorkIsLeftAlone) {
  enum Prep { Queued, InFlight, Done, NoAnalysis, NoSummaries };
  struct Case {
    const char* name;
    Prep prep;
  };
  const Case cases[] = {{"a full summary queued", Queued},
                        {"a task in flight", InFlight},
                        {"summary and intake note done", Done},
                        {"summary done, analysis not wanted", NoAnalysis},
                        {"summaries not wanted", NoSummaries}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    recordWithoutDeferredWork();
    ix_.ImportMode = "fast";
    DocRecord rec = *ix_.Manifest->Get(doc_);
    Enrich task;
    task.DocID = doc_;
    task.ContentHash = rec.Hash;
    task.Kind = std::string(EnrichFullSummary);
    switch (c.prep) {
      case Queued:
        ASSERT_OK(EnqueueEnrich(ix_.DataDir, task));
        break;
      case InFlight: {
        ASSERT_OK(EnqueueEnrich(ix_.DataDir, task));
        auto taken = DequeueEnrich(ix_.DataDir);
        ASSERT_OK(taken);
        ASSERT_TRUE(taken->has_value());
        break;
      }
      case Done:
        storeSummary(rec, "What A is about.");
        rec.Intake = "A relates to nothing else.";
        ASSERT_OK(ix_.Manifest->RecordMany({rec}));
        break;
      case NoAnalysis:
        storeSummary(rec, "What A is about.");
        ix_.SkipAnalysis = true;
        break;
      case NoSummaries:
        ix_.SkipSummary = true;
        break;
    }
    const auto summary = summaryPayload(doc_);
    const auto queue = platform::ReadFile(ix_.DataDir + "/enrich_queue.json").value_or("");
    const auto inFlight = platform::ReadFile(ix_.DataDir + "/enrich_inflight.json").value_or("");
    markCalls();
    lines_.clear();

    ASSERT_OK(ingestText(kOrigin, "A", text_));
    EXPECT_TRUE(logged("skip (unchanged): A")) << log();
    EXPECT_TRUE(calls().empty()) << log();
    EXPECT_EQ(summaryPayload(doc_), summary);
    EXPECT_EQ(platform::ReadFile(ix_.DataDir + "/enrich_queue.json").value_or(""), queue);
    EXPECT_EQ(platform::ReadFile(ix_.DataDir + "/enrich_inflight.json").value_or(""), inFlight);
  }
}

}  // namespace
}  // namespace vemo::indexer
