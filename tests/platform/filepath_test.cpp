/*
 * Checks symlink resolution, absolute paths and globbing against a real folder tree. The fixture
 * makes a fresh temporary root for a test and removes it afterwards; a test fills it through the
 * small helpers and compares results as text with paths built from the same root. Relative input
 * and the working directory need process-wide changes, so those tests save the current folder or
 * PWD, make the calls, and restore the state before asserting on the results.
 */
#include "internal/platform/filepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/core/filepath.h"
#include "tests/support/assertions.h"

namespace vemo::platform {
namespace {

// A temporary folder removed with everything in it.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vemo-fp-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so from here on pattern holds the name of
    // the created folder.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolve the temporary folder itself so that results compare as text.
    root_ = std::filesystem::canonical(pattern).string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  void mkdir(std::string_view rel) const { ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel; }
  void touch(std::string_view rel) const { std::ofstream(path(rel)) << "x"; }
  // The target is stored as written, without root_ in front, so a relative one is resolved from
  // the folder that holds the link; only rel is placed under the root.
  void symlink(std::string_view target, std::string_view rel) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), path(rel).c_str()), 0) << rel;
  }

  std::string root_;
};

using FilePathFS = TempTree;

TEST_F(FilePathFS, EvalSymlinks) {
  mkdir("dir");
  mkdir("dir/sub");
  touch("dir/file");
  symlink("dir", "rel");             // relative link
  symlink(path("dir/sub"), "abs");   // absolute link
  symlink("../file", "dir/sub/up");  // relative with ..
  // A link may be made before its target exists, which also lets loop1 and loop2 point at each
  // other.
  symlink("chain2", "chain1");
  symlink("dir/sub", "chain2");
  symlink("loop2", "loop1");
  symlink("loop1", "loop2");
  symlink("missing", "dangling");

  struct Case {
    std::string in, want;
  };
  // For example, abs/up goes through abs to dir/sub, where up holds ../file, giving dir/file. In
  // rel/./sub/../file, rel becomes dir, the dot drops out and sub is undone by the two dots.
  const Case ok[] = {
      {path("dir"), path("dir")},
      {path("rel/sub"), path("dir/sub")},
      {path("abs"), path("dir/sub")},
      {path("abs/up"), path("dir/file")},
      {path("chain1/up"), path("dir/file")},
      {path("rel/./sub/../file"), path("dir/file")},
      {path("rel/sub/"), path("dir/sub")},
  };
  for (const Case& c : ok) {
    auto got = EvalSymlinks(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }

  auto missing = EvalSymlinks(path("dir/nothing"));
  ASSERT_ERR(missing);
  EXPECT_EQ(missing.error().message(), "lstat " + path("dir/nothing") + ": no such file or directory");
  EXPECT_ERR_IS(missing, core::ErrNotExist);

  // The error names the path the link leads to, not the link that was asked for.
  auto dangling = EvalSymlinks(path("dangling"));
  ASSERT_ERR(dangling);
  EXPECT_EQ(dangling.error().message(), "lstat " + path("missing") + ": no such file or directory");

  auto notDir = EvalSymlinks(path("dir/file/x"));
  ASSERT_ERR(notDir);
  EXPECT_EQ(notDir.error().message(), "not a directory");

  auto loop = EvalSymlinks(path("loop1"));
  ASSERT_ERR(loop);
  EXPECT_EQ(loop.error().message(), "EvalSymlinks: too many links");

  // Relative input stays relative.
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto rel = EvalSymlinks("rel/sub/up");
  auto dotdot = EvalSymlinks("dir/../rel");
  // Going back comes before the assertions, because a failed ASSERT leaves the test at once and
  // TearDown then removes the root.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_OK(rel);
  EXPECT_EQ(*rel, "dir/file");
  ASSERT_OK(dotdot);
  EXPECT_EQ(*dotdot, "dir");
}

TEST_F(FilePathFS, AbsJoinsWorkingDirectoryAndKeepsLinks) {
  mkdir("dir");
  symlink("dir", "link");
  auto a = Abs("/x/../y//z/");
  ASSERT_OK(a);
  EXPECT_EQ(*a, "/y/z");

  // The working directory is $PWD when that names it (links kept), else
  // the resolved one.
  std::string cwd = std::filesystem::current_path().string();
  const char* oldPwd = std::getenv("PWD");
  // The text is copied because setenv may invalidate what getenv returned; oldPwd itself is later
  // just tested for null.
  std::string savedPwd = oldPwd ? oldPwd : "";
  ASSERT_EQ(::chdir(path("link").c_str()), 0);
  ::setenv("PWD", path("link").c_str(), 1);
  auto viaPwd = Abs("a/../b");
  ::setenv("PWD", "/", 1);
  // PWD now names another folder, so it is passed over and the link in the path gives way to dir.
  auto resolved = Abs("b");
  ::unsetenv("PWD");
  auto noPwd = Abs(".");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  if (oldPwd) ::setenv("PWD", savedPwd.c_str(), 1);
  ASSERT_OK(viaPwd);
  EXPECT_EQ(*viaPwd, path("link/b"));
  ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, path("dir/b"));
  ASSERT_OK(noPwd);
  EXPECT_EQ(*noPwd, path("dir"));
}

TEST_F(FilePathFS, Glob) {
  mkdir("a");
  mkdir("b");
  mkdir("a/x");
  touch("a/x/1.md");
  touch("a/2.md");
  touch("a/3.txt");
  touch("b/4.md");
  touch("[x]");
  symlink("a", "la");

  auto got = Glob(path("*/*.md"));
  ASSERT_OK(got);
  // The linked folder la is searched like a real one, while a/x/1.md lies one level too deep and
  // the plain file [x] has nothing beneath it.
  EXPECT_EQ(*got, (std::vector<std::string>{path("a/2.md"), path("b/4.md"), path("la/2.md")}));

  got = Glob(path("?/x/*"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<std::string>{path("a/x/1.md")}));

  // Without meta characters: the name itself when it exists, else nothing.
  got = Glob(path("a/3.txt"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<std::string>{path("a/3.txt")}));
  got = Glob(path("a/none"));
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());

  // An escaped bracket names the file literally.
  got = Glob(path("\\[x]"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<std::string>{path("[x]")}));

  // Missing folders are no error; a bad pattern is.
  got = Glob(path("nowhere/*"));
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  EXPECT_ERR(Glob(path("a/[")));
  EXPECT_ERR(Glob(path("[/*")));

  // A relative pattern gives relative names.
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  got = Glob("*");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_OK(got);
  // The order is by byte value, in which the bracket comes before the lowercase letters.
  EXPECT_EQ(*got, (std::vector<std::string>{"[x]", "a", "b", "la"}));
}

}  // namespace
}  // namespace vemo::platform
