// The launcher log: its size rules, its budget and its tees.
#include "internal/launcher/launcher_log.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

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
}

TEST(LauncherLog, KeptUpToTheRotationSizeAndSetAsideWholePastIt) {
  // A kept log goes on while its next write fits; the write that would
  // take it past the limit (the start's banner, or the line after it)
  // first sets the whole file aside, over the older one.
  const int64_t banner = static_cast<int64_t>(launcherLogBanner().size());
  const int64_t line = 5;  // "line\n"
  enum class asideAt { none, line, banner };
  const struct {
    int64_t size;
    asideAt aside;
  } cases[] = {
      {launcherLogRotateAt - banner - line, asideAt::none},
      {launcherLogRotateAt - banner - line + 1, asideAt::line},
      {launcherLogRotateAt - banner, asideAt::line},
      {launcherLogRotateAt - banner + 1, asideAt::banner},
      {launcherLogRotateAt + 1, asideAt::banner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir state;
    state.Write("logs/launcher.log.1", "an older log\n");
    const std::string kept(static_cast<size_t>(c.size), 'o');
    state.Write("logs/launcher.log", kept);
    auto log = openLauncherLog(state.path());
    ASSERT_OK(log);
    (*log)->Write("line\n");
    ASSERT_OK((*log)->Close());
    const std::string text = logText(state);
    auto previous = platform::ReadFile(state / "logs/launcher.log.1");
    ASSERT_OK(previous);
    EXPECT_LE(static_cast<int64_t>(text.size()), launcherLogRotateAt);
    switch (c.aside) {
      case asideAt::none:
        EXPECT_TRUE(text.starts_with(kept));
        EXPECT_TRUE(text.ends_with(" launcher start ---\nline\n"));
        EXPECT_EQ(*previous, "an older log\n");
        break;
      case asideAt::line:
        EXPECT_EQ(text, "line\n");
        EXPECT_TRUE(previous->starts_with(kept));
        EXPECT_TRUE(previous->ends_with(" launcher start ---\n"));
        break;
      case asideAt::banner:
        EXPECT_TRUE(text.starts_with("\n--- "));
        EXPECT_TRUE(text.ends_with(" launcher start ---\nline\n"));
        EXPECT_EQ(*previous, kept);
        break;
    }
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

// The numbered lines a log file holds, in order; a line that is not one of
// them (a banner's, a notice's) is skipped, a numbered line cut short fails.
std::vector<int> numberedLogLines(const std::string& text, const std::string& padding) {
  std::vector<int> numbers;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "an unended line at " << at;
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("job line ")) continue;
    const size_t space = line.find(' ', 9);
    EXPECT_EQ(line.substr(space == std::string::npos ? line.size() : space + 1), padding) << "a line cut: " << line;
    numbers.push_back(std::stoi(line.substr(9)));
  }
  return numbers;
}

// A run that writes far past the limit keeps its latest lines in the log and
// the ones before them set aside, each line whole in one file and none lost
// at the seam; however long the run, the two files stay within their bound.
// Both logs of the folder follow it.
TEST(LauncherLog, ARunPastTheLimitKeepsItsLatestLinesAndSetsTheOlderAside) {
  const std::string padding(150, 'p');
  for (const std::string name : {"launcher.log", "jobs.log"}) {
    SCOPED_TRACE(name);
    TempDir state;
    auto opened = name == "launcher.log" ? openLauncherLog(state.path()) : openStateLog(state.path(), name);
    ASSERT_OK(opened);
    // Lines of varying length, so the seams fall anywhere; some written
    // without their line end.
    const int lines = static_cast<int>(3 * launcherLogRotateAt / 160);
    for (int i = 0; i < lines; ++i) {
      const std::string line = fmt::format("job line {} {}", i, padding);
      WriteResult r = (*opened)->Write(i % 7 == 0 ? line : line + "\n");
      EXPECT_EQ(r.n, line.size() + (i % 7 == 0 ? 0 : 1));
      // Checked along the way: the bound holds at every moment, not only
      // at the end.
      if (i % 997 == 0) {
        EXPECT_LE(platform::Stat(state / ("logs/" + name)).value_or(platform::FileInfo{}).Size, launcherLogRotateAt);
      }
    }
    ASSERT_OK((*opened)->Close());
    auto current = platform::ReadFile(state / ("logs/" + name));
    auto aside = platform::ReadFile(state / ("logs/" + name + ".1"));
    ASSERT_OK(current);
    ASSERT_OK(aside);
    EXPECT_LE(static_cast<int64_t>(current->size()), launcherLogRotateAt);
    EXPECT_LE(static_cast<int64_t>(aside->size()), launcherLogRotateAt);
    const std::vector<int> recent = numberedLogLines(*current, padding);
    const std::vector<int> older = numberedLogLines(*aside, padding);
    ASSERT_FALSE(recent.empty());
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(recent.back(), lines - 1) << "the last line is in the log";
    EXPECT_EQ(older.back() + 1, recent.front()) << "the seam loses no line";
    for (size_t i = 1; i < recent.size(); ++i) ASSERT_EQ(recent[i], recent[i - 1] + 1);
    for (size_t i = 1; i < older.size(); ++i) ASSERT_EQ(older[i], older[i - 1] + 1);
    // Together the two files hold most of the last two limits' worth.
    EXPECT_GT(static_cast<int64_t>(current->size() + aside->size()), launcherLogRotateAt);

    // The next start goes on in the same file when its banner fits, so the
    // killed run's last lines stay where they were.
    auto next = name == "launcher.log" ? openLauncherLog(state.path()) : openStateLog(state.path(), name);
    ASSERT_OK(next);
    (*next)->Write("after the start\n");
    ASSERT_OK((*next)->Close());
    const std::string after = platform::ReadFile(state / ("logs/" + name)).value_or("");
    if (static_cast<int64_t>(current->size() + launcherLogBanner().size() + 16) <= launcherLogRotateAt) {
      EXPECT_TRUE(after.starts_with(*current));
    } else {
      EXPECT_EQ(platform::ReadFile(state / ("logs/" + name + ".1")).value_or(""), *current);
    }
    EXPECT_TRUE(after.ends_with(" launcher start ---\nafter the start\n"));
  }
}

// A log set aside by another process writing the same file (a second start)
// is not renamed again: the name's new file is the one continued.
TEST(LauncherLog, ALogAnotherProcessSetAsideIsNotSetAsideAgain) {
  TempDir state;
  auto opened = openLauncherLog(state.path());
  ASSERT_OK(opened);
  (*opened)->Write("first process\n");
  ASSERT_OK(platform::Rename(state / "logs/launcher.log", state / "logs/launcher.log.1"));
  state.Write("logs/launcher.log", "second process\n");
  // The first process's file (now ".1") fills; its next line goes to the
  // name's file, and ".1" keeps the first process's lines.
  (*opened)->Write(std::string(static_cast<size_t>(launcherLogRotateAt / 2), 'f') + "\n");
  (*opened)->Write(std::string(static_cast<size_t>(launcherLogRotateAt / 2), 'g') + "\n");
  ASSERT_OK((*opened)->Close());
  const std::string older = platform::ReadFile(state / "logs/launcher.log.1").value_or("");
  EXPECT_NE(older.find("first process\nfff"), std::string::npos);
  EXPECT_TRUE(logText(state).starts_with("second process\nggg"));
}

TEST(LauncherLog, AWriteLongerThanTheLimitKeepsItsLastLinesAndStillReachesTheConsole) {
  struct longWrite {
    const char* name;
    std::string text;
    std::string kept;  // how the log ends
    bool notice;       // a notice of what is left out
    bool bannerAside;  // the banner's file was set aside first
  };
  std::string manyLines;
  for (int i = 0; static_cast<int64_t>(manyLines.size()) <= 2 * launcherLogRotateAt; ++i) {
    manyLines += fmt::format("stack frame {}\n", i);
  }
  const std::string lastFrame = manyLines.substr(manyLines.rfind('\n', manyLines.size() - 2) + 1);
  const std::string exact(static_cast<size_t>(launcherLogRotateAt) - 1, 'e');
  const std::vector<longWrite> cases = {
      {"many lines keep their last ones", manyLines, lastFrame, true, true},
      {"one line longer than the limit", std::string(static_cast<size_t>(launcherLogRotateAt), '#'), "", true, false},
      {"a write exactly at the limit", exact + "\n", exact + "\n", false, true},
  };
  for (const longWrite& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    auto opened = openLauncherLog(state.path());
    ASSERT_OK(opened);
    auto console = std::make_shared<launchertest::RecordingWriter>();
    launcherTee tee(console.get(), *opened);
    WriteResult r = tee.Write(c.text);
    EXPECT_EQ(r.n, c.text.size());
    EXPECT_EQ(console->text(), c.text);
    ASSERT_OK((*opened)->Close());
    const std::string text = logText(state);
    EXPECT_LE(static_cast<int64_t>(text.size()), launcherLogRotateAt);
    EXPECT_TRUE(text.ends_with(c.kept)) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    const size_t notice = text.find(" bytes of this entry left out: it is longer than the log's limit]\n");
    EXPECT_EQ(notice != std::string::npos, c.notice);
    if (c.notice) {
      // The notice is a line of its own just before what is kept, and
      // counts exactly what is missing.
      const size_t start = text.rfind('\n', notice) + 1;
      const size_t end = text.find('\n', notice) + 1;
      const size_t left = c.text.size() - (text.size() - end);
      EXPECT_EQ(text.substr(start, end - start), launcherLogLeftOutNotice(left));
    }
    // The banner went aside with the file it was in when the write needed
    // the whole file.
    EXPECT_EQ(platform::ReadFile(state / "logs/launcher.log.1").value_or("").ends_with(" launcher start ---\n"),
              c.bannerAside);
  }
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

  // An open line that ends the file at its limit is ended there, and the
  // next entry begins the new file: no line is split between the two.
  TempDir full;
  auto opened = openLauncherLog(full.path());
  ASSERT_OK(opened);
  const int64_t banner2 = static_cast<int64_t>(logText(full).size());
  (*opened)->Write(std::string(static_cast<size_t>(launcherLogRotateAt - banner2 - 1), 'o'));
  (*opened)->Write("no room");
  ASSERT_OK((*opened)->Close());
  const std::string aside = platform::ReadFile(full / "logs/launcher.log.1").value_or("");
  EXPECT_EQ(static_cast<int64_t>(aside.size()), launcherLogRotateAt);
  EXPECT_TRUE(aside.ends_with("o\n")) << aside.substr(aside.size() - 100);
  EXPECT_EQ(logText(full), "no room\n");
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
