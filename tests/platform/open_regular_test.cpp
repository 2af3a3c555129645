/*
 * Checks opening a file on the condition that it is a regular one, and the metadata calls that
 * follow a final link or describe the link itself. The tests build real files, links, a FIFO and a
 * socket in a temporary folder, then compare the returned details, descriptor flags and error
 * texts with what was set up or with a raw stat.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstring>
#include <fstream>

#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::platform {
namespace {

using Folder = vemo::testing::TempDir;

TEST(OpenRegularNoFollow, RegularFileIsOpenedBlockingAndCloseOnExec) {
  Folder dir;
  std::string path = dir / "a.txt";
  // The unnamed stream is destroyed at the end of the statement, so the five bytes are in the file
  // before it is opened.
  std::ofstream(path) << "hello";
  auto f = OpenRegularNoFollow(path);
  ASSERT_OK(f);
  EXPECT_TRUE(f->info.IsRegular());
  EXPECT_EQ(f->info.Size, 5);
  EXPECT_EQ(f->info.Name, "a.txt");
  EXPECT_EQ(::fcntl(f->file.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->file.fd(), F_GETFD) & FD_CLOEXEC, 0);
  auto body = f->file.ReadAll();
  ASSERT_OK(body);
  EXPECT_EQ(*body, "hello");
}

TEST(OpenRegularNoFollow, EverythingElseIsRefused) {
  Folder dir;
  std::string target = dir / "target";
  std::ofstream(target) << "x";
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  // A link to nothing must count as not regular, whereas a name that does not exist at all reports
  // ErrNotExist further down.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir / "sock";
  // The comparison is strict because strcpy also writes the terminating null into the fixed-size
  // sun_path.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  // Binding is what creates the socket's entry in the folder; no listen is needed for the open to
  // meet it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const char* name : {"link", "dangling", "fifo", "folder", "sock"}) {
    // A FIFO without a writer would block a plain open; this must return.
    auto f = OpenRegularNoFollow(dir / name);
    ASSERT_ERR(f) << name;
    EXPECT_ERR_IS(f, ErrNotRegular) << name;
  }
  auto dev = OpenRegularNoFollow("/dev/null");
  ASSERT_ERR(dev);
  EXPECT_EQ(dev.error().message(), "open /dev/null: not a regular file");
  ::close(sock);

  auto missing = OpenRegularNoFollow(dir / "missing");
  ASSERT_ERR(missing);
  EXPECT_ERR_IS(missing, core::ErrNotExist);
  EXPECT_FALSE(missing.error().Is(ErrNotRegular));
  // A link earlier in the path is followed, as any open does.
  ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "folderlink").c_str()), 0);
  std::ofstream(dir / "folder/inner.txt") << "y";
  EXPECT_OK(OpenRegularNoFollow(dir / "folderlink/inner.txt"));
}

TEST(StatFunctions, FollowOrNot) {
  Folder dir;
  std::string target = dir / "t";
  std::ofstream(target) << "abc";
  ASSERT_EQ(::symlink(target.c_str(), (dir / "l").c_str()), 0);
  // The leading 4 is the set-user-ID bit, so the later check shows that Perm() keeps more than the
  // nine rwx bits.
  ASSERT_EQ(::chmod(target.c_str(), 04640), 0);
  // UTIME_OMIT leaves the access time alone, and the second entry sets the modification time to
  // the nanosecond. This has to follow the write, which would otherwise replace it.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  struct stat raw {};
  ASSERT_EQ(::stat(target.c_str(), &raw), 0);

  auto st = Stat(dir / "l");
  ASSERT_OK(st);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->Type(), FileType::Regular);
  // The name comes from the path that was passed in, while size, mode and inode are those of the
  // target behind the link.
  EXPECT_EQ(st->Name, "l");
  EXPECT_EQ(st->Size, 3);
  EXPECT_EQ(st->Perm(), 04640u);
  EXPECT_EQ(st->Mode, raw.st_mode);
  EXPECT_EQ(st->Device, raw.st_dev);
  EXPECT_EQ(st->Inode, raw.st_ino);
  EXPECT_TRUE(st->ModTime.Equal(core::Unix(1700000000, 123456789)));
  auto lst = Lstat(dir / "l");
  ASSERT_OK(lst);
  EXPECT_TRUE(lst->IsSymlink());
  EXPECT_FALSE(lst->IsRegular());
  // A link has an inode of its own, so its Lstat result and the Stat result through it are
  // different files.
  EXPECT_FALSE(lst->SameFile(*st));
  auto opened = OpenFile(target, O_RDONLY, 0);
  ASSERT_OK(opened);
  auto fst = Fstat(*opened);
  ASSERT_OK(fst);
  EXPECT_EQ(fst->Name, "t");
  EXPECT_TRUE(fst->SameFile(*st)) << "the same file under two names";
  auto dirInfo = Stat(dir / "");
  ASSERT_OK(dirInfo);
  EXPECT_TRUE(dirInfo->IsDir());
  EXPECT_EQ(FileInfo{}.Type(), FileType::Unknown);
  auto gone = Stat(dir / "none");
  ASSERT_ERR(gone);
  EXPECT_EQ(gone.error().message(), "stat " + (dir / "none") + ": no such file or directory");
  EXPECT_EQ(Lstat(dir / "none").error().message(), "lstat " + (dir / "none") + ": no such file or directory");
}

}  // namespace
}  // namespace vemo::platform
