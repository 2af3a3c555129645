/*
 * Checks that state files are replaced, created once, copied aside and removed without losing
 * data. The simulated file system makes one named operation fail or cuts the power, so each step
 * of a sequence can be tried; the later tests repeat the main paths on a real folder. The point of
 * no return runs through them: for a replacement it is the rename, for an exclusive marker its
 * creation. Errors after that point count as committed, which tells a caller that the file is
 * already in place though its durability is in doubt.
 */
#include "internal/persist/persist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "internal/platform/file.h"
#include "tests/persist/scratch_dir.h"
#include "tests/support/assertions.h"
#include "tests/support/sim_fs.h"

namespace vemo::persist {
namespace {

using testsupport::SimFS;

const std::string kDir = "/state";
const std::string kPath = "/state/manifest.json";

// Searching backwards from position 0 can match at the start alone, so the rest of the string is
// not scanned.
bool hasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The power is cut right after success, so the contents, the mode and the folder entry must all
// have been flushed by then. The listing shows that no temporary file is left.
TEST(WriteFile, SurvivesPowerLossOnceReturned) {
  SimFS fs;
  fs.Seed(kPath, "old");
  ASSERT_OK(writeFile(kPath, "new", 0644, fs.Ops()));
  fs.PowerLoss();
  EXPECT_EQ(fs.Read(kPath), "new");
  EXPECT_EQ(fs.Mode(kPath), 0644u);
  EXPECT_EQ(fs.List(kDir), std::vector<std::string>{"manifest.json"});
}

// The cases follow the order of the steps, with the rename last. A rename that fails has installed
// nothing, so it still belongs to the uncommitted side.
TEST(WriteFile, EveryFailureBeforeTheRenameLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* op;
    const char* text;
  };
  const Case cases[] = {
      {"mkdirAll", "create state directory: "},
      {"createTmp", "create temporary state file: "},
      {"chmod", "set temporary state permissions: "},
      {"write", "write temporary state: "},
      {"sync", "sync temporary state: "},
      {"close", "close temporary state: "},
      {"rename", "install state file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    SimFS fs;
    fs.Seed(kPath, "old");
    fs.failOp = c.op;
    core::Error err = writeFile(kPath, "new", 0644, fs.Ops());
    ASSERT_ERR(err);
    EXPECT_TRUE(hasPrefix(err.message(), c.text)) << err.message();
    EXPECT_FALSE(IsCommitted(err));
    EXPECT_EQ(fs.Read(kPath), "old");
    EXPECT_EQ(fs.List(kDir), std::vector<std::string>{"manifest.json"});
    // The failure is switched off before the power cut, which then shows that the old contents are
    // still the durable ones.
    fs.failOp.clear();
    fs.PowerLoss();
    EXPECT_EQ(fs.Read(kPath), "old");
  }
}

// The rename has been done by now, so readers already see the new contents. Reporting this as a
// plain failure would suggest that the old file is still there.
TEST(WriteFile, FolderFlushFailureIsCommitted) {
  for (const char* op : {"openDir", "dirSync", "dirClose"}) {
    SCOPED_TRACE(op);
    SimFS fs;
    fs.Seed(kPath, "old");
    fs.failOp = op;
    core::Error err = writeFile(kPath, "new", 0644, fs.Ops());
    ASSERT_ERR(err);
    EXPECT_TRUE(IsCommitted(err)) << err.message();
    EXPECT_TRUE(hasPrefix(err.message(), std::string(op) == "openDir"   ? "open state directory: "
                                         : std::string(op) == "dirSync" ? "sync state directory: "
                                                                        : "close state directory: "))
        << err.message();
    EXPECT_EQ(fs.Read(kPath), "new");
  }
}

TEST(CreateExclusive, MarkerSurvivesPowerLoss) {
  SimFS fs;
  ASSERT_OK(createExclusive("/state/manifest.json.unhealthy", "{}", 0600, fs.Ops()));
  fs.PowerLoss();
  EXPECT_EQ(fs.Read("/state/manifest.json.unhealthy"), "{}");
  EXPECT_EQ(fs.Mode("/state/manifest.json.unhealthy"), 0600u);
}

// Unlike a replacement, the marker is made under its final name, so it exists from createExclusive
// on. A failure at chmod or later leaves it in place and is committed.
TEST(CreateExclusive, FailuresBeforeCreationArePlainAndAfterAreCommitted) {
  struct Case {
    const char* op;
    const char* text;
    bool committed;
  };
  const Case cases[] = {
      {"mkdirAll", "create state directory: ", false},
      {"createExclusive", "create exclusive state marker: ", false},
      {"chmod", "set state-marker permissions: ", true},
      {"write", "write state marker: ", true},
      {"sync", "sync state marker: ", true},
      {"close", "close state marker: ", true},
      {"openDir", "open state-marker directory: ", true},
      {"dirSync", "sync state-marker directory: ", true},
      {"dirClose", "close state-marker directory: ", true},
  };
  const std::string marker = "/state/x.unhealthy";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    SimFS fs;
    fs.failOp = c.op;
    core::Error err = createExclusive(marker, "{\"a\":1}", 0600, fs.Ops());
    ASSERT_ERR(err);
    EXPECT_TRUE(hasPrefix(err.message(), c.text)) << err.message();
    EXPECT_EQ(IsCommitted(err), c.committed);
    // Asks whether the marker exists and not what it holds, since a failed write may leave it
    // incomplete.
    EXPECT_EQ(fs.Read(marker).has_value(), c.committed);
    // The cause stays reachable through the committed wrapper.
    EXPECT_TRUE(err.As<core::PathError>() != nullptr);
  }
}

// A copy is of use only when it is complete and durable. Even a failed folder flush removes it, so
// no error here is committed and the folder holds just the original.
TEST(QuarantineCopy, EveryFailureRemovesTheCopy) {
  struct Case {
    const char* op;
    const char* text;
  };
  const Case cases[] = {
      {"createTmp", "create corruption copy: "},
      {"chmod", "protect corruption copy: "},
      {"write", "write corruption copy: "},
      {"sync", "sync corruption copy: "},
      {"close", "close corruption copy: "},
      {"openDir", "open corruption-copy directory: "},
      {"dirSync", "sync corruption-copy directory: "},
      {"dirClose", "close corruption-copy directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    SimFS fs;
    fs.Seed(kPath, "{broken");
    fs.failOp = c.op;
    auto copy = quarantineCopy(kPath, "{broken", fs.Ops());
    ASSERT_ERR(copy);
    EXPECT_TRUE(hasPrefix(copy.error().message(), c.text)) << copy.error().message();
    EXPECT_FALSE(IsCommitted(copy.error()));
    EXPECT_EQ(fs.List(kDir), std::vector<std::string>{"manifest.json"});
  }
}

TEST(QuarantineCopy, CopySurvivesPowerLoss) {
  SimFS fs;
  fs.Seed(kPath, "{broken");
  auto copy = quarantineCopy(kPath, "{broken", fs.Ops());
  ASSERT_OK(copy);
  EXPECT_TRUE(hasPrefix(*copy, "/state/manifest.json.corrupt-copy-")) << *copy;
  fs.PowerLoss();
  EXPECT_EQ(fs.Read(*copy), "{broken");
  // Quarantine copies and does not move: the broken original stays where it was.
  EXPECT_EQ(fs.Read(kPath), "{broken");
}

// The same operations on the real file system.
class OnDisk : public testing::ScratchDirTest {
 protected:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(OnDisk, WriteCreatesMissingFoldersAndReplaces) {
  std::string path = dir_ + "/a/b/state.json";
  ASSERT_OK(WriteBytes(path, "one", 0644));
  ASSERT_OK(WriteBytes(path, "two", 0600));
  EXPECT_EQ(read(path), "two");
  EXPECT_EQ(mode(path), 0600u);
  // State folders are the person's alone.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // Folder modes go through the process umask: with 0022 the result is 0700, with 0277 it would be
  // 0500. The file mode above is compared without the mask.
  EXPECT_EQ(mode(dir_ + "/a"), 0700u & ~mask);
  EXPECT_EQ(mode(dir_ + "/a/b"), 0700u & ~mask);
}

TEST_F(OnDisk, FailedRenameLeavesTargetAndNoTemporaryFile) {
  // A non-empty folder at the target makes the rename fail.
  std::string path = dir_ + "/state.json";
  ASSERT_OK(platform::MkdirAll(path + "/inner", 0755));
  core::Error err = WriteBytes(path, "x", 0644);
  ASSERT_ERR(err);
  // The temporary file lies in the target's own folder, so the rename stays within one file
  // system. The end of its name varies, so only the start is compared.
  EXPECT_TRUE(hasPrefix(err.message(), "install state file: rename " + dir_ + "/.state.json.tmp-")) << err.message();
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(OnDisk, ExclusiveMarkerRefusesAnExistingFile) {
  std::string path = dir_ + "/m.unhealthy";
  ASSERT_OK(CreateBytesExclusive(path, "first", 0600));
  EXPECT_EQ(mode(path), 0600u);
  core::Error err = CreateBytesExclusive(path, "second", 0600);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "create exclusive state marker: open " + path + ": file exists");
  EXPECT_ERR_IS(err, core::ErrExist);
  EXPECT_FALSE(IsCommitted(err));
  EXPECT_EQ(read(path), "first");
}

// The second removal reports a file that is gone as ErrNotExist, so a caller can tell it from
// other failures.
TEST_F(OnDisk, RemoveDurableOfAMissingFileWrapsNotExist) {
  ASSERT_OK(CreateBytesExclusive(dir_ + "/m", "x", 0600));
  EXPECT_OK(RemoveDurable(dir_ + "/m"));
  core::Error err = RemoveDurable(dir_ + "/m");
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "remove state marker: remove " + dir_ + "/m: no such file or directory");
  EXPECT_ERR_IS(err, core::ErrNotExist);
}

TEST_F(OnDisk, TwoQuarantineCopiesAreDistinctPrivateAndExact) {
  std::string path = dir_ + "/manifest.json";
  // The length is given because the text holds a zero byte, where the constructor would otherwise
  // stop: five characters, the zero and 0xff make 7. A copy must keep such bytes as they are.
  std::string raw("{\"x\":\0\xff", 7);
  auto a = QuarantineCopy(path, raw);
  auto b = QuarantineCopy(path, raw);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  for (const std::string& p : {*a, *b}) {
    EXPECT_TRUE(hasPrefix(p, dir_ + "/manifest.json.corrupt-copy-")) << p;
    EXPECT_EQ(read(p), raw);
    EXPECT_EQ(mode(p), 0600u);
  }
}

// The slots the stores read and replace through, on the real file system;
// a record with empty slots takes these.
TEST_F(OnDisk, OperatingSystemReadStatAndTruncate) {
  const fileOps& os = osFileOps();
  const std::string path = dir_ + "/config.json.tmp";
  mode_t mask = ::umask(0);
  ::umask(mask);
  // Asks for 0640 on both calls, so the second one shows whether the mode argument affects a file
  // that exists. A failed assertion here leaves the lambda and not the test.
  auto write = [&](const char* data) {
    auto f = os.createTrunc(path, 0640);
    ASSERT_OK(f);
    ASSERT_OK((*f)->Write(data));
    ASSERT_OK((*f)->Close());
  };
  write("a longer first version");
  EXPECT_EQ(mode(path), 0640u & ~mask) << "a new file";
  // Sets a mode other than the one the next write asks for; otherwise a kept mode and a newly set
  // one could look the same.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  write("short");
  EXPECT_EQ(read(path), "short") << "truncated";
  EXPECT_EQ(mode(path), 0600u) << "an existing file keeps its mode";
  auto info = os.stat(path);
  ASSERT_OK(info);
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_EQ(info->Size, 5);
  EXPECT_TRUE(info->IsRegular());
  auto bytes = os.readFile(path);
  ASSERT_OK(bytes);
  EXPECT_EQ(*bytes, "short");

  auto missing = os.readFile(dir_ + "/none");
  ASSERT_ERR_IS(missing, core::ErrNotExist);
  // The message names the step that failed: readFile stops at open, while stat reports itself.
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(os.stat(dir_ + "/none").error().message(), "stat " + dir_ + "/none: no such file or directory");

  // Empty slots are filled, set ones kept.
  fileOps partial;
  // Returns something other than the file's contents, so the result shows which function was
  // called.
  partial.readFile = [](const std::string&) -> core::Result<std::string> { return std::string("mine"); };
  fileOps full = withOSDefaults(partial);
  EXPECT_EQ(full.readFile(path).value_or(""), "mine");
  // An empty std::function converts to false, so this finds a slot left unfilled without calling
  // it.
  for (bool filled : {bool(full.mkdirAll), bool(full.createTmp), bool(full.createTrunc), bool(full.rename),
                      bool(full.remove), bool(full.createExclusive), bool(full.openDir), bool(full.stat)}) {
    EXPECT_TRUE(filled);
  }
  // Calls one filled slot to see that it reaches the real file, which still holds the five bytes
  // of "short".
  EXPECT_EQ(full.stat(path).value_or(platform::FileInfo{}).Size, 5);
}

TEST(IsCommitted, SeesThroughWrappingOnly) {
  SimFS fs;
  // The write comes after the marker is created, so this yields a committed error to wrap.
  fs.failOp = "write";
  core::Error err = createExclusive("/s/m", "{}", 0600, fs.Ops());
  ASSERT_TRUE(IsCommitted(err));
  EXPECT_TRUE(IsCommitted(core::Errorf("begin transaction: {}", err)));
  EXPECT_TRUE(IsCommitted(core::Join(core::NewError("other"), err)));
  // Formatting the message copies its text and drops the error itself, so the mark is lost.
  // Callers must pass the error on to keep it.
  EXPECT_FALSE(IsCommitted(core::Errorf("text only: {}", err.message())));
  EXPECT_FALSE(IsCommitted(core::Error()));
}

}  // namespace
}  // namespace vemo::persist
