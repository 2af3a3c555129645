// The task steps against the real job system and stand-ins: a website
// import and a folder import end to end (with their reports, filing
// proposals and first question), Stop during an import and during a writer
// call, and the steps that read the base, write a paragraph or write out a
// Connected AI request; plus the job readers as tables.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/platform/file.h"
#include "tests/server/guide/task_fixture.h"
#include "tests/support/temp_dir.h"

namespace vemo::server::testing {
namespace {

using Page = testsupport::WebsiteStandIn::Page;

// Both readers run here on hand-built responses, without a harness or a started job. zuJobProgress
// is checked row by row; zuImportOutcome is called three times on one shared run, so the order of
// those calls matters to the ids expected in it.
TEST(ZUTaskJobs, ProgressAndOutcome) {
  struct Case {
    std::string stage, status;
    int64_t current, total;
    std::string unit;
    int64_t file, files;
    std::string text;
  } cases[] = {
      // A stage id in words; one the table does not know, without its
      // underscores.
      {"  reading_source ", "running", 0, 0, "", 0, 0, "Reading the file"},
      {"Checking_links", "running", 0, 0, "", 0, 0, "Checking links"},
      // No stage yet: the job's state.
      {"", "running", 0, 0, "", 0, 0, "Under way"},
      {"", "partial", 0, 0, "", 0, 0, "Finished with some issues"},
      // The stage's count in plural units, one unit alone.
      {"indexing", "running", 3, 10, " passages ", 0, 1, "Storing its passages (3 of 10 passages)"},
      {"finding_connections", "running", 0, 2, "source", 0, 0, "Looking for connected sources (0 of 2 sources)"},
      {"suggesting_perspective", "running", 1, 1, "step", 0, 0, "Suggesting a perspective (1 of 1 step)"},
      {"analyzing", "running", 3, 10, "", 0, 0, "Looking at what it holds (3 of 10 steps)"},
      // Files done of all the files, the one being read not counted yet.
      {"indexing", "running", 3, 10, "passage", 2, 225,
       "1 of 225 files done · Storing its passages (3 of 10 passages)"},
      {"reading_source", "running", 0, 0, "", 1, 2, "0 of 2 files done · Reading the file"},
      {"", "done", 0, 0, "", 3, 2, "2 of 2 files done · Finished"},
  };
  // In the rows, a total of 0 leaves the count out, while 0 of 2 is still shown. The unit's number
  // follows the total, and an empty unit falls back to steps. The file prefix counts CurrentFile
  // less one, so file 2 of 225 reads "1 of 225 files done" and file 3 of 2 reads "2 of 2". A
  // TotalFiles of 1 gives no prefix.
  for (const Case& c : cases) {
    jobResponse j;
    j.Stage = c.stage;
    j.Status = c.status;
    j.Current = c.current;
    j.Total = c.total;
    j.StageUnit = c.unit;
    j.CurrentFile = c.file;
    j.TotalFiles = c.files;
    EXPECT_EQ(zuJobProgress(j), c.text);
  }

  zuTaskRun run;
  // Result is left unset, which is an error that quotes the job's status, whatever that status is
  // worth otherwise.
  jobResponse noResult;
  noResult.Status = "cancelled";
  auto none = zuImportOutcome(run, noResult);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "the import finished as \"cancelled\" and left no result to read");

  jobResponse partial;
  partial.Status = "partial";
  partial.Result = JobResult{};
  std::vector<JobSource> sources;
  // The blank id in the middle must be dropped from both the count and the run: three sources go
  // in, "2 sources" and {"a", "b"} come out.
  for (const char* id : {"a", "  ", "b"}) {
    JobSource source;
    source.DocID = id;
    sources.push_back(source);
  }
  partial.Result->Sources = sources;
  auto ok = zuImportOutcome(run, partial);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, "The import finished as \"partial\" and produced 2 sources.");
  EXPECT_EQ(run.docs(), (std::vector<std::string>{"a", "b"}));

  // Copying partial gives a Result that is already set, so Sources can be replaced through it
  // below without filling it in first.
  jobResponse failed = partial;
  failed.Status = "failed";
  JobSource only;
  only.DocID = "c";
  failed.Result->Sources = std::vector<JobSource>{only};
  auto bad = zuImportOutcome(run, failed);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "the import did not finish: it ended as \"failed\"");
  // The ids are stored even though the call returns an error, and they replace the earlier ones:
  // {"c"}, not {"a", "b", "c"}.
  EXPECT_EQ(run.docs(), std::vector<std::string>{"c"}) << "a failed import keeps its ids";
}

TEST(ZUTaskSteps, AWebsiteImportEndToEnd) {
  TaskHarness t;
  t.web->SetPage("docs.test", "/guide/rent",
                 Page::HTML("<html><head><title>Rent guide</title></head><body><p>Rent caps limit how much rent may "
                            "rise each year. Tenants may ask for the cap to be applied.</p></body></html>"));
  const std::string url = t.web->URL("docs.test", "/guide/rent");
  const std::string words = "import " + url;
  // Planning yields the approval token, and confirming takes that token together with the same
  // words. A locked plan ends the test here, before anything is started.
  ZUTask plan = t.plan(words);
  ASSERT_FALSE(plan.Locked);
  std::string id = t.confirm(words, plan.ApprovalToken);
  ZUTaskRun run = t.ended(id, std::chrono::seconds(30));
  ASSERT_EQ(run.State, "done") << run.Outcome;
  // Step 0 carries the sentence zuImportOutcome builds from the job's result; step 1 is the
  // report, which names the address again and leaves one fact per source.
  EXPECT_EQ(run.Steps[0].Detail, "The import finished as \"done\" and produced 1 source.");
  EXPECT_EQ(run.Steps[1].Detail,
            "1 source from " + url + " is in your library now, listed above with the passages each one holds.");
  ASSERT_EQ(run.Facts.size(), 1u);
  EXPECT_TRUE(run.Facts[0].Text.starts_with("Rent guide — ")) << run.Facts[0].Text;
  EXPECT_EQ(run.Facts[0].Source, zuFromLibrary(1));
  ASSERT_FALSE(run.Candidates.empty());
  EXPECT_EQ(run.Candidates[0].Kind, "open");
  auto notices = t.k.takeNotices();
  // A notice is compared as one string of three parts joined by "|". It is searched for in the
  // list, so other notices may stand beside it.
  EXPECT_NE(std::find(notices.begin(), notices.end(), "import|" + url + "|a website"), notices.end());
  EXPECT_EQ(zuTasksAccepted(t.srv()), 1);
}

// The wider scopes end to end: the section under an address and the whole
// site, each held to the page limit of this computer; what lies outside the
// section is never read.
TEST(ZUTaskSteps, WebsiteImportsOfASectionAndASiteKeepToThePageLimit) {
  struct Case {
    const char* words;
    int64_t maxPages;
    int64_t sources;
    bool outside;  // a page outside /guide/ may be read
  } cases[] = {
      {"import the section ", 10, 3, false},
      {"import the whole site ", 10, 4, true},
      {"import the whole site ", 2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.words) + std::to_string(c.maxPages));
    TaskHarness t([&](config::Config& cfg) { cfg.CrawlMaxPages = c.maxPages; });
    t.acceptTasks(3);  // wider scopes are bigger tasks
    auto page = [](const std::string& title, const std::string& links) {
      return Page::HTML("<html><head><title>" + title + "</title></head><body><p>" + title +
                        " says rent caps limit how much rent may rise each year.</p>" + links + "</body></html>");
    };
    t.web->SetPage("docs.test", "/guide/", page("Guide", R"(<a href="/guide/a">a</a> <a href="/guide/b">b</a>)"));
    // This is the one link that leads out of the section. It sits on a page the section import
    // does read, so staying inside /guide/ has to come from the scope and not from the link going
    // unseen.
    t.web->SetPage("docs.test", "/guide/a", page("Guide A", R"(<a href="/other/c">c</a>)"));
    t.web->SetPage("docs.test", "/guide/b", page("Guide B", ""));
    t.web->SetPage("docs.test", "/other/c", page("Other C", ""));
    const std::string url = t.web->URL("docs.test", "/guide/");
    const std::string words = c.words + url;
    ZUTask plan = t.plan(words);
    ASSERT_FALSE(plan.Locked) << plan.LockedWhy;
    // The plan states the page limit and not the number of pages found: 10 even for the site that
    // has only four.
    EXPECT_EQ(plan.Items, c.maxPages);
    std::string id = t.confirm(words, plan.ApprovalToken);
    ZUTaskRun run = t.ended(id, std::chrono::seconds(30));
    ASSERT_EQ(run.State, "done") << run.Outcome;
    EXPECT_EQ(run.Steps[0].Detail,
              "The import finished as \"done\" and produced " + zuCount(c.sources, "source", "sources") + ".");
    bool readOutside = false;
    for (const auto& hit : t.web->Requests("docs.test")) readOutside |= hit.Target.starts_with("/other/");
    // The wider cases are not checked the other way round, since with a limit of 2 the crawl need
    // not reach /other/c at all.
    if (!c.outside) {
      EXPECT_FALSE(readOutside);
    }
  }
}

// The three steps checked are the import, the filing proposals and the first question. The last
// two may each end in one of two fixed ways, and the test follows whichever sentence came out and
// checks what must go with it.
TEST(ZUTaskSteps, AFolderImportFastThenFilingAndAQuestion) {
  TaskHarness t;
  t.acceptTasks(3);
  vemo::testing::TempDir d;
  const std::string folder = d.path() + "/Tenancy";
  ASSERT_OK(platform::MkdirAll(folder, 0755));
  TaskHarness::writeFile(folder + "/rent-caps.txt", "Rent caps limit how much rent may rise each year.\n");
  TaskHarness::writeFile(folder + "/deposits.txt", "A deposit is returned within thirty days.\n");
  const std::string words = "import " + folder + " fast";
  ZUTask plan = t.plan(words);
  ASSERT_FALSE(plan.Locked);
  // The word "fast" at the end of the request is what selects the profile called "quick".
  EXPECT_EQ(plan.Profile, "quick");
  std::string id = t.confirm(words, plan.ApprovalToken);
  ZUTaskRun run = t.ended(id, std::chrono::seconds(30));
  ASSERT_EQ(run.State, "done") << run.Outcome << " / " << run.Steps[0].Detail;
  EXPECT_EQ(run.Steps[0].Detail, "The import finished as \"done\" and produced 2 sources.");
  // Filing: either proposals for the two sources, or none; never more.
  const std::string& filing = run.Steps[1].Detail;
  EXPECT_TRUE(filing == "This import gave me nothing to propose a filing from, so I am proposing none." ||
              filing.starts_with("I have a filing to propose for "))
      << filing;
  // With proposals, the sentence must measure them against both imported sources, and at least one
  // fact must have been left on the run.
  if (filing.starts_with("I have")) {
    EXPECT_NE(filing.find(" of the 2 sources that came in."), std::string::npos) << filing;
    EXPECT_FALSE(run.Facts.empty());
  }
  const std::string& question = run.Steps[2].Detail;
  if (question.starts_with("One question")) {
    ASSERT_FALSE(run.Candidates.empty());
    // The question is looked for as the last candidate, so any candidates added before it do not
    // disturb the check. Its text must be the same in the candidate and in the step's sentence.
    EXPECT_EQ(run.Candidates.back().Kind, "ask");
    EXPECT_EQ(question,
              "One question, built from the title with the most read of it: " + run.Candidates.back().Question);
  } else {
    EXPECT_EQ(question, "Nothing that came in has enough read of it yet for me to build a question from its title.");
  }
  auto notices = t.k.takeNotices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), "import|" + folder + "|a file or folder on this computer"),
            notices.end());
}

// Balanced also writes an overview of each source: the local model is
// given the source's text.
TEST(ZUTaskSteps, AFolderImportBalancedWritesOverviews) {
  // The file holds a phrase that is not in the request or the folder name, so a prompt containing
  // it must have been given the file's text.
  TaskHarness t;
  t.acceptTasks(3);
  vemo::testing::TempDir d;
  const std::string folder = d.path() + "/Leases";
  ASSERT_OK(platform::MkdirAll(folder, 0755));
  TaskHarness::writeFile(folder + "/notice.txt", "A tenant gives two months' notice before moving out.\n");
  const std::string words = "import " + folder + " balanced";
  ZUTask plan = t.plan(words);
  ASSERT_FALSE(plan.Locked) << plan.LockedWhy;
  EXPECT_EQ(plan.Profile, "balanced");
  ZUTaskRun run = t.ended(t.confirm(words, plan.ApprovalToken), std::chrono::seconds(30));
  ASSERT_EQ(run.State, "done") << run.Outcome << " / " << run.Steps[0].Detail;
  EXPECT_EQ(run.Steps[0].Detail, "The import finished as \"done\" and produced 1 source.");
  // All generate calls are searched, because the overview need not be the first or only call made
  // to the model.
  bool overview = false;
  for (const auto& call : t.k.h.ollama->GenerateCalls())
    overview |= call.Prompt.find("two months' notice") != std::string::npos;
  EXPECT_TRUE(overview) << "the model was never given the source to write an overview of";
}

// The wait on an import job: a job that winds down when cancelled ends
// cancelled, with the person's cancel in its log; one that ignores the
// cancel is waited for no longer than the grace after the stop.
TEST(ZUTaskSteps, StopDuringAnImportCancelsTheJob) {
  TaskHarness t;
  // A short poll interval lets the wait pick up the job's log and the cancel quickly, well inside
  // the grace set below.
  t.srv().zuPollInterval = std::chrono::milliseconds(20);
  struct Case {
    bool obeys;
    std::string status;
  } cases[] = {{true, "cancelled"}, {false, "running"}};
  for (const Case& c : cases) {
    // The job body reads this flag by reference, so the body has to leave its loop before the case
    // ends and the flag goes out of scope.
    std::atomic<bool> release{false};
    std::shared_ptr<Job> job =
        t.srv().startJob("ingest slow", [&, obeys = c.obeys](const core::Context& ctx, const jobLog& log) {
          // This gives the wait something to show: the step's Detail stays empty until progress
          // arrives, and the test holds its cancel back until then.
          log("reading");
          // The obedient job blocks until its context is cancelled and returns that error, which
          // ends it as "cancelled". The other never looks at the context and ends only once
          // release is set.
          if (obeys) return ctx.Wait();
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return core::Error();
        });
    // The grace bounds the wait after the cancel. The job that ignores it is therefore still
    // "running" when zuAwaitImport returns 300 milliseconds or so later.
    t.srv().zuStopGrace = std::chrono::milliseconds(300);
    zuTaskRun run;
    // The run needs a running step with the id handed to zuAwaitImport, as progress is written to
    // that step's Detail.
    run.with([](ZUTaskRun& v) {
      ZUTaskStep step;
      step.ID = "prepare-docs";
      step.State = "running";
      v.Steps = {step};
    });
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // It starts as a success so that the check for an error below can pass only if the waiter
    // stored one. The waiter thread writes it and this thread reads it after the join, so it needs
    // no lock.
    core::Result<std::string> out = std::string();
    std::thread waiter([&, ctx = ctx] { out = zuAwaitImport(t.srv(), ctx, run, job, "prepare-docs"); });
    // Cancelling only after the first progress text makes sure the cancel lands while the job is
    // being waited on, not before the wait began.
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return !run.snapshot().Steps[0].Detail.empty(); }));
    EXPECT_FALSE(run.snapshot().Steps[0].Detail.empty());
    cancel();
    waiter.join();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(core::ErrCanceled));
    // The run was created without a job; the id read here was recorded by zuAwaitImport. The job
    // is looked up afresh to see its state after the wait has returned.
    auto copy = zuJob(t.srv(), run.job());
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->Status, c.status);
    ASSERT_TRUE(copy->Log.has_value());
    // The cancel is logged in both cases, so the line proves only that the job was asked to stop,
    // not that it did.
    EXPECT_NE(std::find(copy->Log->begin(), copy->Log->end(), "cancel requested…"), copy->Log->end());
    if (!c.obeys) {
      EXPECT_EQ(run.snapshot().Steps[0].Detail, "Cancelling");
      release = true;
      // The job must be seen to end before the next case, because its body still refers to this
      // case's locals.
      ASSERT_TRUE(vemo::testing::WaitUntil([&] { return zuJob(t.srv(), run.job())->Status != "running"; }));
    }
  }
  // A job that is not in the list any more.
  zuTaskRun lost;
  // A null job is refused at once with an error, even though the context is never cancelled.
  auto missing = zuAwaitImport(t.srv(), core::Context::Background(), lost, nullptr, "prepare-docs");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "this app would not start the import");
}

// Stop pressed through the route while a real import started by the task
// is held up: a website import whose page never answers, and a folder
// import whose embedding never answers. The job is cancelled as a person's
// cancel, the import step and the run end "stopped", the later steps never
// start, and both ledger lines are closed with the stopped texts.
TEST(ZUTaskSteps, StopThroughTheRouteDuringARealImport) {
  struct Case {
    const char* name;
    bool website;
  } cases[] = {{"website", true}, {"folder", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskHarness t;
    t.acceptTasks(3);  // a folder import is a bigger task
    t.srv().zuPollInterval = std::chrono::milliseconds(20);
    vemo::testing::TempDir d;
    std::string words;
    std::function<bool()> held;
    if (c.website) {
      Page stalled = Page::HTML("<html><body><p>Rent caps.</p></body></html>");
      stalled.Injected.Stall = true;
      t.web->SetPage("slow.test", "/rent", stalled);
      const std::string url = t.web->URL("slow.test", "/rent");
      words = "import " + url;
      // The request being logged shows that the import is now waiting on the page that does not
      // answer.
      held = [&] { return !t.web->Requests("slow.test").empty(); };
    } else {
      const std::string folder = d.path() + "/Tenancy";
      ASSERT_OK(platform::MkdirAll(folder, 0755));
      TaskHarness::writeFile(folder + "/rent-caps.txt", "Rent caps limit how much rent may rise each year.\n");
      demo::Fault stall;
      stall.Stall = true;
      t.k.h.ollama->SetFault(demo::OllamaStandIn::kEmbed, stall);
      words = "import " + folder;
      held = [&] { return t.k.h.ollama->Calls(demo::OllamaStandIn::kEmbed) > 0; };
    }
    ZUTask plan = t.plan(words);
    ASSERT_FALSE(plan.Locked) << plan.LockedWhy;
    const std::string id = t.confirm(words, plan.ApprovalToken);
    ASSERT_FALSE(id.empty());
    // Holding the live run keeps it readable after the task has ended, when its job id is needed
    // to look the job up.
    std::shared_ptr<zuTaskRun> live = t.srv().zuRun(id);
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return live->job() != 0 && held(); }, std::chrono::seconds(20)));
    EXPECT_EQ(t.run(id).State, "running");

    auto stopped = t.k.send("POST", "/api/zu/task/" + id + "/stop");
    ASSERT_OK(stopped);
    ASSERT_EQ(stopped->Status, 200) << stopped->Body;
    EXPECT_EQ(TaskHarness::decode<zuTaskResponse>(*stopped).Route,
              "stopped on this computer when you pressed Stop; the steps after it were never started");

    ZUTaskRun run = t.ended(id, std::chrono::seconds(30));
    EXPECT_EQ(run.State, "stopped");
    EXPECT_EQ(run.Outcome, zuStoppedOutcome);
    // Without a second step the loop below would check nothing and still pass.
    ASSERT_GE(run.Steps.size(), 2u);
    EXPECT_EQ(run.Steps[0].State, "stopped");
    EXPECT_EQ(run.Steps[0].Detail, zuStepStopped);
    // Later steps share the state "stopped" with the first one; the empty Detail is what tells a
    // step that never started from one that was interrupted.
    for (size_t i = 1; i < run.Steps.size(); ++i) {
      EXPECT_EQ(run.Steps[i].State, "stopped") << run.Steps[i].ID;
      EXPECT_TRUE(run.Steps[i].Detail.empty()) << run.Steps[i].ID;
    }

    auto job = zuJob(t.srv(), live->job());
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->Status, "cancelled");
    ASSERT_TRUE(job->Log.has_value());
    EXPECT_NE(std::find(job->Log->begin(), job->Log->end(), "cancel requested…"), job->Log->end());

    std::vector<std::string> lines;
    // Entries for earlier tasks are left out, so that the comparison covers this task alone. It is
    // exact: one line for the task and one for the interrupted step, in that order, and none for
    // the steps that never started.
    for (const ZURecord& r : t.ledger()) {
      if (r.What != "an earlier task") lines.push_back(r.Action + "|" + r.Outcome);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"task|" + std::string(zuStoppedOutcome),
                                               "task_step|" + std::string(zuStepStopped)}));
  }
}

TEST(ZUTaskSteps, ReadBaseAndWriteParagraph) {
  TaskHarness t;
  zuTaskRun run;
  ZUTask plan;
  plan.Subject = "rent caps";
  // An empty library is an ordinary answer for this step, not an error: it returns a sentence and
  // adds no facts.
  auto none = zuStepReadBase(t.srv(), run, plan);
  ASSERT_OK(none);
  EXPECT_EQ(*none, "No passage in your library matched \"rent caps\", so there is nothing for a model to work from.");
  EXPECT_TRUE(run.snapshot().Facts.empty());

  t.addRentDoc("a", "Rent law A");
  auto one = zuStepReadBase(t.srv(), run, plan);
  ASSERT_OK(one);
  EXPECT_EQ(*one, "1 document in your library holds passages about \"rent caps\", listed above.");
  // One line is too little for a writer: no model call.
  const size_t calls = t.k.h.ollama->GenerateCalls().size();
  auto little = zuStepWriteLocally(t.srv(), core::Context::Background(), run, plan);
  ASSERT_OK(little);
  EXPECT_EQ(*little, "There was nothing here to put to a model: what I read for that runs to 1 line.");
  EXPECT_EQ(t.k.h.ollama->GenerateCalls().size(), calls);

  t.addRentDoc("b", "Rent law B");
  // A fresh run is used because the first already holds a line from document a, which would mix
  // into the facts counted here.
  zuTaskRun two;
  auto found = zuStepReadBase(t.srv(), two, plan);
  ASSERT_OK(found);
  EXPECT_EQ(*found, "2 documents in your library hold passages about \"rent caps\", listed above.");
  ASSERT_EQ(two.snapshot().Facts.size(), 2u);
  // Two lines are enough to offer a draft, so the read step also leaves exactly one candidate of
  // that kind.
  EXPECT_EQ(two.snapshot().Candidates.size(), 1u);
  EXPECT_EQ(two.snapshot().Candidates[0].Kind, "draft");

  // The padding around the reply must be gone from the Summary, while the step's own sentence
  // names the configured model and the number of lines used.
  t.k.h.ollama->SetGenerateText("  Both laws cap rent.  ");
  auto written = zuStepWriteLocally(t.srv(), core::Context::Background(), two, plan);
  ASSERT_OK(written);
  const std::string writer = t.srv().Cfg.GenModel;
  EXPECT_EQ(*written, "The writer on this computer, " + writer +
                          ", wrote one paragraph from the 2 lines above. It is material, not a source: it was not "
                          "saved and nothing was sent anywhere.");
  EXPECT_EQ(two.snapshot().Summary, "Both laws cap rent.");
  EXPECT_TRUE(two.snapshot().Route.starts_with("written on this computer by the local writer " + writer));

  // A reply of spaces alone counts as no reply and is an error, unlike having too few lines, which
  // ends the step normally with an explanation.
  t.k.h.ollama->SetGenerateText("   ");
  auto blank = zuStepWriteLocally(t.srv(), core::Context::Background(), two, plan);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "the writer gave nothing back, so there is nothing to show you");
}

TEST(ZUTaskSteps, StopDuringAWriterCallCancelsIt) {
  TaskHarness t;
  // Two documents are needed: with a single line the writer step returns without calling the
  // model, and the wait for a started call would run out.
  t.addRentDoc("a", "Rent law A");
  t.addRentDoc("b", "Rent law B");
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  // The reply is held for up to 1000 rounds of 10 milliseconds, about ten seconds, unless release
  // is set. Counting the call first lets the test know when the writer is really busy.
  t.k.h.ollama->SetGenerate([&](const demo::OllamaStandIn::GenerateCall&) {
    ++started;
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return demo::OllamaStandIn::GenerateReply::WithText("late");
  });
  const std::string words = "ask the model about rent caps";
  std::string id = t.confirm(words, t.plan(words).ApprovalToken);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return started.load() > 0; }));
  auto stop = t.k.send("POST", "/api/zu/task/" + id + "/stop");
  ASSERT_OK(stop);
  // Five seconds is shorter than the ten the reply is held, so a run that ends in time was cut
  // short by the stop and did not wait for the model.
  ZUTaskRun run = t.ended(id, std::chrono::seconds(5));
  // Lets the held callback leave its loop now instead of sleeping out the rest of its rounds.
  release = true;
  EXPECT_EQ(run.State, "stopped");
  EXPECT_EQ(run.Steps[0].State, "done");
  EXPECT_EQ(run.Steps[1].State, "stopped");
  // The reading step had finished and keeps its state, but the text "late" must not turn up as the
  // paragraph of a stopped run.
  EXPECT_TRUE(run.Summary.empty());
}

TEST(ZUTaskSteps, ShowRequestWithAndWithoutConnectedAI) {
  TaskHarness t;
  t.addRentDoc("a", "Rent law A");
  t.addRentDoc("b", "Rent law B");
  ZUTask plan;
  plan.Subject = "rent caps";
  zuTaskRun run;
  // The documents are already there, so the missing setup alone causes this refusal. The same run
  // and plan are used again once the connection is configured.
  auto refused = zuStepShowRequest(t.srv(), core::Context::Background(), run, plan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Set up Connected AI in Settings before asking it anything. ZU cannot set it up and never reads the key.");

  t.configureConnected();
  auto shown = zuStepShowRequest(t.srv(), core::Context::Background(), run, plan);
  ASSERT_OK(shown);
  // The preview is kept on the run beside the returned sentence. It has an approval token of its
  // own, as sending is approved separately, and its question is built from the plan's subject.
  auto preview = run.snapshot().ConnectedPreview;
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->ApprovalToken.size(), 48u);
  EXPECT_EQ(preview->Question, "which documents cover rent caps");
  EXPECT_EQ(*shown,
            "This is the whole of what would go to OpenAI gpt-5.6-terra, once: your question, 2 lines and the "
            "fixed instruction. Nothing has been sent; sending it is your next decision, on that request.");
  EXPECT_TRUE(t.k.openai->ResponsesCalls().empty());
}

TEST(ZUTaskSteps, ImportedDocumentsRemovedMeanwhile) {
  TaskHarness t;
  zuTaskRun run;
  // The run names two documents that were never added to this library, which is the state left
  // when imported sources are deleted before the later steps run.
  run.setDocs({"gone-1", "gone-2"});
  ZUTask plan;
  plan.Subject = "https://docs.test/x";
  auto report = zuStepReport(t.srv(), run, plan);
  ASSERT_OK(report);
  EXPECT_EQ(*report, "Nothing came in from https://docs.test/x, so there is nothing to show.");
  // The report still leaves one fact, attributed to zero library documents, so the empty result is
  // shown and not just omitted.
  ASSERT_EQ(run.snapshot().Facts.size(), 1u);
  EXPECT_EQ(run.snapshot().Facts[0].Source, zuFromLibrary(0));
  auto question = zuStepFirstQuestion(t.srv(), run);
  ASSERT_OK(question);
  EXPECT_EQ(*question, "Nothing that came in has enough read of it yet for me to build a question from its title.");
  EXPECT_TRUE(run.snapshot().Candidates.empty());
  // The steps treat the loss differently: the report and the question end normally with a
  // sentence, while filing returns an error that sends the person to the library.
  auto filing = zuStepProposeFiling(t.srv(), run);
  ASSERT_FALSE(filing.has_value());
  EXPECT_EQ(filing.error().message(), "this import is no longer available; open your library to file these sources");
}

}  // namespace
}  // namespace vemo::server::testing
