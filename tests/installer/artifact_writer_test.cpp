// Publishing the install stamp and report: each hook failing in turn leaves
// the pair unchanged or in the rolled-back state (no report, the marker at
// the stamp path); a child killed before or after each hook call leaves the
// old stamp, the marker, or the new stamp with the new report; two writers
// at once each publish a whole pair; the refusals before the lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/core/strings.h"
#include "internal/installer/artifact_writer.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
// Publishes an install report and its matching stamp into temporary install folders and checks
// what is on disk after a success, a refusal, a failure partway, a kill or a race. Records are
// built for a chosen second, so two pairs differ and a stamp can be matched to its report. The
// fault tests wrap the real stage, replace and syncDir hooks and count the calls, which pins the
// order: four stagings, then marker, report and stamp, each replace followed by a directory sync.
// Expected bytes come from RenderInstallReport and MarshalInstallStamp and are compared with the
// files read back.
constexpr std::string_view kSupport = "support@vemo.invalid";

// The second is padded to two digits, so stampAt(2) gives 2026-03-01T13:05:02Z, the instant
// reportAt(2) holds. The writer refuses a pair whose times differ, so a test that wants a publish
// passes the same second to both, and the date here must stay in step with reportAt.
InstallStamp stampAt(int second, std::string result = "READY") {
  InstallStamp s;
  s.Schema = 2;
  s.InstallerVersion = "0.13.0";
  s.AppCommit = "0123456789ab";
  s.InstalledUTC = "2026-03-01T13:05:" + fmt::format("{:02}", second) + "Z";
  s.OS = "linux";
  s.Arch = "amd64";
  s.Ollama = {"/usr/local/bin/ollama", "0.32.0"};
  s.Qdrant = {"bin/qdrant", "1.18.2", "verified"};
  s.Verify = {"pass", "pass"};
  s.Result = std::move(result);
  return s;
}

// The second goes into both the time and the computer name. Steps gets one passing entry for every
// code in gradedReportSteps, so a code added there needs no change here.
InstallReport reportAt(int second) {
  InstallReport r;
  r.Result = "READY";
  r.InstalledAt = core::Date(2026, 3, 1, 13, 5, second, 0, core::Location::UTC());
  r.Computer = "computer " + std::to_string(second);
  r.InstallerVersion = "0.13.0";
  r.AppCommit = "0123456789ab";
  for (std::string_view code : gradedReportSteps) r.Steps.push_back({std::string(code), "pass", "did it", "", true});
  return r;
}

// Any failed read gives this text, not just a missing file, so a comparison with expected bytes
// fails readably instead of dereferencing an error.
std::string readOr(const std::string& path) {
  auto b = platform::ReadFile(path);
  return b ? *b : std::string("<absent>");
}

// An install folder holding a published pair of second 1.
struct appFolder {
  // Members are initialised in declaration order: root is built from dir, and report and stamp
  // from root, so this order must stay.
  testing::TempDir dir;
  std::string root, report, stamp;
  std::string oldReport, oldStamp, newReport, newStamp;
  appFolder() : root(dir / "VE MO"), report(root + "/INFO/INSTALL-REPORT.txt"), stamp(root + "/data/install-stamp.json") {
    fs::create_directory(root);
    ::chmod(root.c_str(), 0700);
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor. After a failure here the test still runs on.
    EXPECT_OK(WriteInstallArtifacts(root, reportAt(1), stampAt(1), kSupport));
    oldReport = readOr(report);
    oldStamp = readOr(stamp);
    newReport = *RenderInstallReport(reportAt(2), kSupport);
    newStamp = *MarshalInstallStamp(stampAt(2));
  }
  // Names in INFO and data other than the pair and the lock.
  std::vector<std::string> stageFiles() const {
    std::vector<std::string> out;
    for (const char* sub : {"/INFO", "/data"})
      for (const auto& e : fs::directory_iterator(root + sub)) {
        std::string n = e.path().filename().string();
        if (n != "INSTALL-REPORT.txt" && n != "install-stamp.json" && n != ".install-artifacts.lock") out.push_back(n);
      }
    return out;
  }
};

// The production hooks with call n (counted over every hook call) failing.
artifactWriterHooks failingAt(int n, std::shared_ptr<std::atomic<int>> calls) {
  artifactWriterHooks base = defaultArtifactWriterHooks();
  artifactWriterHooks h = base;
  // The counter is shared through a pointer because each hook holds its own copy of this lambda.
  // Equality makes a single call fail: with n = 7 the report's replace fails, and the rollback's
  // calls, numbered from 8, reach the real hooks.
  auto boom = [calls, n] { return ++*calls == n; };
  h.stage = [=](const std::string& d, std::string_view p, std::string_view c) -> core::Result<std::string> {
    if (boom()) return std::unexpected(core::NewError("boom"));
    return base.stage(d, p, c);
  };
  h.replace = [=](const std::string& a, const std::string& b) {
    return boom() ? core::NewError("boom") : base.replace(a, b);
  };
  h.syncDir = [=](const std::string& d) { return boom() ? core::NewError("boom") : base.syncDir(d); };
  return h;
}

TEST(ArtifactWriter, EachHookFailingInTurn) {
  struct failCase {
    int call;
    std::string want;
    // The marker is put in place by call 5. A failure up to that call leaves the old pair
    // untouched; from call 6 on the old stamp is already gone, so the writer has to roll back.
    bool rolledBack;
  } cases[] = {
      {1, "stage install report: boom", false},
      {2, "stage install stamp: boom", false},
      {3, "stage transition marker: boom", false},
      {4, "stage rollback marker: boom", false},
      {5, "publish incomplete transaction marker: boom", false},
      {6, "sync incomplete transaction marker: boom", true},
      {7, "publish install report: boom", true},
      {8, "sync install report directory: boom", true},
      {9, "publish install stamp: boom", true},
      {10, "sync install stamp directory: boom", true},
  };
  for (const auto& c : cases) {
    appFolder app;
    auto calls = std::make_shared<std::atomic<int>>(0);
    core::Error err = writeInstallArtifactsWithHooks(app.root, reportAt(2), stampAt(2), kSupport, failingAt(c.call, calls));
    ASSERT_TRUE(err) << c.call;
    EXPECT_EQ(err.message(), c.want) << c.call;
    if (c.rolledBack) {
      EXPECT_FALSE(fs::exists(app.report)) << c.call;
      EXPECT_EQ(readOr(app.stamp), installTransactionMarker) << c.call;
      // Pins the marker's length, so an edit that changes it is noticed even though the comparison
      // above uses the same constant on both sides.
      EXPECT_EQ(installTransactionMarker.size(), 103u);
    } else {
      EXPECT_EQ(readOr(app.report), app.oldReport) << c.call;
      EXPECT_EQ(readOr(app.stamp), app.oldStamp) << c.call;
    }
    EXPECT_TRUE(app.stageFiles().empty()) << c.call << ": " << core::JoinStrings(app.stageFiles(), ", ");
  }
  // The rollback failing too: both errors, the step's first.
  appFolder app;
  artifactWriterHooks h = defaultArtifactWriterHooks();
  int replaces = 0;
  auto realReplace = h.replace;
  // The first replace puts the marker in place for real. The second, the report's, fails, and so
  // does the third, the rollback's. Unlike failingAt, the >= keeps failing, so the rollback cannot
  // finish.
  h.replace = [&](const std::string& a, const std::string& b) {
    return ++replaces >= 2 ? core::NewError("boom") : realReplace(a, b);
  };
  EXPECT_EQ(writeInstallArtifactsWithHooks(app.root, reportAt(2), stampAt(2), kSupport, h).message(),
            "publish install report: boom\nrollback published artifact pair: publish rollback marker: boom");
  EXPECT_TRUE(app.stageFiles().empty());
}

TEST(ArtifactWriter, SuccessLeavesThePairAndTheLock) {
  testing::TempDir dir;
  const std::string root = dir / "VE MO";
  fs::create_directory(root);
  // The spaces around the root are trimmed; left in, they would make the path start with a space
  // instead of a slash.
  ASSERT_OK(WriteInstallArtifacts("  " + root + "  ", reportAt(2), stampAt(2), kSupport));
  EXPECT_EQ(readOr(root + "/data/install-stamp.json"), *MarshalInstallStamp(stampAt(2)));
  EXPECT_EQ(readOr(root + "/INFO/INSTALL-REPORT.txt"), *RenderInstallReport(reportAt(2), kSupport));
  std::vector<std::string> data;
  for (const auto& e : fs::directory_iterator(root + "/data")) data.push_back(e.path().filename().string());
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<std::string>{".install-artifacts.lock", "install-stamp.json"}));
  struct stat st {};
  ASSERT_EQ(::stat((root + "/data/install-stamp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/INFO").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A lock that cannot be released: the pair is published all the same.
  struct stuckLock : artifactLock {
    core::Error Release() override { return core::NewError("unlock: stuck"); }
  };
  artifactWriterHooks h = defaultArtifactWriterHooks();
  h.acquireLock = [](const std::string&, core::Duration) -> core::Result<std::unique_ptr<artifactLock>> {
    return std::make_unique<stuckLock>();
  };
  // An error does not mean that nothing was published: the release error comes back after the new
  // pair is in place, as the next check shows.
  EXPECT_EQ(writeInstallArtifactsWithHooks(root, reportAt(3), stampAt(3), kSupport, h).message(),
            "release install-artifact lock: unlock: stuck");
  EXPECT_EQ(readOr(root + "/data/install-stamp.json"), *MarshalInstallStamp(stampAt(3)));
}

TEST(ArtifactWriter, RefusalsBeforeAnythingChanges) {
  testing::TempDir dir;
  const std::string root = dir / "VE MO";
  fs::create_directory(root);
  // Disagreeing records: nothing is created.
  EXPECT_EQ(WriteInstallArtifacts(root, reportAt(2), stampAt(3), kSupport).message(), "report and stamp times do not match");
  EXPECT_FALSE(fs::exists(root + "/INFO"));
  EXPECT_EQ(WriteInstallArtifacts("VE MO", reportAt(2), stampAt(2), kSupport).message(), "app root must be absolute");
  EXPECT_EQ(WriteInstallArtifacts(" ", reportAt(2), stampAt(2), kSupport).message(), "app root is required");
  fs::create_directory_symlink(root, dir / "link");
  EXPECT_EQ(WriteInstallArtifacts(dir / "link", reportAt(2), stampAt(2), kSupport).message(),
            "app root must not be a symbolic link");
  artifactWriterHooks missing = defaultArtifactWriterHooks();
  missing.syncDir = nullptr;
  EXPECT_EQ(writeInstallArtifactsWithHooks(root, reportAt(2), stampAt(2), kSupport, missing).message(),
            "artifact writer hooks are incomplete");
  // An INFO that is a file: refused before the lock is taken.
  dir.Write("VE MO/INFO", "x");
  EXPECT_EQ(WriteInstallArtifacts(root, reportAt(2), stampAt(2), kSupport).message(), root + "/INFO is not a directory");
  EXPECT_FALSE(fs::exists(root + "/data/.install-artifacts.lock"));
  fs::remove(root + "/INFO");
  // A stamp path that is a folder: refused under the lock, nothing staged.
  fs::create_directories(root + "/data/install-stamp.json");
  EXPECT_EQ(WriteInstallArtifacts(root, reportAt(2), stampAt(2), kSupport).message(),
            "artifact path " + root + "/data/install-stamp.json is a directory");
  EXPECT_TRUE(fs::exists(root + "/data/.install-artifacts.lock"));
  EXPECT_FALSE(fs::exists(root + "/INFO/INSTALL-REPORT.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root + "/INFO"), fs::directory_iterator()), 0);
  // A report path that is a link.
  fs::remove(root + "/data/install-stamp.json");
  // The link dangles, since its target was not created. Followed, it would look like an absent
  // report, so the refusal shows that the link itself is examined.
  fs::create_symlink(dir / "elsewhere", root + "/INFO/INSTALL-REPORT.txt");
  EXPECT_EQ(WriteInstallArtifacts(root, reportAt(2), stampAt(2), kSupport).message(),
            "artifact path " + root + "/INFO/INSTALL-REPORT.txt must not be a symbolic link");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// The child: publishes the pair of second 2 over the pair of second 1 and
// kills itself just before (even n) or after (odd n) hook call n / 2 + 1.
const bool kPublishKill = testsupport::RegisterKillChild("publish", [](std::string_view arg) {
  auto cut = core::Cut(arg, "|");
  const std::string root(cut.before);
  const int n = std::stoi(std::string(cut.after));
  auto calls = std::make_shared<int>(0);
  artifactWriterHooks base = defaultArtifactWriterHooks();
  artifactWriterHooks h = base;
  auto around = [calls, n](auto&& call) {
    // With n = 12 six calls have finished and the child dies before the seventh, the report's
    // replace; with n = 13 it dies right after it. SIGKILL cannot be caught, so no destructor or
    // rollback runs.
    if (2 * (*calls) == n) ::kill(::getpid(), SIGKILL);
    auto result = call();
    if (2 * (*calls) + 1 == n) ::kill(::getpid(), SIGKILL);
    ++*calls;
    return result;
  };
  h.stage = [=](const std::string& d, std::string_view p, std::string_view c) {
    return around([&] { return base.stage(d, p, c); });
  };
  h.replace = [=](const std::string& a, const std::string& b) { return around([&] { return base.replace(a, b); }); };
  h.syncDir = [=](const std::string& d) { return around([&] { return base.syncDir(d); }); };
  (void)writeInstallArtifactsWithHooks(root, reportAt(2), stampAt(2), kSupport, h);
});

TEST(ArtifactWriterKill, NeverTheNewStampWithTheOldReport) {
  std::set<std::string> seen;
  // Ten hook calls with a kill before and after each give 20 points: 0 to 8 leave the old stamp, 9
  // to 16 the marker, 17 to 19 the new stamp. A hook call added to the writer needs a higher
  // bound, or the last points go untested.
  for (int n = 0; n < 20; ++n) {
    appFolder app;
    const pid_t pid = testsupport::StartKillChild("publish", app.root + "|" + std::to_string(n));
    ASSERT_GT(pid, 0);
    // Guards the bound too: a child that made fewer than ten hook calls would end by itself and
    // fail here.
    EXPECT_TRUE(testsupport::EndedBySIGKILL(pid)) << n;
    const std::string stamp = readOr(app.stamp);
    const std::string report = readOr(app.report);
    if (stamp == app.oldStamp) {
      seen.insert("old");
      EXPECT_EQ(report, app.oldReport) << n;
    } else if (stamp == installTransactionMarker) {
      seen.insert("marker");
      // The marker can stand beside either report: the old one up to n = 12, the new one from n =
      // 13, once its replace is done.
      EXPECT_TRUE(report == app.oldReport || report == app.newReport) << n;
    } else {
      seen.insert("new");
      EXPECT_EQ(stamp, app.newStamp) << n;
      EXPECT_EQ(report, app.newReport) << n;
    }
    // A later run publishes a whole pair whatever was left.
    ASSERT_OK(WriteInstallArtifacts(app.root, reportAt(3), stampAt(3), kSupport)) << n;
    // Shows too that a lock file left by the killed child does not block the next writer.
    EXPECT_EQ(readOr(app.stamp), *MarshalInstallStamp(stampAt(3)));
  }
  // Without this check the loop could pass while reaching just one or two of the three outcomes.
  EXPECT_EQ(seen, (std::set<std::string>{"old", "marker", "new"}));
}

TEST(ArtifactWriterConcurrency, TwoWritersAtOnce) {
  appFolder app;
  core::Error errs[2];
  std::thread a([&] { errs[0] = WriteInstallArtifacts(app.root, reportAt(2), stampAt(2), kSupport); });
  std::thread b([&] { errs[1] = WriteInstallArtifacts(app.root, reportAt(3), stampAt(3), kSupport); });
  a.join();
  b.join();
  EXPECT_OK(errs[0]);
  EXPECT_OK(errs[1]);
  const std::string stamp = readOr(app.stamp);
  const std::string report = readOr(app.report);
  // Either writer may finish last, but both files must be of the same second: a stamp of 2 beside
  // a report of 3 makes both flags false.
  const bool second2 = stamp == *MarshalInstallStamp(stampAt(2)) && report == *RenderInstallReport(reportAt(2), kSupport);
  const bool second3 = stamp == *MarshalInstallStamp(stampAt(3)) && report == *RenderInstallReport(reportAt(3), kSupport);
  EXPECT_TRUE(second2 || second3);
  EXPECT_TRUE(app.stageFiles().empty());
}

}  // namespace
}  // namespace vemo::installer
