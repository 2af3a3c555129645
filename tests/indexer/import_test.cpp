/*
 * Runs single files and pages through the whole import and checks how each outcome is counted,
 * worded and stored. A test's imports share ix_, whose manifest and vector store keep what earlier
 * ones left, so importing the same path twice reaches the check for unchanged documents. That
 * check needs both sides to agree: the manifest's record and the passages the store really holds.
 * Tests that stand for a later job clear ix_.seen between imports.
 */
#include "internal/indexer/import.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/platform/process.h"
#include "internal/sources/obsidian_note.h"
#include "tests/indexer/ingest_fixture.h"
#include "tests/support/pdf_writer.h"

namespace vemo::indexer {
namespace {

using testing::IngestTest;
using testing::sections;
using demo::QdrantStandIn;

// Both tools must be on the PATH; the test that reads a PDF is skipped when either is missing.
bool importHavePoppler() { return platform::LookPath("pdftotext").has_value() && platform::LookPath("pdffonts").has_value(); }

// Only what follows the last dot of the file name counts, in either case: n.markdown.txt passes as
// txt, while a.md.bak is refused. A dot in a folder name gives the file no extension, yet a name
// that is nothing but .md has one.
TEST(SupportedFile, Extensions) {
  struct {
    const char* path;
    bool want;
  } cases[] = {
      {"a.md", true},         {"A.PDF", true},        {"x/y.Docx", true},    {"p.htm", true},
      {"p.html", true},       {"n.txt", true},        {"n.markdown", true}, {"noext", false},
      {"dir.md/file", false}, {"dir\\file.md", true}, {".md", true},         {"a.md.bak", false},
      {"N.MarkDown", true},   {"n.markdown.txt", true}, {"n.mark", false},    {"n.mdown", false},
  };
  for (const auto& c : cases) EXPECT_EQ(supportedFile(c.path), c.want) << c.path;
}

class ImportTest : public IngestTest {
 protected:
  // Returns the file's path, which the tests pass to the import and, where no other origin is
  // given, to DocIDFor.
  std::string write(const std::string& name, const std::string& bytes) { return dir_.Write(name, bytes); }
};

// Such a file counts as Unsupported, not Failed. The message shows the extension in lower case, so
// .Mdown is reported as .mdown, and a name without a dot gives an empty pair of quotes.
TEST_F(ImportTest, UnsupportedFilesQuoteTheirExtension) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"notes.Mdown", "unsupported file type \".mdown\""},
      {"README", "unsupported file type \"\""},
  };
  for (const auto& c : cases) {
    IngestOutcome got = IngestFileResultAtSource(ix_, core::Context::Background(), write(c.name, "text"), {});
    EXPECT_EQ(got.Result, (IngestResult{.Unsupported = 1})) << c.name;
    EXPECT_EQ(got.Err.message(), c.want);
  }
}

TEST_F(ImportTest, StoredUnchangedDuplicateAndFailed) {
  const auto bg = core::Context::Background();
  const std::string a = write("a.md", sections(2, "a"));
  IngestOutcome got = IngestFileResultAtSource(ix_, bg, a, {});
  ASSERT_OK(got.Err);
  // Comparing the whole struct also checks the counters not named here, which keep their defaults.
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 1}));
  auto rec = ix_.Manifest->Get(DocIDFor(a));
  ASSERT_TRUE(rec.has_value()) << "the file's path is its identity origin when none is given";
  EXPECT_EQ(rec->Title, "a");

  // Two ways to be skipped: the same path with unchanged text, and a new path whose text is
  // already stored. Both also return an error, so a caller must read the counters to tell a skip
  // from a failure.
  for (const std::string& path : {a, write("copy.md", sections(2, "a"))}) {
    got = IngestFileResultAtSource(ix_, bg, path, {});
    EXPECT_EQ(got.Result, (IngestResult{.Skipped = 1})) << path;
    EXPECT_ERR_IS(got.Err, ErrNoFilesImported);
    EXPECT_EQ(got.Err.message(), "no files imported (source was unchanged or duplicated)");
  }

  // The file is not empty on disk, but nothing is left of its text once the white space is
  // trimmed, and that is a failure rather than a skip.
  got = IngestFileResultAtSource(ix_, bg, write("blank.txt", " \n "), {});
  EXPECT_EQ(got.Result, (IngestResult{.Failed = 1}));
  EXPECT_EQ(got.Err.message(), sources::EmptyTextReason(dir_.path() + "/blank.txt"));

  got = IngestFileResultAtSource(ix_, bg, dir_.path() + "/missing.md", {});
  EXPECT_EQ(got.Result, (IngestResult{.Failed = 1}));
  EXPECT_ERR_IS(got.Err, core::ErrNotExist);

  // The context is already cancelled when the import starts. The file is counted as Cancelled,
  // apart from Failed, although an error comes back in both cases.
  auto [ctx, cancel] = core::WithCancel(bg);
  cancel();
  got = IngestFileResultAtSource(ix_, ctx, write("late.md", sections(2, "late")), {});
  EXPECT_EQ(got.Result, (IngestResult{.Cancelled = 1}));
  EXPECT_ERR_IS(got.Err, core::ErrCanceled);
}

// A document the manifest calls unchanged is skipped only while the vector
// store holds all of its passages of that version; otherwise the import
// indexes it again, embedding only what is missing, and counts it stored.
TEST_F(ImportTest, UnchangedDocumentWithMissingPassagesIsIndexedAgain) {
  const auto bg = core::Context::Background();
  struct Case {
    const char* name;
    // Alters only the vector store between the two imports. The manifest still calls the document
    // unchanged, so only a look at the store can reveal the loss.
    std::function<void(const std::string& docID)> damage;
    bool force;
    bool indexed;
    std::vector<size_t> embedded;  // texts per embedding request of the re-import
  } cases[] = {
      {"passages whole", [](const std::string&) {}, false, false, {}},
      {"every point gone",
       [this](const std::string& docID) { ASSERT_OK(ix_.Store->DeleteByDoc(docID)); }, false, true, {4}},
      {"one passage gone",
       [this](const std::string& docID) {
         // Removes one of the four passages by its text. The other three keep their vectors, hence
         // a single request with one text.
         ASSERT_OK(ix_.Store->DeleteLevelField("leaf", "text", leafTexts(docID).front()));
       },
       false, true, {1}},
      {"a passage of another version",
       [this](const std::string& docID) {
         // Changes the hash in the payload of passage 0 and leaves its point in place. The passage
         // no longer counts for this version, but its vector can be reused, so the import runs
         // again without embedding anything.
         ASSERT_OK(ix_.Store->SetPayloadByIDs({pointID(docID, 0)}, {{"content_hash", core::json::Value("older")}}));
       },
       false, true, {}},
      {"whole, but asked to index again", [](const std::string&) {}, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case calls SetUp and TearDown itself, on top of the calls gtest makes around the test
    // body, so both must bear being repeated.
    SetUp();
    const std::string path = dir_.Write(fmt::format("state{}.md", runs_), sections(4, "u"));
    const std::string docID = DocIDFor(path);
    ASSERT_OK(IngestFileResultAtSource(ix_, bg, path, {}).Err);
    const auto first = ix_.Manifest->Get(docID);
    ASSERT_TRUE(first.has_value());
    c.damage(docID);
    // Cleared after the first import and the damage, so that the requests and log lines checked
    // below belong to the second import alone.
    ollama_->ClearRecord();
    qdrant_->ClearRecord();
    lines_.clear();
    ix_.seen.clear();  // a new job
    ix_.ReindexUnchanged = c.force;

    IngestOutcome got = IngestFileResultAtSource(ix_, bg, path, {});
    // This holds for the forced case too: the count is requested even though ReindexUnchanged
    // rules out a skip.
    EXPECT_EQ(qdrant_->Requests(QdrantStandIn::kCount).size(), 1u) << "one count request per unchanged document";
    EXPECT_EQ(embedSizes(), c.embedded);
    if (c.indexed) {
      ASSERT_OK(got.Err);
      EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 1}));
      EXPECT_FALSE(logged(fmt::format("skip (unchanged): {}", first->Title))) << log();
      auto rec = ix_.Manifest->Get(docID);
      ASSERT_TRUE(rec.has_value());
      // Chunks is the document's full number of passages, not the number embedded this time: with
      // one passage gone, one text is embedded and the record still says 4.
      EXPECT_EQ(rec->Chunks, 4);
      EXPECT_EQ(rec->Hash, first->Hash);
      auto points = pointsOf(docID);
      EXPECT_EQ(points.size(), 4u);
      // Every point must carry the current hash, including the one whose payload was set to an
      // older version. Four points that are all leaves also mean that no summary point was added.
      for (const auto& [id, p] : points) {
        EXPECT_EQ(p.level, "leaf");
        EXPECT_EQ(p.hash, first->Hash) << id;
      }
    } else {
      EXPECT_EQ(got.Result, (IngestResult{.Skipped = 1}));
      EXPECT_TRUE(logged(fmt::format("skip (unchanged): {}", first->Title))) << log();
      auto rec = ix_.Manifest->Get(docID);
      ASSERT_TRUE(rec.has_value());
      // A skip must leave the whole record as it was, not just its hash.
      EXPECT_TRUE(docRecordsEqual(*rec, *first));
    }
    TearDown();
  }
}

// A kept exact copy whose passages are gone is indexed again as itself,
// not skipped as a copy of the document it duplicates.
TEST_F(ImportTest, AKeptCopyWithMissingPassagesIsIndexedAgain) {
  const auto bg = core::Context::Background();
  const std::string a = dir_.Write("a.md", sections(3, "k"));
  const std::string b = dir_.Write("b.md", sections(3, "k"));
  ASSERT_OK(IngestFileResultAtSource(ix_, bg, a, {}).Err);
  // Without this, b.md would be skipped as a duplicate, since its text equals that of a.md.
  ix_.KeepDuplicateOf = DocIDFor(a);
  ASSERT_EQ(IngestFileResultAtSource(ix_, bg, b, {}).Result, (IngestResult{.Succeeded = 1}));
  // The second import of b.md gets no such permission, so it has to be recognised by its own
  // record before the search for duplicates can turn it away.
  ix_.KeepDuplicateOf.clear();
  ASSERT_OK(ix_.Store->DeleteByDoc(DocIDFor(b)));
  lines_.clear();
  ix_.seen.clear();  // a new job

  IngestOutcome got = IngestFileResultAtSource(ix_, bg, b, {});
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 1})) << log();
  EXPECT_EQ(leafTexts(DocIDFor(b)).size(), 3u);
  // Restoring the copy must not take passages from the document it duplicates.
  EXPECT_EQ(leafTexts(DocIDFor(a)).size(), 3u);
}

// The check of an unchanged document needs the store's answer: when the
// count fails, the import fails with that reason and changes nothing.
TEST_F(ImportTest, UnchangedDocumentCheckFailsWhenTheCountFails) {
  const auto bg = core::Context::Background();
  const std::string path = dir_.Write("a.md", sections(2, "a"));
  ASSERT_OK(IngestFileResultAtSource(ix_, bg, path, {}).Err);
  const auto before = ix_.Manifest->Get(DocIDFor(path));
  // Set after the first import, so the fault meets the check made by the second. Without a count
  // the import can neither skip nor index again on good grounds, so it stops.
  qdrant_->FailWith(QdrantStandIn::kCount, 1, 500, "count broke");
  IngestOutcome got = IngestFileResultAtSource(ix_, bg, path, {});
  EXPECT_EQ(got.Result, (IngestResult{.Failed = 1}));
  // The message has to carry both the step that failed and the store's own reason.
  EXPECT_TRUE(core::Contains(got.Err.message(), "check the stored passages of unchanged \"a\"")) << got.Err.message();
  EXPECT_TRUE(core::Contains(got.Err.message(), "count broke")) << got.Err.message();
  auto after = ix_.Manifest->Get(DocIDFor(path));
  ASSERT_TRUE(before.has_value() && after.has_value());
  EXPECT_TRUE(docRecordsEqual(*after, *before));
  EXPECT_EQ(pointsOf(DocIDFor(path)).size(), 2u);
}

TEST_F(ImportTest, IdentityDisplayOriginAndVaultChecks) {
  const auto bg = core::Context::Background();
  const std::string path = write("note.md", "---\ntags: [x]\n---\nSee [[Other note]] for details about the thing.\n");
  sources::SourceIdentity id;
  id.IdentityOrigin = "obsidian-vault://vault/note.md";
  id.DisplayOrigin = "Vault/note.md";
  id.OpenURL = "obsidian://open?vault=Vault&file=note.md";
  id.ObsidianMarkdown = true;
  // A content hash has 64 hex digits, so this value can match no text and the note is refused as
  // changed since the preview.
  id.ExpectedHash = "0000";
  IngestOutcome got = IngestFileResultAtSource(ix_, bg, path, id);
  EXPECT_EQ(got.Result, (IngestResult{.Failed = 1}));
  EXPECT_EQ(got.Err.message(), "this vault note changed after the reviewed preview — preview the vault again");

  auto raw = sources::extractFileAtDisplayOrigin(bg, path, id.DisplayOrigin);
  ASSERT_OK(raw);
  // The expected hash is taken over the text as it is stored: extracted, wiki links rewritten,
  // trimmed, then hashed. Leaving out the rewriting would give another hash, and the import below
  // would be refused.
  id.ExpectedHash = HashContent(core::TrimSpace(sources::NormalizeObsidianMarkdown(raw->Text)));
  got = IngestFileResultAtSource(ix_, bg, path, id);
  ASSERT_OK(got.Err);
  // The document id comes from IdentityOrigin; neither the file's path nor DisplayOrigin takes
  // part in it.
  auto rec = ix_.Manifest->Get(DocIDFor(id.IdentityOrigin));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->DisplayOrigin, "Vault/note.md");
  EXPECT_EQ(rec->Hash, id.ExpectedHash);
  auto chunks = ix_.Store->DocChunks(rec->DocID);
  ASSERT_OK(chunks);
  ASSERT_FALSE(chunks->empty());
  // Readers of a passage get the address that opens the note as its url and the display form as
  // its origin, not the path on disk.
  EXPECT_EQ((*chunks)[0].at("url").String(), id.OpenURL);
  EXPECT_EQ((*chunks)[0].at("origin").String(), "Vault/note.md");
  EXPECT_EQ((*chunks)[0].at("text").String().find("[["), std::string::npos) << "wiki links were rewritten";
}

// A note of a read-only vault is read through the vault root pinned at scan
// time: a root replaced since then refuses the note.
TEST_F(ImportTest, ReadOnlyVaultNotes) {
  const auto bg = core::Context::Background();
  write("vault/.obsidian/app.json", "{}");
  const std::string note = write("vault/Plans/trip.md", "Packing list for the [[Alps]] trip with boots and maps.");
  const std::string root = dir_.path() + "/vault";
  auto info = platform::Stat(root);
  ASSERT_OK(info);
  sources::SourceIdentity id;
  id.IdentityOrigin = "obsidian-vault://vault/Plans/trip.md";
  id.DisplayOrigin = "vault/Plans/trip.md";
  id.ObsidianMarkdown = true;
  id.ReadOnlyVault = true;
  id.VaultRoot = root;
  // Taken before the first import and kept for the second, so it goes on describing the original
  // folder after the swap.
  id.VaultRootInfo = *info;
  IngestOutcome got = IngestFileResultAtSource(ix_, bg, note, id);
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 1}));
  auto rec = ix_.Manifest->Get(DocIDFor(id.IdentityOrigin));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Title, "trip");

  // The vault folder swapped for another one of the same name.
  ASSERT_EQ(::rename(root.c_str(), (root + "-old").c_str()), 0);
  // The new folder has the same path and also looks like a vault, so a comparison of paths would
  // accept it; only the pinned folder information tells the two apart.
  write("vault/.obsidian/app.json", "{}");
  write("vault/Plans/trip.md", "A different note now.");
  got = IngestFileResultAtSource(ix_, bg, note, id);
  EXPECT_EQ(got.Result, (IngestResult{.Failed = 1}));
  EXPECT_ERR(got.Err);
  // The refused note leaves the record of the first import in place, hash included.
  EXPECT_EQ(ix_.Manifest->Get(DocIDFor(id.IdentityOrigin))->Hash, rec->Hash);
}

TEST_F(ImportTest, NoticesOnlyForStoredFiles) {
  if (!importHavePoppler()) GTEST_SKIP() << "poppler-utils is not installed";
  const auto bg = core::Context::Background();
  std::vector<sources::SourceNotice> told;
  ix_.OnSourceNotice = [&](const sources::SourceNotice& n) { told.push_back(n); };
  // The second page is empty, which is what brings up the notice about pages without text.
  const std::string pdf = write("REPORT.PDF", vemo::testing::MakePDF({"Quarterly figures rose", ""}));

  // Failed after reading (the store is down): the notice is dropped.
  qdrant_->FailWith(demo::QdrantStandIn::kGetCollection, 0, 500, "down");
  IngestOutcome got = IngestFileResultAtSource(ix_, bg, pdf, {});
  EXPECT_EQ(got.Result, (IngestResult{.Failed = 1}));
  EXPECT_ERR_IS(got.Err, ErrSearchIndexUnavailable);
  EXPECT_TRUE(told.empty());
  qdrant_->ClearFaults(demo::QdrantStandIn::kGetCollection);

  // Stored, though the summary was cancelled: counted, error kept, notice told.
  ix_.SkipSummary = false;
  ix_.ImportMode = "full";
  // Cancelling from the progress callback at the summarizing stage lets the passages be stored
  // first. The file then counts as Succeeded while the error still reports the missing summary, so
  // an error alone does not mean that nothing was stored.
  auto [ctx, cancel] = core::WithCancel(bg);
  ix_.OnProgress = [&, cancel = cancel](std::string_view stage, int64_t, int64_t) {
    if (stage == "summarizing") cancel();
  };
  got = IngestFileResultAtSource(ix_, ctx, pdf, {});
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 1}));
  EXPECT_EQ(got.Err.message(), "summary of \"REPORT\": context canceled");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Code, "pdf_pages_without_text");
  // The log line names the file with its extension, whereas the error above uses the title REPORT.
  EXPECT_TRUE(logged("REPORT.PDF: " + told[0].Message)) << log();
}

TEST_F(ImportTest, Pages) {
  const auto bg = core::Context::Background();
  const std::string addr = "https://example.test/guide";
  IngestOutcome got = IngestPageResult(ix_, bg, "Guide", addr, sections(2, "g"));
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 1}));
  // A page has no file path, so its address serves as the origin that its id is hashed from.
  auto rec = ix_.Manifest->Get(DocIDFor(addr));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->SourceType, "web");
  EXPECT_EQ(rec->Origin, addr);
  EXPECT_EQ(rec->DisplayOrigin, "");

  got = IngestPageResult(ix_, bg, "Guide", addr, sections(2, "g"));
  // Unlike a file, an unchanged page is skipped without an error.
  EXPECT_OK(got.Err);
  EXPECT_EQ(got.Result, (IngestResult{.Skipped = 1}));

  got = IngestPageResult(ix_, bg, "Empty", "https://example.test/empty", "  ");
  EXPECT_EQ(got.Result, (IngestResult{.Failed = 1}));
  // The message names the address, not the title.
  EXPECT_EQ(got.Err.message(), "no text extracted from https://example.test/empty");
}

}  // namespace
}  // namespace vemo::indexer
