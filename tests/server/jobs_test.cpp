/*
 * Exercises background jobs from start to final record, both through the HTTP job routes and
 * through direct calls on the server. The usual path is to start a job whose body runs beside the
 * test, hold that body with a gate or a loop on its context, inspect a snapshot or a route's
 * answer, then let it end and read the settled record from waitEnded. Holding the body is what
 * makes the checks of a running job repeatable, since it could otherwise end before the test
 * looks. Later tests drop that control on purpose and accept whichever outcome wins a race, as
 * long as the record is consistent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/core/json.h"
#include "internal/core/utf8.h"
#include "internal/indexer/indexer.h"
#include "internal/learning/learning.h"
#include "internal/server/jobs_json.h"
#include "internal/server/server.h"
#include "tests/server/harness.h"
#include "tests/server/job_fixture.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

using testing::FakePatternStore;
using testing::Gate;
using testing::Harness;
using testing::JobServer;
using testing::waitEnded;
using testing::waitFor;
using namespace std::chrono_literals;

// Sets the completion word and nothing else, so the optional lists and counts stay absent and a
// test sees just the effect of that word on the job's end.
JobResult completion(std::string c) {
  JobResult r;
  r.Completion = std::move(c);
  return r;
}

// Expects a JSON array. Routes that answer with one job object are decoded by wrapping the body in
// brackets first. A decoding failure is recorded without stopping the caller, so callers assert
// the size before they index.
std::vector<jobResponse> decodeJobs(const std::string& body) {
  std::vector<jobResponse> out;
  EXPECT_OK(core::json::Unmarshal(body, out));
  return out;
}

// --- JSON form and the first job ---

TEST(JobsRoute, EmptyListThenAJobWithoutLogOrResult) {
  Harness h;
  auto empty = h.get("/api/jobs");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Status, 200);
  EXPECT_EQ(empty->Body, "[]\n");

  // The body blocks here until the gate opens or its context ends, so the job is certain to be
  // running while the list is read below.
  Gate gate;
  auto job = h.srv->startJob("backup", [&](const core::Context& ctx, const jobLog&) {
    gate.Wait(ctx);
    return core::Error();
  });
  EXPECT_EQ(job->ID, 1);
  auto running = h.get("/api/jobs");
  ASSERT_OK(running);
  // A job that has logged nothing has the key "log" with null, while a missing result has no key
  // at all. The two forms differ, and a reader of the JSON has to handle both.
  EXPECT_NE(running->Body.find("\"log\":null"), std::string::npos) << running->Body;
  EXPECT_EQ(running->Body.find("\"result\""), std::string::npos) << running->Body;
  // Keys in the record's order, times in local RFC 3339.
  EXPECT_TRUE(
      running->Body.starts_with("[{\"id\":1,\"name\":\"backup\",\"status\":\"running\",\"stage\":\"Starting\","
                                "\"current\":0,\"total\":0,\"stage_unit\":\"\",\"current_file\":0,"
                                "\"total_files\":0,\"current_source_name\":\"\",\"updated_at\":\""))
      << running->Body;
  // Decoding the same body shows that null comes back as an absent log and not as an empty list.
  auto jobs = decodeJobs(running->Body);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].Log.has_value());
  gate.Open();
  EXPECT_EQ(waitEnded(*h.srv, *job).Status, "done");
}

// A clone must own its nested lists: the source is changed after the copy, at the top level
// (DocIDs) and one level down (Actions inside a duplicate), and the clone must still hold one
// entry in each.
TEST(JobsResult, CloneSharesNothingAndOmitsEmptyKeys) {
  JobResult r;
  r.DocIDs = std::vector<std::string>{"a"};
  DuplicateWarning d;
  d.Code = "dup";
  d.Actions = {"keep"};
  r.Duplicates = std::vector<DuplicateWarning>{d};
  // Present but all zero. The JSON below must still carry the counts object, because what decides
  // is whether the optional is set, not whether its numbers differ from zero.
  r.Counts = ImportCounts{};
  auto c = cloneJobResult(r);
  ASSERT_TRUE(c.has_value());
  r.DocIDs->push_back("b");
  (*r.Duplicates)[0].Actions.push_back("skip");
  EXPECT_EQ(c->DocIDs->size(), 1u);
  EXPECT_EQ((*c->Duplicates)[0].Actions.size(), 1u);
  // No result clones to no result, not to an empty one, which keeps the "result" key absent for
  // jobs without one.
  EXPECT_FALSE(cloneJobResult(std::nullopt).has_value());

  // Marshals the clone, not the source, so the text has one document and one action. Lists that
  // were not set, such as sources and notices, and the empty completion and next action leave no
  // key behind.
  auto text = core::json::Marshal(*c);
  ASSERT_OK(text);
  EXPECT_EQ(
      *text,
      "{\"doc_ids\":[\"a\"],\"duplicates\":[{\"code\":\"dup\",\"source_title\":\"\",\"duplicate_of\":{\"doc_id\":"
      "\"\",\"title\":\"\",\"collection\":\"\",\"perspective\":\"\"},\"resolution\":\"\",\"actions\":[\"keep\"]}],"
      "\"counts\":{\"succeeded\":0,\"failed\":0,\"skipped\":0,\"unsupported\":0,\"cancelled\":0}}");
}

// --- the list and the job read whole ---

// An import's result as large as its work: every list that grows with the
// sources it read.
JobResult largeResult(int sources) {
  JobResult r;
  // The lists are optionals, so each has to be created before the loop may push through it.
  r.DocIDs.emplace();
  r.Sources.emplace();
  r.Duplicates.emplace();
  r.Notices.emplace();
  for (int i = 0; i < sources; ++i) {
    // The forty-letter tail here and the 64-letter last field of each source are bulk: they bring
    // the whole form of a thousand sources past the 300000 bytes checked later.
    std::string id = "doc-" + std::to_string(i) + std::string(40, 'f');
    r.DocIDs->push_back(id);
    r.Sources->push_back(JobSource{id, "Title " + std::to_string(i), "/home/p/notes/" + std::to_string(i) + ".md",
                                   std::string(64, 'a')});
    DuplicateWarning d;
    d.Code = "exact_duplicate";
    d.SourceTitle = "copy " + std::to_string(i);
    d.Actions = {"skip", "keep_copy"};
    r.Duplicates->push_back(d);
    r.Notices->push_back(ImportNotice{"ocr", "/home/p/notes/" + std::to_string(i) + ".pdf", "no text layer"});
  }
  ImportEnrichmentPlan plan;
  plan.Operation = "overview";
  // Takes the first document, so the function needs at least one source; with zero the list would
  // be empty here.
  plan.DocIDs = {(*r.DocIDs)[0]};
  r.Enrichment = plan;
  r.NextAction = "review_sources";
  // These two numbers survive into the short list entry. For 1000 sources the test expects to read
  // back 1000 succeeded and 1 failed there.
  r.Counts = ImportCounts{.Succeeded = sources, .Failed = 1};
  r.Completion = "partial";
  return r;
}

// Compares the two views of one job: the list, which must stay small however much the job did, and
// the single-job route, which must return everything. A second job is held running because a
// running job's entry shows different log lines from a finished one's.
TEST(JobsRoute, ListCarriesTheCardsShareAndTheJobIsReadWhole) {
  Harness h;
  // A long line ends in a two-byte letter that straddles the cut.
  const std::string longLine = std::string(510, 'x') + "ж" + std::string(100, 'y');
  auto finished = h.srv->startJobWithResult("ingest big", [&](const core::Context&, const jobLog& log) {
    // With the long line after the loop the body logs 601 lines, more than a job keeps, so the
    // single-job route is tested on a log that was already trimmed.
    for (int i = 0; i < 600; ++i) log("read file " + std::to_string(i) + std::string(200, '.'));
    log(longLine);
    return JobOutcome{largeResult(1000), core::Error()};
  });
  // Taken after the end, this snapshot no longer changes and can serve as the expected value for
  // the single-job route below.
  const jobResponse whole = waitEnded(*h.srv, *finished);
  Gate gate;
  auto running = h.srv->startJob("running", [&](const core::Context& ctx, const jobLog& log) {
    for (int i = 0; i < 10; ++i) log("step " + std::to_string(i));
    gate.Wait(ctx);
    return core::Error();
  });
  // The body logs on its own thread. Without waiting for the tenth line the list could be read
  // halfway, and its newest lines would not yet be steps 7 to 9.
  waitFor(*h.srv, *running, [](const jobResponse& j) { return j.Log && j.Log->size() == 10; });

  auto list = h.get("/api/jobs");
  ASSERT_OK(list);
  ASSERT_EQ(list->Status, 200);
  // The job's whole form is hundreds of kilobytes; its list entry is small.
  EXPECT_LT(list->Body.size(), 2048u) << list->Body.substr(0, 4096);
  auto jobs = decodeJobs(list->Body);
  ASSERT_EQ(jobs.size(), 2u);
  const jobResponse& done = jobs[0];
  EXPECT_EQ(done.Status, "partial");
  EXPECT_EQ(done.Stage, whole.Stage);
  ASSERT_TRUE(done.Log.has_value());
  ASSERT_EQ(done.Log->size(), 1u) << "a finished job lists its outcome line";
  // The last logged line became the listed one. It is cut to the byte limit with the ellipsis
  // counted in, and the cut has to fall before the two-byte letter rather than through it, which
  // the UTF-8 check would reveal.
  const std::string& cut = done.Log->front();
  EXPECT_LE(cut.size(), maxListedLogLineBytes);
  EXPECT_TRUE(cut.ends_with("…")) << cut;
  EXPECT_TRUE(core::ValidUTF8(cut));
  // The ellipsis is several bytes in UTF-8, so its string size is subtracted instead of 1. What
  // remains must be an unaltered beginning of the logged line.
  EXPECT_TRUE(longLine.starts_with(cut.substr(0, cut.size() - std::string("…").size())));
  ASSERT_TRUE(done.Result.has_value());
  EXPECT_EQ(done.Result->Completion, "partial");
  EXPECT_EQ(done.Result->NextAction, "review_sources");
  ASSERT_TRUE(done.Result->Counts.has_value());
  EXPECT_EQ(done.Result->Counts->Succeeded, 1000);
  EXPECT_EQ(done.Result->Counts->Failed, 1);
  // The list entry keeps the completion, next action and counts, whose size does not depend on the
  // number of sources. The lists that grow with the work, and the enrichment plan, are left out.
  EXPECT_FALSE(done.Result->DocIDs || done.Result->Sources || done.Result->Duplicates || done.Result->Notices ||
               done.Result->Enrichment);
  ASSERT_TRUE(jobs[1].Log.has_value());
  EXPECT_EQ(*jobs[1].Log, (std::vector<std::string>{"step 7", "step 8", "step 9"}))
      << "a running job lists its newest lines";
  EXPECT_FALSE(jobs[1].Result.has_value());

  // Read whole: the full log and result, exactly the job's snapshot.
  auto read = h.get("/api/jobs/" + std::to_string(finished->ID));
  ASSERT_OK(read);
  ASSERT_EQ(read->Status, 200);
  auto one = decodeJobs("[" + read->Body + "]");
  ASSERT_EQ(one.size(), 1u);
  ASSERT_TRUE(one[0].Log.has_value());
  // The job ended without an error or a cancellation, so no closing line was added and the log
  // holds exactly the limit, with the long line last and uncut.
  EXPECT_EQ(one[0].Log->size(), maxJobLogLines);
  EXPECT_EQ(one[0].Log->back(), longLine);
  // Both sides are marshalled again and compared as text, which covers every key of the JSON form
  // without naming the fields one by one.
  auto wantText = core::json::Marshal(whole);
  auto gotText = core::json::Marshal(one[0]);
  ASSERT_OK(wantText);
  ASSERT_OK(gotText);
  EXPECT_EQ(*gotText, *wantText);
  EXPECT_GT(read->Body.size(), 300000u);

  // A target that cannot be read as a number gives 400, and so does one of twenty digits, which
  // overflows a 64-bit id. A readable id that matches no job gives 404.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/jobs/abc", 400, "bad job id\n"},
      {"/api/jobs/99999999999999999999", 400, "bad job id\n"},
      {"/api/jobs/999", 404, "job not found\n"},
  };
  for (const auto& c : cases) {
    auto r = h.get(c.target);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << c.target;
    EXPECT_EQ(r->Body, c.body) << c.target;
  }
  gate.Open();
  waitEnded(*h.srv, *running);
}

// --- log and progress ---

TEST(JobLog, SixHundredLinesKeepTheNewestFiveHundred) {
  JobServer s;
  auto job = s.srv->startJob("many", [](const core::Context&, const jobLog& log) {
    for (int i = 0; i < 600; ++i) log("line " + std::to_string(i));
    return core::NewError("boom");
  });
  auto r = waitEnded(*s.srv, *job);
  ASSERT_TRUE(r.Log.has_value());
  // 500 kept by the log function, plus the end's line untrimmed.
  ASSERT_EQ(r.Log->size(), 501u);
  EXPECT_EQ(r.Log->front(), "line 100");
  EXPECT_EQ((*r.Log)[499], "line 599");
  // The failure is added by the job's end and not by the body, which is why it follows the last
  // logged line.
  EXPECT_EQ(r.Log->back(), "ERROR: boom");
}

// The engine's and the import's own lines are shown in words; a line that
// is already in words, or only looks like an engine line, is kept as it is.
TEST(JobLog, EngineLinesInWords) {
  // Each case gives a raw line and the words expected for it. An empty optional means that
  // personJobLine does not recognise the line, and the caller then shows it unchanged.
  struct Case {
    std::string line;
    std::optional<std::string> words;
  };
  // The pairs fix several details. One chunk becomes "1 passage", in the singular. Escaped quotes
  // in a title are unescaped. In an import result the succeeded count is shown even at 0, while
  // other counts of 0 are dropped. A file name may itself contain a colon, as in "notes/a: b.md",
  // so the name cannot simply end at the first one. A time limit is quoted if it is a number;
  // "many s" falls back to the general sentence.
  const Case cases[] = {
      {"indexing \"fresh\": 1 chunks", "Read \u201cfresh\u201d (1 passage)"},
      {"indexing \"Two \\\"quoted\\\"\": 3 chunks (1 duplicates skipped)",
       "Read \u201cTwo \"quoted\"\u201d (3 passages; 1 already in your library left out)"},
      {"indexing \"fresh\" again, as asked", "Reading \u201cfresh\u201d again, as you asked"},
      {"  \"Forty\": 16/40 chunks stored", "\u201cForty\u201d: 16 of 40 passages stored"},
      {"done: \"fresh\"", "\u201cfresh\u201d is ready"},
      {"import result: 1 succeeded, 4 failed, 0 skipped, 0 unsupported, 0 cancelled", "Imported 1, 4 failed"},
      {"import result: 0 succeeded, 0 failed, 2 skipped, 8 unsupported, 1 cancelled",
       "Imported 0, 2 skipped, 8 not supported, 1 cancelled"},
      {"error on broken.pdf: pdftotext: exit status 1: Syntax Error: Couldn't find trailer dictionary",
       "Could not read broken.pdf; what went wrong is in logs/jobs.log"},
      {"skip (unchanged): notes", "Skipped \u201cnotes\u201d: it has not changed"},
      {"skip (exact content already indexed as \"README\"): README",
       "Skipped \u201cREADME\u201d: the same content is already in your library as \u201cREADME\u201d"},
      {"skip (all content duplicated elsewhere): copy", "Skipped \u201ccopy\u201d: everything in it is already in your library"},
      {"skip (no passages could be made from this file's text): blank",
       "Skipped \u201cblank\u201d: no passages could be made from its text"},
      // The file an import stopped at when the search index did not answer:
      // what the index did, never the store's request and its error text.
      {"stopped at 3.md: the search index does not answer: qdrant upsert: Put "
       "\"http://127.0.0.1:6333/collections/vemo/points?wait=true\": context deadline exceeded (no answer within 10s)",
       "Stopped at 3.md: the search index did not answer within 10 s"},
      {"stopped at notes/a: b.md: the search index does not answer: qdrant upsert: the search index held the request "
       "without answering until it was ended",
       "Stopped at notes/a: b.md: the search index held the request without answering"},
      {"stopped at 3.md: the search index does not answer: qdrant upsert: the search index is not answering",
       "Stopped at 3.md: the search index does not answer"},
      {"stopped at 3.md: the search index does not answer: (no answer within many s)",
       "Stopped at 3.md: the search index does not answer"},
      // A file imported before a later step of it met the index, and the
      // file not started because the index had stopped answering.
      {"stopped after 3.md: the search index does not answer: intake of \"3\": qdrant set payload: the search index "
       "held the request without answering until it was ended",
       "Stopped after 3.md: the search index held the request without answering"},
      {"stopped before 4.md: the search index does not answer", "Stopped before 4.md: the search index does not answer"},
      {"storing candidate pattern \"2 \u00d7 1\" failed: qdrant scroll: Post "
       "\"http://127.0.0.1:6333/collections/vemo/points/scroll\": context deadline exceeded (no answer within 5s)",
       "Could not keep the suggested pattern \u201c2 \u00d7 1\u201d: the search index did not answer within 5 s"},
      {"storing candidate pattern \"rivers\" failed: learning store is unhealthy",
       "Could not keep the suggested pattern \u201crivers\u201d; what went wrong is in logs/jobs.log"},
      // Kept as they are.
      {"storing candidate pattern rivers failed: x", std::nullopt},
      {"stopped at : the search index does not answer: x", std::nullopt},
      {"stopped at 3.md: the search index does not answer, or so", std::nullopt},
      {"stopped at 3.md because you asked", std::nullopt},
      {"stopped during 3.md: the search index does not answer", std::nullopt},
      {"not imported: data.csv: this kind of file is not supported", std::nullopt},
      {"ERROR: boom", std::nullopt},
      {"indexing \"fresh\": many chunks", std::nullopt},
      {"indexing \"unterminated: 1 chunks", std::nullopt},
      {"import result: 1 succeeded", std::nullopt},
      {"import result: 1 succeeded, 4 failed, 0 skipped, 0 unsupported, 0 cancelled, 2 more", std::nullopt},
      {"error on : nothing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(personJobLine(c.line), c.words) << c.line;
}

// One logged line can have two readers. A line that is reworded goes to the job's log in words and
// to jobDetail in its raw form; a line kept as it is appears in the job's log and is not sent to
// jobDetail.
TEST(JobLog, ThePageReadsWordsAndTheLauncherLogKeepsTheTechnicalLine) {
  JobServer s;
  // The detail callback is called while the body logs, on a different thread from the test's, so
  // the vector is guarded both here and when it is read at the end.
  std::mutex mu;
  std::vector<std::string> detail;
  s.srv->jobDetail = [&](std::string_view line) {
    std::lock_guard lock(mu);
    detail.emplace_back(line);
  };
  auto job = s.srv->startJob("import", [](const core::Context&, const jobLog& log) {
    log("indexing \"fresh\": 1 chunks");
    log("not imported: data.csv: this kind of file is not supported");
    log("import result: 1 succeeded, 4 failed, 0 skipped, 0 unsupported, 0 cancelled");
    return core::Error{};
  });
  auto r = waitEnded(*s.srv, *job);
  ASSERT_TRUE(r.Log.has_value());
  EXPECT_EQ(*r.Log, (std::vector<std::string>{"Read \u201cfresh\u201d (1 passage)",
                                               "not imported: data.csv: this kind of file is not supported",
                                               "Imported 1, 4 failed"}));
  std::lock_guard lock(mu);
  const std::string id = std::to_string(job->ID);
  // Two entries for three logged lines: the "not imported" line needed no rewording. Each entry is
  // prefixed with the job's id and ends in a newline.
  EXPECT_EQ(detail, (std::vector<std::string>{
                        "job " + id + ": indexing \"fresh\": 1 chunks\n",
                        "job " + id + ": import result: 1 succeeded, 4 failed, 0 skipped, 0 unsupported, 0 cancelled\n"}));
}

TEST(JobProgress, ClampingStagesAndTheEnd) {
  // What the body uses outlives the server, which stops the job first.
  Gate step, finish;
  std::atomic<int> phase{0};
  // A copy of the body's progress function, kept so that the test can report from outside the
  // body, during the cancellation and after the end. The mutex covers the handover between the two
  // threads.
  jobProgress kept;
  std::mutex keptMu;
  JobServer s;
  auto job = s.srv->startJobWithResultModeOnRejectProgress(
      "progress", false, nullptr, [&](const core::Context& ctx, const jobLog&, const jobProgress& progress) {
        {
          std::lock_guard l(keptMu);
          kept = progress;
        }
        progress("indexing", 3, 5);
        // Set after the first report, so once the test sees 1 the stage "indexing" is in place.
        // The first case below depends on that stage.
        phase = 1;
        // Nothing opens this gate, so the wait lasts until the job's context is cancelled. The
        // next wait ignores that context and holds the job in its cancelling state.
        step.Wait(ctx);
        // Held past the cancellation until the test has reported during it.
        finish.Wait(core::Context::Background());
        return JobOutcome{};
      });
  // Lets the body end on every way out of the test, before the server stops it.
  struct opener {
    Gate& g;
    ~opener() { g.Open(); }
  } release{finish};
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return phase.load() == 1; })) << "the job body never reported progress";
  jobProgress p;
  {
    std::lock_guard l(keptMu);
    p = kept;
  }
  // Stages are trimmed, and a blank one keeps the stage before it. Negative numbers become 0, so
  // -3 of -1 reads 0 of 0. A current value above a positive total is capped, so 12 of 10 reads 10
  // of 10. A total of 0 sets no cap, so 4 of 0 keeps its 4. The order of the cases matters, since
  // they all report to the same job.
  struct Case {
    const char* stage;
    int64_t current, total;
    const char* wantStage;
    int64_t wantCurrent, wantTotal;
  } cases[] = {
      {"  ", -3, -1, "indexing", 0, 0},
      {"indexing", 12, 10, "indexing", 10, 10},
      {"  embedding \t", 4, 0, "embedding", 4, 0},
      {"x", -1, 7, "x", 0, 7},
  };
  for (const auto& c : cases) {
    p(c.stage, c.current, c.total);
    auto r = s.srv->jobSnapshot(*job);
    EXPECT_EQ(r.Stage, c.wantStage) << c.stage;
    EXPECT_EQ(r.Current, c.wantCurrent) << c.stage;
    EXPECT_EQ(r.Total, c.wantTotal) << c.stage;
  }
  // While cancelling the stage stays, the counters move.
  ASSERT_TRUE(s.srv->cancelJobByPerson(job->ID).has_value());
  p("writing", 2, 9);
  auto cancelling = s.srv->jobSnapshot(*job);
  EXPECT_EQ(cancelling.Stage, "Cancelling");
  EXPECT_EQ(cancelling.Current, 2);
  EXPECT_EQ(cancelling.Total, 9);
  finish.Open();
  auto ended = waitEnded(*s.srv, *job);
  EXPECT_EQ(ended.Status, "cancelled");
  // After the end nothing changes.
  p("late", 1, 1);
  // The counters stay at 2 of 9 from the last report made before the end, and "late" must not show
  // up as the stage.
  auto after = s.srv->jobSnapshot(*job);
  EXPECT_EQ(after.Stage, "Cancelled");
  EXPECT_EQ(after.Current, 2);
  EXPECT_EQ(after.Total, 9);
}

// The indexer's progress hook receives a context with each report and must find the job through
// it. Two calls on the same hook, one with the job's context and one with the background context,
// show the difference.
TEST(JobProgress, ImportProgressReachesTheJobOfTheContext) {
  std::atomic<bool> reported{false};
  Gate finish;
  JobServer s;
  auto job = s.srv->startJobWithResultModeOnRejectProgress(
      "import", false, nullptr, [&](const core::Context& ctx, const jobLog& log, const jobProgress& progress) {
        indexer::Indexer ix = s.srv->jobIndexer(log, {progress});
        // Each part of the report is normalised: the texts lose their outer spaces, 9 of 4 is
        // capped to 4 of 4, and file 5 of 3 is capped to file 3 of 3.
        ix.OnImportProgress(ctx, indexer::ImportProgress{" Embedding ", 9, 4, " passage ", 5, 3, "  a.md "});
        // Outside any job: dropped without error.
        ix.OnImportProgress(core::Context::Background(), indexer::ImportProgress{"other", 1, 1, "", 0, 0, "b"});
        // Set after both calls, so the snapshot would show the stage "other" if the report without
        // a job had reached this one.
        reported = true;
        finish.Wait(ctx);
        return JobOutcome{};
      });
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return reported.load(); }))
      << "the job body never reported its import progress";
  auto r = s.srv->jobSnapshot(*job);
  EXPECT_EQ(r.Stage, "Embedding");
  EXPECT_EQ(r.Current, 4);
  EXPECT_EQ(r.Total, 4);
  EXPECT_EQ(r.StageUnit, "passage");
  EXPECT_EQ(r.CurrentFile, 3);
  EXPECT_EQ(r.TotalFiles, 3);
  EXPECT_EQ(r.CurrentSourceName, "a.md");
  finish.Open();
  waitEnded(*s.srv, *job);
}

// --- the cancel route ---

TEST(JobsRoute, Cancel) {
  // The server is fresh, so the slow job gets id 1 and the quick one id 2. The targets below rely
  // on that order of starts.
  Harness h;
  Gate never;
  auto running = h.srv->startJob("slow", [&](const core::Context& ctx, const jobLog&) {
    never.Wait(ctx);
    return core::Error();
  });
  auto finished = h.srv->startJob("quick", [](const core::Context&, const jobLog& log) {
    log("did it");
    return core::Error();
  });
  // Job 2 must have ended before the cancel route is tried on it, and this snapshot is what its
  // log is compared with.
  auto finishedSnap = waitEnded(*h.srv, *finished);

  // The id must be a number from end to end, so "1x" is refused with 400. "-1" does parse but
  // matches no job, so it gets 404 instead.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/jobs/abc/cancel", 400, "bad job id\n"},
      {"/api/jobs/1x/cancel", 400, "bad job id\n"},
      {"/api/jobs/99999999999999999999/cancel", 400, "bad job id\n"},
      {"/api/jobs/999/cancel", 404, "job not found\n"},
      {"/api/jobs/-1/cancel", 404, "job not found\n"},
  };
  for (const auto& c : cases) {
    auto r = h.send("POST", c.target, "{}");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << c.target;
    EXPECT_EQ(r->Body, c.body) << c.target;
  }

  // A leading plus sign is accepted, so this addresses job 2. Cancelling a finished job is not an
  // error: the route answers 200 with the record as it was, still "done" and with no line added to
  // its log.
  auto again = h.send("POST", "/api/jobs/+2/cancel", "{}");
  ASSERT_OK(again);
  EXPECT_EQ(again->Status, 200);
  std::vector<jobResponse> one = decodeJobs("[" + again->Body + "]");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Status, "done");
  EXPECT_EQ(one[0].Log, finishedSnap.Log);

  // The answer already shows the request: the flag, the stage and the log line are set before the
  // body has to react. Once the body returns, the flag is cleared and a closing "cancelled" line
  // is added.
  auto cancel = h.send("POST", "/api/jobs/1/cancel", "{}");
  ASSERT_OK(cancel);
  EXPECT_EQ(cancel->Status, 200);
  auto snap = decodeJobs("[" + cancel->Body + "]");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap[0].Cancelling);
  EXPECT_EQ(snap[0].Stage, "Cancelling");
  ASSERT_TRUE(snap[0].Log.has_value());
  EXPECT_EQ(snap[0].Log->back(), "cancel requested…");
  auto ended = waitEnded(*h.srv, *running);
  EXPECT_EQ(ended.Status, "cancelled");
  EXPECT_FALSE(ended.Cancelling);
  EXPECT_EQ(ended.Log->back(), "cancelled");
}

// --- the final status ---

TEST(JobEnd, FinalStatusTable) {
  // The status comes from the error, the cancellation and the result's completion together. A
  // rollback or cleanup error gives "failed" even after a cancellation; with any other error in
  // the table, or none, a cancelled job ends as "cancelled". Without either, a completion of
  // "partial" gives the status "partial", while "failed" still gives "done".
  struct Case {
    const char* name;
    bool cancelFirst;
    core::Error err;
    std::optional<JobResult> result;
    const char* status;
    const char* stage;
    const char* lastLine;  // "" for none
    // The completion expected in the final result. In the "cancelled" case the body returned
    // "partial" and the end replaces it with "cancelled"; a job without a result does not gain
    // one.
    const char* completion;
  } cases[] = {
      {"done", false, {}, std::nullopt, "done", "Complete", "", ""},
      {"partial", false, {}, completion("partial"), "partial", "Complete with some issues", "", "partial"},
      {"done with failed completion", false, {}, completion("failed"), "done", "Complete", "", "failed"},
      {"failure", false, core::NewError("disk full"), std::nullopt, "failed", "Failed", "ERROR: disk full", ""},
      {"rollback", false, core::Errorf("replace: {}", indexer::ErrReplacementRollback), std::nullopt, "failed",
       "Failed", "ERROR: replace: replacement rollback failed", ""},
      {"rollback wins over cancellation", true,
       core::Join(core::ErrCanceled, core::Errorf("replace: {}", indexer::ErrReplacementRollback)), std::nullopt,
       "failed", "Failed", "ERROR: context canceled\nreplace: replacement rollback failed", ""},
      {"cleanup", true, core::Errorf("x: {}", errImportCleanup), std::nullopt, "failed", "Failed",
       "ERROR: x: import temporary-directory cleanup failed", ""},
      {"cancelled", true, core::Errorf("embed: {}", core::ErrCanceled), completion("partial"), "cancelled", "Cancelled",
       "cancelled", "cancelled"},
      {"quiet return after cancel", true, {}, std::nullopt, "cancelled", "Cancelled", "cancelled", ""},
      {"other error after cancel", true, core::NewError("odd"), std::nullopt, "cancelled", "Cancelled", "cancelled",
       ""},
  };
  JobServer s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate cancelled;
    auto job = s.srv->startJobWithResult(c.name, [&](const core::Context& ctx, const jobLog&) {
      // Holds the body until the cancellation has reached it, so its error is certain to be judged
      // as coming after the cancel and not before.
      if (c.cancelFirst) {
        while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      }
      return JobOutcome{c.result, c.err};
    });
    if (c.cancelFirst) {
      ASSERT_TRUE(s.srv->cancelJobByPerson(job->ID).has_value());
    }
    auto r = waitEnded(*s.srv, *job);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Stage, c.stage);
    if (*c.lastLine) {
      ASSERT_TRUE(r.Log.has_value());
      // A joined error stays one log entry, newline included, so the last entry has to equal the
      // entire two-line text in the case that joins two errors.
      EXPECT_EQ(r.Log->back(), c.lastLine);
    } else {
      // A job that ends without an error or a cancellation adds no closing line, so with a silent
      // body the log stays absent.
      EXPECT_FALSE(r.Log.has_value());
    }
    EXPECT_EQ(r.Result ? r.Result->Completion : "", c.completion);
  }
}

// The body asks for "review_inbox" in each case, and the end of the job keeps that answer if the
// learning store holds a pattern to review. Otherwise it becomes "review_sources", so nobody is
// sent to an empty inbox. The status is compared exactly: "Candidate" with a capital does not
// count.
TEST(JobEnd, ReviewInboxNeedsACandidate) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    bool store;
    const char* want;
  } cases[] = {
      {"no learning store", {}, false, "review_sources"},
      {"no candidate", {"validated", "stale", "Candidate"}, true, "review_sources"},
      {"a candidate", {"validated", "candidate"}, true, "review_inbox"},
  };
  for (const auto& c : cases) {
    JobServer s;
    if (c.store) s.srv->Learning = std::make_shared<FakePatternStore>(c.statuses);
    auto job = s.srv->startJobWithResult("import", [](const core::Context&, const jobLog&) {
      JobResult r;
      r.NextAction = "review_inbox";
      return JobOutcome{r, {}};
    });
    auto r = waitEnded(*s.srv, *job);
    ASSERT_TRUE(r.Result.has_value()) << c.name;
    EXPECT_EQ(r.Result->NextAction, c.want) << c.name;
  }
}

// The same decision as in the test before, this time over a learning store loaded from a file and
// reached through the agent instead of being set on the server directly.
TEST(JobEnd, ReviewInboxOverTheLearningStore) {
  struct Case {
    const char* name;
    const char* status;
    const char* want;
  } cases[] = {{"candidate", "candidate", "review_inbox"}, {"validated", "validated", "review_sources"}};
  for (const auto& c : cases) {
    JobServer s;
    // The file has to exist before the store is loaded from the directory. Its one pattern takes
    // its status from the case.
    s.dir.Write("learning.json",
                std::string(R"({"lessons":[],"patterns":[{"id":"p1","topic":"Tax","text":"A note.",)") +
                    R"("status":")" + c.status + R"(","created":"2026-01-01T00:00:00Z"}],"proposals":{}})");
    auto store = learning::LoadLearning(s.dir.path(), nullptr, nullptr);
    // Guards the case itself: if the file were not read, the store would be empty and the
    // "validated" case would pass for the wrong reason.
    ASSERT_OK(store->PersistenceError());
    ASSERT_EQ(store->ListPatterns().size(), 1u);
    // Through the answer engine's learning store, as the launcher wires it.
    auto engine = std::make_shared<agent::Agent>();
    engine->Learning = store;
    s.srv->Agent = engine;
    // With no documents named, the call must succeed and leave the pattern as it is; if it turned
    // stale here, the "candidate" case could no longer get "review_inbox".
    EXPECT_OK(learningPatternStore(store)->MarkPatternsStaleForDocs({}, "nothing"));
    auto job = s.srv->startJobWithResult("import", [](const core::Context&, const jobLog&) {
      JobResult r;
      r.NextAction = "review_inbox";
      return JobOutcome{r, {}};
    });
    auto r = waitEnded(*s.srv, *job);
    ASSERT_TRUE(r.Result.has_value()) << c.name;
    EXPECT_EQ(r.Result->NextAction, c.want) << c.name;
  }
  // A missing store gives a null pattern store, not a wrapper around nothing, so a plain null
  // check is enough to tell that there is none.
  EXPECT_EQ(learningPatternStore(nullptr), nullptr);
}

// --- refused starts ---

TEST(JobStart, RefusedDuringShutdown) {
  // A start that comes after shutdown still yields a job with an ended record instead of no job.
  // The optional reject operation runs in place of the body and can supply a result; an error from
  // it turns the status from "cancelled" into "failed" and adds a second log line.
  struct Case {
    const char* name;
    bool withReject;
    core::Error rejectErr;
    const char* status;
    const char* stage;
    std::vector<std::string> log;
  } cases[] = {
      {"no reject operation", false, {}, "cancelled", "Cancelled", {"not started: VE MO is shutting down"}},
      {"reject with a result", true, {}, "cancelled", "Cancelled", {"not started: VE MO is shutting down"}},
      {"reject with an error",
       true,
       core::NewError("staged files kept"),
       "failed",
       "Failed",
       {"not started: VE MO is shutting down", "ERROR: staged files kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobServer s;
    // Nothing is running yet, so this returns without waiting and leaves a server that refuses new
    // starts.
    ASSERT_OK(s.srv->Shutdown(core::Context::Background()));
    std::atomic<bool> ran{false};
    jobReject reject;
    if (c.withReject) {
      // Stands for the undoing of work prepared before the start. Its counts must arrive in the
      // job's result, which the check for 2 cancelled items confirms.
      reject = [&] {
        JobResult r = completion("cancelled");
        r.Counts = ImportCounts{};
        r.Counts->Cancelled = 2;
        return JobOutcome{r, c.rejectErr};
      };
    }
    auto job = s.srv->startJobWithResultModeOnReject("import", true, reject, [&](const core::Context&, const jobLog&) {
      ran = true;
      return JobOutcome{};
    });
    // Checked without waiting: a refused job is already finished when the start call returns.
    EXPECT_TRUE(job->startRejected);
    EXPECT_TRUE(job->done.Done());
    auto r = s.srv->jobSnapshot(*job);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Stage, c.stage);
    EXPECT_EQ(r.Log, std::optional(c.log));
    EXPECT_EQ(r.Result.has_value(), c.withReject);
    if (r.Result) {
      EXPECT_EQ(r.Result->Counts->Cancelled, 2);
    }
    // Holds in the case with a reject error too: runErr tells that the job was not run, while the
    // reject error shows in the status and the log.
    EXPECT_TRUE(job->runErr.Is(core::ErrCanceled));
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(s.srv->busy());
  }
}

// --- library jobs ---

TEST(LibraryJob, SecondWaitsForLibraryAndAnUnhealthyManifestRunsNoBody) {
  // Library jobs run one at a time. The first is held inside its body while the second is started,
  // which must then stay in its waiting stage until the first has ended.
  JobServer s;
  Gate firstDone;
  std::atomic<bool> secondRan{false};
  auto first = s.srv->startLibraryJob("first", [&](const core::Context& ctx, const jobLog&) {
    firstDone.Wait(ctx);
    return core::Error();
  });
  waitFor(*s.srv, *first, [](const jobResponse& r) { return r.Stage == "Waiting for library"; });
  EXPECT_TRUE(s.srv->busy());
  auto second = s.srv->startLibraryJob("second", [&](const core::Context&, const jobLog&) {
    secondRan = true;
    return core::Error();
  });
  waitFor(*s.srv, *second, [](const jobResponse& r) { return r.Stage == "Waiting for library"; });
  // That something does not happen can be seen just over a span of time, so the second job gets a
  // moment in which it could wrongly begin.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.srv->jobSnapshot(*second).Stage, "Waiting for library");
  EXPECT_FALSE(secondRan.load());
  // A job that is still waiting for the library already counts as running and is found by its
  // name. After its end the lookup gives null.
  EXPECT_EQ(s.srv->runningJobByName("second").get(), second.get());
  firstDone.Open();
  EXPECT_EQ(waitEnded(*s.srv, *first).Status, "done");
  EXPECT_EQ(waitEnded(*s.srv, *second).Status, "done");
  EXPECT_TRUE(secondRan.load());
  EXPECT_EQ(s.srv->runningJobByName("second"), nullptr);
  EXPECT_EQ(s.srv->activeLibrary.load(), 0);

  // Once the manifest is marked, a new library job is accepted but fails before its body runs. The
  // original cause stays in the logged error, and the count of active library jobs must return to
  // 0 on this path as well.
  s.manifest->MarkPersistenceUnhealthy(core::NewError("disk gone"));
  std::atomic<bool> ran{false};
  auto refused = s.srv->startLibraryJob("third", [&](const core::Context&, const jobLog&) {
    ran = true;
    return core::Error();
  });
  auto r = waitEnded(*s.srv, *refused);
  EXPECT_EQ(r.Status, "failed");
  ASSERT_TRUE(r.Log.has_value());
  EXPECT_TRUE(r.Log->back().starts_with("ERROR: manifest persistence is unhealthy: ")) << r.Log->back();
  EXPECT_NE(r.Log->back().find("disk gone"), std::string::npos);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(s.srv->activeLibrary.load(), 0);
}

// --- the list's bound ---

TEST(JobList, KeepsRunningJobsAndTheNewestHundredFinished) {
  // The limit applies to finished jobs. The running one gets id 1 and is older than all the
  // others, so it would be the first to go if age alone decided.
  Harness h;
  Gate never;
  auto running = h.srv->startJob("long", [&](const core::Context& ctx, const jobLog&) {
    never.Wait(ctx);
    return core::Error();
  });
  std::vector<std::shared_ptr<Job>> finished;
  for (int i = 0; i < 105; ++i) {
    auto j = h.srv->startJob("short " + std::to_string(i),
                             [](const core::Context&, const jobLog&) { return core::Error(); });
    // Waiting for each job before the next start makes them finish in the order of their ids, so
    // it is certain which ones are dropped.
    waitEnded(*h.srv, *j);
    finished.push_back(j);
  }
  auto jobs = h.srv->jobsSnapshot();
  // One running job and the newest 100 of 105 finished ones. "short 0" to "short 4" are gone, so
  // "short 5" is the oldest finished job left.
  ASSERT_EQ(jobs.size(), 101u);
  EXPECT_EQ(jobs[0].ID, running->ID);  // the running job stays, however old
  EXPECT_EQ(jobs[1].Name, "short 5");
  EXPECT_EQ(jobs.back().Name, "short 104");

  // The test still holds the dropped job by its pointer and can read its id, but the route no
  // longer finds it.
  auto gone = h.send("POST", "/api/jobs/" + std::to_string(finished[0]->ID) + "/cancel", "{}");
  ASSERT_OK(gone);
  EXPECT_EQ(gone->Status, 404);
  EXPECT_EQ(gone->Body, "job not found\n");
  // Ids are never reused.
  auto next = h.srv->startJob("next", [](const core::Context&, const jobLog&) { return core::Error(); });
  // One running job and 105 short ones used ids 1 to 106, so the next is 107 although the list
  // holds fewer jobs.
  EXPECT_EQ(next->ID, 107);
  waitEnded(*h.srv, *next);
}

// --- Shutdown's job steps ---

TEST(ShutdownJobs, ReportsInStartOrderAndIgnoresPlainCancellation) {
  // Shutdown cancels the running jobs, waits for them and joins their errors in the order of their
  // starts. A body that returns nothing or a wrapped cancellation has merely obeyed and is left
  // out of the report.
  JobServer s;
  // Builds a job that ends after its cancellation with the given error. The error is captured by
  // value because the body outlives this call.
  auto started = [&](const char* name, core::Error onCancel) {
    return s.srv->startJob(name, [onCancel](const core::Context& ctx, const jobLog&) {
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      return onCancel;
    });
  };
  auto quiet = started("quiet", core::Error());
  auto a = started("alpha", core::NewError("flush failed"));
  auto plain = started("plain", core::Errorf("wait: {}", core::ErrCanceled));
  auto b = started("beta", core::Errorf("undo: {}", indexer::ErrReplacementRollback));
  (void)quiet;
  (void)plain;
  // Every body ends once cancelled; the deadline only says "one never did".
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  core::CancelScope scope(cancel);
  core::Error err = s.srv->Shutdown(ctx);
  // A rollback error is worded as "cleanup" and any other as "stopped with an error". It also
  // keeps its identity through the join, so a caller can still test for it.
  EXPECT_EQ(err.message(),
            "job \"alpha\" stopped with an error: flush failed\n"
            "job \"beta\" cleanup: undo: replacement rollback failed");
  EXPECT_TRUE(err.Is(indexer::ErrReplacementRollback));
  // These were not library jobs and their bodies ended in time, so the manifest must not be
  // marked.
  EXPECT_OK(s.manifest->PersistenceError());
  // The job ended cancelled (its context ended); its error is still reported.
  EXPECT_EQ(s.srv->jobSnapshot(*a).Status, "cancelled");
  EXPECT_EQ(s.srv->jobSnapshot(*b).Status, "failed");
}

// If the deadline passes while a library job is still at work, the state of the library is
// unknown. Shutdown then returns an error and also marks the manifest unhealthy, which makes later
// library jobs fail before their bodies run.
TEST(ShutdownJobs, AnUnfinishedLibraryJobMarksTheManifestUnhealthy) {
  JobServer s;
  Gate release;
  auto lib = s.srv->startLibraryJob("import notes", [&](const core::Context&, const jobLog&) {
    // Ignores its cancellation until released: cleanup that outlasts the deadline.
    release.Wait(core::Context::Background());
    return core::Error();
  });
  // The job must be counted as active in the library before the shutdown begins; otherwise it
  // might be cancelled while still waiting and leave nothing unfinished.
  waitFor(*s.srv, *lib, [&](const jobResponse&) { return s.srv->activeLibrary.load() == 1; });
  // Short on purpose: the body does not react to cancellation, so the deadline is sure to pass and
  // the test should not wait long for it.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
  core::CancelScope scope(cancel);
  core::Error err = s.srv->Shutdown(ctx);
  EXPECT_EQ(err.message(),
            "wait for background cleanup: context deadline exceeded\n"
            "library persistence was marked unhealthy because cleanup did not finish");
  core::Error health = s.manifest->PersistenceError();
  ASSERT_ERR(health);
  // The message names the unfinished job, so whoever recovers the library knows which work to
  // inspect.
  EXPECT_NE(health.message().find("shutdown timed out before library transaction cleanup finished (import notes); "
                                  "inspect and recover before any reconciliation: context deadline exceeded"),
            std::string::npos)
      << health.message();
  // Opened after the checks, because the body has to be still at work when the deadline passes.
  // The wait that follows needs it to end.
  release.Open();
  waitEnded(*s.srv, *lib);
}

TEST(ShutdownJobs, NothingRunningReturnsAtOnce) {
  JobServer s;
  EXPECT_OK(s.srv->Shutdown(core::Context::Background()));
}

// --- races ---

TEST(JobRaces, CancelRacingTheEnd) {
  // The body is so short that the cancellation may come before, during or after its end. Each
  // order is acceptable; what must hold is that a snapshot is returned and that the job settles
  // with its cancelling flag cleared.
  JobServer s;
  for (int i = 0; i < 200; ++i) {
    auto job = s.srv->startJob("race", [](const core::Context&, const jobLog& log) {
      log("working");
      return core::Error();
    });
    auto snap = s.srv->cancelJobByPerson(job->ID);
    ASSERT_TRUE(snap.has_value());
    auto r = waitEnded(*s.srv, *job);
    EXPECT_TRUE(r.Status == "done" || r.Status == "cancelled") << r.Status;
    EXPECT_FALSE(r.Cancelling);
    EXPECT_TRUE(job->done.Done());
  }
}

TEST(JobRaces, ShutdownRacingAStart) {
  // A start and a shutdown meet in no fixed order. If the start comes first, the body runs until
  // it is cancelled; if the shutdown comes first, the reject operation runs instead. Both ways end
  // as "cancelled".
  for (int i = 0; i < 50; ++i) {
    JobServer s;
    std::atomic<int> rejects{0};
    std::shared_ptr<Job> job;
    std::thread starter([&] {
      job = s.srv->startJobWithResultModeOnReject(
          "import", true,
          [&] {
            ++rejects;
            return JobOutcome{completion("cancelled"), {}};
          },
          [](const core::Context& ctx, const jobLog&) {
            while (!ctx.Done()) std::this_thread::sleep_for(1ms);
            return JobOutcome{};
          });
    });
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
    core::CancelScope scope(cancel);
    core::Error err = s.srv->Shutdown(ctx);
    // The starter thread assigns the job pointer, so the test may read it just after this join.
    starter.join();
    EXPECT_OK(err);
    auto r = waitEnded(*s.srv, *job);
    EXPECT_EQ(r.Status, "cancelled");
    // The reject operation runs exactly once for a refused start and not at all for an accepted
    // one, so prepared work is neither undone twice nor forgotten.
    EXPECT_EQ(rejects.load(), job->startRejected ? 1 : 0);
    EXPECT_FALSE(s.srv->busy());
  }
}

// Four threads log 150 lines each, 600 together, while another thread takes snapshots. The order
// of the lines is open, but the trimming must still leave exactly 500, with no closing line after
// a normal end.
TEST(JobRaces, LogAndProgressFromManyThreads) {
  JobServer s;
  auto job = s.srv->startJobWithResultModeOnRejectProgress(
      "busy", false, nullptr, [](const core::Context&, const jobLog& log, const jobProgress& progress) {
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t) {
          ts.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
              log(std::to_string(t) + ":" + std::to_string(i));
              progress("step", i, 150);
            }
          });
        }
        // The threads use the body's log and progress functions by reference, so they have to end
        // before the body returns.
        for (auto& t : ts) t.join();
        return JobOutcome{};
      });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) (void)s.srv->jobsSnapshot();
  });
  auto r = waitEnded(*s.srv, *job);
  reader.join();
  ASSERT_TRUE(r.Log.has_value());
  EXPECT_EQ(r.Log->size(), 500u);
}

}  // namespace
}  // namespace vemo::server
