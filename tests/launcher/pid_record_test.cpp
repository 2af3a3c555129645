// The server's process record and its claim: parsing, publication over
// absent, dead, live, legacy and malformed records, the claim's
// displacement and release, the restart hand-over with a real child, and
// two servers starting on one record at once.
#include "internal/launcher/pid_record.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "internal/launcher/identity.h"
#include "internal/launcher/service_record.h"
#include "internal/platform/file.h"
#include "internal/platform/proc.h"
#include "tests/launcher/child.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::launcher {
namespace {

using testing::TempDir;

// Drives the record functions against real files and real processes, so that liveness and the
// recorded executable are decided by the system and not by fakes. Helpers supply a live foreign
// process, a live copy of this program and a dead id; tables then check both the result and the
// bytes left on disk. Failures are forced by wrapping single entries of persist::fileOps. Two
// registered child programs run the same publication in processes of their own and report through
// exit codes or files. The short timing here keeps refused claims quick, and its 2 s lies below
// the 3 s by which the claim test ages its files.
const pidClaimTiming kFast{2 * core::Second, 300 * core::Millisecond, 5 * core::Millisecond};
const std::string kGen = "0123456789abcdef0123456789abcdef";

// A process running /bin/sleep, killed and reaped at scope end.
struct sleeper {
  launchertest::Child c = launchertest::startChild({"/bin/sleep", "30"});
  sleeper() {
    // Until the child has executed sleep its image is another program, and a record naming sleep
    // would not match it. Waiting here keeps the liveness cases from depending on how fast the
    // child starts.
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto img = platform::ProcessImage(c.pid);
      return img && img->ends_with("/sleep");
    })) << "the sleeper never ran sleep";
  }
  ~sleeper() {
    ::kill(c.pid, SIGKILL);
    (void)launchertest::finish(c);
  }
};

// A copy of this program (same image) that waits until killed.
struct selfCopy {
  // The fork happens in the member's initializer, so the child also enters the constructor, with
  // pid 0.
  pid_t pid = ::fork();
  selfCopy() {
    if (pid == 0) {
      // The child must never leave the constructor, or it would go on to run the tests as a second
      // process. The loop is needed because pause returns after a handled signal.
      for (;;) ::pause();
    }
  }
  ~selfCopy() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The id of a process that has ended and been reaped.
pid_t deadPID() {
  // _exit keeps the child from running exit handlers or flushing output buffers inherited from the
  // test. The waitpid matters as much: an unreaped child is a zombie whose id still exists.
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

std::string ownExe() { return *canonicalExecutable(); }

// Looks at direct entries only, so files inside a subfolder have to be listed separately. An empty
// result shows that no claim or staged file was left beside the kept name.
std::vector<std::string> pidRecordLeftovers(const TempDir& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != keep) names.push_back(e.path().filename());
  }
  return names;
}

TEST(ParsePIDRecord, Table) {
  // The text must survive a round trip: marshal has to give back exactly the bytes that were
  // parsed.
  const std::string good = fmt::format("VEMO_PID_V1\npid=42\nexecutable=/opt/vemo/bin/vemo\ngeneration={}\n", kGen);
  auto r = parsePIDRecord(good);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (pidRecord{42, "/opt/vemo/bin/vemo", kGen}));
  EXPECT_EQ(r->marshal(), good);

  struct Case {
    std::string raw, want;  // want "" = parses
  };
  // Each row departs from the accepted form in one respect. The last newline may be missing and
  // upper-case hex is accepted, but 31 digits, a "g", swapped fields, a signed pid, a relative or
  // unnormalized path and a second trailing newline are all refused.
  const Case cases[] = {
      {"VEMO_PID_V1\npid=42\nexecutable=/v\ngeneration=0123456789ABCDEF0123456789ABCDEF", ""},
      {"VEMO_PID_V1\npid=42\nexecutable=/v\ngeneration=0123456789abcdef0123456789abcde\n",
       "invalid process generation"},
      {"VEMO_PID_V1\npid=42\nexecutable=/v\ngeneration=0123456789abcdef0123456789abcdeg\n",
       "invalid process generation"},
      {"VEMO_PID_V1\nexecutable=/v\npid=42\ngeneration=" + kGen + "\n", "malformed PID record fields"},
      {"VEMO_PID_V1\npid=1\nexecutable=/v\ngeneration=" + kGen + "\n", "invalid PID"},
      {"VEMO_PID_V1\npid=+42\nexecutable=/v\ngeneration=" + kGen + "\n", "invalid PID"},
      {"VEMO_PID_V1\npid=42\nexecutable=v\ngeneration=" + kGen + "\n", "invalid executable path"},
      {"VEMO_PID_V1\npid=42\nexecutable=/a/../v\ngeneration=" + kGen + "\n", "invalid executable path"},
      {"VEMO_PID_V1\npid=42\nexecutable=\ngeneration=" + kGen + "\n", "invalid executable path"},
      {"VEMO_PID_V1\npid=42\nexecutable=/v\n", "unsupported or malformed PID record"},
      {"VEMO_PID_V1\npid=42\nexecutable=/v\ngeneration=" + kGen + "\n\n", "unsupported or malformed PID record"},
      {"VEMO_PID_V2\npid=42\nexecutable=/v\ngeneration=" + kGen + "\n", "unsupported or malformed PID record"},
      {"42\n", "unsupported or malformed PID record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parsePIDRecord(c.raw);
    if (c.want.empty()) {
      EXPECT_OK(got);
    } else {
      // Leaves the test at once if parsing succeeded, so error() is not asked of a result that
      // holds a value.
      ASSERT_ERR(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }

  // Surrounding white space is dropped, but the rest must be a number as a whole: "42x" is not
  // read as 42. Pid 1 is refused here as it is in the current format.
  EXPECT_EQ(legacyPID(" \n4242\t\n"), 4242);
  EXPECT_EQ(legacyPID("1"), std::nullopt);
  EXPECT_EQ(legacyPID("42x"), std::nullopt);
  // The pid is found behind another line, so its position after the header is not fixed.
  EXPECT_EQ(claimProcessID("VEMO_PID_CLAIM_V1\ntoken=x\npid=77\n"), 77);
  EXPECT_EQ(claimProcessID("VEMO_PID_CLAIM_V1\npid=x\npid=77\n"), std::nullopt);  // the first pid= line counts
  EXPECT_EQ(claimProcessID("VEMO_PID_CLAIM_V1\ntoken=x\n"), std::nullopt);
  EXPECT_EQ(claimBytes("tok", 9), "VEMO_PID_CLAIM_V1\ntoken=tok\npid=9\n");
}

TEST(WriteOwnedPID, PublishesHoldsAndClears) {
  TempDir dir;
  // The data folder does not exist yet; publication has to create it.
  const std::string path = dir / "data/vemo.pid";
  auto owned = writeOwnedPID(path);
  ASSERT_OK(owned);
  EXPECT_EQ(owned->record.PID, ::getpid());
  EXPECT_EQ(owned->record.Executable, ownExe());
  EXPECT_EQ(owned->record.Generation.size(), 32u);
  EXPECT_EQ(*platform::ReadFile(path), owned->record.marshal());
  EXPECT_EQ(platform::Stat(path)->Perm(), 0600u);
  EXPECT_GE(owned->held.fd(), 0);
  // The record sits one level down, so this checks only that nothing was staged beside the data
  // folder; the loop below checks inside it.
  EXPECT_EQ(pidRecordLeftovers(dir, "data"), std::vector<std::string>{});
  std::vector<std::string> inData;
  for (const auto& e : std::filesystem::directory_iterator(dir / "data")) inData.push_back(e.path().filename());
  EXPECT_EQ(inData, std::vector<std::string>{"vemo.pid"});  // no claim, no staged record

  // Our own live record refuses a second start of this process.
  auto again = writeOwnedPID(path);
  // There is no exception for the caller's own pid: it is alive and runs the recorded executable,
  // which is enough to refuse.
  ASSERT_ERR(again);
  EXPECT_EQ(again.error().message(), fmt::format("VE MO is already running as PID {}", ::getpid()));

  // Clearing with another generation leaves it; with the owner removes it.
  pidRecord other = owned->record;
  // Pid and executable stay equal, so the generation alone must tell the two owners apart. The
  // mismatch is reported as success, because a record owned by someone else is no error for the
  // one clearing.
  other.Generation = kGen;
  EXPECT_OK(clearOwnedPID(path, other));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_OK(clearOwnedPID(path, owned->record));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_OK(clearOwnedPID(path, owned->record));  // absent: nothing to do
  EXPECT_FALSE(std::filesystem::exists(path + ".claim"));
}

// Which existing records are replaced and which refuse the start, with the
// mend: a recorded pid counts only while it runs the recorded executable.
TEST(WriteOwnedPID, ExistingRecords) {
  sleeper s;
  selfCopy copy;
  ASSERT_GT(copy.pid, 0);
  // The canonical path is needed because /bin/sleep may be reached through a symbolic link, while
  // a running process is known by its real file.
  const std::string sleepExe = *canonicalServiceExecutable("/bin/sleep");
  const pid_t dead = deadPID();
  struct Case {
    std::string name, raw, want;  // want "" = replaced
  };
  // Builds records in the current format; the legacy rows below write a bare number instead.
  auto rec = [](int64_t pid, const std::string& exe) { return pidRecord{pid, exe, kGen}.marshal(); };
  // The sleeper's pid appears with both outcomes: recorded with sleep's path it refuses the start,
  // recorded with this program's path it counts as reused and is replaced. A legacy record names
  // no executable, so this program's own is the measure: the copy refuses, the sleeper does not.
  // Pid 1 fails the parser, and the text is no bare number either, so it ends as malformed.
  const Case cases[] = {
      {"dead process", rec(dead, ownExe()), ""},
      {"live process of the recorded executable", rec(s.c.pid, sleepExe),
       fmt::format("VE MO is already running as PID {}", s.c.pid)},
      {"live process of another executable (pid reused)", rec(s.c.pid, ownExe()), ""},
      {"legacy record of a dead process", fmt::format("  {}\n", dead), ""},
      {"legacy record of a live copy of this program", fmt::format("{}\n", copy.pid),
       fmt::format("legacy PID record refers to live process {}", copy.pid)},
      {"legacy record of a live other program (pid reused)", fmt::format("{}\n", s.c.pid), ""},
      {"malformed", "not a pid\n", "existing PID ownership record is malformed and was preserved"},
      {"record with pid 1 and no legacy form", rec(1, ownExe()),
       "existing PID ownership record is malformed and was preserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Write("vemo.pid", c.raw);
    auto owned = writeOwnedPID(path, persist::osFileOps(), kFast);
    if (c.want.empty()) {
      ASSERT_OK(owned);
      EXPECT_EQ(*platform::ReadFile(path), owned->record.marshal());
    } else {
      ASSERT_ERR(owned);
      EXPECT_EQ(owned.error().message(), c.want);
      // A refused start must leave the existing record byte for byte, malformed ones included.
      EXPECT_EQ(*platform::ReadFile(path), c.raw);
    }
    // Holds for both outcomes: neither a replacement nor a refusal may leave its claim or a staged
    // file.
    EXPECT_EQ(pidRecordLeftovers(dir, "vemo.pid"), std::vector<std::string>{});
  }
}

TEST(WriteOwnedPID, RestartParentRule) {
  sleeper parent;
  const std::string sleepExe = *canonicalServiceExecutable("/bin/sleep");
  // The recorded process is alive and runs the recorded executable, so this record would normally
  // refuse the start. Only the hand-over rule can let it be replaced.
  const pidRecord theirs{parent.c.pid, sleepExe, kGen};
  struct Case {
    std::string name;
    pidProcessView view;
    bool replaced;
  };
  // The first row matches the record in parent pid, executable and generation; every later row
  // changes just one of these and must be refused.
  const Case cases[] = {
      {"handed over", {0, parent.c.pid, sleepExe, kGen, true}, true},
      {"upper-case generation differs byte for byte",
       {0, parent.c.pid, sleepExe, "0123456789ABCDEF0123456789ABCDEF", true}, false},
      {"no generation given", {0, parent.c.pid, sleepExe, "", true}, false},
      {"not our parent", {0, ::getppid(), sleepExe, kGen, true}, false},
      {"parent of another executable", {0, parent.c.pid, ownExe(), kGen, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Write("vemo.pid", theirs.marshal());
    auto owned = writeOwnedPID(path, persist::osFileOps(), kFast, c.view);
    EXPECT_EQ(owned.has_value(), c.replaced);
    if (!c.replaced) {
      EXPECT_EQ(*platform::ReadFile(path), theirs.marshal());
    }
  }
}

TEST(PIDClaim, DisplacementWaitingAndRelease) {
  TempDir dir;
  const std::string record = dir / "vemo.pid";
  const std::string claim = record + ".claim";
  // Three seconds back is past the 2 s in kFast, so a claim given this time counts as old.
  const core::Time old = core::Now().Add(-3 * core::Second);
  struct Case {
    std::string name, bytes;
    bool aged, displaced;
  };
  // Age and owner are both needed: a dead owner's claim stays while it is young, and an old claim
  // stays while its owner lives. An old claim that names no pid has no owner to protect it and is
  // displaced.
  const Case cases[] = {
      {"old, dead pid", claimBytes("t", deadPID()), true, true},
      {"old, no pid", "VEMO_PID_CLAIM_V1\ntoken=t\n", true, true},
      {"old, live pid", claimBytes("t", ::getpid()), true, false},
      {"young, dead pid", claimBytes("t", deadPID()), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused case leaves its claim in place, so it is cleared before the next one is written.
    std::filesystem::remove(claim);
    dir.Write("vemo.pid.claim", c.bytes, 0600);
    // The file was only just written, so without this it would count as young.
    if (c.aged) {
      ASSERT_OK(platform::Chtimes(claim, old, old));
    }
    auto got = acquirePIDClaim(record, persist::osFileOps(), kFast);
    if (c.displaced) {
      ASSERT_OK(got);
      EXPECT_TRUE(got->owns());
      got->release();
      EXPECT_FALSE(std::filesystem::exists(claim));
    } else {
      ASSERT_ERR(got);
      EXPECT_EQ(got.error().message(), "another VE MO process is acquiring PID ownership");
      // The waiting process must not touch a claim it could not take.
      EXPECT_EQ(*platform::ReadFile(claim), c.bytes);
    }
    EXPECT_EQ(pidRecordLeftovers(dir, "vemo.pid.claim"), std::vector<std::string>{});
  }

  // A young claim released in time is waited for: its holder releases it
  // once the first attempt was refused, so the claim is taken on a later one.
  std::filesystem::remove(claim);
  dir.Write("vemo.pid.claim", claimBytes("t", ::getpid()), 0600);
  int attempts = 0;
  persist::fileOps releasing = persist::osFileOps();
  // The init-capture copies the original function before the assignment replaces it; the wrapper
  // would otherwise call itself.
  releasing.createExclusive = [&, create = releasing.createExclusive](const std::string& path, mode_t perm) {
    // Only attempts on the claim are counted. Attempt 1 meets the file and is refused; attempt 2
    // removes it first and then creates its own, so the count ends at exactly 2.
    if (path == claim && ++attempts == 2) std::filesystem::remove(claim);
    return create(path, perm);
  };
  auto waited = acquirePIDClaim(record, releasing, kFast);
  ASSERT_OK(waited);
  EXPECT_EQ(attempts, 2);

  // A release never deletes a claim that is no longer the holder's.
  std::filesystem::remove(claim);
  // Puts foreign bytes under the same name while the earlier holder still believes it owns the
  // claim. Release has to compare what is there, not just the path.
  dir.Write("vemo.pid.claim", "someone else's\n", 0600);
  waited->release();
  EXPECT_EQ(*platform::ReadFile(claim), "someone else's\n");
  EXPECT_FALSE(waited->owns());
  EXPECT_EQ(pidRecordLeftovers(dir, "vemo.pid.claim"), std::vector<std::string>{});
}

// A publication that finds its claim gone fails and leaves nothing.
TEST(WriteOwnedPID, LostClaim) {
  TempDir dir;
  const std::string path = dir / "vemo.pid";
  persist::fileOps ops = persist::osFileOps();
  // Staging the record is the first step after the claim that the test can hook, so the claim
  // vanishes when it is already held but nothing is published yet.
  ops.createTmp = [base = ops.createTmp, path](const std::string& folder, const std::string& pattern) {
    std::filesystem::remove(path + ".claim");  // taken away between the claim and the publication
    return base(folder, pattern);
  };
  auto owned = writeOwnedPID(path, ops, kFast);
  ASSERT_ERR(owned);
  EXPECT_EQ(owned.error().message(), "PID ownership claim was lost");
  // Neither the record nor the staged file may remain, since another process could own the path by
  // now.
  EXPECT_EQ(pidRecordLeftovers(dir, ""), std::vector<std::string>{});
}

TEST(WaitForPIDSuccessor, ReadsAtLeastOnceAndTimesOut) {
  TempDir dir;
  const pidRecord parent{100, "/v", kGen};
  const std::string path = dir.Write("vemo.pid", parent.marshal());
  // With a wait of zero the record is still read once: here it names the parent, so the call
  // fails, and the same zero wait succeeds below once pid 200 is recorded.
  core::Error err = waitForPIDSuccessor(path, parent, 200, core::Duration(0));
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "restart child 200 did not claim the PID record");
  dir.Write("vemo.pid", pidRecord{200, "/v", "ffffffffffffffffffffffffffffffff"}.marshal());
  EXPECT_OK(waitForPIDSuccessor(path, parent, 200, core::Duration(0)));
  // The pid is right, but the executable differs from the parent's "/v", so this is not accepted
  // as the successor.
  dir.Write("vemo.pid", pidRecord{200, "/w", "ffffffffffffffffffffffffffffffff"}.marshal());
  EXPECT_ERR(waitForPIDSuccessor(path, parent, 200, 30 * core::Millisecond));
}

// A restart child: publishes over its parent's record when its
// VEMO_PID_PARENT_GENERATION matches; exits 0 on success, 3 when refused.
const bool kSuccessor = testsupport::RegisterKillChild("pid-successor", [](std::string_view arg) {
  auto owned = writeOwnedPID(std::string(arg));
  if (owned) ::_exit(0);
  // The temporary stream is closed at the end of this statement, so the message is on disk before
  // _exit, which runs no destructors.
  std::ofstream(std::string(arg) + ".error") << owned.error().message();
  ::_exit(3);
});

int exitCodeOf(pid_t pid) {
  int status = 0;
  // A child ended by a signal gives -1, which cannot be confused with a real exit code of 0 to
  // 255.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(WriteOwnedPID, RestartHandOverToARealChild) {
  TempDir dir;
  const std::string path = dir / "vemo.pid";
  auto parent = writeOwnedPID(path);
  ASSERT_OK(parent);
  {
    // The child's parent is right but the generation is not, so it must refuse with code 3 and
    // leave the record alone.
    testsupport::ScopedEnv env("VEMO_PID_PARENT_GENERATION", "ffffffffffffffffffffffffffffffff");
    const pid_t child = testsupport::StartKillChild("pid-successor", path);
    ASSERT_GT(child, 0);
    EXPECT_EQ(exitCodeOf(child), 3);
    EXPECT_EQ(*platform::ReadFile(path + ".error"), fmt::format("VE MO is already running as PID {}", ::getpid()));
    EXPECT_EQ(*platform::ReadFile(path), parent->record.marshal());
  }
  // The blank and the newline around the generation are deliberate: the child has to accept the
  // value in spite of them.
  testsupport::ScopedEnv env("VEMO_PID_PARENT_GENERATION", (" " + parent->record.Generation + "\n").c_str());
  const pid_t child = testsupport::StartKillChild("pid-successor", path);
  ASSERT_GT(child, 0);
  // Only the hand-over matters here, not how fast a loaded machine starts
  // the child: the wait is generous.
  EXPECT_OK(waitForPIDSuccessor(path, parent->record, child, 60 * core::Second));
  // The child is reaped only after the wait, so its id cannot pass to another process while the
  // record is being watched.
  EXPECT_EQ(exitCodeOf(child), 0);
  auto now = parsePIDRecord(*platform::ReadFile(path));
  ASSERT_OK(now);
  EXPECT_EQ(now->PID, child);
  // The parent's clear leaves its successor's record.
  EXPECT_OK(clearOwnedPID(path, parent->record));
  // The parent's late clear compares records, so it cannot remove what the child now owns.
  EXPECT_EQ(parsePIDRecord(*platform::ReadFile(path))->PID, child);
}

// A server: publishes, reports "ok" or the error in <dir>/result-<pid>,
// and on success stays alive until killed.
const bool kServer = testsupport::RegisterKillChild("pid-server", [](std::string_view arg) {
  const std::string dir(arg);
  auto owned = writeOwnedPID(dir + "/vemo.pid");
  {
    // Written under a temporary name and closed by the inner scope before the rename, so the
    // polling test never reads half a result.
    std::ofstream out(fmt::format("{}/result-{}.tmp", dir, ::getpid()));
    out << (owned ? std::string("ok") : owned.error().message());
  }
  std::filesystem::rename(fmt::format("{}/result-{}.tmp", dir, ::getpid()), fmt::format("{}/result-{}", dir, ::getpid()));
  if (!owned) ::_exit(1);
  // Bounds the life of a forgotten child: 300 rests of 100 ms are about 30 s. The owned record
  // stays in scope all that time.
  for (int i = 0; i < 300; ++i) ::usleep(100000);
  ::_exit(0);
});

TEST(WriteOwnedPID, TwoServersOnOneRecordAtOnce) {
  // The order of the two starts is up to the scheduler, so several rounds give different
  // interleavings a chance.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const pid_t a = testsupport::StartKillChild("pid-server", dir.path());
    const pid_t b = testsupport::StartKillChild("pid-server", dir.path());
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    auto result = [&](pid_t p) -> std::string {
      // Gives up after 1000 rests of 10 ms, about 10 s, and returns a text that fails the checks
      // below.
      for (int i = 0; i < 1000; ++i) {
        if (auto r = platform::ReadFile(fmt::format("{}/result-{}", dir.path(), p))) return *r;
        ::usleep(10000);
      }
      return "no result";
    };
    // Both results are read before either server is killed. Ending the winner earlier would let
    // the loser find a dead owner and take the record too.
    const std::string ra = result(a), rb = result(b);
    ::kill(a, SIGKILL);
    ::kill(b, SIGKILL);
    ::waitpid(a, nullptr, 0);
    ::waitpid(b, nullptr, 0);
    // If neither reported "ok" this falls to b, and the count on the next line fails.
    const pid_t winner = ra == "ok" ? a : b;
    EXPECT_EQ((ra == "ok") + (rb == "ok"), 1) << ra << " / " << rb;
    EXPECT_EQ(winner == a ? rb : ra, fmt::format("VE MO is already running as PID {}", winner));
    auto now = parsePIDRecord(*platform::ReadFile(dir / "vemo.pid"));
    ASSERT_OK(now);
    // SIGKILL leaves the winner no chance to clear, so its record is still there to be read.
    EXPECT_EQ(now->PID, winner);
    EXPECT_FALSE(std::filesystem::exists(dir / "vemo.pid.claim"));
  }
}

// Where the file system refuses hard links, both records are published by a
// rename that never replaces.
TEST(PublishWithoutReplacing, FallsBackToRenameWhereLinksAreRefused) {
  TempDir dir;
  persist::fileOps ops = persist::osFileOps();
  // EPERM stands for a file system without hard links and sends publication to the rename.
  ops.link = [](const std::string& from, const std::string& to) { return core::NewLinkError("link", from, to, EPERM); };
  const std::string service = dir / "vemo-qdrant.pid";
  ASSERT_OK(writeServiceRecordAtomic(service, "first\n", ops));
  EXPECT_EQ(*platform::ReadFile(service), "first\n");
  core::Error again = writeServiceRecordAtomic(service, "second\n", ops);
  ASSERT_ERR(again);
  // 17 is EEXIST on Linux: the rename must fail on an existing name just as a link would, and the
  // first record stays.
  EXPECT_EQ(again.message(), "OWN-RECORD-PUBLISH / OS error 17");
  EXPECT_EQ(*platform::ReadFile(service), "first\n");

  // The server record: published, a live record then refuses, and a
  // withdrawal that must put a record back does so without a link.
  const std::string pid = dir / "vemo.pid";
  auto owned = writeOwnedPID(pid, ops, kFast);
  ASSERT_OK(owned);
  EXPECT_EQ(*platform::ReadFile(pid), owned->record.marshal());
  // The expected bytes differ from the stored "first\n", so the record must be back under its name
  // afterwards, with link still refusing.
  removeLauncherServiceRecordIfSame(service, "other\n", ops);
  EXPECT_EQ(*platform::ReadFile(service), "first\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vemo-qdrant.pid", "vemo.pid"}));

  // Another refusal of the link is returned as it is.
  ops.link = [](const std::string& from, const std::string& to) { return core::NewLinkError("link", from, to, EXDEV); };
  core::Error other = writeServiceRecordAtomic(dir / "other.pid", "x\n", ops);
  ASSERT_ERR(other);
  EXPECT_EQ(other.message(), "OWN-RECORD-PUBLISH / OS error 18");
}

}  // namespace
}  // namespace vemo::launcher
