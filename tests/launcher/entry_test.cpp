// The process entry's choices: the console hold and running with it, and
// the help text of the command line.
#include "internal/launcher/entry.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/launcher/server_run.h"
#include "tests/launcher/recording_writer.h"

namespace vemo::launcher {
namespace {

// Hands out its chunks one read at a time, then the end of input or an error.
class scriptedReader : public Reader {
 public:
  scriptedReader(std::deque<std::string> chunks, bool failAtEnd) : chunks_(std::move(chunks)), fail_(failAtEnd) {}
  core::Result<size_t> Read(std::span<char> out) override {
    ++reads;
    if (chunks_.empty()) {
      if (fail_) return std::unexpected(core::NewError("read /dev/stdin: input/output error"));
      return size_t{0};
    }
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    std::copy(c.begin(), c.end(), out.begin());
    return c.size();
  }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  bool fail_;
};

TEST(ShouldHoldConsole, OnlyALauncherRunWhoseWindowWouldVanish) {
  const consoleHoldConditions all{false, true, true};
  struct Case {
    std::vector<std::string> args;
    consoleHoldConditions c;
    bool want;
  };
  const Case cases[] = {
      {{}, all, true},
      {{"--repair"}, all, true},
      {{"--repair", "-serve"}, all, false},
      {{"--repair-library"}, all, true},
      {{"--repair-library", "--repair"}, all, false},
      {{"-serve"}, all, false},
      {{"-repair"}, all, false},
      {{}, {true, true, true}, false},    // installed
      {{}, {false, false, true}, false},  // input redirected from a file
      {{}, {false, true, false}, false},  // the window stays
  };
  for (const Case& c : cases) EXPECT_EQ(shouldHoldConsole(c.args, c.c), c.want) << ::testing::PrintToString(c.args);
  // On this system the window never vanishes, so the hold never happens.
  EXPECT_FALSE(currentConsoleHoldConditions().windowWillVanish);
  EXPECT_FALSE(shouldHoldConsole({}));
}

TEST(HoldConsoleForClose, ReadsToTheFirstLineBreak) {
  const std::string prompt = "\nPress Enter to close this window. ";
  {
    launchertest::RecordingWriter out;
    scriptedReader in({"ab", "c\nrest"}, false);
    holdConsoleForClose(out, &in);
    EXPECT_EQ(out.text(), prompt);
    EXPECT_EQ(in.reads, 2);
  }
  for (bool fail : {false, true}) {
    launchertest::RecordingWriter out;
    scriptedReader in({"no line break"}, fail);
    holdConsoleForClose(out, &in);
    EXPECT_EQ(out.text(), prompt + "\n") << fail;
  }
  launchertest::RecordingWriter out;
  holdConsoleForClose(out, nullptr);
  EXPECT_EQ(out.text(), prompt + "\n");
}

TEST(RunThenClose, ReturnsTheRunsCodeAndHoldsOnlyWhenAsked) {
  for (bool hold : {false, true}) {
    launchertest::RecordingWriter out;
    scriptedReader in({"\n"}, false);
    int ran = 0;
    EXPECT_EQ(runThenClose(hold, [&] { return ++ran, 2; }, out, &in), 2);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(in.reads, hold ? 1 : 0);
    EXPECT_EQ(out.text().empty(), !hold);
  }
}

// The help names every command the program takes, the launcher's own
// stand-alone commands included, which the guide and the README name.
TEST(CommandLineHelp, ListsTheStandAloneRepairCommands) {
  vemo::launchertest::RecordingWriter out, err;
  EXPECT_EQ(runServer(serverRunOptions{}, {"-h"}, out, err), 0);
  const std::string help = err.text();
  EXPECT_TRUE(help.starts_with("Usage of vemo:\n")) << help;
  for (const char* line : {"  -backup\n", "  -restore string\n", "  -release-info\n", "  --repair\n",
                           "  --repair-library\n"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << " in\n" << help;
  }
  EXPECT_NE(help.find("(VE MO must be stopped)"), std::string::npos) << help;
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace vemo::launcher
