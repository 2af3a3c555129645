/*
 * Checks the log's line format, time stamp, behaviour under threads and default destination. Most
 * tests install a LogCapture, which routes lines into a vector through SetLogOutput and controls
 * the time zone while it lives. The last one swaps the process's standard error for a temporary
 * file instead. Output sink, TZ and file descriptor are process-wide, so each test has to put back
 * what it changed.
 */
#include "internal/core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/core/time.h"

namespace vemo::core {
namespace {

// Collects log lines and restores standard error on exit; pins TZ to UTC.
class LogCapture {
 public:
  LogCapture() {
    // Copied into a string, because the pointer from getenv may become invalid once setenv
    // replaces the variable.
    if (const char* old = std::getenv("TZ")) oldTZ_ = old;
    setenv("TZ", "UTC", 1);
    tzset();
    // The sink holds this, so the capture must stay at one address and outlive any logging that
    // uses it.
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // Detached before the members are destroyed, so that later lines do not reach a dead mutex and
    // vector.
    SetLogOutput(nullptr);
    if (oldTZ_) {
      setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      // TZ was absent at the start; unset and empty are different settings, so it is removed
      // rather than set to "".
      unsetenv("TZ");
    }
    tzset();
  }
  // Returns a copy made under the lock, so callers can walk it while other threads still log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<std::string> oldTZ_;
};

TEST(Log, AddsNewlineOnlyWhenMissing) {
  EXPECT_EQ(FormatLogLine("S ", "hello"), "S hello\n");
  EXPECT_EQ(FormatLogLine("S ", "hello\n"), "S hello\n");
  EXPECT_EQ(FormatLogLine("S ", ""), "S \n");
  EXPECT_EQ(FormatLogLine("S ", "a\nb"), "S a\nb\n");
  EXPECT_EQ(FormatLogLine("S ", "two\n\n"), "S two\n\n");
}

TEST(Log, PrefixIsLocalTimeStamp) {
  LogCapture capture;
  const Time before = Now();
  Logf("indexed {} files in {}", 3, (1500 * Millisecond).String());
  Log("done\n");
  const Time after = Now();
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string& line = lines[0];
  ASSERT_GE(line.size(), 20u);
  // "YYYY/MM/DD HH:MM:SS "
  for (size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/') << line;
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line[16], ':');
  EXPECT_EQ(line[19], ' ');
  EXPECT_EQ(line.substr(20), "indexed 3 files in 1.5s\n");
  EXPECT_EQ(lines[1].substr(20), "done\n");
  // The stamp lies between the clock readings around the call (to the second).
  const std::string stamp = line.substr(0, 19);
  // Fields are zero-padded and run from year to second, so comparing the strings as text orders
  // them by time.
  const std::string lo = before.Format("2006/01/02 15:04:05");
  const std::string hi = after.Format("2006/01/02 15:04:05");
  EXPECT_LE(lo, stamp);
  EXPECT_GE(hi, stamp);
}

TEST(Log, StampFollowsTheLocalZone) {
  LogCapture capture;
  setenv("TZ", "Asia/Tokyo", 1);  // restored to the saved value by the capture
  tzset();
  const Time before = Now();
  Log("x");
  const Time after = Now();
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The stamp shows the Tokyo wall clock, nine hours ahead of UTC.
  const std::string stamp = lines[0].substr(0, 19);
  const char* layout = "2006/01/02 15:04:05";
  EXPECT_TRUE(stamp >= before.Format(layout) && stamp <= after.Format(layout)) << stamp;
  EXPECT_EQ(before.Offset(), 9 * 3600);
  // Guards against a stamp in UTC: the same instant must read later in Tokyo, and the date comes
  // first, so this holds across midnight too.
  EXPECT_LT(before.UTC().Format(layout), stamp);
}

TEST(Log, ConcurrentLinesStayWhole) {
  LogCapture capture;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    // The first newline being the last character proves there is exactly one, so two messages run
    // together would fail here.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    ASSERT_TRUE(line.ends_with(std::string(100, 'x') + "\n")) << line;
  }
}

TEST(Log, DefaultsToStandardError) {
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(tmp), STDERR_FILENO), 0);
  SetLogOutput(nullptr);
  Log("to stderr");
  // Restored before the remaining checks, since a failing ASSERT returns from the test at once.
  dup2(saved, STDERR_FILENO);
  close(saved);
  // The duplicated descriptor shares its file offset with tmp, so the write left the position at
  // the end of the line.
  std::rewind(tmp);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, tmp);
  std::fclose(tmp);
  const std::string got(buf, n);
  // Twenty characters of stamp and space, then ten for "to stderr" and its newline.
  ASSERT_EQ(got.size(), 20u + 10u) << got;
  EXPECT_EQ(got.substr(20), "to stderr\n");
}

}  // namespace
}  // namespace vemo::core
