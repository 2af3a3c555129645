// Clean-up of the temporary files that a killed writer leaves behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "tests/persist/scratch_dir.h"
#include "tests/support/assertions.h"

namespace vemo::persist {
namespace {

using StaleTemps = testing::ScratchDirTest;

// The names are sorted because directory_iterator promises no order, and the tests below index
// into the list or compare it whole. A folder that can't be opened throws, which fails the test.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The stream is a temporary, destroyed at the end of the statement, so the file is closed before
// the function returns. An existing file is truncated first.
void touch(const std::string& path, std::string_view bytes = "x") {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A writer killed between creating its temporary file and renaming it: the
// child process writes half of the new bytes and is killed by SIGKILL.
TEST_F(StaleTemps, KilledWriterLeavesATempThatTheNextCleanUpRemoves) {
  const std::string path = dir_ + "/manifest.json";
  ASSERT_OK(WriteBytes(path, "old", 0644));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child starts from the real operations and replaces only the creation of the temporary
    // file.
    fileOps ops = osFileOps();
    // The real function is copied out before its slot is overwritten. A lambda that called
    // ops.createTmp itself would recurse.
    auto create = ops.createTmp;
    ops.createTmp = [create](const std::string& folder, const std::string& pattern) -> core::Result<fileHandlePtr> {
      auto f = create(folder, pattern);
      // SIGKILL can't be caught, so no destructor or error path in the child gets a chance to
      // remove the file.
      if (f) {
        (void)(*f)->Write("ne");
        ::kill(::getpid(), SIGKILL);
      }
      return f;
    };
    (void)writeFile(path, "new", 0644, ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that got past the hook would end through _exit(0) and fail here, so the checks below
  // run only after a real kill.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto left = names(dir_);
  // One entry is the untouched target, the other the temporary file. The leading '.' sorts before
  // 'm', which puts the temporary at index 0.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".manifest.json.tmp-")) << left[0];
  EXPECT_EQ(read(path), "old");

  EXPECT_OK(RemoveStaleTemps(dir_, {"manifest.json"}));
  EXPECT_EQ(names(dir_), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(read(path), "old");
}

// Only the writer's own names go: other stores' temporaries, look-alikes,
// links (and what they point at) and folders stay.
TEST_F(StaleTemps, RemovesOnlyTheWritersOwnRegularFiles) {
  // The link target is a sibling of the scratch folder, not a member of it. The fixture doesn't
  // remove it, so the test does so at its end.
  const std::string outside = dir_ + "-outside";
  touch(outside, "keep");
  struct Entry {
    std::string name;
    enum { File, Link, Folder } kind;
    bool removed;
  };
  // A name goes when it is a dot, one of the two bases asked for, ".tmp-" and then digits to the
  // end. ".manifest.json.tmp-123" fits; "tmp-" has no digit, "tmp-12a" ends in a letter and
  // "tmp-1.bak" goes on after the digit. ".manifest.json.unhealthy.tmp-9" goes only because its
  // longer base is listed too.
  const std::vector<Entry> entries = {
      {".manifest.json.tmp-123", Entry::File, true},
      {".manifest.json.tmp-4294967295", Entry::File, true},
      {".manifest.json.unhealthy.tmp-9", Entry::File, true},
      {".queue.json.tmp-5", Entry::File, false},  // not a base asked for
      {"manifest.json.tmp-1", Entry::File, false},
      {".manifest.json.tmp-", Entry::File, false},
      {".manifest.json.tmp-12a", Entry::File, false},
      {".manifest.json.tmp-1.bak", Entry::File, false},
      {"manifest.json.corrupt-copy-77", Entry::File, false},
      {"manifest.json", Entry::File, false},
      {".manifest.json.tmp-66", Entry::Link, false},
      {".manifest.json.tmp-88", Entry::Folder, false},
  };
  for (const Entry& e : entries) {
    std::string p = dir_ + "/" + e.name;
    if (e.kind == Entry::File) touch(p);
    if (e.kind == Entry::Link) {
      ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0);
    }
    // The folder has a matching name and holds a matching file, so both removing the folder and
    // descending into it would show up below.
    if (e.kind == Entry::Folder) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      touch(p + "/.manifest.json.tmp-1");
    }
  }
  EXPECT_OK(RemoveStaleTemps(dir_, {"manifest.json", "manifest.json.unhealthy"}));
  for (const Entry& e : entries) {
    struct stat st {};
    // lstat looks at the entry itself, so a link counts as present whatever its target is.
    bool present = ::lstat((dir_ + "/" + e.name).c_str(), &st) == 0;
    EXPECT_EQ(present, !e.removed) << e.name;
  }
  EXPECT_EQ(read(outside), "keep");
  EXPECT_EQ(read(dir_ + "/.manifest.json.tmp-88/.manifest.json.tmp-1"), "x");
  std::filesystem::remove(outside);
}

// An absent folder has nothing to clean and counts as success, while a path that exists but is no
// folder is reported.
TEST_F(StaleTemps, MissingFolderIsNoFailureAndAFileIsOne) {
  EXPECT_OK(RemoveStaleTemps(dir_ + "/absent", {"manifest.json"}));
  touch(dir_ + "/plain");
  core::Error err = RemoveStaleTemps(dir_ + "/plain", {"manifest.json"});
  ASSERT_ERR(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
}

// A folder reached through a link is the folder its writers write into.
TEST_F(StaleTemps, FolderGivenThroughALinkIsCleaned) {
  ASSERT_EQ(::mkdir((dir_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (dir_ + "/data").c_str()), 0);
  touch(dir_ + "/real/.systems.json.tmp-42");
  // The path handed over is the link, but the check lists the real folder, which must end up
  // empty.
  EXPECT_OK(RemoveStaleTemps(dir_ + "/data", {"systems.json"}));
  EXPECT_TRUE(names(dir_ + "/real").empty());
}

}  // namespace
}  // namespace vemo::persist
