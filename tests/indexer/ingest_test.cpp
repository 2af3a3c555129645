#include "internal/indexer/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/core/strings.h"
#include "internal/indexer/chunk.h"
#include "internal/indexer/queue.h"
#include "internal/persist/persist.h"
#include "tests/indexer/ingest_fixture.h"
#include "tests/support/wait.h"

namespace vemo::indexer {
namespace {

using testing::IngestTest;
using testing::sections;
using demo::OllamaStandIn;
using demo::QdrantStandIn;

TEST(IngestHelpers, KeysHeadingsAndUploadPaths) {
  // The key ignores letter case and the amount and kind of whitespace: both inputs reduce to
  // "hello world again". The next check shows that the key is the plain content hash of that
  // reduced text, so text already in reduced form hashes to its own key.
  EXPECT_EQ(chunkKey("Hello   World\n again"), chunkKey("hello world AGAIN"));
  EXPECT_EQ(chunkKey("hello world"), HashContent("hello world"));
  EXPECT_NE(chunkKey("hello world"), chunkKey("hello worlds"));
  EXPECT_EQ(chunkKey("ÉCOLE"), chunkKey("école")) << "letters beyond ASCII are lower-cased too";

  // Markers are stripped line by line, and only where '#' is the first character of the line. Runs
  // of '#' and whitespace at the start go together, so "#\t# nested" gives "nested", while the '#'
  // inside "body #x" stays. Text made of markers alone becomes empty, a result the heading-only
  // test further down depends on.
  struct {
    const char* in;
    const char* want;
  } heads[] = {
      {"no markers here", "no markers here"},
      {"  # A\n", "# A"},  // the line does not begin with '#': only trimmed
      {"# A\n## B\n", "A\nB"},
      {"#\t# nested\nbody #x", "nested\nbody #x"},
      {"###\n#\n", ""},
  };
  for (const auto& c : heads) EXPECT_EQ(textWithoutHeadingMarkers(c.in), c.want) << c.in;

  struct {
    const char* origin;
    std::optional<std::string> want;
  } uploads[] = {
      {"upload://upload-stable/notes/plan.md", "notes/plan.md"},
      {"upload://ns/a", "a"},
      {"upload:///a", std::nullopt},
      {"upload://ns/", std::nullopt},
      {"upload://ns", std::nullopt},
      {"/home/a/plan.md", std::nullopt},
  };
  for (const auto& c : uploads) EXPECT_EQ(uploadOriginRelativePath(c.origin), c.want) << c.origin;
}

TEST_F(IngestTest, FortyPassagesInThreeRequests) {
  const std::string text = sections(40, "a");
  // The batch numbers below hold only if the chunker makes one passage per section, so this is
  // checked first and stops the test if it changes.
  ASSERT_EQ(ChunkText(text, 100, 0).size(), 40u);
  ASSERT_OK(ingestText("/docs/forty.md", "Forty", text));

  // Passages are embedded in batches of 16, so 40 becomes 16 + 16 + 8. Progress is reported once
  // before the first batch and once after each, which is why three requests give four stages.
  EXPECT_EQ(embedSizes(), (std::vector<size_t>{16, 16, 8}));
  EXPECT_EQ(stages_, (std::vector<std::string>{"indexing 0/40", "indexing 16/40", "indexing 32/40", "indexing 40/40"}));
  for (const char* l : {"indexing \"Forty\": 40 chunks", "  \"Forty\": 16/40 chunks stored",
                        "  \"Forty\": 32/40 chunks stored", "  \"Forty\": 40/40 chunks stored",
                        "summary skipped for \"Forty\" — run it later from the Knowledge base", "done: \"Forty\""}) {
    EXPECT_TRUE(logged(l)) << l << "\n" << log();
  }
  // The document id is derived from the origin alone, not from the title or text. That is why
  // importing again under the same origin replaces a document, and why tests can look up an id
  // without asking the importer for it.
  const std::string docID = DocIDFor("/docs/forty.md");
  auto rec = ix_.Manifest->Get(docID);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Chunks, 40);
  // The recorded hash covers the trimmed text, so whitespace at either end of a file does not
  // count as a change.
  EXPECT_EQ(rec->Hash, HashContent(core::TrimSpace(text)));
  EXPECT_EQ(rec->SourceType, "book");
  EXPECT_EQ(leafTexts(docID).size(), 40u);
  EXPECT_FALSE(markerOnDisk());
  // Every leaf carries exactly the leaf payload keys.
  auto all = qdrant_->Points(testing::kCollection);
  ASSERT_TRUE(all.has_value());
  for (const auto& p : *all) {
    // The size check and the lookups work as a pair: the lookups catch a missing key, the size
    // catches an extra one.
    EXPECT_EQ(p.Payload.size(), LeafPayloadKeys.size());
    for (std::string_view k : LeafPayloadKeys) EXPECT_NE(p.Payload.Find(k), nullptr) << k;
  }
}

// Cancelling in the first rest of a new document removes its partial index;
// in the rest before the third batch of a replacement, the previous version
// comes back.
TEST_F(IngestTest, CancelInEachRest) {
  // With 40 passages there are two rests between the three batches: rest 1 comes after 16 stored
  // passages and rest 2 after 32. Rest 1 is tried on a new document and rest 2 on a replacement,
  // so the two rounds cover removal and restoration.
  for (int rest : {1, 2}) {
    SCOPED_TRACE(rest);
    // The test framework sets the fixture up once per test, not once per loop round. Rebuilding it
    // here gives the round empty stores and a fresh call count; the framework's own teardown later
    // matches the last SetUp.
    TearDown();
    SetUp();
    const std::string origin = "/docs/rest.md";
    const std::string docID = DocIDFor(origin);
    std::map<std::string, Stored> oldPoints;
    if (rest == 2) {
      ASSERT_OK(ingestText(origin, "Rest", sections(40, "old")));
      oldPoints = pointsOf(docID);
      ix_.seen.clear();
    }
    // Only the chosen rest is long (it follows that batch's progress line),
    // and it is cut short by cancelling the job when it is announced.
    int rests = 0;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    const std::string before = fmt::format("  \"Rest\": {}/40 chunks stored", 16 * rest);
    ix_.Progress = [&, cancel = cancel](std::string_view line) {
      lines_.emplace_back(line);
      // The factor is set again on every stored line, so only the chosen rest gets long. For rest
      // 2 the line "16/40" sets it to 0 and "32/40" sets it to 1e6. Without the reset to 0, an
      // earlier rest could be announced and the job cancelled too soon.
      if (line.ends_with("chunks stored")) ix_.ImportPaceFactor = line == before ? 1e6 : 0;
      if (line.starts_with("  pausing ")) {
        ++rests;
        cancel();
      }
    };
    core::Error err = ingestText(origin, "Rest", sections(40, "r"), ctx);
    ASSERT_ERR_IS(err, core::ErrCanceled);
    EXPECT_EQ(err.message(), "ingest of \"Rest\": context canceled");
    // Exactly one announced pause proves that the cancellation hit the chosen rest and that the
    // import did not go on to another one.
    EXPECT_EQ(rests, 1);
    if (rest == 1) {
      EXPECT_TRUE(logged("cancelled \"Rest\" — partial index removed")) << log();
      EXPECT_FALSE(ix_.Manifest->Get(docID).has_value());
    } else {
      EXPECT_TRUE(logged("cancelled \"Rest\" — previous searchable version restored")) << log();
      EXPECT_TRUE(ix_.Manifest->Get(docID).has_value());
    }
    // In round 1 oldPoints is still empty, so the same comparison demands that no point of the new
    // document is left.
    EXPECT_EQ(pointsOf(docID), oldPoints);
    EXPECT_FALSE(markerOnDisk());
  }
}

TEST_F(IngestTest, ChangedReimportReusesStoredVectors) {
  const std::string origin = "/docs/long.md";
  const std::string docID = DocIDFor(origin);
  ASSERT_OK(ingestText(origin, "Long", sections(35, "l")));
  // Tags and an intake note on the old record do not survive a replacement.
  auto old = ix_.Manifest->Get(docID);
  ASSERT_TRUE(old.has_value());
  old->Tags = {"kept-tag"};
  old->Intake = "an old note";
  // The edited record is written back so that the manifest really holds the tag and the note
  // before the replacement; otherwise their absence afterwards would prove nothing.
  ASSERT_OK(ix_.Manifest->Record(*old));
  // Dropping the requests of the first import lets embedSizes below show the re-import alone.
  ollama_->ClearRecord();
  ix_.seen.clear();  // a new job

  // Five passages change (numbers 10-14), thirty stay.
  const std::string changed = sections(10, "l") + sections(5, "changed", 10) + sections(20, "l", 15);
  ASSERT_OK(ingestText(origin, "Long", changed));
  // Only the changed passages reach the model, in a single request of 5. The other 30 take their
  // vectors from the old points, yet all 35 are present as leaves afterwards.
  EXPECT_EQ(embedSizes(), (std::vector<size_t>{5}));
  EXPECT_TRUE(logged("  \"Long\": 30 embeddings reused from the previous version")) << log();
  EXPECT_TRUE(logged("replaced the previous version of this document: Long")) << log();
  auto rec = ix_.Manifest->Get(docID);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Chunks, 35);
  EXPECT_TRUE(rec->Tags.empty());
  EXPECT_EQ(rec->Intake, "");
  auto leaves = leafTexts(docID);
  EXPECT_EQ(leaves.size(), 35u);
  EXPECT_EQ(std::count_if(leaves.begin(), leaves.end(), [](const std::string& t) { return t.starts_with("changed"); }),
            5);
}

TEST_F(IngestTest, UnchangedDuplicatesAndKeepCopy) {
  const std::string text = sections(3, "d");
  const std::string first = "upload://upload-stable/a.md";
  ASSERT_OK(ingestText(first, "A", text));
  std::vector<DuplicateMatch> matches;
  ix_.OnDuplicate = [&](const DuplicateMatch& m) { matches.push_back(m); };

  // Unchanged upload: skipped, told to OnDuplicate.
  ASSERT_OK(ingestText(first, "A", text));
  EXPECT_TRUE(logged("skip (unchanged): A"));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_FALSE(matches[0].KeptCopy);
  // For an unchanged re-import the existing document in the match is the document itself, found
  // under the same origin. In the next case it is a different document with equal content.
  EXPECT_EQ(matches[0].Existing.DocID, DocIDFor(first));

  // The same text under another name: nothing stored.
  const std::string second = "upload://upload-stable/b.md";
  ASSERT_OK(ingestText(second, "B", text));
  EXPECT_TRUE(logged("skip (exact content already indexed as \"A\"): B")) << log();
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_FALSE(matches[1].KeptCopy);
  EXPECT_FALSE(ix_.Manifest->Get(DocIDFor(second)).has_value());

  // In these cases the approval itself is wrong, and the import must fail before the new document
  // is stored. The text is the same exact duplicate throughout, so only the approval fields decide
  // the message.
  struct Case {
    const char* name;
    std::string dup, changed, changedHash;
    const char* want;
  } refused[] = {
      {"both approvals", DocIDFor(first), DocIDFor(first), "", "choose only one keep-copy authorization"},
      {"approved duplicate gone", DocIDFor("nothing"), "", "", "the source selected for keep-copy no longer exists"},
      {"changed target gone", "", DocIDFor("nothing"), "",
       "the source selected for changed keep-copy no longer exists"},
      {"changed target hash differs", "", DocIDFor(first), "abc",
       "the source selected for changed keep-copy no longer matches the version approved for keep-copy"},
  };
  for (const Case& c : refused) {
    // All three fields are assigned in each round, including the empty ones, so that no approval
    // carries over from the case before.
    ix_.KeepDuplicateOf = c.dup;
    ix_.KeepChangedOf = c.changed;
    ix_.KeepChangedOfHash = c.changedHash;
    core::Error err = ingestText(second, "B", text);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  // The last case left a changed-copy approval behind. Together with the duplicate approval set
  // next it would be refused as two approvals at once.
  ix_.KeepChangedOf.clear();
  ix_.KeepChangedOfHash.clear();

  // A text differing from the approved duplicate is refused.
  ix_.KeepDuplicateOf = DocIDFor(first);
  EXPECT_EQ(ingestText(second, "B", sections(3, "other")).message(),
            "the selected file no longer matches the exact content approved for keep-copy");
  // Approved: stored as a second document.
  ASSERT_OK(ingestText(second, "B", text));
  EXPECT_TRUE(logged("kept exact copy of \"A\" as \"B\"")) << log();
  // The count moves from 2 to 3 only now: the refused attempts in between did not call
  // OnDuplicate.
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_TRUE(matches[2].KeptCopy);
  EXPECT_EQ(matches[2].Existing.DocID, DocIDFor(first));
  EXPECT_TRUE(ix_.Manifest->Get(DocIDFor(second)).has_value());
  EXPECT_EQ(leafTexts(DocIDFor(second)).size(), 3u);

  // The approved duplicate removed meanwhile.
  ASSERT_OK(ix_.Manifest->Remove(DocIDFor(first)));
  EXPECT_EQ(ingestText("upload://upload-stable/c.md", "C", text).message(),
            "the source selected for keep-copy no longer exists");
}

TEST_F(IngestTest, ChangedKeepCopyOfAnUpload) {
  const std::string a = "upload://upload-stable/plan.md";
  ASSERT_OK(ingestText(a, "Plan", sections(2, "v1")));
  auto target = ix_.Manifest->Get(DocIDFor(a));
  ASSERT_TRUE(target.has_value());
  // The approval names both the document and the hash it had when chosen, so a target that changes
  // in between no longer matches and is refused.
  ix_.KeepChangedOf = target->DocID;
  ix_.KeepChangedOfHash = target->Hash;

  EXPECT_EQ(ingestText("upload://upload-copy-1/other.md", "Plan", sections(2, "v2")).message(),
            "changed keep-copy must use the same uploaded filename as the selected source");
  // The file name is compared without regard to letter case or surrounding spaces, so " Plan.MD"
  // matches "plan.md" although the namespace differs. The origin is still used as written for the
  // id, which makes this a separate document.
  const std::string copy = "upload://upload-copy-1/ Plan.MD";
  ASSERT_OK(ingestText(copy, "Plan", sections(2, "v2")));
  EXPECT_TRUE(logged("kept changed version of \"Plan\" as a separate document \"Plan\"")) << log();
  EXPECT_TRUE(ix_.Manifest->Get(DocIDFor(copy)).has_value());
  EXPECT_EQ(ix_.Manifest->Get(DocIDFor(a))->Hash, target->Hash) << "the selected source is left as it was";
}

TEST_F(IngestTest, HeadingOnlyTextAndEmptyText) {
  // Three kinds of poor input end differently. Headings without a body fall back to plain text and
  // give one passage with the markers gone; blank text is an error; text that is only markers is
  // skipped with a log line and counts as success.
  ASSERT_OK(ingestText("/docs/heads.md", "Heads", "# Alpha beta\n## Gamma delta\n"));
  EXPECT_TRUE(logged("\"Heads\": reading it by headings produced no passages, so it was read as plain text instead"))
      << log();
  EXPECT_EQ(leafTexts(DocIDFor("/docs/heads.md")), (std::vector<std::string>{"Alpha beta Gamma delta"}));

  EXPECT_EQ(ingestText("/docs/blank.md", "Blank", " \n\t ").message(), "no text extracted from /docs/blank.md");
  ASSERT_OK(ingestText("/docs/hashes.md", "Hashes", "###\n#\n"));
  EXPECT_TRUE(logged("skip (no passages could be made from this file's text): Hashes")) << log();
}

// Passages repeated across pages of one job are stored once; inside one file
// once; across two files in both. A key joins the job's set only when its
// document is kept, so a failed page does not hide its passages from the next.
TEST_F(IngestTest, SeenKeysAndTheFailedDocument) {
  const std::string footer = "# Footer\nContact the example society at its office today\n\n";
  ASSERT_OK(ingestText("https://example.test/1", "One", sections(1, "p1") + footer, {}, "web"));
  ASSERT_OK(ingestText("https://example.test/2", "Two", sections(1, "p2") + footer, {}, "web"));
  // Page one stores its own passage and the footer, page two only its own because the footer key
  // is already in the job's set. Page three has nothing but the footer, so it is skipped without
  // an error.
  EXPECT_EQ(leafTexts(DocIDFor("https://example.test/1")).size(), 2u);
  EXPECT_EQ(leafTexts(DocIDFor("https://example.test/2")).size(), 1u);
  EXPECT_TRUE(logged("indexing \"Two\": 1 chunks (1 duplicates skipped)")) << log();
  ASSERT_OK(ingestText("https://example.test/3", "Three", footer, {}, "web"));
  EXPECT_TRUE(logged("skip (all content duplicated elsewhere): Three")) << log();

  const std::string para = "# Same\nA paragraph that appears twice in one file\n\n";
  ASSERT_OK(ingestText("/docs/f1.md", "F1", para + sections(1, "f1") + para));
  ASSERT_OK(ingestText("/docs/f2.md", "F2", para));
  // F1 holds the paragraph twice plus one section, which makes two leaves. F2 still stores the
  // paragraph although F1 did so in the same job: unlike web pages, these files do not hide
  // passages from one another.
  EXPECT_EQ(leafTexts(DocIDFor("/docs/f1.md")).size(), 2u);
  EXPECT_EQ(leafTexts(DocIDFor("/docs/f2.md")).size(), 1u);

  // A page whose import fails after its keys were counted: the next page
  // still stores the shared passage.
  const std::string shared = "# Shared\nA notice shown on both failing and later pages\n\n";
  // Calls gives the number of requests seen so far, so adding 1 picks the very next upsert. The
  // same counting is used for the other armed faults.
  qdrant_->FailWith(QdrantStandIn::kUpsert, qdrant_->Calls(QdrantStandIn::kUpsert) + 1, 500, "disk full");
  EXPECT_ERR(ingestText("https://example.test/4", "Four", sections(1, "p4") + shared, {}, "web"));
  EXPECT_FALSE(ix_.Manifest->Get(DocIDFor("https://example.test/4")).has_value());
  ASSERT_OK(ingestText("https://example.test/5", "Five", sections(1, "p5") + shared, {}, "web"));
  auto five = leafTexts(DocIDFor("https://example.test/5"));
  EXPECT_EQ(five.size(), 2u);
  EXPECT_NE(std::find(five.begin(), five.end(), "A notice shown on both failing and later pages"), five.end());
}

// Faults of every store and model call of a replacement: either the old
// version is back and the marker gone, or the manifest is unhealthy, the
// marker kept and ErrReplacementRollback in the error.
TEST_F(IngestTest, FaultsLeaveTheOldVersionOrAnUnhealthyManifest) {
  struct Case {
    const char* name;
    const char* route;
    // The re-import embeds 40 passages in three requests, so call 2 is the batch 16-31 and the
    // third upsert is the last batch. Scroll 1 reads the previous points, scroll 2 looks for
    // reverse links. Delete 1 clears the old version, and delete 2 happens only while a rollback
    // removes the partial replacement.
    std::vector<int> calls;  // counted from the start of the re-import
    const char* wantPrefix;
    // A failed rollback needs two faults: one that starts the rollback and one that breaks it. The
    // table row supplies the second, and the loop adds a failing second upsert as the first. The
    // error must still begin with the upsert failure that caused it all.
    bool rollbackFails = false;
  } cases[] = {
      {"count", QdrantStandIn::kGetCollection, {1}, "the search index is not running"},
      {"read previous points", QdrantStandIn::kScroll, {1}, "snapshot existing index for \"Doc\": "},
      {"first embedding", OllamaStandIn::kEmbed, {1}, "embedding chunks of \"Doc\": "},
      {"delete", QdrantStandIn::kDeletePoints, {1}, "replace index for \"Doc\": "},
      {"first upsert", QdrantStandIn::kUpsert, {1}, "qdrant upsert"},
      {"second embedding", OllamaStandIn::kEmbed, {2}, "embedding chunks 16-31 of \"Doc\": "},
      {"third upsert", QdrantStandIn::kUpsert, {3}, "qdrant upsert"},
      {"reverse links scan", QdrantStandIn::kScroll, {2}, "clean reverse links while replacing \"Doc\": "},
      {"upsert and the restoring delete", QdrantStandIn::kDeletePoints, {2}, "qdrant upsert", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string origin = "/docs/doc.md";
    const std::string docID = DocIDFor(origin);
    ASSERT_OK(ingestText(origin, "Doc", sections(40, "old")));
    auto oldPoints = pointsOf(docID);
    auto oldRecord = ix_.Manifest->Get(docID);
    ix_.seen.clear();  // a new job
    auto& standin = std::string_view(c.route).starts_with("POST /api") ? static_cast<demo::StandIn&>(*ollama_)
                                                                       : static_cast<demo::StandIn&>(*qdrant_);
    for (int call : c.calls) standin.FailWith(c.route, standin.Calls(c.route) + call, 500, "injected");
    if (c.rollbackFails) {
      qdrant_->FailWith(QdrantStandIn::kUpsert, qdrant_->Calls(QdrantStandIn::kUpsert) + 2, 500, "injected");
    }

    core::Error err = ingestText(origin, "Doc", sections(40, "new"));
    ASSERT_ERR(err);
    EXPECT_TRUE(err.message().starts_with(c.wantPrefix)) << err.message();
    if (c.rollbackFails) {
      EXPECT_ERR_IS(err, ErrReplacementRollback);
      EXPECT_ERR(ix_.Manifest->PersistenceError());
      EXPECT_TRUE(markerOnDisk());
      EXPECT_NE(err.message().find("import transaction marker retained for recovery: "), std::string::npos);
    } else {
      EXPECT_FALSE(err.Is(ErrReplacementRollback)) << err.message();
      EXPECT_OK(ix_.Manifest->PersistenceError());
      EXPECT_FALSE(markerOnDisk());
      EXPECT_EQ(pointsOf(docID), oldPoints);
    }
    auto rec = ix_.Manifest->Get(docID);
    ASSERT_TRUE(rec.has_value());
    // The old record is expected in both outcomes, even where the points could not be restored.
    // That mismatch between the stores is what the unhealthy manifest and the kept marker stand
    // for.
    EXPECT_TRUE(docRecordsEqual(*rec, *oldRecord));
  }
}

TEST_F(IngestTest, ManifestWriteFailureRestoresThePoints) {
  const std::string origin = "/docs/doc.md";
  const std::string docID = DocIDFor(origin);
  ASSERT_OK(ingestText(origin, "Doc", sections(3, "old")));
  auto oldPoints = pointsOf(docID);
  std::atomic<bool> failRename = true;
  persist::fileOps ops;
  ops.rename = [&](const std::string& from, const std::string& to) -> core::Error {
    // Only a rename onto manifest.json is refused; other renames go to the real function, so the
    // import gets as far as writing its record.
    if (failRename && to.ends_with("manifest.json")) return core::NewError("rename refused");
    return persist::osFileOps().rename(from, to);
  };
  // A change small enough for the journal fails there.
  ops.openAppend = [&](const std::string& path) -> core::Result<persist::fileHandlePtr> {
    if (failRename) return std::unexpected(core::NewError("append refused"));
    return persist::osFileOps().openAppend(path);
  };
  // The failing operations are installed after the first import, so the old version is recorded
  // normally and there is something to restore.
  ix_.Manifest->SetFileOps(ops);
  core::Error err = ingestText(origin, "Doc", sections(3, "new"));
  ASSERT_ERR(err);
  EXPECT_TRUE(err.message().starts_with("record completed index for \"Doc\": ")) << err.message();
  // The failure comes at the recording step, after the new passages were stored, so equality here
  // means that the old points were put back and not merely left alone.
  EXPECT_EQ(pointsOf(docID), oldPoints);
  EXPECT_TRUE(logged("failed \"Doc\" — previous searchable version restored")) << log();
  // Whatever the manifest decided about its health, a marker is never
  // removed while the stores might disagree, and never left while healthy.
  EXPECT_EQ(markerOnDisk(), !ix_.Manifest->PersistenceError().ok());
}

TEST_F(IngestTest, SourceChangedCallbackFailureUndoesBothStores) {
  const std::string origin = "/docs/doc.md";
  const std::string docID = DocIDFor(origin);
  ASSERT_OK(ingestText(origin, "Doc", sections(3, "old")));
  auto oldPoints = pointsOf(docID);
  auto oldRecord = ix_.Manifest->Get(docID);
  ix_.seen.clear();  // a new job
  std::vector<std::string> told;
  ix_.OnSourceChanged = [&](std::string_view id) -> core::Error {
    told.emplace_back(id);
    return core::NewError("learning store closed");
  };
  core::Error err = ingestText(origin, "Doc", sections(3, "new"));
  EXPECT_EQ(err.message(), "pause working knowledge while updating \"Doc\": learning store closed");
  // This must be checked before the second import below, which calls the same callback again and
  // would add a second entry.
  EXPECT_EQ(told, std::vector<std::string>{docID});
  EXPECT_EQ(pointsOf(docID), oldPoints);
  EXPECT_TRUE(docRecordsEqual(*ix_.Manifest->Get(docID), *oldRecord));
  EXPECT_FALSE(markerOnDisk());
  EXPECT_TRUE(ix_.seen.empty()) << "the passages of a rolled-back document are not counted as stored";

  // When the restore fails too, the manifest is unhealthy and the marker stays.
  qdrant_->FailWith(QdrantStandIn::kDeletePoints, qdrant_->Calls(QdrantStandIn::kDeletePoints) + 2, 500, "gone");
  err = ingestText(origin, "Doc", sections(3, "new"));
  ASSERT_ERR_IS(err, ErrReplacementRollback);
  EXPECT_NE(err.message().find("replacement rollback failed: restore index=remove partial replacement for \"Doc\""),
            std::string::npos)
      << err.message();
  // The "<nil>" shows that the manifest was still restored after the index restore had failed; the
  // message reports both results side by side.
  EXPECT_NE(err.message().find("; restore manifest=<nil>"), std::string::npos) << err.message();
  EXPECT_TRUE(markerOnDisk());
  // A new import is refused before any store request.
  qdrant_->ClearRecord();
  err = ingestText("/docs/other.md", "Other", sections(1, "o"));
  EXPECT_TRUE(err.message().starts_with("manifest persistence is unhealthy; import stopped before index mutation: "))
      << err.message();
  EXPECT_TRUE(qdrant_->Requests().empty());
}

TEST_F(IngestTest, CancelInEachModelCall) {
  // 40 passages need three embedding requests, so the loop stops the import in the first, a middle
  // and the last one.
  for (int call : {1, 2, 3}) {
    SCOPED_TRACE(call);
    TearDown();
    SetUp();
    const std::string origin = "/docs/doc.md";
    const std::string docID = DocIDFor(origin);
    ASSERT_OK(ingestText(origin, "Doc", sections(40, "old")));
    auto oldPoints = pointsOf(docID);
    ix_.seen.clear();  // a new job
    demo::Fault stall;
    stall.Stall = true;
    // The target is counted from after the first import, which made embedding calls of its own.
    const int target = ollama_->Calls(OllamaStandIn::kEmbed) + call;
    ollama_->FailCall(OllamaStandIn::kEmbed, target, stall);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // Cancels once the stalled call arrives; stops waiting when the import
    // ended without it, or after the deadline.
    std::atomic<bool> reached{false};
    // The wait also ends when a stop is requested, so the second stop check is what tells "the
    // call arrived" from "the import ended without it". The cancel that follows runs in either
    // case and after a timeout too, so a stalled import cannot hang the test.
    std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
      reached = vemo::testing::WaitUntil(
                    [&] { return stop.stop_requested() || ollama_->Calls(OllamaStandIn::kEmbed) >= target; }) &&
                !stop.stop_requested();
      cancel();
    });
    core::Error err = ingestText(origin, "Doc", sections(40, "new"), ctx);
    // The stop request releases the thread if the import returned early, and the join must come
    // before reached is read, since the thread writes it.
    canceller.request_stop();
    canceller.join();
    EXPECT_TRUE(reached.load()) << "the import never made embedding call " << target;
    ASSERT_ERR_IS(err, core::ErrCanceled);
    EXPECT_EQ(err.message(), "ingest of \"Doc\": context canceled");
    EXPECT_EQ(pointsOf(docID), oldPoints);
    EXPECT_FALSE(markerOnDisk());
    // For the first call the restored line is not demanded; the unchanged points and the missing
    // marker are the requirement there.
    if (call > 1) {
      EXPECT_TRUE(logged("cancelled \"Doc\" — previous searchable version restored")) << log();
    }
  }
}

TEST_F(IngestTest, UnhealthyDuringImportKeepsTheMarker) {
  ix_.OnProgress = [this](std::string_view stage, int64_t current, int64_t) {
    // With 20 passages the batches are 16 and 4, so the manifest turns unhealthy between them,
    // while the document is partly stored. The reason given here must reappear in the import's
    // error.
    if (stage == "indexing" && current == 16) ix_.Manifest->MarkPersistenceUnhealthy(core::NewError("disk gone"));
  };
  core::Error err = ingestText("/docs/doc.md", "Doc", sections(20, "u"));
  ASSERT_ERR(err);
  EXPECT_NE(err.message().find("import transaction marker retained for recovery: disk gone"), std::string::npos)
      << err.message();
  EXPECT_TRUE(markerOnDisk());
}

TEST_F(IngestTest, SummaryTiers) {
  ix_.SkipSummary = false;
  ix_.SkipAnalysis = true;
  // "full": the model summary is written now.
  ix_.ImportMode = "full";
  ASSERT_OK(ingestText("/docs/full.md", "Full", sections(3, "s")));
  EXPECT_TRUE(summaryPayload(DocIDFor("/docs/full.md")).contains("text")) << log();
  // With analysis skipped and the summary written during the import, no work may be waiting in the
  // idle queue.
  EXPECT_EQ(CountEnrich(ix_.DataDir), 0);

  // "fast": an extractive summary; a poor one escalates to a full summary at idle.
  ix_.tier.clear();
  ix_.ImportMode = "fast";
  ix_.SkipAnalysis = false;
  ASSERT_OK(ingestText("/docs/fast.md", "Fast", sections(3, "t")));
  EXPECT_TRUE(summaryPayload(DocIDFor("/docs/fast.md")).contains("text")) << log();
  auto task = DequeueEnrich(ix_.DataDir);
  ASSERT_OK(task);
  // The result has two layers: the outer one reports a failed read of the queue, the inner one is
  // empty when no task is waiting.
  ASSERT_TRUE(task->has_value());
  EXPECT_EQ((*task)->DocID, DocIDFor("/docs/fast.md"));
  // Either task kind is accepted because the outcome depends on how good the extractive summary
  // was; the log check below allows the matching two lines.
  EXPECT_TRUE((*task)->Kind == EnrichRunIntake || (*task)->Kind == EnrichFullSummary) << (*task)->Kind;
  EXPECT_TRUE(logged("  intake analysis for \"Fast\" queued for idle time") ||
              logged("  \"Fast\" escalated to full summary at idle (coverage low or fast pass failed)"))
      << log();
}

// Every point of an imported document carries its perspective and
// collection: the passages get them when stored, a summary point by the
// filing update that follows it. Without a summary there is nothing for that
// update to add, so it is not sent; a replaced version filed elsewhere
// leaves none of its points behind.
TEST_F(IngestTest, EveryPointCarriesItsFiling) {
  struct Case {
    const char* name;
    bool summary;
    bool replaceEarlier;  // an earlier version filed in another collection
    int filingUpdates;    // set-payload requests of the import measured
  };
  // The first and second cases differ only in the summary, which ties the single filing update to
  // it. The third shows that a replacement stores its passages with the new filing and needs no
  // update.
  for (const Case& c : {Case{"passages only", false, false, 0}, Case{"with a summary", true, false, 1},
                        Case{"replacing an earlier version", false, true, 0}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string docID = DocIDFor("/docs/filed.md");
    if (c.replaceEarlier) {
      ix_.Perspective = "Old view";
      ix_.Collection = "Old shelf";
      ASSERT_OK(ingestText("/docs/filed.md", "Filed", sections(3, "old")));
    }
    ix_.SkipSummary = !c.summary;
    ix_.SkipAnalysis = true;
    ix_.ImportMode = "full";
    ix_.Perspective = "Tax law";
    ix_.Collection = "Clients";
    // The count is taken after the optional earlier import, so only the requests of the measured
    // one enter the difference.
    const int before = qdrant_->Calls(QdrantStandIn::kSetPayload);
    ASSERT_OK(ingestText("/docs/filed.md", "Filed", sections(3, "new")));
    EXPECT_EQ(qdrant_->Calls(QdrantStandIn::kSetPayload) - before, c.filingUpdates);
    const auto points = pointsOf(docID);
    ASSERT_FALSE(points.empty());
    bool summaryStored = false;
    for (const auto& [id, p] : points) {
      summaryStored = summaryStored || p.level != "leaf";
      EXPECT_EQ(p.perspective, "Tax law") << id << " " << p.level;
      EXPECT_EQ(p.collection, "Clients") << id << " " << p.level;
    }
    // This guards the loop above: if no summary point had been stored, the check of its filing
    // would have passed without looking at one.
    EXPECT_EQ(summaryStored, c.summary) << log();
  }
}

}  // namespace
}  // namespace vemo::indexer
