// The check before the launcher starts an executable.
#include "internal/launcher/executable_safety.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::launcher {
namespace {

TEST(CheckLaunchableExecutable, OwnersAndModes) {
  struct Case {
    const char* name;
    mode_t dirMode, fileMode;
    bool link;  // the name is a link into a second folder
    // Applied only in rows with link set; the 0 in the other rows is never used.
    mode_t targetDirMode;
    bool safe;
  } cases[] = {
      {"private file and folder", 0755, 0755, false, 0, true},
      {"folder writable by the group", 0775, 0755, false, 0, false},
      {"file writable by others", 0755, 0757, false, 0, false},
      {"link into a safe folder", 0755, 0755, true, 0755, true},
      {"link into a folder anyone may write", 0755, 0755, true, 0777, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir root;
    const std::string dir = root / "bin", target = root / "target";
    ::mkdir(dir.c_str(), 0700);
    // The path that gets created and given fileMode. In link rows it moves into target while the
    // check still receives dir/prog, so the last row, whose own folder and file are both 0755, is
    // refused only for the 0777 folder behind the link.
    std::string file = dir + "/prog";
    if (tc.link) {
      ::mkdir(target.c_str(), 0700);
      ::chmod(target.c_str(), tc.targetDirMode);
      file = target + "/prog";
      ::symlink(file.c_str(), (dir + "/prog").c_str());
    }
    // The tested modes are set by chmod afterwards because the umask trims a creation mode: under
    // 022, a requested 0775 would become 0755 and the row would lose its group write bit.
    ASSERT_OK(platform::OpenFile(file, O_WRONLY | O_CREAT, 0700));
    ::chmod(file.c_str(), tc.fileMode);
    ::chmod(dir.c_str(), tc.dirMode);
    core::Error err = checkLaunchableExecutable(dir + "/prog");
    if (tc.safe) {
      EXPECT_OK(err);
    } else {
      // The message names the path passed in, even when the link's target folder is the cause.
      EXPECT_EQ(err.message(), "VE MO will not start " + dir + "/prog: other accounts on this computer can change it.");
    }
  }
}

TEST(CheckLaunchableExecutable, AnotherOwnerOrNoRegularFile) {
  testing::TempDir root;
  ::chmod(root.path().c_str(), 0755);
  ::mkdir((root / "dir").c_str(), 0755);
  EXPECT_ERR(checkLaunchableExecutable(root / "dir"));
  EXPECT_ERR_IS(checkLaunchableExecutable(root / "missing"), core::ErrNotExist);
  ASSERT_OK(platform::OpenFile(root / "prog", O_WRONLY | O_CREAT, 0755));
  EXPECT_OK(checkLaunchableExecutable(root / "prog"));
  // The same file just passed with the default account, so only the uid differs: a file owned by
  // 1000 is checked for 1001.
  if (::getuid() != 0) {
    // Files of this user are not safe for another (non-root) account.
    EXPECT_ERR(checkLaunchableExecutable(root / "prog", ::getuid() + 1));
  }
}

}  // namespace
}  // namespace vemo::launcher
