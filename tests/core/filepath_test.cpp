#include "internal/core/filepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

struct Pair {
  std::string in, want;
};

TEST(FilePath, Clean) {
  const Pair cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current directory; trailing slashes go.
      {"", "."},
      {"abc/", "abc"},
      {"a/b/", "a/b"},
      {"./", "."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Doubled slashes, "." and ".." elements.
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"a//b/./c/..", "a/b"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // '\' is an ordinary character.
      {"a\\b/../c", "c"},
      {"a/..\\b", "a/..\\b"},
      // "..." is a name.
      {".../a", ".../a"},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(c.want), c.want) << c.want;
  }
}

TEST(FilePath, Join) {
  struct Case {
    std::vector<std::string_view> elems;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"/"}, "/"},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"/a", "b"}, "/a/b"},
      {{"a", "/b"}, "a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"/", "a", "b"}, "/a/b"},
      {{"a", "../b"}, "b"},
      {{"/a", "/b"}, "/a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"", "", "/b"}, "/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.elems), c.want) << testing::PrintToString(c.elems);
  // The variadic and std::string forms agree.
  EXPECT_EQ(Join("a", std::string("b"), std::string_view("../c")), "a/c");
  EXPECT_EQ(Join(std::vector<std::string>{"/x", "y"}), "/x/y");
  // Joining errors still picks the error overload.
  EXPECT_EQ(Join(NewError("a"), Error(), NewError("b")).message(), "a\nb");
}

TEST(FilePath, BaseDirExtSplit) {
  const Pair bases[] = {{"", "."},        {".", "."},       {"/.", "."},        {"/", "/"},
                        {"////", "/"},    {"x/", "x"},      {"abc", "abc"},     {"abc/def", "def"},
                        {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}, {"/a/b/", "b"}};
  for (const Pair& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;

  const Pair dirs[] = {{"", "."},         {".", "."},   {"/.", "/"},  {"/", "/"},         {"////", "/"},
                       {"/foo", "/"},     {"x/", "x"},  {"abc", "."}, {"abc/def", "abc"}, {"a/b/.x", "a/b"},
                       {"a/b/c.", "a/b"}, {"a/b", "a"}, {"a", "."},   {"/a", "/"},        {"a//b/../c/d", "a/c"}};
  for (const Pair& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;

  const Pair exts[] = {
      {"path.go", ".go"},    {"path.pb.go", ".go"}, {"a.dir/b", ""},        {"a.dir/b.go", ".go"}, {"a.dir/", ""},
      {"a/b.tar.gz", ".gz"}, {"a.d/b", ""},         {".bashrc", ".bashrc"}, {"a.", "."},           {"", ""}};
  for (const Pair& c : exts) EXPECT_EQ(Ext(c.in), c.want) << c.in;

  struct SplitCase {
    std::string in, dir, file;
  };
  const SplitCase splits[] = {{"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a/", "a/", ""},
                              {"a", "", "a"},     {"/", "/", ""},       {"", "", ""}};
  for (const SplitCase& c : splits) {
    SplitResult s = Split(c.in);
    EXPECT_EQ(s.dir, c.dir) << c.in;
    EXPECT_EQ(s.file, c.file) << c.in;
  }
}

TEST(FilePath, IsAbsAndIsLocal) {
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("C:\\a"));

  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {".", true},
      {"..", false},
      {"../a", false},
      {"/", false},
      {"/a", false},
      {"/a/../..", false},
      {"a", true},
      {"a/../a", true},
      {"a/", true},
      {"a/.", true},
      {"a/./b/./c", true},
      {"a/../b:/../../c", false},
      {"a/../b", true},
      {"a/../..", false},
      {"..a", true},
      {"a/..b", true},
      {"a\\..\\..", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocal(c.in), c.want) << c.in;
}

TEST(FilePath, Rel) {
  struct Case {
    std::string base, targ, want;  // want "err": refused
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/a", "/a/b/c", "b/c"},
      {"/a/b", "/a/c", "../c"},
      {"/a", "/a", "."},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      // Not decidable lexically, or one absolute and one relative.
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
      {"../a", "b", "err"},
  };
  for (const Case& c : cases) {
    auto got = Rel(c.base, c.targ);
    if (c.want == "err") {
      ASSERT_ERR(got) << c.base << " " << c.targ << " -> " << *got;
      EXPECT_EQ(got.error().message(), "Rel: can't make " + c.targ + " relative to " + c.base);
    } else {
      ASSERT_OK(got) << c.base << " " << c.targ;
      EXPECT_EQ(*got, c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(FilePath, Match) {
  struct Case {
    std::string pattern, name;
    int want;  // 1 match, 0 no match, -1 ErrBadPattern
  };
  const Case cases[] = {
      {"abc", "abc", 1},
      {"*", "abc", 1},
      {"*c", "abc", 1},
      {"a*", "a", 1},
      {"a*", "abc", 1},
      {"a*", "ab/c", 0},
      {"a*/b", "abc/b", 1},
      {"a*/b", "a/c/b", 0},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", 1},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", 1},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", 0},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", 0},
      {"a*b?c*x", "abxbbxdbxebxczzx", 1},
      {"a*b?c*x", "abxbbxdbxebxczzy", 0},
      {"ab[c]", "abc", 1},
      {"ab[b-d]", "abc", 1},
      {"ab[e-g]", "abc", 0},
      {"ab[^c]", "abc", 0},
      {"ab[^b-d]", "abc", 0},
      {"ab[^e-g]", "abc", 1},
      {"a\\*b", "a*b", 1},
      {"a\\*b", "ab", 0},
      {"a?b", "a\u263ab", 1},
      {"a[^a]b", "a\u263ab", 1},
      {"a???b", "a\u263ab", 0},
      {"a[^a][^a][^a]b", "a\u263ab", 0},
      {"[a-\u03b6]*", "\u03b1", 1},
      {"*[a-\u03b6]", "A", 0},
      {"a?b", "a/b", 0},
      {"a*b", "a/b", 0},
      {"[\\]a]", "]", 1},
      {"[\\-]", "-", 1},
      {"[x\\-]", "x", 1},
      {"[x\\-]", "-", 1},
      {"[x\\-]", "z", 0},
      {"[\\-x]", "x", 1},
      {"[\\-x]", "a", 0},
      {"*x", "xxx", 1},
      {"*.md", "a/b.md", 0},
      {"a/*", "a/b", 1},
      {"[^a]x", "bx", 1},
      {"[a-c]", "b", 1},
      // '!' is an ordinary class member, not a negation.
      {"[!a]", "!", 1},
      {"[!a]", "b", 0},
      // '?' takes one code point; an invalid byte is one.
      {"a?", "a\xff", 1},
      {"a?c",
       "a\xff\xfe"
       "c",
       0},
      // Malformed patterns, also where the name alone would decide.
      {"[]a]", "]", -1},
      {"[]", "a", -1},
      {"[-]", "-", -1},
      {"[x-]", "x", -1},
      {"[x-]", "z", -1},
      {"[-x]", "x", -1},
      {"[-a]", "a", -1},
      {"\\", "a", -1},
      {"a\\", "a", -1},
      {"[a-b-c]", "a", -1},
      {"[", "a", -1},
      {"[^", "a", -1},
      {"[^bc", "a", -1},
      {"a[", "a", -1},
      {"a[", "ab", -1},
      {"a[", "x", -1},
      {"a/b[", "x", -1},
      {"x*[", "abc", -1},
      {"*x[", "xyz", -1},
      {"[\xff]", "a", -1},
  };
  for (const Case& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (c.want < 0) {
      ASSERT_ERR(got) << c.pattern << " " << c.name;
      EXPECT_TRUE(got.error() == ErrBadPattern);
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
    } else {
      ASSERT_OK(got) << c.pattern << " " << c.name;
      EXPECT_EQ(*got, c.want == 1) << c.pattern << " " << c.name;
    }
  }
}

TEST(FilePath, WindowsClean) {
  const Pair cases[] = {
      {R"(C:/a/../b/)", R"(C:\b)"},
      {R"(C:)", R"(C:.)"},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:\b:\..\..\..\d)", R"(c:\d)"},
      {R"(\)", R"(\)"},
      {R"(/)", R"(\)"},
      {R"(a/b//c)", R"(a\b\c)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(\\i\..\i\c$)", R"(\\i\..\i\c$)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {R"(//host/share/foo/../baz)", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\a\b\..\c)", R"(\\a\b\c)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {R"(.\c:foo)", R"(.\c:foo)"},
      {R"(//abc)", R"(\\abc)"},
      {R"(///abc)", R"(\\\abc)"},
      {R"(//abc//)", R"(\\abc\\)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\a)"},
      // An element with a colon never moves to the front as a volume.
      {R"(a/../c:)", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {R"(a/../c:/a)", R"(.\c:\a)"},
      {R"(a/../../c:)", R"(..\c:)"},
      {R"(foo:bar)", R"(foo:bar)"},
      // Nor does cleaning create a device path like \??\a.
      {R"(/a/../??/a)", R"(\.\??\a)"},
  };
  for (const Pair& c : cases) EXPECT_EQ(WindowsClean(c.in), c.want) << c.in;
}

TEST(FilePath, WindowsJoinVolumeIsAbs) {
  struct JoinCase {
    std::vector<std::string_view> elems;
    std::string want;
  };
  const JoinCase joins[] = {
      {{"directory", "file"}, R"(directory\file)"},
      {{R"(C:\Windows\)", "System32"}, R"(C:\Windows\System32)"},
      {{R"(C:\Windows\)", ""}, R"(C:\Windows)"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", R"(\a)"}, R"(C:\a)"},
      {{"C:.", "a"}, "C:a"},
      {{R"(\\host\share)", "foo"}, R"(\\host\share\foo)"},
      {{"//host/share", "foo/bar"}, R"(\\host\share\foo\bar)"},
      {{R"(\)", "a", "b"}, R"(\a\b)"},
      {{R"(\\)", "a", "b"}, R"(\\a\b)"},
      {{R"(\)", R"(\\a\b)", "c"}, R"(\a\b\c)"},
      {{R"(a:\b\c)", R"(x\..\y:\..\..\z)"}, R"(a:\b\z)"},
      {{R"(\)", R"(??\a)"}, R"(\.\??\a)"},
      {{}, ""},
  };
  for (const JoinCase& c : joins) EXPECT_EQ(WindowsJoin(c.elems), c.want) << testing::PrintToString(c.elems);

  const Pair vols[] = {
      {"c:/foo/bar", "c:"},
      {"c:", "c:"},
      {"2:", "2:"},
      {"", ""},
      {R"(\\\host)", R"(\\\host)"},
      {R"(\\\host\share)", R"(\\\host)"},
      {R"(\\host)", R"(\\host)"},
      {R"(\\host\)", R"(\\host\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(//host/share/)", R"(//host/share)"},
      {R"(\\host\share\foo)", R"(\\host\share)"},
      {R"(\\.\dev)", R"(\\.\dev)"},
      {R"(\\?\c:\x)", R"(\\?\c:)"},
      {R"(\\.\UNC\host\share\x)", R"(\\.\UNC\host\share)"},
      {R"(\a)", ""},
      {"a/b", ""},
  };
  for (const Pair& c : vols) EXPECT_EQ(WindowsVolumeName(c.in), c.want) << c.in;

  struct AbsCase {
    std::string in;
    bool want;
  };
  const AbsCase abs[] = {
      {R"(C:\)", true},
      {R"(c\)", false},
      {"c::", false},
      {"c:", false},
      {"/", false},
      {R"(\)", false},
      {R"(\Windows)", false},
      {R"(c:a\b)", false},
      {R"(c:\a\b)", true},
      {"c:/a/b", true},
      {R"(\\host\share)", true},
      {R"(\\host\share\)", true},
      {"//host/share/foo/bar", true},
      {R"(\\?\a\b\c)", true},
      {R"(\??\a\b\c)", true},
  };
  for (const AbsCase& c : abs) EXPECT_EQ(WindowsIsAbs(c.in), c.want) << c.in;
}

// A temporary folder removed with everything in it.
class TempTree : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vemo-fp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolve the temporary folder itself so that results compare as text.
    root_ = std::filesystem::canonical(pattern).string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  void mkdir(std::string_view rel) const { ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel; }
  void touch(std::string_view rel) const { std::ofstream(path(rel)) << "x"; }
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
  symlink("chain2", "chain1");
  symlink("dir/sub", "chain2");
  symlink("loop2", "loop1");
  symlink("loop1", "loop2");
  symlink("missing", "dangling");

  struct Case {
    std::string in, want;
  };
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
  EXPECT_ERR_IS(missing, ErrNotExist);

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
  std::string savedPwd = oldPwd ? oldPwd : "";
  ASSERT_EQ(::chdir(path("link").c_str()), 0);
  ::setenv("PWD", path("link").c_str(), 1);
  auto viaPwd = Abs("a/../b");
  ::setenv("PWD", "/", 1);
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
  EXPECT_EQ(*got, (std::vector<std::string>{"[x]", "a", "b", "la"}));
}

}  // namespace
}  // namespace vemo::core
