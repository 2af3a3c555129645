/*
 * Checks usage counters that are updated in memory by Log and stored as one JSON file by a write
 * that callers do not wait for. Counters shows an event at once, while the file is sure to hold it
 * only after Flush, so the tests flush before they read the file or load it again. Most behaviour
 * runs on a simulated file system that can fail a chosen operation or lose power; file mode,
 * leftover files and threads are tested in a real temporary directory.
 */
#include "internal/agent/telemetry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/json.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/sim_fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::agent {
namespace {

using testsupport::SimFS;

const std::string kData = "/data";
const std::string kStats = "/data/stats.json";

// Calling this again on the same fs stands for a restart: the new object knows only what the file
// holds.
std::shared_ptr<Telemetry> load(SimFS& fs) { return LoadTelemetryWithOps(kData, fs.Ops()); }

TEST(Telemetry, LoadStartsAtZeroOrKeepsWhatDecodes) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    TelemetryCounters want;
  };
  TelemetryCounters typed;
  typed.Fallbacks = 3;
  typed.TopScoreSum = 1.5;
  TelemetryCounters full;
  full.Questions = 7;
  full.BySystem["Law"] = SysStat{2, 0.25};
  // Damage is contained as far as possible. Text that does not decode to an object gives zero
  // counters, but in an object with one wrong type only that counter stays at zero and the others
  // load. The last row passes an explicit length because the text contains a NUL.
  const Case cases[] = {
      {"missing file", std::nullopt, {}},
      {"one brace", "{", {}},
      {"not an object", "[1,2]", {}},
      {"by_system null", R"({"questions":7,"by_system":null})",
       [] {
         TelemetryCounters c;
         c.Questions = 7;
         return c;
       }()},
      {"wrong type leaves that counter at zero", R"({"questions":"many","fallbacks":3,"top_score_sum":1.5})", typed},
      {"whole record", R"({"questions":7,"by_system":{"Law":{"n":2,"top_score_sum":0.25}}})", full},
      {"invalid UTF-8 and NUL", std::string("{\"questions\":\"\xff\0\"}", 19), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFS fs;
    if (c.file) fs.Seed(kStats, *c.file);
    auto t = load(fs);
    EXPECT_EQ(t->Counters(), c.want);
    EXPECT_EQ(t->Snapshot().questions, c.want.Questions);
  }
}

TEST(Telemetry, LogAddsEachEventAsDescribed) {
  struct Case {
    const char* name;
    TelemetryEvent ev;
    TelemetryCounters want;  // after one event on zero counters
  };
  // Questions starts at 1 because Log counts each event as a question, whatever else the event
  // holds.
  auto counters = [](auto fill) {
    TelemetryCounters c;
    c.Questions = 1;
    fill(c);
    return c;
  };
  // A score enters TopScoreSum and TopScoreN only when it is above zero, while the entry in
  // BySystem takes zero and negative scores too. An empty System adds no entry. JudgeSufficient
  // counts only together with JudgeRan.
  const Case cases[] = {
      {"fallback without judge", {.Fallback = true}, counters([](auto& c) { c.Fallbacks = 1; })},
      {"judge ran, not sufficient", {.JudgeRan = true}, counters([](auto& c) { c.JudgeRuns = 1; })},
      {"judge sufficient without running counts nothing", {.JudgeSufficient = true}, counters([](auto&) {})},
      {"judge ran and sufficient", {.JudgeRan = true, .JudgeSufficient = true}, counters([](auto& c) {
         c.JudgeRuns = c.JudgeSufficient = 1;
       })},
      {"perspective with score zero", {.TopScore = 0, .System = "Law"}, counters([](auto& c) {
         c.BySystem["Law"] = SysStat{1, 0};
       })},
      {"negative score counts only for the perspective", {.TopScore = -0.5, .System = "Law"}, counters([](auto& c) {
         c.BySystem["Law"] = SysStat{1, -0.5};
       })},
      {"completion", {.TopScore = 0.75, .System = "", .Retrieved = 4, .Cited = 2}, counters([](auto& c) {
         c.Retrieved = 4;
         c.Cited = 2;
         c.TopScoreSum = 0.75;
         c.TopScoreN = 1;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFS fs;
    auto t = load(fs);
    t->Log(c.ev);
    EXPECT_EQ(t->Counters(), c.want);
    t->Flush();
    auto again = load(fs);
    EXPECT_EQ(again->Counters(), c.want) << "the file holds the event";
  }
}

TEST(Telemetry, FileFormAndMode) {
  vemo::testing::TempDir dir;
  ASSERT_OK(dir.Err());
  auto t = LoadTelemetry(dir.path());
  t->Log({.JudgeRan = true, .JudgeSufficient = true, .TopScore = 0.5, .System = "Zoology", .Retrieved = 3, .Cited = 1});
  t->Log({.TopScore = 0.25, .System = "Art"});
  t->Log({.Fallback = true});
  // Only two of the three events have a score, hence 0.75 and a count of 2. Zoology was logged
  // first but Art is written first, so the perspectives are sorted by name. The text ends without
  // a newline.
  const std::string want = R"({
  "questions": 3,
  "fallbacks": 1,
  "judge_runs": 1,
  "judge_sufficient": 1,
  "retrieved": 3,
  "cited": 1,
  "top_score_sum": 0.75,
  "top_score_n": 2,
  "by_system": {
    "Art": {
      "n": 1,
      "top_score_sum": 0.25
    },
    "Zoology": {
      "n": 1,
      "top_score_sum": 0.5
    }
  }
})";
  t->Flush();
  auto data = platform::ReadFile(t->Path());
  ASSERT_OK(data);
  EXPECT_EQ(*data, want);
  auto snap = t->Snapshot();
  EXPECT_EQ(snap.json, want);
  EXPECT_EQ(snap.questions, 3);
  struct stat st {};
  ASSERT_EQ(::stat(t->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"stats.json"}) << "no temporary file left";
}

TEST(Telemetry, AFailedWriteIsSilentAndTheNextOneStoresEverything) {
  SimFS fs;
  auto t = load(fs);
  fs.failOp = "rename";
  t->Log({.Fallback = true});
  t->Flush();
  EXPECT_EQ(t->Counters().Questions, 1);
  EXPECT_FALSE(fs.Read(kStats));
  fs.failOp.clear();
  // Each write stores the full counters, not the latest event alone, so this one also makes up for
  // the write that failed.
  t->Log({.Fallback = true});
  t->Flush();
  EXPECT_EQ(load(fs)->Counters().Fallbacks, 2);
}

TEST(Telemetry, LoadRemovesTemporaryFilesOfAnInterruptedWrite) {
  vemo::testing::TempDir dir;
  ASSERT_OK(dir.Err());
  const std::string stale = dir.path() + "/.stats.json.tmp-123";
  // The unnamed stream is destroyed at the end of this statement, so the file is closed before
  // loading begins.
  std::ofstream(stale) << "{\"questions\":";
  auto t = LoadTelemetry(dir.path());
  EXPECT_FALSE(std::filesystem::exists(stale));
}

// A crash at each step of a write: the file afterwards holds the old or the
// new counters, never a damaged file that would restart them at zero.
TEST(TelemetryPowerLoss, CrashAtEachStepKeepsOldOrNew) {
  TelemetryCounters before;
  before.Questions = 41;
  before.BySystem["Law"] = SysStat{5, 2.5};
  const std::string seed = core::json::MarshalIndent(before).value();
  int crashes = 0;
  // The loop has no upper limit. It ends at the first step number that a complete write does not
  // reach, so it adapts when a write gains or loses steps.
  for (int step = 1;; ++step) {
    SCOPED_TRACE("crash at step " + std::to_string(step));
    SimFS fs;
    fs.Seed(kStats, seed);
    auto t = load(fs);
    ASSERT_EQ(t->Counters(), before);
    // Loading used the file system as well; the reset makes step 1 the first operation of the
    // write.
    fs.ResetSteps();
    fs.failFrom = step;
    t->Log({.TopScore = 0.5, .System = "Law"});
    t->Flush();
    // Taken before the reload, whose own operations would add to the step count.
    const bool crashed = fs.Steps() >= step;
    fs.failFrom.reset();
    fs.PowerLoss();
    auto got = load(fs)->Counters();
    if (crashed) {
      ++crashes;
      EXPECT_TRUE(got == before || got.Questions == 42) << core::json::Marshal(got).value();
    } else {
      EXPECT_EQ(got.Questions, 42);
      // From {5, 2.5}, one event with score 0.5 gives 5 + 1 = 6 and 2.5 + 0.5 = 3.0.
      EXPECT_EQ(got.BySystem["Law"], (SysStat{6, 3.0}));
      break;
    }
    if (got.Questions == 42) {
      EXPECT_EQ(got.BySystem["Law"], (SysStat{6, 3.0}));
    }
  }
  // Guards against a loop that ends early and has tested hardly any crash.
  EXPECT_GT(crashes, 3);
}

// A question does not wait for the disk: while one write is held up, the
// events logged meanwhile return at once and all go into the next write,
// which follows the held one (never the other way round).
TEST(TelemetryWriter, LogDoesNotWaitForTheWriteAndTheNextWriteTakesWhatCameMeanwhile) {
  SimFS fs;
  persist::fileOps ops = fs.Ops();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, held = false;
  int renames = 0;
  std::vector<std::string> written;  // stats.json after each rename
  auto rename = ops.rename;
  ops.rename = [&](const std::string& from, const std::string& to) {
    std::unique_lock lock(mu);
    held = true;
    // Only the first rename waits; once renames is above zero, later ones pass straight through.
    // Waiting releases mu, so the test can look at held and renames meanwhile.
    cv.wait(lock, [&] { return release || renames > 0; });
    ++renames;
    core::Error err = rename(from, to);
    written.push_back(fs.Read(kStats).value_or(""));
    return err;
  };
  // The hook refers to the locals above. Because t is declared after them, it is destroyed before
  // them.
  auto t = LoadTelemetryWithOps(kData, ops);
  t->Log({.System = "Law"});  // its write stops at the rename
  // The first write must have reached its rename before more events are logged. Otherwise some of
  // the five could still go into it, and its count would not be 1.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return held;
  }));
  for (int i = 0; i < 5; ++i) t->Log({.Fallback = true});
  EXPECT_EQ(t->Counters().Questions, 6) << "every Log returned while the first write was held";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(renames, 0);
    release = true;
  }
  cv.notify_all();
  t->Flush();
  std::lock_guard lock(mu);
  ASSERT_EQ(written.size(), 2u) << "one write for the held event, one for the five that came meanwhile";
  TelemetryCounters first, second;
  ASSERT_OK(core::json::Unmarshal(written[0], first));
  ASSERT_OK(core::json::Unmarshal(written[1], second));
  EXPECT_EQ(first.Questions, 1);
  EXPECT_EQ(second.Questions, 6);
  EXPECT_EQ(second.Fallbacks, 5);
}

// Questions logging at the same moment all count, and the file afterwards
// holds every one of them: a writer never puts older counters over newer.
TEST(TelemetryConcurrency, ConcurrentLogsAllCounted) {
  vemo::testing::TempDir dir;
  ASSERT_OK(dir.Err());
  auto t = LoadTelemetry(dir.path());
  constexpr int kThreads = 8, kEach = 50;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          // Each thread sets JudgeRan for 25 of its 50 events, which makes 200 of 400. Sums of 0.5
          // are exact in binary, so the comparison with the reloaded counters can be exact.
          t->Log({.JudgeRan = j % 2 == 0, .TopScore = 0.5, .System = i % 2 ? "Law" : "Art", .Retrieved = 1});
        }
      });
    }
  }
  t->Flush();
  TelemetryCounters got = t->Counters();
  EXPECT_EQ(got.Questions, kThreads * kEach);
  EXPECT_EQ(got.JudgeRuns, kThreads * kEach / 2);
  EXPECT_EQ(got.Retrieved, kThreads * kEach);
  EXPECT_EQ(got.BySystem["Law"].N + got.BySystem["Art"].N, kThreads * kEach);
  EXPECT_EQ(LoadTelemetry(dir.path())->Counters(), got);
}

}  // namespace
}  // namespace vemo::agent
