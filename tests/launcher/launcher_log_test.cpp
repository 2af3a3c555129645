// The launcher log: its size rules, its budget and its tees.
#include "internal/launcher/launcher_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/launcher/version.h"
#include "internal/platform/file.h"
#include "tests/launcher/recording_writer.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::launcher {
namespace {

using testing::TempDir;

std::string logText(const TempDir& state) {
  auto r = platform::ReadFile(state / "logs/launcher.log");
  return r ? *r : "<unreadable>";
}

TEST(LauncherLog, BannerNamesTimeVersionAndCommit) {
  const std::string banner = launcherLogBanner();
  EXPECT_TRUE(banner.starts_with("\n--- ")) << banner;
  const std::string tail = fmt::format("  VE MO {} ({}) launcher start ---\n", version, appCommit());
  EXPECT_TRUE(banner.ends_with(tail)) << banner;
  // An RFC 3339 time with seconds and an offset between the two.
  const std::string time = banner.substr(5, banner.size() - 5 - tail.size());
  EXPECT_TRUE(core::ParseRFC3339(time).has_value()) << time;
  EXPECT_EQ(launcherLogLimitNotice.size(), 61u);
}

TEST(LauncherLog, KeptUpToTheRotationSizeAndSetAsideWholePastIt) {
  for (int64_t size : {launcherLogRotateAt, launcherLogRotateAt + 1}) {
    SCOPED_TRACE(size);
    TempDir state;
    state.Write("logs/launcher.log.1", "an older log\n");
    state.Write("logs/launcher.log", std::string(static_cast<size_t>(size), 'o'));
    auto log = openLauncherLog(state.path());
    ASSERT_OK(log);
    (*log)->Write("line\n");
    ASSERT_OK((*log)->Close());
    const std::string text = logText(state);
    const bool rotated = size > launcherLogRotateAt;
    EXPECT_EQ(text.find_first_not_of('o'), rotated ? 0 : static_cast<size_t>(size));
    EXPECT_TRUE(text.ends_with(" launcher start ---\nline\n"));
    // The full log is kept whole beside the new one, over the older one.
    auto previous = platform::ReadFile(state / "logs/launcher.log.1");
    ASSERT_OK(previous);
    EXPECT_EQ(*previous, rotated ? std::string(static_cast<size_t>(size), 'o') : "an older log\n");
  }
  // The jobs' log follows the same rule: the lines of a run that was
  // killed survive the next start.
  TempDir jobs;
  const std::string killedRun = std::string(static_cast<size_t>(launcherLogRotateAt), 'j') + "\njob 7: the last line\n";
  jobs.Write("logs/jobs.log", killedRun);
  auto jobsLog = openStateLog(jobs.path(), "jobs.log");
  ASSERT_OK(jobsLog);
  ASSERT_OK((*jobsLog)->Close());
  EXPECT_EQ(platform::ReadFile(jobs / "logs/jobs.log.1").value_or(""), killedRun);
  EXPECT_TRUE(platform::ReadFile(jobs / "logs/jobs.log").value_or("").starts_with("\n--- "));
  struct stat kept {};
  ASSERT_EQ(::stat((jobs / "logs/jobs.log").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 0777, 0600u);
  // A new log is private, in a private folder.
  TempDir fresh;
  auto log = openLauncherLog(fresh.path());
  ASSERT_OK(log);
  struct stat st {};
  ASSERT_EQ(::stat((fresh / "logs/launcher.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((fresh / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LauncherLog, TheBudgetStopsRecordingWithOneNotice) {
  TempDir state;
  state.Write("logs/launcher.log", std::string(static_cast<size_t>(launcherLogRotateAt), 'o'));
  auto opened = openLauncherLog(state.path());
  ASSERT_OK(opened);
  launcherLogFile& log = **opened;
  const std::string line = std::string(79, 'x') + "\n";
  // Fill the budget to the last byte: the banner counts against it.
  const int64_t banner = static_cast<int64_t>(logText(state).size()) - launcherLogRotateAt;
  int64_t left = launcherLogSessionLimit - banner;
  while (left >= 80 + 2) {
    WriteResult r = log.Write(line);
    EXPECT_EQ(r.n, 80u);
    left -= 80;
  }
  // Exactly what is left, its line end included.
  log.Write(std::string(static_cast<size_t>(left - 1), 'z') + "\n");
  // A write longer than what is left (1 byte > 0) records the notice and
  // nothing of itself; later writes, however short, record nothing.
  WriteResult over = log.Write("too long\n");
  EXPECT_EQ(over.n, 9u);
  EXPECT_OK(over.err);
  log.Write("x");
  log.Write("");
  ASSERT_OK(log.Close());
  const std::string text = logText(state);
  EXPECT_EQ(static_cast<int64_t>(text.size()),
            launcherLogRotateAt + launcherLogSessionLimit + static_cast<int64_t>(launcherLogLimitNotice.size()));
  EXPECT_TRUE(text.ends_with(std::string("z\n") + std::string(launcherLogLimitNotice)));
  EXPECT_EQ(text.find(launcherLogLimitNotice), text.rfind(launcherLogLimitNotice));
  // The next start begins a new file and keeps the one that grew to the
  // largest size.
  auto next = openLauncherLog(state.path());
  ASSERT_OK(next);
  ASSERT_OK((*next)->Close());
  EXPECT_EQ(logText(state).find_first_not_of('o'), 0u);
  EXPECT_EQ(platform::ReadFile(state / "logs/launcher.log.1").value_or(""), text);
}

TEST(LauncherLog, AWriteLongerThanTheBudgetStillReachesTheConsole) {
  TempDir state;
  auto opened = openLauncherLog(state.path());
  ASSERT_OK(opened);
  auto console = std::make_shared<launchertest::RecordingWriter>();
  launcherTee tee(console.get(), *opened);
  const std::string huge(static_cast<size_t>(launcherLogSessionLimit), '#');
  WriteResult r = tee.Write(huge);
  EXPECT_EQ(r.n, huge.size());
  EXPECT_EQ(console->text(), huge);
  const std::string text = logText(state);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_TRUE(text.ends_with(launcherLogLimitNotice));
}

TEST(LauncherTee, ConsoleAfterCloseAndConsoleFailures) {
  TempDir state;
  launchertest::RecordingWriter out, err;
  launcherWriters w = launcherDiagnosticWriters(state.path(), out, err);
  w.out->Write("to out\n");
  w.err->Write("to err\n");
  w.close();
  w.out->Write("after close\n");
  EXPECT_EQ(out.text(), "to out\nafter close\n");
  EXPECT_EQ(err.text(), "to err\n");
  const std::string text = logText(state);
  EXPECT_TRUE(text.ends_with("to out\nto err\n")) << text;

  // A console that fails still counts the whole input as written.
  launchertest::RecordingWriter broken(true);
  launcherTee tee(&broken, nullptr);
  WriteResult r = tee.Write("abc");
  EXPECT_EQ(r.n, 3u);
  EXPECT_OK(r.err);
}

// Whatever reaches the log without its line end (a message of any writer,
// the last one before a refused start ends) is ended there: the next entry
// of any writer, the budget's notice and the next start's banner each
// begin a line of their own. The console gets every write as it was made.
TEST(LauncherTee, EveryEntryEndsItsLineInTheLog) {
  TempDir state;
  launchertest::RecordingWriter out, err;
  {
    launcherWriters w = launcherDiagnosticWriters(state.path(), out, err);
    w.err->Write("Another app is already using http://127.0.0.1:8080. Stop it before starting this VE MO folder.");
    w.out->Write("VE MO-owned Qdrant stopped.\n");
    w.err->Write("two lines\nthe second open");
    w.err->Write("");
    w.close();
  }
  EXPECT_EQ(err.text(), "Another app is already using http://127.0.0.1:8080. Stop it before starting this VE MO "
                        "folder.two lines\nthe second open");
  {
    launcherWriters next = launcherDiagnosticWriters(state.path(), out, err);
    next.out->Write("second start\n");
    next.close();
  }
  const std::string text = logText(state);
  const std::string banner = fmt::format("  VE MO {} ({}) launcher start ---\n", version, appCommit());
  const size_t first = text.find(banner);
  ASSERT_NE(first, std::string::npos) << text;
  const size_t nextStart = text.rfind("\n--- ");
  ASSERT_GT(nextStart, first) << text;
  EXPECT_EQ(text.substr(first + banner.size(), nextStart - first - banner.size()),
            "Another app is already using http://127.0.0.1:8080. Stop it before starting this VE MO folder.\n"
            "VE MO-owned Qdrant stopped.\n"
            "two lines\nthe second open\n")
      << text;
  EXPECT_TRUE(text.ends_with(banner + "second start\n")) << text;

  // The notice of a spent budget after an open line starts its own.
  TempDir full;
  auto opened = openLauncherLog(full.path());
  ASSERT_OK(opened);
  const int64_t banner2 = static_cast<int64_t>(logText(full).size());
  (*opened)->Write(std::string(static_cast<size_t>(launcherLogSessionLimit - banner2 - 1), 'o'));
  (*opened)->Write("no room");
  ASSERT_OK((*opened)->Close());
  const std::string tail = logText(full);
  EXPECT_TRUE(tail.ends_with("o\n" + std::string(launcherLogLimitNotice))) << tail.substr(tail.size() - 100);
}

TEST(LauncherTee, AStateFolderWithoutLogsStartsWithTheConsoleOnly) {
  TempDir state;
  state.Write("logs", "a file where the logs folder goes");
  EXPECT_ERR(openLauncherLog(state.path()));
  launchertest::RecordingWriter out, err;
  launcherWriters w = launcherDiagnosticWriters(state.path(), out, err);
  EXPECT_EQ(w.out.get(), static_cast<Writer*>(&out));
  EXPECT_EQ(w.err.get(), static_cast<Writer*>(&err));
  w.err->Write("line\n");
  w.close();
  EXPECT_EQ(err.text(), "line\n");
}

}  // namespace
}  // namespace vemo::launcher
