// Task planning: the time and cost-figure readers, the ladder at 0, 2 and 3
// accepted tasks, the folder inspection over trees made here (dot-folders,
// 7,000 files, a link loop, an unreadable folder, the home shorthand, bad
// paths), and the three planners through zuPlanFor and the chat reply.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/filepath.h"
#include "internal/platform/file.h"
#include "tests/server/guide/task_fixture.h"
#include "tests/support/temp_dir.h"

namespace vemo::server::testing {
namespace {

using vemo::testing::TempDir;

TEST(ZUTaskPlanText, ApproximateTimes) {
  struct Case {
    int64_t seconds;
    std::string text;
  } cases[] = {{-5, "under a minute"},       {0, "under a minute"},           {59, "under a minute"},
               {60, "about 1 minute"},       {90, "about 2 minutes"},         {3599, "about 60 minutes"},
               {3600, "about 1 hour"},       {5430, "about 1 hour 31 minutes"}, {7170, "about 2 hours"},
               {7199, "about 2 hours"},      {90000, "about 25 hours"}};
  for (const Case& c : cases) EXPECT_EQ(zuApproximateTime(c.seconds), c.text) << c.seconds;
}

TEST(ZUTaskPlanText, CostFiguresFromThePage) {
  auto shipped = zuImportCostIn(kShippedPage);
  ASSERT_OK(shipped);
  EXPECT_EQ(shipped->largeMinutes, 12);
  EXPECT_EQ(shipped->quick, 30);
  EXPECT_EQ(shipped->balanced, 2);

  // The exact message shows which lookup gave up. A name followed by something other than a
  // number, as in "=x", is reported like a missing declaration, and a block without its closing
  // brace like a missing block.
  struct Case {
    std::string page;
    std::string error;
  } cases[] = {
      {"", "the front end did not load in this build"},
      {"const IMPORT_FILES_PER_MINUTE={quick:30,balanced:2};",
       "the Add sources screen no longer declares LARGE_IMPORT_MINUTES"},
      {"const LARGE_IMPORT_MINUTES=x;const IMPORT_FILES_PER_MINUTE={quick:30,balanced:2};",
       "the Add sources screen no longer declares LARGE_IMPORT_MINUTES"},
      {"const LARGE_IMPORT_MINUTES=12;", "the Add sources screen no longer declares IMPORT_FILES_PER_MINUTE"},
      {"const LARGE_IMPORT_MINUTES=12;const IMPORT_FILES_PER_MINUTE={quick:30,balanced:2;",
       "the Add sources screen no longer declares IMPORT_FILES_PER_MINUTE"},
      {"const LARGE_IMPORT_MINUTES=12;const IMPORT_FILES_PER_MINUTE={balanced:2};",
       "the import cost figures no longer name quick"},
      // "balanced:" after the closing brace is outside the block.
      {"const LARGE_IMPORT_MINUTES=12;const IMPORT_FILES_PER_MINUTE={quick:30};var x={balanced:3}",
       "the import cost figures no longer name balanced"},
  };
  for (const Case& c : cases) {
    auto got = zuImportCostIn(c.page);
    ASSERT_FALSE(got.has_value()) << c.page;
    EXPECT_EQ(got.error().message(), c.error) << c.page;
  }
  // Leading zeros are read as decimal, so 0012 is 12 and not octal 10.
  EXPECT_EQ(zuNumberAfter("a=0012;", "a="), 12);
  // The digits must follow the marker directly; one blank is enough to give no value.
  EXPECT_FALSE(zuNumberAfter("a= 12", "a=").has_value());
  // The block runs from the marker to the first closing brace, so the later "y{b}" plays no part.
  EXPECT_EQ(zuBlockAfter("x{a}y{b}", "x{"), "a");
  EXPECT_FALSE(zuBlockAfter("x{a", "x{").has_value());
}

TEST(ZUTaskPlanText, TheServedPageCarriesTheScreensFigures) {
  TaskHarness t;
  // Clearing the hook makes zuImportCost read the page the server itself serves. Its figures (5,
  // 20800, 560) differ from the 12, 30 and 2 that the planner tests below count on.
  t.srv().zuPage = nullptr;
  auto served = zuImportCost(t.srv());
  ASSERT_OK(served);
  EXPECT_EQ(served->largeMinutes, 5);
  EXPECT_EQ(served->quick, 20800);
  EXPECT_EQ(served->balanced, 560);
}

TEST(ZUTaskPlanText, LadderLocksBiggerTasksUntilThreeAreAccepted) {
  // The ladder judges a plan by its step count and its items, so the other step texts here are
  // fillers.
  auto planWith = [](int steps, int64_t items) {
    ZUTask t;
    for (int i = 0; i < steps; ++i) t.Step("s" + std::to_string(i), "name", "what", false);
    t.Items = items;
    return t;
  };
  // The rows bracket both limits. Two steps with 24 items are free, while a third step locks the
  // plan at the same 24 items, and the reason then names the steps alone. At 25 items the item
  // count joins the reason. 500 items lock a plan of two steps, and 3 accepted tasks open it
  // whatever its size.
  struct Case {
    int steps;
    int64_t items;
    int64_t accepted;
    bool locked;
    std::string size;  // the reason's size part
    std::string ending;
  } cases[] = {
      {2, 0, 0, false, "", ""},     // ask_model
      {2, 1, 0, false, "", ""},     // one page
      {2, 24, 0, false, "", ""},
      {3, 24, 0, true, "3 steps", "the rest are done."},
      {3, 25, 2, true, "3 steps and 25 items", "one more is done."},
      {2, 500, 1, true, "500 items", "the rest are done."},
      {3, 500, 3, false, "", ""},
      {2, 500, 7, false, "", ""},
  };
  for (const Case& c : cases) {
    ZUTask t = planWith(c.steps, c.items);
    // The accepted count is passed in, so these rows need no server and no ledger.
    zuApplyLadderWith(t, c.accepted);
    // The count is stored on unlocked plans too. It takes part in plan comparison, so a plan made
    // before another task completed no longer equals one made afterwards.
    EXPECT_EQ(t.Accepted, c.accepted);
    EXPECT_EQ(t.Locked, c.locked) << c.steps << "/" << c.items << "/" << c.accepted;
    if (!c.locked) {
      EXPECT_TRUE(t.LockedWhy.empty());
      continue;
    }
    // The match stops before the count, whose wording changes with the number; the singular form
    // is checked after the loop.
    EXPECT_TRUE(t.LockedWhy.starts_with("This is a bigger task: " + c.size + ". I do the bigger ones only after you "
                                        "have accepted 3 completed tasks, and you have accepted "))
        << t.LockedWhy;
    EXPECT_TRUE(t.LockedWhy.ends_with(c.ending)) << t.LockedWhy;
  }
  // With no items, the three steps alone must lock this plan.
  ZUTask one = planWith(3, 0);
  zuApplyLadderWith(one, 1);
  EXPECT_NE(one.LockedWhy.find("you have accepted 1 task so far."), std::string::npos) << one.LockedWhy;
}

// Builds small folder trees under a temporary directory. GoogleTest makes a new fixture object for
// each test, so one test's files do not reach another's counts.
class ZUInspect : public ::testing::Test {
 protected:
  // Takes a path relative to the temporary directory, creates missing parents and returns the full
  // path. It uses EXPECT_OK because a fatal assertion cannot be used in a function that returns a
  // value.
  std::string mk(const std::string& rel) {
    std::string p = core::filepath::Join(dir.path(), rel);
    EXPECT_OK(platform::MkdirAll(p, 0755));
    return p;
  }
  // Names run from prefix0 to prefix(n-1), so a second call on the same folder needs another
  // prefix to add files.
  void files(const std::string& folder, int n, std::string_view prefix = "f") {
    for (int i = 0; i < n; ++i) TaskHarness::writeFile(folder + "/" + std::string(prefix) + std::to_string(i) + ".txt");
  }
  TempDir dir;
};

// The total of 5 is the 3 files in the root plus the 2 in sub/deeper. The hidden file, the 4 files
// under .git and both links stay out.
TEST_F(ZUInspect, CountsWhatAnImportWouldSee) {
  std::string root = mk("tree");
  files(root, 3);
  TaskHarness::writeFile(root + "/.hidden.txt");
  files(mk("tree/sub/deeper"), 2);
  files(mk("tree/.git"), 4);
  // A link loop and a link to a file are never followed or counted.
  ASSERT_EQ(::symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/f0.txt").c_str(), (root + "/link.txt").c_str()), 0);

  // The blanks around the path are trimmed, as the returned path shows.
  auto got = zuInspectPath("  " + root + "  ");
  ASSERT_OK(got);
  EXPECT_EQ(got->path, root);
  EXPECT_TRUE(got->folder);
  EXPECT_EQ(got->files, 5);

  // A path to one file is accepted as well: ".." is resolved in the returned path, and the count
  // is 1 with folder false.
  auto file = zuInspectPath(root + "/sub/../f1.txt");
  ASSERT_OK(file);
  EXPECT_EQ(file->path, root + "/f1.txt");
  EXPECT_FALSE(file->folder);
  EXPECT_EQ(file->files, 1);

  // The dot rule also holds for the folder that was asked for. The result is a count of 0 and no
  // error, which the import planner later turns into its own refusal.
  auto dotted = zuInspectPath(root + "/.git");
  ASSERT_OK(dotted);
  EXPECT_EQ(dotted->files, 0) << "a named dot-folder is not entered";
}

TEST_F(ZUInspect, StopsAtFiveThousand) {
  std::string big = mk("big");
  // Seven folders of 1000 files hold 7000, so the limit of 5000 applies to the whole tree and not
  // to one folder. A reported 5000 therefore means at least that many.
  for (int d = 0; d < 7; ++d) files(mk("big/d" + std::to_string(d)), 1000);
  auto got = zuInspectPath(big);
  ASSERT_OK(got);
  EXPECT_EQ(got->files, 5000);
}

TEST_F(ZUInspect, PassesOverAnUnreadableSubfolder) {
  // The superuser can read a folder of mode 0, so the closed folder would be counted and the test
  // would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  std::string root = mk("locked");
  files(root, 2);
  std::string closed = mk("locked/closed");
  files(closed, 3);
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  auto got = zuInspectPath(root);
  (void)::chmod(closed.c_str(), 0755);
  // The mode is restored before this assertion. A failed ASSERT leaves the test at once, and a
  // folder still at mode 0 could not be emptied when the temporary directory is removed.
  ASSERT_OK(got);
  EXPECT_EQ(got->files, 2);
  // An unreadable subfolder is passed over, but an unreadable starting folder is an error, so it
  // cannot be mistaken for an empty one.
  ASSERT_EQ(::chmod(root.c_str(), 0), 0);
  auto whole = zuInspectPath(root);
  (void)::chmod(root.c_str(), 0755);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "I could not read that folder on this computer");
}

TEST_F(ZUInspect, RefusesWhatItCannotPlan) {
  std::string home = mk("home");
  files(mk("home/Documents"), 2);
  // The home folder comes from a callback, so the result does not depend on the account that runs
  // the tests.
  auto shorthand = zuInspectPath("~/Documents", [&] { return core::Result<std::string>(home); });
  ASSERT_OK(shorthand);
  EXPECT_EQ(shorthand->path, home + "/Documents");
  EXPECT_EQ(shorthand->files, 2);

  auto noHome = [] { return core::Result<std::string>(std::unexpected(core::NewError("$HOME is not defined"))); };
  // The path with a NUL inside is built with its length of 6, because a plain literal would end at
  // "/ho". /dev/null exists, so it gets a different sentence from the missing paths.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"~/Documents", "I cannot work out where your home folder is on this computer"},
      {"Documents/reports", "write the whole path, starting at /, so there is no doubt which folder is meant"},
      {"../etc", "write the whole path, starting at /, so there is no doubt which folder is meant"},
      {"", "write the whole path, starting at /, so there is no doubt which folder is meant"},
      {dir.path() + "/missing", "there is nothing at that path on this computer"},
      {dir.path() + std::string("/ho\0me", 6), "there is nothing at that path on this computer"},
      {"/dev/null", "that path is a device or another special file, not a file or folder I can import"},
  };
  // The failing home lookup is passed for each row. Only the "~" row reports it, in a sentence
  // that leaves out the $HOME error; the others still give their own reasons.
  for (const Case& c : cases) {
    auto got = zuInspectPath(c.path, noHome);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.error) << c.path;
  }
}

// --- The planners, served. ---

TEST(ZUTaskPlan, FolderPlansFollowTheFiguresAndTheWords) {
  TaskHarness t;
  TempDir d;
  auto folderOf = [&](const std::string& name, int n) {
    std::string p = d.path() + "/" + name;
    EXPECT_OK(platform::MkdirAll(p, 0755));
    for (int i = 0; i < n; ++i) TaskHarness::writeFile(p + "/f" + std::to_string(i) + ".txt");
    return p;
  };
  // The last two rows show that a named profile beats the estimate. 30 files at 2 a minute take 15
  // minutes, past the limit of 12, yet "balanced" is kept, and "fast" is taken for only 3 files.
  struct Case {
    std::string folder;
    int files;
    std::string extra;
    std::string profile;
  } cases[] = {
      // Balanced's estimate at 2 files a minute against the screen's 12
      // minutes: Fast from 24 files on.
      {"twentythree", 23, "", "balanced"},
      {"twentyfour", 24, "", "quick"},
      {"three", 3, " fast", "quick"},
      {"many", 30, " balanced", "balanced"},
  };
  for (const Case& c : cases) {
    std::string path = folderOf(c.folder, c.files);
    auto plan = zuPlanFor(t.srv(), "import " + path + c.extra);
    ASSERT_OK(plan) << c.folder;
    EXPECT_EQ(plan->Kind, "import_docs");
    EXPECT_EQ(plan->Profile, c.profile) << c.folder;
    EXPECT_EQ(plan->Items, c.files);
    EXPECT_EQ(plan->Subject, path);
    // Plans store the profile as "quick", while the title shows it to people as "Fast".
    const std::string label = c.profile == "quick" ? "Fast" : "Balanced";
    EXPECT_EQ(plan->Title, "Import " + path + " with " + label);
    ASSERT_EQ(plan->Steps.size(), 3u);
    EXPECT_EQ(plan->Steps[0].ID, "prepare-docs");
    EXPECT_TRUE(plan->Steps[0].Changes);
    EXPECT_EQ(plan->Steps[0].State, "pending");
    EXPECT_TRUE(plan->Locked) << "3 steps are locked before 3 accepted tasks";
    EXPECT_EQ(plan->Unchanged, zuTaskUnchanged());
    EXPECT_EQ(plan->Confirm, zuTaskConfirmText);
  }

  // The time fact, and a page that no longer names balanced.
  std::string five = folderOf("five", 5);
  ZUReply reply = t.srv().zuAnswer("import " + five);
  ASSERT_TRUE(reply.Task.has_value()) << reply.Answer;
  ASSERT_EQ(reply.Facts.size(), 2u);
  EXPECT_EQ(reply.Facts[0].Text, "5 files are readable in that folder and the folders under it.");
  // 5 files at 30 a minute take 10 seconds, hence "under a minute". At 2 a minute they take 150
  // seconds, which is 2.5 minutes and rounds to 3.
  EXPECT_EQ(reply.Facts[1].Text,
            "Fast makes 5 sources searchable in under a minute; Balanced also writes a short overview of each and "
            "takes about 3 minutes. Both are estimated from measured imports of small notes; long documents and the "
            "writer on this computer can take longer.");
  EXPECT_EQ(reply.Route, zuLockedRoute);
  EXPECT_EQ(reply.Reading, zuT("en", "reading.task"));

  // The view points at a string literal, which lives as long as the program, so returning it from
  // the hook leaves nothing dangling. This page stays in place for the rest of the test.
  t.srv().zuPage = [] { return std::string_view("const LARGE_IMPORT_MINUTES=12;const IMPORT_FILES_PER_MINUTE={quick:30};"); };
  // With the earlier figures 30 files would switch to Fast. Without a readable estimate the plan
  // stays on Balanced and the reply says why no time is given.
  std::string thirty = folderOf("thirty", 30);
  reply = t.srv().zuAnswer("import " + thirty);
  ASSERT_TRUE(reply.Task.has_value());
  EXPECT_EQ(reply.Task->Profile, "balanced");
  EXPECT_EQ(reply.Facts.back().Text,
            "I cannot state a time for this import: the figures the Add sources screen uses could not be read in "
            "this build. the import cost figures no longer name balanced");
  // A profile named in the words needs no estimate, so it still works with this page.
  auto fast = zuPlanFor(t.srv(), "import " + thirty + " fast");
  ASSERT_OK(fast);
  EXPECT_EQ(fast->Profile, "quick");

  // The home shorthand: the full path planned, the words kept in the title.
  std::string home = folderOf("home", 0);
  folderOf("home/Documents", 2);
  t.srv().zuHome = [home] { return core::Result<std::string>(home); };
  auto docs = zuPlanFor(t.srv(), "import ~/Documents");
  ASSERT_OK(docs);
  // Subject holds the expanded path, while the title and the list of changes keep the path as it
  // was typed.
  EXPECT_EQ(docs->Subject, home + "/Documents");
  EXPECT_EQ(docs->Title, "Import ~/Documents with Balanced");
  EXPECT_EQ(docs->Changes, std::vector<std::string>{"Adds 2 sources from ~/Documents to your library, where they "
                                                    "become searchable."});

  // Re-planning unchanged words gives an equal plan; a new file changes it.
  auto again = zuPlanFor(t.srv(), "import ~/Documents");
  ASSERT_OK(again);
  // The whole plan is compared, and the approval relies on this: a confirmation is refused once
  // planning the same words gives a different plan.
  EXPECT_EQ(*again, *docs);
  // The count goes from 2 to 3, which is enough to make the plans unequal.
  TaskHarness::writeFile(home + "/Documents/new.txt");
  auto changed = zuPlanFor(t.srv(), "import ~/Documents");
  ASSERT_OK(changed);
  EXPECT_NE(*changed, *docs);
}

TEST(ZUTaskPlan, RefusalsComeBackAsThePlannersSentence) {
  TaskHarness t;
  TempDir d;
  std::string dotted = d.path() + "/.hidden";
  ASSERT_OK(platform::MkdirAll(dotted, 0755));
  TaskHarness::writeFile(dotted + "/a.txt");
  std::string good = d.path() + "/good";
  ASSERT_OK(platform::MkdirAll(good, 0755));
  TaskHarness::writeFile(good + "/a.txt");

  // Status 400 is for words that are no instruction, and 409 for an import that was understood but
  // cannot be planned. An empty text means that only the status is checked, as for the path of 1
  // MiB.
  struct Case {
    std::string words;
    int status;
    std::string text;
  } cases[] = {
      {"   ", 400, "there is nothing here to plan"},
      {"what is a collection", 400, "that is not something I can be instructed to do"},
      {"import " + dotted, 409, dotted + " holds no file I could import, so there is nothing to plan."},
      {"import " + d.path() + "/nowhere", 409,
       "I cannot plan an import of " + d.path() + "/nowhere. there is nothing at that path on this computer"},
      {"import " + std::string(1 << 20, 'a'), 409, ""},
  };
  for (const Case& c : cases) {
    auto got = zuPlanFor(t.srv(), c.words);
    // The words are cut to 60 characters so that a failure on the 1 MiB row does not flood the
    // log.
    ASSERT_FALSE(got.has_value()) << c.words.substr(0, 60);
    const zuActError* e = got.error().As<zuActError>();
    // The cast gives null for another error type, so this must stop the test before the pointer is
    // used.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status) << c.words.substr(0, 60) << ": " << e->Text.substr(0, 200);
    if (!c.text.empty()) {
      EXPECT_EQ(e->Text, c.text);
    }
  }

  // An unhealthy manifest and a pending settings change refuse any import.
  t.srv().DiskCfg.EmbedModel = "another-embedder";
  auto pending = zuPlanFor(t.srv(), "import " + good);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message(),
            "I will not start an import: a settings change altered how sources are read, and VE MO has to be "
            "restarted before anything is added.");
  // The setting is put back first, so the next refusal can only come from the manifest and not
  // from the pending change.
  t.srv().DiskCfg.EmbedModel = t.srv().Cfg.EmbedModel;
  t.web->SetPage("site.test", "/a", testsupport::WebsiteStandIn::Page::HTML("<title>A</title>"));
  t.k.h.manifest->MarkPersistenceUnhealthy(core::NewError("the journal is torn"));
  auto unhealthy = zuPlanFor(t.srv(), "import " + t.web->URL("site.test", "/a"));
  ASSERT_FALSE(unhealthy.has_value());
  EXPECT_TRUE(unhealthy.error().message().starts_with("I will not start an import: this app's library record is not "
                                                      "healthy right now"))
      << unhealthy.error().message();
}

TEST(ZUTaskPlan, WebsiteAndWriterPlans) {
  TaskHarness t;
  t.web->SetPage("docs.test", "/guide/a", testsupport::WebsiteStandIn::Page::HTML("<title>A</title>"));
  const std::string page = t.web->URL("docs.test", "/guide/a");
  auto one = zuPlanFor(t.srv(), "import " + page);
  ASSERT_OK(one);
  // One page means one item and two steps, which is below both limits of the ladder, so the plan
  // is open with no accepted task.
  EXPECT_EQ(one->Mode, "page");
  EXPECT_EQ(one->Items, 1);
  EXPECT_FALSE(one->Locked);
  ASSERT_EQ(one->Steps.size(), 2u);
  EXPECT_EQ(one->Steps[0].Name, "Bring this one page in");

  auto site = zuPlanFor(t.srv(), "import the whole site " + page);
  ASSERT_OK(site);
  EXPECT_EQ(site->Mode, "site");
  // The pages of a site are not counted at planning time. The plan states the configured crawl
  // limit instead, raised to 1 if it is lower.
  EXPECT_EQ(site->Items, std::max<int64_t>(1, t.srv().Cfg.CrawlMaxPages));
  EXPECT_TRUE(site->Locked);

  auto refused = zuPlanFor(t.srv(), "import http://10.0.0.1/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("I will not import http://10.0.0.1/x. "))
      << refused.error().message();

  // An online ask without Connected AI is planned for the local writer.
  auto online = zuPlanFor(t.srv(), "ask the model about rent caps online");
  ASSERT_OK(online);
  EXPECT_EQ(online->Kind, "ask_model");
  EXPECT_EQ(online->Mode, "local");
  EXPECT_EQ(online->Items, 0);
  EXPECT_FALSE(online->Locked);
  ASSERT_EQ(online->Steps.size(), 2u);
  EXPECT_EQ(online->Steps[1].ID, "write-paragraph");
  ZUReply reply = t.srv().zuAnswer("ask the model about rent caps online");
  EXPECT_TRUE(reply.Note.starts_with("Connected AI is not set up in this session, so I planned this for the writer "
                                     "on this computer instead."))
      << reply.Note;

  // This changes the harness for the rest of the test, so the checks for the local writer have to
  // come first. The same words now give a connected plan whose second step shows the request
  // instead of writing a paragraph.
  t.configureConnected();
  auto connected = zuPlanFor(t.srv(), "ask the model about rent caps online");
  ASSERT_OK(connected);
  EXPECT_EQ(connected->Mode, "connected");
  EXPECT_EQ(connected->Steps[1].ID, "show-request");
  EXPECT_EQ(connected->Title, "Get what your base holds about rent caps online, for OpenAI gpt-5.6-terra");

  // The chat reply carries an unlocked plan with a token; a locked one none.
  ZUReply offered = t.srv().zuReplyForServer("import " + page);
  ASSERT_TRUE(offered.Task.has_value());
  EXPECT_EQ(offered.Task->ApprovalToken.size(), 48u);
  // The empty check comes first because calling back() on an empty vector is undefined.
  EXPECT_TRUE(offered.Candidates.empty() || offered.Candidates.back().Kind != "write");
  // The chat reply withholds the token from a locked plan. The task route differs: it issues one
  // even then and refuses the confirmation instead.
  ZUReply locked = t.srv().zuReplyForServer("import the whole site " + page);
  ASSERT_TRUE(locked.Task.has_value());
  EXPECT_TRUE(locked.Task->ApprovalToken.empty());
}

}  // namespace
}  // namespace vemo::server::testing
