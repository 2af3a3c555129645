#include "internal/core/filepath.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::core::filepath {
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
  for (const Case& c : cases) EXPECT_EQ(Join(c.elems), c.want) << ::testing::PrintToString(c.elems);
  // The variadic and std::string forms agree.
  EXPECT_EQ(Join("a", std::string("b"), std::string_view("../c")), "a/c");
  EXPECT_EQ(Join(std::vector<std::string>{"/x", "y"}), "/x/y");
  // Errors given to Join still reach core::Join (found by argument lookup).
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
  for (const JoinCase& c : joins) EXPECT_EQ(WindowsJoin(c.elems), c.want) << ::testing::PrintToString(c.elems);

  // Go 1.22's volumenametests table, row for row.
  const Pair vols[] = {
      {R"(c:/foo/bar)", R"(c:)"},
      {R"(c:)", R"(c:)"},
      {R"(c:\)", R"(c:)"},
      {R"(2:)", R"(2:)"},
      {R"()", R"()"},
      {R"(\\\host)", R"(\\\host)"},
      {R"(\\\host\)", R"(\\\host)"},
      {R"(\\\host\share)", R"(\\\host)"},
      {R"(\\\host\\share)", R"(\\\host)"},
      {R"(\\host)", R"(\\host)"},
      {R"(//host)", R"(\\host)"},
      {R"(\\host\)", R"(\\host\)"},
      {R"(//host/)", R"(\\host\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(//host/share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share)"},
      {R"(//host/share/)", R"(\\host\share)"},
      {R"(\\host\share\foo)", R"(\\host\share)"},
      {R"(//host/share/foo)", R"(\\host\share)"},
      {R"(\\host\share\\foo\\\bar\\\\baz)", R"(\\host\share)"},
      {R"(//host/share//foo///bar////baz)", R"(\\host\share)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share)"},
      {R"(//host/share/foo/../bar)", R"(\\host\share)"},
      {R"(//.)", R"(\\.)"},
      {R"(//./)", R"(\\.\)"},
      {R"(//./NUL)", R"(\\.\NUL)"},
      {R"(//?)", R"(\\?)"},
      {R"(//?/)", R"(\\?\)"},
      {R"(//?/NUL)", R"(\\?\NUL)"},
      {R"(/??)", R"(\??)"},
      {R"(/??/)", R"(\??\)"},
      {R"(/??/NUL)", R"(\??\NUL)"},
      {R"(//./a/b)", R"(\\.\a)"},
      {R"(//./C:)", R"(\\.\C:)"},
      {R"(//./C:/)", R"(\\.\C:)"},
      {R"(//./C:/a/b/c)", R"(\\.\C:)"},
      {R"(//./UNC/host/share/a/b/c)", R"(\\.\UNC\host\share)"},
      {R"(//./UNC/host)", R"(\\.\UNC\host)"},
      {R"(//./UNC/host\)", R"(\\.\UNC\host\)"},
      {R"(//./UNC)", R"(\\.\UNC)"},
      {R"(//./UNC/)", R"(\\.\UNC\)"},
      {R"(\\?\x)", R"(\\?\x)"},
      {R"(\??\x)", R"(\??\x)"},
  };
  static_assert(std::size(vols) == 43);
  for (const Pair& c : vols) EXPECT_EQ(WindowsVolumeName(c.in), c.want) << c.in;
  // Beyond Go's table: a device name after its prefix, and no volume at all.
  const Pair moreVols[] = {
      {R"(\\.\dev)", R"(\\.\dev)"},
      {R"(\\?\c:\x)", R"(\\?\c:)"},
      {R"(\\.\UNC\host\share\x)", R"(\\.\UNC\host\share)"},
      {R"(\\.foo\bar)", R"(\\.foo\bar)"},
      {R"(\a)", ""},
      {"a/b", ""},
  };
  for (const Pair& c : moreVols) EXPECT_EQ(WindowsVolumeName(c.in), c.want) << c.in;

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

}  // namespace
}  // namespace vemo::core::filepath
