// A child process opens a ledger line and is killed just before each of
// the write's durable file steps in turn: the ledger that loads afterwards
// is healthy and holds the old lines or the new ones, never a torn file.
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/server/guide/zu_record.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/kill_points.h"
#include "tests/support/temp_dir.h"

namespace vemo::server {
namespace {

// The time is fixed and stored in the line itself, because the ledgers in this test are loaded
// with nullptr in the clock's place.
ZURecord recordKillLine(std::string what) {
  ZURecord r;
  r.Action = "open";
  r.What = std::move(what);
  r.Decision = "confirmed";
  r.At = core::Unix(1'780'000'000, 0);
  return r;
}

// The child: "<folder>|<step>".
const bool kRegistered = testsupport::RegisterKillChild("zu-open", [](std::string_view arg) {
  // The argument splits at the first bar, so "/tmp/a|3" gives folder "/tmp/a" and step "3". The
  // folder path itself must not contain a bar.
  auto [dir, step, found] = core::Cut(arg, "|");
  (void)found;
  auto counter = std::make_shared<std::atomic<int>>(0);
  persist::fileOps ops = testsupport::KillAtFileStep(persist::osFileOps(), std::stoi(std::string(step)), counter);
  auto l = zuLedger::load(std::string(dir), zuLedgerFileOpsOver(ops), nullptr);
  // Exit code 3 keeps a ledger error apart from a finished write, since the parent accepts only
  // SIGKILL or exit code 0.
  if (l->Err() || !l->Open(recordKillLine("third"))) ::_exit(3);
});

TEST(ZULedgerKill, OldOrNewNeverTorn) {
  ASSERT_TRUE(kRegistered);
  // The number of file steps is not written down here. The loop raises the step until a child gets
  // through its whole write without being killed.
  for (int step = 1;; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    vemo::testing::TempDir dir;
    std::vector<ZURecord> old;
    {
      // The inner block drops this ledger before the child starts, leaving two finished lines on
      // disk as the state to compare with.
      auto l = zuLedger::load(dir.path(), zuLedgerFileOpsOver(persist::osFileOps()), nullptr);
      ASSERT_OK(l->Open(recordKillLine("first")));
      ASSERT_OK(l->Open(recordKillLine("second")));
      old = l->List();
    }
    pid_t pid = testsupport::StartKillChild("zu-open", dir.path() + "|" + std::to_string(step));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
    }

    auto back = zuLedger::load(dir.path(), zuLedgerFileOpsOver(persist::osFileOps()), nullptr);
    ASSERT_OK(back->Err());
    std::vector<ZURecord> got = back->List();
    // A kill may fall before or after the new file takes effect, so both outcomes pass. A third
    // line must be complete and the first two unchanged.
    if (got.size() == 3u) {
      EXPECT_EQ(std::vector<ZURecord>(got.begin(), got.begin() + 2), old);
      EXPECT_EQ(got[2].ID, "zu-3");
      EXPECT_EQ(got[2].What, "third");
    } else {
      EXPECT_EQ(got, old);
    }
    if (!killed) {
      EXPECT_EQ(got.size(), 3u) << "a finished write is on disk";
      break;
    }
    ASSERT_LT(step, 40) << "the write never finished";
  }
}

}  // namespace
}  // namespace vemo::server
