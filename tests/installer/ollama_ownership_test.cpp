// The Ollama ownership record: its validity rules, bounds, token-guarded
// create, replace and remove, the bounded terminal text, the persistence of
// "stopped" with its terminal fallback, and the recovery of an earlier
// run's record (a record whose guardian and child are gone is cleared; a
// live one is waited for and then refused, naming the file).
#include "internal/installer/ollama_ownership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/utf8.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test gets its own install folder and a valid "intent" record for it. Other records are
// copies made by running(), so they carry the same token and target, and the create, replace and
// remove calls treat them as one owner's until a test swaps the token.
class OllamaOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp.Err());
    target = tmp.path();
    ::chmod(target.c_str(), 0700);
    auto token = newOllamaGuardianCapability();
    ASSERT_OK(token);
    intent.Schema = 1;
    intent.Token = *token;
    intent.Target = target;
    intent.Executable = "/opt/ollama/bin/ollama";
    intent.Host = "127.0.0.1:11434";
    intent.Phase = "intent";
  }
  // Keeps the token and target of intent, which is what lets the result replace a record created
  // from intent. The default process ids are plain numbers for tests that only validate, encode or
  // store; the recovery tests look at real processes and pass ids they made themselves.
  ollamaOwnershipRecord running(int64_t guardian = 4242, int64_t child = 4343) const {
    ollamaOwnershipRecord r = intent;
    r.Phase = "running";
    r.Control = "127.0.0.1:5000";
    r.GuardianPID = guardian;
    r.ChildPID = child;
    return r;
  }
  // The file name is spelled out here rather than asked of the code under test, so a change of
  // name there fails these tests.
  std::string path() const { return target + "/.vemo-installer-ollama-owner.json"; }
  // Puts bytes on disk without the validation that create and replace apply. The mode is set to
  // 0600 so that a refusal can only come from the content; a 0644 file is refused whatever it
  // holds.
  void writeRaw(std::string_view bytes) {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path().c_str(), 0600);
  }

  testing::TempDir tmp;
  std::string target;
  ollamaOwnershipRecord intent;
};

TEST_F(OllamaOwnership, AnIntentIsWrittenCompactAndReadBack) {
  ASSERT_OK(createOllamaOwnershipRecord(intent));
  std::ifstream in(path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compared byte for byte: key order, no spaces, guardian_pid written even when 0, the child id
  // and cleanup failure left out when unset, and one closing line feed.
  EXPECT_EQ(text, "{\"schema\":1,\"token\":\"" + intent.Token + "\",\"control\":\"\",\"target\":\"" + target +
                      "\",\"executable\":\"/opt/ollama/bin/ollama\",\"host\":\"127.0.0.1:11434\",\"phase\":\"intent\","
                      "\"guardian_pid\":0}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto read = readOllamaOwnershipRecord(target);
  ASSERT_OK(read.err);
  EXPECT_TRUE(read.exists);
  EXPECT_TRUE(sameOllamaOwnership(read.record, intent));
  // A second create fails and leaves the first.
  EXPECT_ERR(createOllamaOwnershipRecord(running()));
  // The refused record was in phase "running", so reading "intent" shows that the first file was
  // not overwritten.
  EXPECT_EQ(readOllamaOwnershipRecord(target).record.Phase, "intent");
}

// Each row takes a valid running record and breaks it in one respect, and the full message is
// compared, so a row passes only if the intended rule is the one that fires.
TEST_F(OllamaOwnership, ValidationRules) {
  struct row {
    std::string name;
    std::function<void(ollamaOwnershipRecord&)> change;
    std::string error;
  };
  // Some rows change several fields to leave one fault. "intent-pid" empties Control and ChildPID
  // so that only guardian 7 is premature; "awaiting-child" keeps child 4343 from running(), which
  // that phase does not allow. The target is compared as text, so a trailing slash makes it a
  // different install, and 65536 is one past the highest TCP port.
  for (const row& r : std::vector<row>{
           {"schema", [](auto& x) { x.Schema = 2; }, "unsupported Ollama ownership record schema 2"},
           {"trailing-separator", [&](auto& x) { x.Target = target + "/"; }, "Ollama ownership record targets a different install"},
           {"intent-pid", [](auto& x) { x.Phase = "intent"; x.Control = ""; x.GuardianPID = 7; x.ChildPID = 0; },
            "Ollama ownership intent contains premature process state"},
           {"awaiting-child", [](auto& x) { x.Phase = "awaiting-owner"; },
            "Ollama ownership awaiting-owner state has invalid process identity"},
           {"running-failure", [](auto& x) { x.CleanupFailure = "x"; }, "Ollama ownership running state contains a cleanup failure"},
           {"blank-failure", [](auto& x) { x.Phase = "cleanup-failed"; x.CleanupFailure = "   "; },
            "Ollama ownership cleanup-failed state has no terminal failure"},
           {"localhost-control", [](auto& x) { x.Control = "localhost:5000"; }, "Ollama ownership control address is not loopback"},
           {"phase", [](auto& x) { x.Phase = "paused"; }, "unknown Ollama ownership phase \"paused\""},
           {"host", [](auto& x) { x.Host = "0.0.0.0:11434"; }, "owned Ollama host must be loopback"},
           {"port", [](auto& x) { x.Host = "127.0.0.1:65536"; }, "owned Ollama host has an invalid port"},
           {"relative-exe", [](auto& x) { x.Executable = "bin/ollama"; }, "owned Ollama executable must be a clean absolute path"},
       }) {
    SCOPED_TRACE(r.name);
    // A fresh copy for each row, so that one row's damage does not reach the next.
    ollamaOwnershipRecord x = running();
    r.change(x);
    EXPECT_EQ(validateOllamaOwnershipRecord(x, target).message(), r.error);
  }
  // The host rule is wider than the control rule: "localhost:5000" is refused as a control address
  // above, while a host may be localhost in either case, another 127.x address or bracketed IPv6.
  for (const char* host : {"localhost:11434", "LocalHost:11434", "127.0.0.2:11434", "[::1]:11434"}) {
    ollamaOwnershipRecord x = running();
    x.Host = host;
    EXPECT_OK(validateOllamaOwnershipRecord(x, target)) << host;
  }
  ollamaOwnershipRecord noPort = running();
  noPort.Host = "127.0.0.1";
  EXPECT_THAT(validateOllamaOwnershipRecord(noPort, target).message(), ::testing::StartsWith("owned Ollama host is invalid: "));
}

TEST_F(OllamaOwnership, TheFileIsReadStrictlyAndWithinItsBound) {
  auto good = marshalOllamaOwnershipRecord(running());
  ASSERT_OK(good);
  std::string withKey = *good;
  // The text ends in "}" and a line feed, so size() - 2 is the index of the closing brace. The
  // insertion lands just before it and gives well-formed JSON whose only fault is the unknown key.
  withKey.insert(withKey.size() - 2, ",\"extra\":1");
  struct row {
    std::string name;
    std::string bytes;
    std::string error;
  };
  for (const row& r : std::vector<row>{
           {"extra-key", withKey, "decode Ollama ownership record: "},
           {"second-value", *good + *good, "Ollama ownership record contains a second JSON value"},
           {"empty", "", "Ollama ownership record size 0 is outside the safety bound"},
           {"too-large", std::string(4097, ' '), "Ollama ownership record size 4097 is outside the safety bound"},
       }) {
    SCOPED_TRACE(r.name);
    writeRaw(r.bytes);
    auto read = readOllamaOwnershipRecord(target);
    ASSERT_ERR(read.err);
    EXPECT_THAT(read.err.message(), ::testing::StartsWith(r.error));
    // exists is false although a file lies there, so a caller has to look at err before taking it
    // to mean that no record exists.
    EXPECT_FALSE(read.exists);
  }
  // The content is valid again, which leaves the 0644 mode as the only ground for refusal.
  writeRaw(*good);
  ::chmod(path().c_str(), 0644);
  EXPECT_ERR(readOllamaOwnershipRecord(target).err);
  fs::remove(path());
  // The link points at nothing. A read that followed it would find no file and might report no
  // record; the expected message shows that the link itself was examined.
  fs::create_symlink(tmp / "elsewhere", path());
  EXPECT_EQ(readOllamaOwnershipRecord(target).err.message(), "Ollama ownership record must be a regular no-follow file");

  // The 4,096-byte bound includes the line feed.
  ollamaOwnershipRecord big = running();
  // A failure text is refused in the running phase, so the record has to be in "cleanup-failed"
  // before its length can be varied.
  big.Phase = "cleanup-failed";
  big.CleanupFailure = "x";
  const size_t base = marshalOllamaOwnershipRecord(big)->size();
  // base already counts one x. With a base of 400, for example, 3697 x's replace that one and the
  // total is 399 + 3697 = 4096, the largest size allowed; the next x makes 4097.
  big.CleanupFailure = std::string(4096 - base + 1, 'x');
  EXPECT_OK(marshalOllamaOwnershipRecord(big));
  big.CleanupFailure += "x";
  EXPECT_EQ(marshalOllamaOwnershipRecord(big).error().message(), "Ollama ownership record is 4097 bytes, maximum 4096");
}

TEST_F(OllamaOwnership, OnlyTheSameTokenReplacesOrRemoves) {
  ollamaOwnershipRecord other = running();
  other.Token = *newOllamaGuardianCapability();
  // With no record on disk, replace fails with the same text as for another token's record: it
  // never creates one.
  EXPECT_EQ(replaceOllamaOwnershipRecord(other).message(), "Ollama ownership record changed before state transition");
  ASSERT_OK(createOllamaOwnershipRecord(intent));
  EXPECT_EQ(replaceOllamaOwnershipRecord(other).message(), "Ollama ownership record changed before state transition");
  ASSERT_OK(replaceOllamaOwnershipRecord(running()));
  EXPECT_EQ(readOllamaOwnershipRecord(target).record.Phase, "running");
  EXPECT_EQ(removeOllamaOwnershipRecord(target, other.Token).message(), "refusing to remove a different Ollama ownership record");
  // No stage file is ever left beside the record.
  for (const auto& e : fs::directory_iterator(target)) {
    EXPECT_EQ(e.path().filename().string().find(".stage."), std::string::npos) << e.path();
  }
  ASSERT_OK(removeOllamaOwnershipRecord(target, intent.Token));
  EXPECT_FALSE(fs::exists(path()));
  // Removing a record that is already gone succeeds, so a clean-up may be repeated.
  EXPECT_OK(removeOllamaOwnershipRecord(target, intent.Token));
}

TEST_F(OllamaOwnership, TerminalFailureTextIsBoundedValidUTF8) {
  // The prefix "TERMINAL CLEANUP FAILURE: " is 26 bytes and 26 + 485 = 511, so the first two-byte
  // é would fill bytes 512 and 513. A plain cut at 512 would keep half of it and leave invalid
  // UTF-8.
  std::string cause = std::string(485, 'a') + "\xc3\xa9\xc3\xa9" + std::string(120, 'b');  // é across the cut
  std::string text = boundedOllamaCleanupFailure(core::NewError(cause));
  EXPECT_LE(text.size(), 512u);
  EXPECT_THAT(text, ::testing::StartsWith("TERMINAL CLEANUP FAILURE: "));
  EXPECT_TRUE(core::ValidUTF8(text));

  std::vector<std::string> lines;
  int attempts = 0;
  // Stands in for the replace call and fails each time. Its error names the phase it was given,
  // which shows below that the last attempt carried a "cleanup-failed" record and not a "stopped"
  // one.
  auto failing = [&](const ollamaOwnershipRecord& r) -> core::Error {
    ++attempts;
    return core::Errorf("replace failed in {}", r.Phase);
  };
  // The cleanup's time runs out during the second pause: counted in pauses,
  // not in the machine's milliseconds.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::CancelScope scope(cancel);
  std::vector<std::chrono::milliseconds> pauses;
  // Replacing, pausing and printing are all passed in, so the test neither sleeps nor touches the
  // disk. The pause callback holds its own copy of cancel because C++17 does not let a lambda
  // capture a structured binding directly.
  core::Error err = persistStoppedOllamaOwnershipUntil(
      ctx, running(), failing,
      [&, cancel = cancel](std::chrono::milliseconds d) {
        pauses.push_back(d);
        if (pauses.size() == 2) cancel();
      },
      [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_ERR(err);
  // The message names the fixed bound, not time that has passed: this context was cancelled after
  // two recorded pauses.
  EXPECT_THAT(err.message(), HasSubstr("stopped-state persistence exceeded the 3m0s total cleanup bound"));
  EXPECT_THAT(err.message(), HasSubstr("persist terminal Ollama cleanup failure: replace failed in cleanup-failed"));
  // One attempt before each pause of 25 ms, then the one terminal attempt.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(25), std::chrono::milliseconds(25)}));
  EXPECT_EQ(attempts, 3);
  // When even the terminal record cannot be stored, this one line has to carry both the clean-up
  // failure and the reason it was not persisted.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("VE MO TERMINAL OLLAMA CLEANUP FAILURE: TERMINAL CLEANUP FAILURE: "));
  EXPECT_THAT(lines[0], HasSubstr("; TERMINAL STATE PERSISTENCE FAILED: replace failed in cleanup-failed"));
}

// A process id that no process has: a child that has been reaped.
int64_t deadPID() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio flushing that the child inherited from the test
  // process, so nothing runs or prints twice.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The wait before this matters: until it is reaped, an ended child still holds its id and would
  // look alive to a signal-0 check.
  return pid;
}

TEST_F(OllamaOwnership, RecoveryClearsWhatNothingRunsUnderAndRefusesTheRest) {
  // intent and stopped are cleared.
  ASSERT_OK(createOllamaOwnershipRecord(intent));
  EXPECT_OK(recoverInstallerOwnedOllama(target));
  EXPECT_FALSE(fs::exists(path()));

  // A guardian killed with its session left "running": both processes are
  // gone, so the record is cleared at once instead of refusing for ever.
  ASSERT_OK(createOllamaOwnershipRecord(intent));
  ASSERT_OK(replaceOllamaOwnershipRecord(running(deadPID(), deadPID())));
  // A wait of zero is enough, since a record whose processes are both gone must not need any
  // waiting.
  EXPECT_OK(recoverInstallerOwnedOllama(target, std::chrono::milliseconds(0)));
  EXPECT_FALSE(fs::exists(path()));

  // A live guardian (this process stands for it) is waited for, then refused
  // with the record's path.
  ASSERT_OK(createOllamaOwnershipRecord(intent));
  ASSERT_OK(replaceOllamaOwnershipRecord(running(::getpid(), deadPID())));
  // The guardian is this very process, so it cannot end in time and the full 100 ms run out before
  // the refusal.
  auto err = recoverInstallerOwnedOllama(target, std::chrono::milliseconds(100));
  EXPECT_EQ(err.message(), "owned Ollama remains in \"running\" state with unavailable guardian; refusing to adopt or "
                           "signal any PID (record " + path() + ")");
  EXPECT_TRUE(fs::exists(path()));

  ollamaOwnershipRecord failed = running(::getpid(), deadPID());
  failed.Phase = "cleanup-failed";
  failed.CleanupFailure = "TERMINAL CLEANUP FAILURE: kill failed";
  // The refused recovery left the running record in place, so this is a replace under the same
  // token; a create would fail.
  ASSERT_OK(replaceOllamaOwnershipRecord(failed));
  err = recoverInstallerOwnedOllama(target);
  EXPECT_EQ(err.message(), "prior installer-owned Ollama cleanup reached a terminal failure: TERMINAL CLEANUP FAILURE: kill "
                           "failed; refusing to adopt or signal any PID (remove " + path() + " once nothing runs under it)");
  EXPECT_TRUE(fs::exists(path()));
}

// Every phase a guardian publishes while it may still be at work, with the
// processes the record names alive or gone: the record is cleared only when
// neither its guardian nor its child (when it names one) still runs; a live
// guardian, or a live Ollama under a vanished guardian, is refused with the
// phase and the record's path, and the record stays.
TEST_F(OllamaOwnership, RecoveryInEachPhaseClearsOnlyWhatNothingRunsUnder) {
  const pid_t live = ::fork();
  if (live == 0) {
    // pause returns after a handled signal, hence the loop: the child must live until the test
    // kills it.
    for (;;) ::pause();
  }
  // A failed fork returns -1, and the kill at the end would then signal every process this user
  // may signal, so the test has to stop here.
  ASSERT_GT(live, 0);
  struct row {
    std::string phase;
    int64_t guardian, child;
    bool cleared;
  };
  const int64_t dead = deadPID();
  // Child 0 means that the record names no child, so the guardian alone decides. The "stopped" row
  // is cleared with both processes alive: in that phase the ids do not count.
  const std::vector<row> rows = {
      {"awaiting-owner", dead, 0, true},   {"awaiting-owner", live, 0, false},
      {"starting", dead, 0, true},         {"starting", live, 0, false},
      {"running", dead, dead, true},       {"running", live, dead, false},
      {"running", dead, live, false},      {"stopping", dead, dead, true},
      {"stopping", dead, live, false},     {"stopping", live, live, false},
      {"stopped", live, live, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.phase + " guardian " + (r.guardian == live ? "alive" : "gone") + ", child " +
                 (r.child == 0 ? "none" : r.child == live ? "alive" : "gone"));
    ASSERT_OK(createOllamaOwnershipRecord(intent));
    ollamaOwnershipRecord rec = running(r.guardian, r.child);
    rec.Phase = r.phase;
    ASSERT_OK(replaceOllamaOwnershipRecord(rec));
    core::Error err = recoverInstallerOwnedOllama(target, std::chrono::milliseconds(50));
    if (r.cleared) {
      EXPECT_OK(err);
      EXPECT_FALSE(fs::exists(path()));
    } else {
      EXPECT_EQ(err.message(), "owned Ollama remains in \"" + r.phase +
                                   "\" state with unavailable guardian; refusing to adopt or signal any PID (record " +
                                   path() + ")");
      EXPECT_TRUE(fs::exists(path()));
      // A refused record stays on disk, and the next row's create would fail on it.
      ASSERT_OK(removeOllamaOwnershipRecord(target, intent.Token));
    }
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

}  // namespace
}  // namespace vemo::installer
