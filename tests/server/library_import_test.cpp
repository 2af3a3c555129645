// Import options, results and the ingest and crawl routes over the
// stand-ins: the import job body's completion rules, duplicates, unchanged
// re-imports, cancellation and the once-only clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/server/jobs_json.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/server/library/library.h"
#include "tests/server/library_fixture.h"
#include "tests/support/listener.h"
#include "tests/support/website_standin.h"

namespace vemo::server::testing {
namespace {

using library::ImportJobOptions;
using library::normalizeImportJobOptions;

// Feeds the raw request words through normalizeImportJobOptions and compares each normalised
// field, so a row documents one rule of the defaults. The inputs are written with odd case and
// padding on purpose: "  QUICK " must come out as "quick", and " NONE " as "none".
TEST(ImportOptions, NormaliseAsTheTableSays) {
  struct Case {
    // Five raw words, then the two switches, then the five expected words. The order of the inputs
    // matches the argument order of normalizeImportJobOptions, which is all strings and then
    // bools, so a swapped column would still compile.
    const char *profile, *mode, *basis, *scope, *category;
    bool summarize, analyze;
    const char *wantProfile, *wantMode, *wantBasis, *wantScope, *wantCategory;
  };
  // With no profile named, the rows derive one: summarize off gives "quick"; a scope word other
  // than "none" with analyze on gives "thorough"; otherwise "balanced". So "all" with analyze off
  // stays "balanced". "sources_general" survives only beside mode "mixed" here; with "local", or
  // with "remote", which itself falls back to "local", the basis returns to "sources". The unknown
  // category "x" becomes "connection".
  const Case cases[] = {
      {"", "", "", "", "", false, true, "quick", "local", "sources", "none", "connection"},
      {"", "", "", "collection", "", true, true, "thorough", "local", "sources", "collection", "connection"},
      {"", "", "", " NONE ", "", true, true, "balanced", "local", "sources", "none", "connection"},
      {"", "", "", "all", "", true, false, "balanced", "local", "sources", "all", "connection"},
      {"  QUICK ", "", "", "", "", true, true, "quick", "local", "sources", "none", "connection"},
      {"deep", "", "", "", "", true, true, "balanced", "local", "sources", "none", "connection"},
      // A scope word outside the three still derives "thorough", then reads as none.
      {"", "", "", "everything", "", true, true, "thorough", "local", "sources", "none", "connection"},
      {"", "CONNECTED", "", "", "Agreement", true, true, "balanced", "connected", "sources", "none", "agreement"},
      {"", "mixed", " SOURCES_GENERAL ", "", "x", true, true, "balanced", "mixed", "sources_general", "none",
       "connection"},
      {"", "local", "sources_general", "", "", true, true, "balanced", "local", "sources", "none", "connection"},
      {"", "remote", "sources_general", "", "", true, true, "balanced", "local", "sources", "none", "connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + "/" + c.mode + "/" + c.scope);
    ImportJobOptions o =
        normalizeImportJobOptions(c.profile, c.mode, c.basis, c.scope, c.category, c.summarize, c.analyze);
    EXPECT_EQ(o.Profile, c.wantProfile);
    EXPECT_EQ(o.EnrichmentMode, c.wantMode);
    EXPECT_EQ(o.EvidenceBasis, c.wantBasis);
    EXPECT_EQ(o.ConnectionScope, c.wantScope);
    EXPECT_EQ(o.ConnectionCategory, c.wantCategory);
    // The topic is not an argument of the normaliser, so it has to start empty; a caller that has
    // one sets it on the returned options afterwards, as the result test below does.
    EXPECT_EQ(o.Topic, "");
  }
}

// Pins the order in which the counts decide the completion word. Fields a row does not name are
// zero, so the last row stands for a run in which nothing happened at all, and that reads as
// "failed", not as "complete".
TEST(ImportOptions, CompletionFollowsTheCounts) {
  struct Case {
    indexer::IngestResult counts;
    const char* want;
  };
  // A cancelled file outweighs three successes. After that, a failed or unsupported file beside a
  // success gives "partial". Skipped files are neutral beside successes (290 and 210 is
  // "complete") and are enough for "complete" alone, but they do not rescue a failure: one failed
  // and one skipped is "failed", while one skipped and one unsupported is "partial".
  const Case cases[] = {
      {{.Succeeded = 1}, "complete"},
      {{.Succeeded = 1, .Failed = 1}, "partial"},
      {{.Succeeded = 1, .Unsupported = 1}, "partial"},
      {{.Succeeded = 290, .Skipped = 210}, "complete"},
      {{.Succeeded = 1, .Failed = 1, .Skipped = 1}, "partial"},
      {{.Succeeded = 3, .Cancelled = 1}, "cancelled"},
      {{.Failed = 1}, "failed"},
      {{.Skipped = 2}, "complete"},
      {{.Skipped = 1, .Unsupported = 1}, "partial"},
      {{.Failed = 1, .Skipped = 1}, "failed"},
      {{}, "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(library::importCompletion(c.counts), c.want);
}

TEST(ImportOptions, DuplicateSourcePathAndOwnerView) {
  EXPECT_EQ(library::duplicateUploadSourcePath("upload://upload-stable/notes/a.md"), "notes/a.md");
  EXPECT_EQ(library::duplicateUploadSourcePath("upload://copy-upload-1/a.md"), "a.md");
  EXPECT_EQ(library::duplicateUploadSourcePath("upload://x/"), "");
  EXPECT_EQ(library::duplicateUploadSourcePath("upload://"), "");
  EXPECT_EQ(library::duplicateUploadSourcePath("/home/a/notes/a.md"), "");
  EXPECT_EQ(library::duplicateUploadSourcePath("https://example.test/a"), "");

  // The record is stored with type "book" and with a lower-case origin beside a display origin in
  // the owner's spelling, so the checks can tell which of the two fields the view takes.
  indexer::DocRecord r;
  r.DocID = "d";
  r.SourceType = "book";
  r.Origin = "upload://upload-stable/notes/a.md";
  r.DisplayOrigin = "upload://upload-stable/Notes/A.md";
  // The view replaces the stored type word with a readable one, here "Markdown note" although the
  // record says "book", and puts the display origin in the place of the identity origin. It
  // returns a separate record, which lets the next check compare against the untouched r.
  auto seen = library::ownerVisibleDocument(r);
  EXPECT_EQ(seen.SourceType, "Markdown note");
  EXPECT_EQ(seen.Origin, "upload://upload-stable/Notes/A.md");
  EXPECT_EQ(seen.DisplayOrigin, r.DisplayOrigin);
  // With no display origin the view falls back to the plain origin. Clearing it matters: the
  // record is reused, and the old upload path would otherwise still be shown for the web page.
  r.DisplayOrigin.clear();
  r.Origin = "https://example.test/page";
  r.SourceType = "web";
  auto web = library::ownerVisibleDocuments({r});
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].SourceType, "Web page");
  EXPECT_EQ(web[0].Origin, "https://example.test/page");
}

// buildImportJobResult finds what an import brought in by comparing the manifest with the hashes
// taken before it. The test fills a manifest by hand and passes different "before" maps, so no
// import has to run.
TEST(ImportOptions, ResultListsNewAndChangedDocumentsAndThePlan) {
  JobServer js;
  // The age is given in seconds so that the newest-first order is fixed by the data and not by how
  // quickly the records are written.
  auto add = [&](const std::string& id, const std::string& hash, int secondsAgo) {
    indexer::DocRecord r;
    r.DocID = id;
    r.Title = "T" + id;
    r.Origin = "/o/" + id;
    r.Hash = hash;
    r.IndexedAt = core::Now().Add(core::Second * -secondsAgo);
    ASSERT_OK(js.manifest->Record(r));
  };
  // d0 gets an age of 100 seconds and d7 an age of 93, so a higher number means a newer document.
  // All eight share the hash "h", which the map below compares against.
  for (int i = 0; i < 8; ++i) add("d" + std::to_string(i), "h", 100 - i);
  // d0 has the hash it had before and is left out. d1 had "old" and now has "h", so it counts as
  // changed. d2 to d7 are missing from the map and count as new. That makes seven documents.
  std::map<std::string, std::string> before = {{"d0", "h"}, {"d1", "old"}};
  ImportJobOptions opts = normalizeImportJobOptions("quick", "connected", "", "collection", "", true, true);
  opts.Topic = "topic";
  JobResult r = library::buildImportJobResult(js.manifest.get(), before, opts);
  ASSERT_TRUE(r.DocIDs);
  // d1 changed, d2..d7 are new; d0 is unchanged. Newest first.
  EXPECT_EQ(*r.DocIDs, (std::vector<std::string>{"d7", "d6", "d5", "d4", "d3", "d2", "d1"}));
  ASSERT_TRUE(r.Sources);
  EXPECT_EQ((*r.Sources)[0].Origin, "/o/d7");
  EXPECT_EQ(r.NextAction, "review_connected");
  ASSERT_TRUE(r.Enrichment);
  EXPECT_EQ(r.Enrichment->Operation, "connections");
  // Seven documents came in and a review batch holds five, so five ids go into the plan and 7 - 5
  // = 2 are reported as remaining. The ids are the newest five, as the JSON below shows.
  EXPECT_EQ(r.Enrichment->DocIDs.size(), 5u);
  EXPECT_EQ(r.Enrichment->RemainingSources, 2);
  EXPECT_EQ(r.Enrichment->Topic, "topic");
  std::string json;
  ASSERT_OK(core::json::AppendMarshal(json, *r.Enrichment));
  // Compares the whole text, so the key names, their order and the absence of further keys are all
  // part of the check. A new member in the plan that is written out here needs this string changed
  // too.
  EXPECT_EQ(
      json,
      R"({"operation":"connections","mode":"connected","evidence_basis":"sources","connection_scope":"collection",)"
      R"("connection_category":"connection","topic":"topic","doc_ids":["d7","d6","d5","d4","d3"],)"
      R"("remaining_sources":2})");

  struct Case {
    const char *profile, *scope, *want;
  };
  // In mode "mixed" the operation depends on the scope: "none" gives "overview" under both
  // profiles tried, and "all" adds the connections. The empty "before" map makes all eight
  // documents count as new, so there is a plan to look at.
  for (const Case& c : {Case{"balanced", "none", "overview"}, Case{"quick", "none", "overview"},
                        Case{"balanced", "all", "overview_and_connections"}}) {
    auto o = normalizeImportJobOptions(c.profile, "mixed", "", c.scope, "", true, true);
    EXPECT_EQ(library::buildImportJobResult(js.manifest.get(), {}, o).Enrichment->Operation, c.want);
  }
  // A local import leads to the inbox even though the same eight documents count as new; the next
  // action follows the enrichment mode.
  auto local = normalizeImportJobOptions("", "local", "", "", "", true, true);
  EXPECT_EQ(library::buildImportJobResult(js.manifest.get(), {}, local).NextAction, "review_inbox");
  // Taking the current hashes as the "before" state means nothing is new or changed. The lists
  // then stay unset instead of being empty, there is no plan, and the next action falls back to
  // "review_sources" although the options still ask for "connected". A null manifest is accepted
  // and ends in the same next action.
  auto nothing = library::buildImportJobResult(js.manifest.get(), library::manifestHashes(js.manifest.get()), opts);
  EXPECT_FALSE(nothing.DocIDs);
  EXPECT_FALSE(nothing.Enrichment);
  EXPECT_EQ(nothing.NextAction, "review_sources");
  EXPECT_EQ(library::buildImportJobResult(nullptr, {}, opts).NextAction, "review_sources");
}

// --- the job body over a scripted run ---

TEST(ImportJobs, CleanupRunsOnceAfterTheLockAndFailsTheJob) {
  JobServer js;
  // Both values are written from callbacks handed to the job and read by the test afterwards,
  // hence the atomics.
  std::atomic<int> cleanups{0};
  std::atomic<bool> lockFreeAtCleanup{false};
  // The run itself reports one success, so the failing clean-up is the sole reason for the job to
  // fail. The .Cancelled counts passed before the run callback are not used in this case because
  // the run does take place; the refused start below shows where they end up.
  auto job = library::startImportBatchJob(
      *js.srv, "upload a.md", normalizeImportJobOptions("", "", "", "", "", true, true),
      [&] {
        ++cleanups;
        // The look has to happen inside the clean-up. Once the job has ended, the count could not
        // tell whether the library was released before the clean-up or after it.
        lockFreeAtCleanup = js.srv->activeLibrary.load() == 0;
        return core::NewError("disk busy");
      },
      {.Cancelled = 1},
      [](const core::Context&, const jobLog&, indexer::Indexer&) {
        return indexer::IngestOutcome{{.Succeeded = 1}, {}};
      });
  auto end = waitEnded(*js.srv, *job);
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_TRUE(lockFreeAtCleanup.load());
  EXPECT_EQ(end.Status, "failed");
  ASSERT_TRUE(end.Result);
  EXPECT_EQ(end.Result->Completion, "failed");
  ASSERT_TRUE(end.Log);
  // The clean-up error must be the last log line, so that a reader of the log ends on the reason
  // the job failed even though its document was imported.
  EXPECT_EQ(end.Log->back(), "ERROR: import temporary-directory cleanup failed: disk busy");
}

// A job that cannot start still owns its temporary files, so the clean-up must run for it as well,
// and once. The run callback must not be called at all.
TEST(ImportJobs, RefusedStartCleansUpExactlyOnce) {
  JobServer js;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  core::CancelScope scope(cancel);
  // Shutting the server down first is what makes the starts below be refused. The context gives
  // the shutdown 60 seconds at most.
  ASSERT_OK(js.srv->Shutdown(ctx));
  // Both passes use the same stopped server: first with a clean-up that succeeds, then with one
  // that fails. The counters live inside the loop, so the second pass starts again from zero.
  for (bool failing : {false, true}) {
    std::atomic<int> cleanups{0};
    bool ran = false;
    auto job = library::startImportBatchJob(
        *js.srv, "upload 3 files", normalizeImportJobOptions("", "", "", "", "", true, true),
        [&] {
          ++cleanups;
          return failing ? core::NewError("gone") : core::Error();
        },
        {.Cancelled = 3},
        [&](const core::Context&, const jobLog&, indexer::Indexer&) {
          ran = true;
          return indexer::IngestOutcome{};
        });
    // The snapshot is read without waiting: a refused job has already ended, and has its result,
    // by the time startImportBatchJob returns.
    auto end = js.srv->jobSnapshot(*job);
    EXPECT_FALSE(ran);
    EXPECT_EQ(cleanups.load(), 1);
    ASSERT_TRUE(end.Result);
    // The three comes from the counts given to startImportBatchJob, which stand in for the result
    // of a run that never happened. It is the same in both passes; a failing clean-up changes the
    // status and the completion from "cancelled" to "failed" but leaves the counts as they are.
    EXPECT_EQ(end.Result->Counts->Cancelled, 3);
    EXPECT_EQ(end.Status, failing ? "failed" : "cancelled");
    EXPECT_EQ(end.Result->Completion, failing ? "failed" : "cancelled");
  }
}

// Checks how the job body words a run that imported nothing. The callback scripts the counts and
// the duplicate reports, so each mix can be tried without real files.
TEST(ImportJobs, NothingImportedRules) {
  JobServer js;
  // The record that the scripted duplicates point at. It is put in the manifest before any job
  // runs, so it is part of every job's "before" state and never shows up as newly imported.
  indexer::DocRecord existing;
  existing.DocID = "x";
  existing.Title = "X";
  ASSERT_OK(js.manifest->Record(existing));
  struct Case {
    indexer::IngestResult counts;
    int skippedDuplicates;
    const char *status, *completion, *nextAction, *logLine;
  };
  // "duplicate" needs the skipped files to be duplicates: one skipped and one reported gives it,
  // while three skipped with one reported reads as unchanged sources. A failure beside a skipped
  // duplicate still gives "failed". A null logLine means that no line is looked for in that row.
  const Case cases[] = {
      {{.Skipped = 1}, 1, "done", "duplicate", "review_duplicate", "exact duplicate skipped — waiting for your review"},
      {{.Skipped = 3}, 1, "done", "complete", "review_sources", "unchanged source skipped — nothing new was imported"},
      {{.Skipped = 1}, 0, "done", "complete", "review_sources", "unchanged source skipped — nothing new was imported"},
      // Every file it reads was already there; the others are of a kind it
      // does not read: finished, nothing failed.
      {{.Skipped = 226, .Unsupported = 8}, 0, "partial", "partial", "review_sources",
       "unchanged source skipped — nothing new was imported"},
      {{}, 0, "failed", "failed", "review_sources", nullptr},
      {{.Failed = 1, .Skipped = 1}, 1, "failed", "failed", "review_sources", nullptr},
  };
  for (const auto& c : cases) {
    auto job = library::startImportBatchJob(
        *js.srv, "ingest x", normalizeImportJobOptions("", "", "", "", "", true, false), nullptr, {.Cancelled = 1},
        [&](const core::Context&, const jobLog&, indexer::Indexer& ix) {
          indexer::DocRecord dup = existing;
          // Duplicates reach the job through the indexer's OnDuplicate hook and not through the
          // returned counts, so the script has to call the hook as often as the row says.
          for (int i = 0; i < c.skippedDuplicates; ++i) ix.OnDuplicate(indexer::DuplicateMatch{"t", "o", dup, false});
          // The error is the same in all rows, yet the statuses range from "done" to "failed". It
          // is the counts and the duplicates that must decide, so this error alone may not fail a
          // job.
          return indexer::IngestOutcome{c.counts, core::Errorf("{} (x)", indexer::ErrNoFilesImported)};
        });
    auto end = waitEnded(*js.srv, *job);
    EXPECT_EQ(end.Status, c.status);
    ASSERT_TRUE(end.Result);
    EXPECT_EQ(end.Result->Completion, c.completion);
    EXPECT_EQ(end.Result->NextAction, c.nextAction);
    if (c.logLine) {
      ASSERT_TRUE(end.Log);
      EXPECT_NE(std::find(end.Log->begin(), end.Log->end(), c.logLine), end.Log->end());
    }
  }
}

// --- the routes over the stand-ins ---

class ImportRoutes : public ::testing::Test {
 protected:
  // The harness has replaced the indexer's model client and store in its constructor, before
  // serving begins. Each test gets a fixture of its own and therefore an empty library.
  void SetUp() override { lib.serve(); }
  // Writes the files under a fresh numbered folder (f1, f2 and so on) and returns its path. Names
  // may contain sub-folders, such as "sub/b.txt". The counter keeps a second call in the same test
  // from mixing its files with the first one's.
  std::string folder(const std::map<std::string, std::string>& files) {
    std::string root = src / ("f" + std::to_string(++folders));
    for (const auto& [name, body] : files) src.Write("f" + std::to_string(folders) + "/" + name, body);
    return root;
  }
  LibraryHarness lib;
  vemo::testing::TempDir src;
  int folders = 0;
};

// Imports the same text in three ways: new, again from the same place, and as a copy elsewhere.
// The last two both bring in nothing but must be told apart, since a duplicate asks for the
// person's decision and an unchanged source does not.
TEST_F(ImportRoutes, IngestFolderThenUnchangedThenDuplicate) {
  std::string dir = folder({{"a.md", "# Alpha\n\nAlpha text about rivers."}, {"b.md", "# Beta\n\nBeta about hills."}});
  auto first = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})");
  EXPECT_EQ(first.Name, "ingest " + dir);
  EXPECT_EQ(first.Status, "done") << core::JoinStrings(first.Log.value_or(std::vector<std::string>{}), "\n");
  ASSERT_TRUE(first.Result);
  EXPECT_EQ(first.Result->Completion, "complete");
  EXPECT_EQ(first.Result->Counts->Succeeded, 2);
  ASSERT_TRUE(first.Result->DocIDs);
  EXPECT_EQ(first.Result->DocIDs->size(), 2u);
  // Identity from the normalised path, display as typed.
  auto rec = lib.manifest().Get(indexer::DocIDFor(dir + "/a.md"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->DisplayOrigin, dir + "/a.md");
  // The notice carries the path as the request gave it, in the kind|what|detail form that the
  // harness joins.
  EXPECT_EQ(lib.noticesSeen().front(), "import|" + dir + "|a file or folder on this computer");

  // The trailing slash is deliberate. Document ids come from the normalised path, so both files
  // are recognised as the ones already stored and are skipped; otherwise they would look like
  // copies at a second address.
  auto again = lib.run("/api/ingest", R"({"path": ")" + dir + R"(/", "dir": true})");
  EXPECT_EQ(again.Status, "done");
  EXPECT_EQ(again.Result->Completion, "complete");
  EXPECT_EQ(again.Result->Counts->Skipped, 2);
  EXPECT_FALSE(again.Result->DocIDs);
  EXPECT_EQ(again.Result->NextAction, "review_sources");

  // Same text as a.md but at another path, so the id differs while the content matches. That is
  // what makes this a duplicate and not an unchanged source.
  std::string other = folder({{"copy.md", "# Alpha\n\nAlpha text about rivers."}});
  auto dup = lib.run("/api/ingest", R"({"path": ")" + other + R"(/copy.md"})");
  EXPECT_EQ(dup.Status, "done");
  EXPECT_EQ(dup.Result->Completion, "duplicate");
  EXPECT_EQ(dup.Result->NextAction, "review_duplicate");
  ASSERT_TRUE(dup.Result->Duplicates);
  EXPECT_EQ((*dup.Result->Duplicates)[0].Resolution, "skipped");
  EXPECT_EQ((*dup.Result->Duplicates)[0].DuplicateOf.DocID, rec->DocID);
  // Where each one is, so that the page can tell same-titled ones apart.
  EXPECT_EQ((*dup.Result->Duplicates)[0].DuplicateOf.Origin, dir + "/a.md");
  EXPECT_EQ((*dup.Result->Duplicates)[0].SourceOrigin, other + "/copy.md");
}

// A folder's review counts the files its import would try, as the import
// finds them (refused kinds and links left out, sub-folders
// in), and starts nothing; a single file is one.
TEST_F(ImportRoutes, AReviewCountsWhatTheImportWouldTryAndStartsNothing) {
  std::string dir = folder({{"a.md", "# Alpha\n\nAlpha."},
                            {"sub/b.txt", "Beta."},
                            {"sub/deeper/c.markdown", "# Gamma"},
                            {"data.csv", "a,b\n"},
                            {"README", "no extension"}});
  // The link points at a note that is counted already. If links were followed, the count would be
  // 4 instead of 3.
  std::filesystem::create_symlink(dir + "/a.md", dir + "/link.md");
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"path": ")" + dir + R"(", "dir": true, "review": true})",
       R"({"files":3,"path":")" + dir + R"("})" "\n"},
      {R"({"path": ")" + dir + R"(/", "dir": true, "review": true, "profile": "balanced"})",
       R"({"files":3,"path":")" + dir + R"(/"})" "\n"},
      {R"({"path": ")" + dir + R"(/a.md", "review": true})", R"({"files":1,"path":")" + dir + R"(/a.md"})" "\n"},
      // A folder given as "A file" is counted as the folder it is.
      {R"({"path": ")" + dir + R"(", "review": true})", R"({"files":3,"path":")" + dir + R"("})" "\n"},
  };
  // The whole body is compared, its closing newline included. The path comes back as typed, so the
  // request with a trailing slash gets the slash back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = lib.post("/api/ingest", c.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200) << r->Body;
    EXPECT_EQ(r->Body, c.want);
  }
  // A review must leave no trace: no job was listed and the note is still absent from the
  // manifest.
  EXPECT_TRUE(lib.h.srv->jobsSnapshot().empty());
  EXPECT_FALSE(lib.manifest().Get(indexer::DocIDFor(dir + "/a.md")));
}

// A review says what is wrong in words: a member of the wrong type is named
// with the values it takes (the path being there), a path with nothing
// there is 404 as a missing document is, never a folder of 0 files.
TEST_F(ImportRoutes, AReviewSaysWhatIsWrongWithItsRequest) {
  std::string dir = folder({{"a.md", "# Alpha\n\nAlpha."}});
  // A JSON member without its braces, so that the rows can add further members after a path that
  // does exist. The type errors are then the one thing wrong with those requests.
  const std::string path = R"("path": ")" + dir + R"(")";
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"{" + path + R"(, "dir": true, "review": "yes"})", 400, "review must be true or false\n"},
      {"{" + path + R"(, "dir": true, "review": 1})", 400, "review must be true or false\n"},
      {"{" + path + R"(, "dir": true, "Review": "true"})", 400, "review must be true or false\n"},
      {"{" + path + R"(, "dir": "yes", "review": true})", 400, "dir must be true or false\n"},
      {"{" + path + R"(, "dir": true, "review": true, "summarize": "no"})", 400,
       "summarize must be true or false\n"},
      {R"({"path": 7, "dir": true, "review": true})", 400, "path must be text in quotes\n"},
      {R"({"path": ")" + dir + R"(/nothing-here", "dir": true, "review": true})", 404,
       "There is no file or folder at " + dir + "/nothing-here on this computer.\n"},
      {R"({"path": ")" + dir + R"(/gone.md", "review": true})", 404,
       "There is no file or folder at " + dir + "/gone.md on this computer.\n"},
      // A valid request is answered as before.
      {"{" + path + R"(, "dir": true, "review": true})", 200, R"({"files":1,"path":")" + dir + R"("})" "\n"},
  };
  // The row that spells the member "Review" gets the same message as "review", so member names are
  // matched without regard to case and the answer uses the lower-case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = lib.post("/api/ingest", c.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << r->Body;
    EXPECT_EQ(r->Body, c.want);
  }
  // The crawl's members are named the same way.
  auto crawl = lib.post("/api/crawl", R"({"seed": "https://example.test/", "max_pages": "ten"})");
  ASSERT_OK(crawl);
  EXPECT_EQ(crawl->Status, 400);
  EXPECT_EQ(crawl->Body, "max_pages must be a whole number\n");
  EXPECT_TRUE(lib.h.srv->jobsSnapshot().empty());
}

// The count of a review is bounded in files and in time, so that a review
// of any folder answers at once; a count that stopped says so, in words the
// page shows, and stays true.
TEST_F(ImportRoutes, AReviewCountIsBoundedAndSaysWhenItStopped) {
  std::string dir = folder({{"a.md", "# A"}, {"b.md", "# B"}, {"sub/c.md", "# C"}});
  const std::string body = R"({"path": ")" + dir + R"(", "dir": true, "review": true})";
  // Exactly three files with a limit of 3 is a complete count and carries no "more". With a limit
  // of 2 a further file was seen, so the text may say "more than 2". When time runs out nobody
  // knows whether more files follow, so the text says "at least 0" and not "more than 0".
  struct Case {
    const char* name;
    int64_t most;
    std::chrono::nanoseconds bound;
    std::string want;
  } cases[] = {
      {"every file within the bounds", 3, std::chrono::seconds(60), R"({"files":3,"path":")" + dir + R"("})" "\n"},
      {"one file past the most", 2, std::chrono::seconds(60),
       R"({"files":2,"more":true,"files_text":"more than 2","path":")" + dir + R"("})" "\n"},
      {"no file counted", 0, std::chrono::seconds(60),
       R"({"files":0,"more":true,"files_text":"more than 0","path":")" + dir + R"("})" "\n"},
      // A bound already spent: nothing is counted, and the answer claims no
      // more than that.
      {"the time spent", 50000, std::chrono::nanoseconds(0),
       R"({"files":0,"more":true,"files_text":"at least 0","path":")" + dir + R"("})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are changed on the running server between requests, one request at a time, so
    // each request meets the limits of its own row. Both are set in every row so that none is left
    // over from the row before.
    lib.h.srv->reviewMostFiles = c.most;
    lib.h.srv->reviewCountBound = c.bound;
    auto r = lib.post("/api/ingest", body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200) << r->Body;
    EXPECT_EQ(r->Body, c.want);
  }
  EXPECT_TRUE(lib.h.srv->jobsSnapshot().empty());
}

// A folder import names every file it did not bring in and why: the result
// the first few and a count of the rest, the log all of them. A .markdown
// note is read as Markdown.
TEST_F(ImportRoutes, RefusedFilesAreNamedWithTheirReasons) {
  std::map<std::string, std::string> files = {
      {"a.md", "# Alpha\n\nAlpha about rivers."},
      {"notes.markdown", "# Notes\n\nA Markdown note about lakes."},
      {"sub/empty.md", "   \n"},
      {"README", "no extension"},
  };
  // Together with README and the link below, the six .csv files make the 8 unsupported entries.
  // sub/empty.md holds nothing but blanks and is the one failure; a.md and notes.markdown are the
  // two successes.
  for (int i = 1; i <= 6; ++i) files["data-" + std::to_string(i) + ".csv"] = "a,b\n";
  std::string dir = folder(files);
  std::filesystem::create_symlink(dir + "/a.md", dir + "/link.md");
  auto end = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})");
  const std::string log = core::JoinStrings(end.Log.value_or(std::vector<std::string>{}), "\n");
  EXPECT_EQ(end.Status, "partial") << log;
  ASSERT_TRUE(end.Result);
  EXPECT_EQ(end.Result->Counts->Succeeded, 2) << log;
  EXPECT_EQ(end.Result->Counts->Unsupported, 8);
  EXPECT_EQ(end.Result->Counts->Failed, 1);
  ASSERT_TRUE(lib.manifest().Get(indexer::DocIDFor(dir + "/notes.markdown")));

  // In the walk's order: the refused entries found first, then the file
  // that failed while it was read.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"README", "unsupported file type (no extension)"},
      {"data-1.csv", "unsupported file type \".csv\""},
      {"data-2.csv", "unsupported file type \".csv\""},
      {"data-3.csv", "unsupported file type \".csv\""},
      {"data-4.csv", "unsupported file type \".csv\""},
      {"data-5.csv", "unsupported file type \".csv\""},
      {"data-6.csv", "unsupported file type \".csv\""},
      {"link.md", "a link, which is not followed"},
      {"sub/empty.md", "empty.md has no readable text to import."},
  };
  ASSERT_TRUE(end.Result->Refused);
  // The result shows no more than maxRefusedFilesShown entries, and the loop compares them with
  // the start of the expected list, so their order counts as well.
  ASSERT_EQ(end.Result->Refused->size(), library::maxRefusedFilesShown);
  for (size_t i = 0; i < library::maxRefusedFilesShown; ++i) {
    EXPECT_EQ((*end.Result->Refused)[i].Name, all[i].first);
    EXPECT_EQ((*end.Result->Refused)[i].Reason, all[i].second);
  }
  // Nine files were refused or failed. The log lines checked next must cover all nine, while the
  // result holds the first few and this number for the rest.
  EXPECT_EQ(end.Result->RefusedMore, static_cast<int64_t>(all.size() - library::maxRefusedFilesShown));
  for (const auto& [name, reason] : all) {
    const std::string line = "not imported: " + name + ": " + reason;
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // The JSON keys the page reads.
  auto json = core::json::Marshal(*end.Result);
  ASSERT_OK(json);
  const std::string first = "\"refused\":[{\"name\":\"README\",\"reason\":\"unsupported file type (no extension)\"}";
  EXPECT_NE(json->find(first), std::string::npos) << *json;
  // The 4 is written out, which ties this check to a limit of five shown files (9 - 5 = 4).
  // Changing maxRefusedFilesShown means changing this line too.
  EXPECT_NE(json->find("\"refused_more\":4"), std::string::npos) << *json;
}

// A folder sent as "A file" is imported as the folder it is, with the
// preparation asked for; a single file of an unsupported kind is named with
// its reason.
TEST_F(ImportRoutes, AFolderSentAsAFileIsImportedAsAFolder) {
  std::string dir = folder({{"a.md", "# Alpha\n\nAlpha about rivers."}, {"x.csv", "a,b\n"}});
  // The request has no "dir" member. The folder must be recognised from what is on the disk, and
  // the collection given must still reach the documents inside it.
  auto end = lib.run("/api/ingest",
                     R"({"path": ")" + dir + R"(", "profile": "quick", "summarize": false, "collection": "Rivers"})");
  // Partial: the folder's .csv is of a kind VE MO does not read.
  EXPECT_EQ(end.Status, "partial");
  ASSERT_TRUE(end.Result && end.Result->Counts);
  EXPECT_EQ(end.Result->Counts->Succeeded, 1);
  EXPECT_EQ(end.Result->Counts->Unsupported, 1);
  // The folder itself must not be counted as an entry that was left out; the .csv file is the
  // single unsupported one.
  EXPECT_EQ(end.Result->Counts->Folders, 0);
  ASSERT_EQ(lib.manifest().List().size(), 1u);
  auto rec = lib.manifest().Get(indexer::DocIDFor(dir + "/a.md"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->CollectionName(), "Rivers");

  // With a single file nothing else succeeded, so the same unsupported kind that made the folder
  // "partial" makes this job "failed". The refused name is the full path here, whereas a folder
  // import names its files relative to the folder.
  auto one = lib.run("/api/ingest", R"({"path": ")" + dir + R"(/x.csv"})");
  EXPECT_EQ(one.Status, "failed");
  ASSERT_TRUE(one.Result && one.Result->Refused);
  ASSERT_EQ(one.Result->Refused->size(), 1u);
  EXPECT_EQ((*one.Result->Refused)[0].Name, dir + "/x.csv");
  EXPECT_EQ((*one.Result->Refused)[0].Reason, "unsupported file type \".csv\"");
  ASSERT_TRUE(one.Result->Counts);
  EXPECT_EQ(one.Result->Counts->Unsupported, 1);
  auto plain = core::json::Marshal(*one.Result->Counts);
  ASSERT_OK(plain);
  // A folder count of zero is left out of the JSON altogether instead of being written as 0.
  EXPECT_EQ(plain->find("folders"), std::string::npos) << *plain;
}

// Requests refused by the routes themselves, before any job exists. The texts are searched for
// inside the body, so a row may give just the telling part of a longer sentence.
TEST_F(ImportRoutes, IngestAndCrawlRefusals) {
  struct Case {
    const char *path, *body;
    int status;
    const char* text;
  };
  // A body that is not JSON, or not an object, is answered like one whose required member is
  // missing or empty. The last two rows are well formed but name a scheme or a loopback address
  // that the crawl does not accept.
  const Case cases[] = {
      {"/api/ingest", "not json", 400, "path required"},
      {"/api/ingest", R"({"path": ""})", 400, "path required"},
      {"/api/ingest", R"({"dir": true})", 400, "path required"},
      {"/api/crawl", "[1]", 400, "seed required"},
      {"/api/crawl", R"({"seed": ""})", 400, "seed required"},
      {"/api/crawl", R"({"seed": "https://example.test/", "scope": "domain"})", 400,
       "crawl scope must be page, path, or site"},
      {"/api/crawl", R"({"seed": "ftp://example.test/"})", 400, "invalid seed url \"ftp://example.test/\""},
      {"/api/crawl", R"({"seed": "http://127.0.0.1/"})", 400, "on a private or internal network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = lib.post(c.path, c.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_NE(r->Body.find(c.text), std::string::npos) << r->Body;
  }
  EXPECT_TRUE(lib.h.srv->jobsSnapshot().empty());

  // A path of blanks passes the route and fails in the job.
  auto blank = lib.run("/api/ingest", R"({"path": "   "})");
  EXPECT_EQ(blank.Status, "failed");

  // A pending embedding-contract change, then an unhealthy manifest.
  {
    // The copy differs from the running configuration in the embedding model alone, which is
    // enough for the 409: vectors of another model would not fit those already stored.
    config::Config disk = lib.h.cfg;
    disk.EmbedModel = "other";
    lib.h.srv->DiskCfg = disk;
    auto r = lib.post("/api/ingest", R"({"path": "/x"})");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 409);
    EXPECT_EQ(core::TrimSpace(r->Body), "Settings changed the embedding contract — restart VE MO before ingesting.");
    // Puts the matching configuration back, so that the requests below meet the unhealthy manifest
    // and nothing else.
    lib.h.srv->DiskCfg = lib.h.cfg;
  }
  lib.manifest().MarkPersistenceUnhealthy(core::NewError("disk gone"));
  // One body serves both routes because it has a path for the ingest and a seed for the crawl.
  // Both must give the same refusal.
  for (const char* path : {"/api/ingest", "/api/crawl"}) {
    auto r = lib.post(path, R"({"path": "/x", "seed": "https://example.test/"})");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 503);
    EXPECT_EQ(r->Body, std::string(attentionLibraryRefusal) + "\n") << path;
  }
}

// Runs a crawl against a local website. The first half opens the network rules for that one
// address; the second half leaves them closed and expects the same seed to be refused.
TEST_F(ImportRoutes, CrawlReachesTheWebsiteStandInByName) {
  auto web = testsupport::WebsiteStandIn::Start();
  ASSERT_OK(web);
  (*web)->SetPage("docs.test", "/",
                  testsupport::WebsiteStandIn::Page::HTML(
                      "<html><head><title>Docs</title></head><body><p>Rivers carry water to the "
                      "sea over long distances.</p></body></html>"));
  lib.h.srv->crawlNet.resolve = (*web)->Resolver();
  lib.h.srv->crawlNet.allowForTest = (*web)->Address();
  // The scope " PAGE " must be accepted after trimming and lower-casing. The 500 pages asked for
  // exceed the 20 that the harness configures, and the request is still not refused.
  auto job = lib.run("/api/crawl", R"({"seed": ")" + (*web)->URL("docs.test", "/") +
                                       R"(", "scope": " PAGE ", "max_pages": 500, "summarize": false})");
  EXPECT_EQ(job.Name, "crawl " + (*web)->URL("docs.test", "/"));
  EXPECT_EQ(job.Status, "done") << core::JoinStrings(job.Log.value_or(std::vector<std::string>{}), "\n");
  EXPECT_EQ(job.Result->Counts->Succeeded, 1);
  EXPECT_NE(std::find(lib.noticesSeen().begin(), lib.noticesSeen().end(),
                      "import|" + (*web)->URL("docs.test", "/") + "|a website"),
            lib.noticesSeen().end());
  // The product's network would refuse the loopback stand-in.
  lib.h.srv->crawlNet = {};
  // The resolver is set again while allowForTest stays empty. The name therefore still resolves,
  // and the 400 comes from the address check and not from an unknown host.
  lib.h.srv->crawlNet.resolve = (*web)->Resolver();
  auto r = lib.post("/api/crawl", R"({"seed": ")" + (*web)->URL("docs.test", "/") + R"("})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 400);
}

// Cancels at two moments: before the job has the library, when nothing may be stored, and between
// files, when the documents already stored must stay and be counted.
TEST_F(ImportRoutes, CancelWhileWaitingForTheLockAndMidFolder) {
  std::string dir = folder({{"a.md", "# A\n\nApples grow on trees."}});
  // The test holds the library lock itself, so the job is certain to stop at the waiting stage
  // instead of racing through its single small file.
  auto unlock = lib.h.srv->lockLibraryTransaction();
  auto r = lib.post("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true})");
  ASSERT_OK(r);
  auto job = LibraryHarness::jobOf(*r);
  lib.until(job.ID, [](const jobResponse& j) { return j.Stage == "Waiting for library"; });
  // The cancel has to come before unlock(). The other way round, the job could take the lock and
  // import the file first.
  ASSERT_TRUE(lib.h.srv->cancelJobByPerson(job.ID));
  unlock();
  auto end = lib.wait(job.ID);
  EXPECT_EQ(end.Status, "cancelled");
  EXPECT_EQ(end.Result->Completion, "cancelled");
  EXPECT_EQ(end.Result->Counts->Cancelled, 1);
  EXPECT_TRUE(lib.manifest().List().empty());

  // Mid-folder: every embedding takes a while; cancel once the first of
  // three files is stored. Stored documents stay.
  std::string three = folder({{"1.md", "# One\n\nFirst file text."},
                              {"2.md", "# Two\n\nSecond file text."},
                              {"3.md", "# Three\n\nThird file text."}});
  demo::Fault slow;
  // The delay widens the gap between the first stored file and the last, so that the cancel below
  // lands while files are still to be done.
  slow.Delay = 150ms;
  lib.h.ollama->SetFault(demo::OllamaStandIn::kEmbed, slow);
  auto started = lib.post("/api/ingest", R"({"path": ")" + three + R"(", "dir": true, "summarize": false})");
  ASSERT_OK(started);
  int64_t id = LibraryHarness::jobOf(*started).ID;
  // Polls for up to about 20 seconds until a document appears. The manifest was empty after the
  // first half, so the first entry has to come from this job.
  for (int i = 0; i < 20000 && lib.manifest().List().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(lib.h.srv->cancelJobByPerson(id));
  auto mid = lib.wait(id);
  EXPECT_EQ(mid.Status, "cancelled");
  // Lower bounds, because how many files were stored when the cancel took effect depends on
  // timing. The exact rule is checked next: the success count, the manifest and the listed ids
  // must agree.
  EXPECT_GE(mid.Result->Counts->Cancelled, 1);
  EXPECT_GE(mid.Result->Counts->Succeeded, 1);
  EXPECT_EQ(static_cast<int>(lib.manifest().List().size()), mid.Result->Counts->Succeeded);
  ASSERT_TRUE(mid.Result->DocIDs);
  EXPECT_EQ(static_cast<int>(mid.Result->DocIDs->size()), mid.Result->Counts->Succeeded);
}

// An import started while the model server is still starting waits for it
// (the stage and a log line say so) and then imports every file; one whose
// model server never answers is refused with one sentence and no file is
// tried, so none fails on its own.
TEST_F(ImportRoutes, ImportWaitsForTheLocalAIToStart) {
  // The model server goes and comes back on its address, which must stay
  // free meanwhile: its port is reserved among the tests and below the
  // kernel's ephemeral range, where no other test's connection or port-0
  // listener takes it (the fixture's own one is inside that range, so this
  // case serves a library of its own).
  LibraryHarness lib(nullptr, "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()));
  // This local lib hides the fixture's member of the same name, so all requests below go to the
  // library on the reserved port. folder() still writes into the fixture's temporary directory,
  // which both can use.
  lib.serve();
  const std::string url = lib.h.ollama->URL();
  ASSERT_TRUE(url.starts_with("http://"));
  const std::string addr = url.substr(std::string_view("http://").size());
  lib.h.ollama.reset();  // nothing answers on the model server's address yet

  std::string dir = folder({{"a.md", "# A\n\nApples grow on trees."}, {"b.md", "# B\n\nBirds sing at dawn."}});
  auto r = lib.post("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  const int64_t id = LibraryHarness::jobOf(*r).ID;
  auto waiting = lib.until(id, [](const jobResponse& j) { return j.Stage == "Waiting for the local AI to start"; });
  EXPECT_EQ(waiting.Status, "running");
  std::this_thread::sleep_for(300ms);  // a few refused probes
  EXPECT_TRUE(lib.manifest().List().empty());

  auto options = libraryHarnessOptions(nullptr).ollama;
  options.Addr = addr;
  auto ollama = demo::OllamaStandIn::Start(options);
  ASSERT_OK(ollama);
  lib.h.ollama = std::move(*ollama);
  auto end = lib.wait(id);
  const std::string log = core::JoinStrings(end.Log.value_or(std::vector<std::string>{}), "\n");
  EXPECT_EQ(end.Status, "done") << log;
  ASSERT_TRUE(end.Result && end.Result->Counts);
  EXPECT_EQ(end.Result->Counts->Succeeded, 2) << log;
  EXPECT_EQ(end.Result->Counts->Failed, 0) << log;
  EXPECT_TRUE(core::Contains(log, "waiting for the local AI to start")) << log;
  EXPECT_EQ(lib.manifest().List().size(), 2u);

  // A model server that never answers within the wait: refused at once
  // when the wait ends, no file tried.
  lib.h.ollama.reset();
  // Shortened after the first import has ended, since that one needed the normal wait. Now 400 ms
  // with a probe every 50 ms gives roughly eight tries before the job gives up.
  lib.h.srv->modelServerStartWait = 400ms;
  lib.h.srv->modelServerPoll = 50ms;
  std::string more = folder({{"c.md", "# C\n\nCedars are tall."}, {"d.md", "# D\n\nDaisies are white."}});
  auto refused = lib.run("/api/ingest", R"({"path": ")" + more + R"(", "dir": true, "summarize": false})");
  const std::string refusedLog = core::JoinStrings(refused.Log.value_or(std::vector<std::string>{}), "\n");
  EXPECT_EQ(refused.Status, "failed") << refusedLog;
  ASSERT_TRUE(refused.Result && refused.Result->Counts);
  EXPECT_EQ(refused.Result->Completion, "failed");
  // The job fails while its failed count stays at zero: the two files were not tried, so neither
  // may be reported as a file that went wrong.
  EXPECT_EQ(refused.Result->Counts->Failed, 0) << refusedLog;
  EXPECT_EQ(refused.Result->Counts->Succeeded, 0);
  ASSERT_TRUE(refused.Log);
  EXPECT_EQ(refused.Log->back(), "ERROR: " + std::string(library::localAINotStarted));
  // The log must carry the one plain sentence and not the connection errors that the probes met.
  EXPECT_FALSE(core::Contains(refusedLog, "connection refused")) << refusedLog;
  EXPECT_TRUE(core::Contains(refusedLog, "waiting for the local AI to start")) << refusedLog;
  EXPECT_EQ(lib.manifest().List().size(), 2u);
}

// A connected import offers its sources for review in batches. validateImportReview then checks a
// selection against the job's result and against the manifest as it is now.
TEST_F(ImportRoutes, ReviewSelectionOfAConnectedImport) {
  std::map<std::string, std::string> files;
  // Seven files are two more than a batch holds. Each text carries its own numbers, so no file is
  // skipped as a duplicate of another.
  for (int i = 0; i < 7; ++i)
    files["n" + std::to_string(i) + ".md"] = "# N" + std::to_string(i) + "\n\nNote number " + std::to_string(i) +
                                             " talks about topic " + std::to_string(i * 7) + ".";
  std::string dir = folder(files);
  auto job = lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "enrichment_mode": "connected"})");
  ASSERT_EQ(job.Status, "done");
  ASSERT_TRUE(job.Result->Enrichment);
  EXPECT_EQ(job.Result->NextAction, "review_connected");
  EXPECT_EQ(job.Result->Enrichment->RemainingSources, 2);
  const auto& ids = *job.Result->DocIDs;

  // The padded id is trimmed and matched, and the unknown one is dropped without an error, because
  // one source of this import remains in the selection.
  auto plan = library::validateImportReview(*lib.h.srv, job.ID, {" " + ids[0] + " ", "unknown"});
  ASSERT_OK(plan);
  ASSERT_TRUE(*plan);
  EXPECT_EQ((*plan)->Mode, "connected");
  // Job id 0 stands for no import review at all: the call succeeds but returns no plan, unlike the
  // unknown id below, which is an error.
  EXPECT_EQ(library::validateImportReview(*lib.h.srv, 0, {}).value(), std::nullopt);
  struct Case {
    int64_t id;
    std::vector<std::string> selected;
    const char* want;
  };
  // Three ways to be refused: six sources where five are allowed, a selection with nothing from
  // this import, and a job id that does not exist.
  const Case cases[] = {
      {job.ID, {ids.begin(), ids.begin() + 6}, "review imported sources in batches of up to 5"},
      {job.ID, {"elsewhere"}, "keep at least one source from this import in the review"},
      {job.ID + 100, {ids[0]}, "this import review is no longer available; open the sources and start a new review"},
  };
  for (const auto& c : cases) {
    auto r = library::validateImportReview(*lib.h.srv, c.id, c.selected);
    ASSERT_ERR(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A source whose content changed since the import.
  auto rec = lib.manifest().Get(ids[0]);
  // Changing the hash in the manifest is enough to act as an edited source; the file itself stays
  // as it was. The same id was accepted in the first call above, so the changed hash is what gets
  // it refused.
  rec->Hash = indexer::HashContent("changed");
  ASSERT_OK(lib.manifest().Record(*rec));
  auto changed = library::validateImportReview(*lib.h.srv, job.ID, {ids[0]});
  ASSERT_ERR(changed);
  EXPECT_EQ(changed.error().message(),
            "an imported source changed; review the current source and prepare a new Connected preview");
}

}  // namespace
}  // namespace vemo::server::testing

namespace vemo::server::testing {
namespace {

// Collects what the notice helpers send to the zuNotice hook and compares the full list at the
// end, so an extra notice, a missing one or a change of order fails the test.
TEST(GuideNotices, ImportFilingAndInstruction) {
  JobServer js;
  std::vector<std::string> seen;
  auto ctx = core::Context::Background();
  // The guide's own notice with noticing off keeps nothing and fails nothing.
  js.srv->zuNoticeImport(ctx, "notes", "chosen in the browser");
  // Installed after the first call, which ran with no hook set. It stores the notice and then
  // returns an error, and the calls below have to go on regardless.
  js.srv->zuNotice = [&](const core::Context&, std::string_view kind, std::string_view what, std::string_view detail) {
    seen.push_back(std::string(kind) + "|" + std::string(what) + "|" + std::string(detail));
    return core::NewError("the record is full");  // ignored by every notice
  };
  // A name made of blanks is not worth a notice, so the expected list begins with the next call.
  // That one is recorded with its padding trimmed.
  js.srv->zuNoticeImport(ctx, "  ", "a website");
  js.srv->zuNoticeImport(ctx, " notes/a.md ", "chosen in the browser");
  // "Work" and " Work " are one collection after trimming and give "2 sources". "no collection"
  // says 1 source, so the unset entry and the empty string are not both counted. This call and the
  // next name the same collections, yet the expected list has one set of three lines, so the
  // remaining arguments keep one of them quiet.
  js.srv->zuNoticeFiling(
      ctx, {std::string("Work"), std::nullopt, std::string(" Work "), std::string(""), std::string("Home")}, 0, 1, {});
  js.srv->zuNoticeFiling(
      ctx, {std::string("Work"), std::nullopt, std::string(" Work "), std::string(""), std::string("Home")}, 4, 0,
      {"x"});
  // After trimming, the first 120 characters are 119 times "a" and one space. The space is dropped
  // before the ellipsis is added, which is why the expected text has 119 letters and no gap.
  std::string longText = "  " + std::string(119, 'a') + " b" + std::string(10, 'c');
  js.srv->zuNoticeInstruction(ctx, longText, "added");
  js.srv->zuNoticeInstruction(ctx, "   ", "declined");
  // One character over the limit of 120, so a single "x" is cut and the ellipsis takes its place.
  // The blank instruction in the call before is recorded all the same, under the general words "an
  // instruction".
  js.srv->zuNoticeInstruction(ctx, std::string(121, 'x'), "retired");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "import|notes/a.md|chosen in the browser",
                      "filing|Work|2 sources, filed on the Knowledge base screen",
                      "filing|no collection|1 source, filed on the Knowledge base screen",
                      "filing|Home|1 source, filed on the Knowledge base screen",
                      "instruction|" + std::string(119, 'a') + "…|added",
                      "instruction|an instruction|declined",
                      "instruction|" + std::string(120, 'x') + "…|retired",
                  }));
}

}  // namespace
}  // namespace vemo::server::testing
