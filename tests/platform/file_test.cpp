/*
 * Tests the file layer on real files: temporary names, bounded reads, seeking, truncation,
 * hashing, and the creation and removal of whole trees. Most tests write a small file through the
 * fixture, reopen it with the library and compare both the data and the exact error text. Those
 * texts follow one pattern, the operation, the path and the system's reason, so a change of
 * wording breaks tests here. Limits are probed at the boundary and one byte to either side of it.
 */
#include "internal/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/encoding.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::platform {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(tmp_.Err()); }
  // Returns the full path of the written file, ready to be passed to OpenFile.
  std::string write(const char* name, const std::string& data) const { return tmp_.Write(name, data); }
  vemo::testing::TempDir tmp_;
  // Taken from tmp_, so the order of these two members matters.
  const std::string dir_ = tmp_.path();
};

TEST_F(FileTest, CreateTempNamesAndProtectsTheFile) {
  struct Case {
    const char* pattern;
    std::string prefix;
    std::string suffix;
  };
  const Case cases[] = {
      {".state.json.tmp-*", ".state.json.tmp-", ""},
      {"a*b*.log", "a*b", ".log"},  // only the last '*' is replaced
      {"plain", "plain", ""},       // no '*': the number is appended
  };
  // The files are made in one folder and stay there until the fixture goes.
  for (const Case& c : cases) {
    auto f = CreateTemp(dir_, c.pattern);
    ASSERT_OK(f) << c.pattern;
    const std::string name = f->Name();
    const std::string base = name.substr(dir_.size() + 1);
    ASSERT_TRUE(name.starts_with(dir_ + "/")) << name;
    ASSERT_TRUE(base.starts_with(c.prefix) && base.ends_with(c.suffix)) << c.pattern << ": " << base;
    // Cuts the known ends off to leave the generated part: "a*b123.log" has 10 characters, less 3
    // for the prefix and 4 for the suffix, which leaves "123".
    std::string digits = base.substr(c.prefix.size(), base.size() - c.prefix.size() - c.suffix.size());
    EXPECT_FALSE(digits.empty()) << c.pattern;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << c.pattern << ": " << base;
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    // None of the group and other bits may be set. The owner's bits aren't checked.
    EXPECT_EQ(st.st_mode & 0077, 0u) << c.pattern << ": readable by others";
    EXPECT_OK(f->Write("x"));
    EXPECT_OK(f->Close());
  }
}

// Go's text: "createtemp <pattern>: pattern contains path separator".
TEST_F(FileTest, CreateTempRefusesASeparatorInThePattern) {
  auto f = CreateTemp(dir_, "sub/x*");
  ASSERT_ERR(f);
  EXPECT_EQ(f.error().message(), "createtemp sub/x*: pattern contains path separator");
  // "sub" doesn't exist either, so this shows that the pattern is refused for its separator and
  // not because a folder was missing.
  EXPECT_FALSE(f.error().Is(core::ErrNotExist));

  auto missing = CreateTemp(dir_ + "/nope", "x*");
  ASSERT_ERR(missing);
  EXPECT_ERR_IS(missing, core::ErrNotExist);
}

// ReadAll gives the whole rest of the file up to the limit and refuses one
// byte more, whatever fstat said about the size.
TEST_F(FileTest, ReadAllStopsOneBytePastTheLimit) {
  // The largest value stands for no limit. Code that looks one byte past the limit can't simply
  // add one to it, as that would overflow.
  constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
  const std::string big(200000, 'x');
  struct Case {
    const char* name;
    std::string data;
    int64_t limit;
    bool tooLarge;
  };
  // Too much data is an error, never a shortened result: "abc" with limit 2 gives ErrTooLarge, not
  // "ab". An empty file passes even with limit 0, since there is no byte beyond it.
  const Case cases[] = {
      {"empty file, zero limit", "", 0, false},
      {"exactly the limit", "abc", 3, false},
      {"one byte over", "abc", 2, true},
      {"zero limit", "abc", 0, true},
      {"negative limit counts as zero", "abc", -5, true},
      {"no limit", "abc", kNoLimit, false},
      {"large file at its size", big, 200000, false},
      {"large file one byte short", big, 199999, true},
  };
  for (const Case& c : cases) {
    // Each case writes the same name again and opens it afresh, so reading starts at offset 0.
    const std::string path = write("f", c.data);
    auto f = OpenFile(path, O_RDONLY, 0);
    ASSERT_OK(f) << c.name;
    auto got = f->ReadAll(c.limit);
    if (c.tooLarge) {
      ASSERT_ERR_IS(got, ErrTooLarge) << c.name;
      EXPECT_EQ(got.error().message(), "read " + path + ": file is larger than the read limit") << c.name;
    } else {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.data) << c.name;
    }
  }
}

// A pipe reports no size: the buffer grows as the bytes come. Reading starts
// at the current offset of a file.
TEST_F(FileTest, ReadAllWithoutASizeAndFromTheOffset) {
  const std::string data(10000, 'p');
  // The first limit equals the amount of data and the second is one byte short, the same boundary
  // as for regular files.
  for (int64_t limit : {int64_t{10000}, int64_t{9999}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // All the data is written before anyone reads, which works only while it fits into the pipe's
    // buffer; much more would block this single thread forever. The write end must then be closed,
    // or the reader would never see the end.
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    File pipe(fds[0], "pipe");
    auto got = pipe.ReadAll(limit);
    if (limit >= static_cast<int64_t>(data.size())) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, data);
    } else {
      EXPECT_ERR_IS(got, ErrTooLarge);
    }
  }

  auto f = OpenFile(write("g", "abcdef"), O_RDONLY, 0);
  ASSERT_OK(f);
  // Two bytes in, "abcdef" has four left. A limit of 4 is therefore enough, although the file has
  // six: it counts the bytes read, not the file's size.
  auto at = f->Seek(2, SEEK_SET);
  ASSERT_OK(at);
  EXPECT_EQ(*at, 2);
  auto rest = f->ReadAll(4);
  ASSERT_OK(rest);
  EXPECT_EQ(*rest, "cdef");
  ASSERT_OK(f->Close());
  // After Close the object still knows its path, so the error can name the file.
  auto closed = f->ReadAll();
  ASSERT_ERR(closed);
  EXPECT_EQ(closed.error().message(), "read " + dir_ + "/g: bad file descriptor");
}

TEST_F(FileTest, ReadAndSeek) {
  auto f = OpenFile(write("r", "hello"), O_RDONLY, 0);
  ASSERT_OK(f);
  // With room for three bytes, "hello" arrives as "hel", then "lo", then nothing. Callers must use
  // the returned count, since a short read leaves old bytes in the buffer. A count of 0 without an
  // error marks the end.
  char buf[3];
  auto n = f->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "hel");
  n = f->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "lo");
  n = f->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0u) << "the end of the file";
  // Four back from the end of five bytes is offset 1, so the next read gives "ell". Seeking also
  // works after the end was reached.
  auto back = f->Seek(-4, SEEK_END);
  ASSERT_OK(back);
  EXPECT_EQ(*back, 1);
  n = f->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "ell");
  // A position before the start of the file is refused by the system.
  auto bad = f->Seek(-100, SEEK_SET);
  ASSERT_ERR(bad);
  EXPECT_EQ(bad.error().message(), "seek " + dir_ + "/r: invalid argument");

  // The file exists and opens, but the handle is for writing only, so the error comes from the
  // read.
  auto w = OpenFile(dir_ + "/r", O_WRONLY, 0);
  ASSERT_OK(w);
  auto refused = w->Read(buf);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "read " + dir_ + "/r: bad file descriptor");
}

TEST_F(FileTest, TruncateAndOwner) {
  auto f = OpenFile(write("t", "hello"), O_RDWR, 0);
  ASSERT_OK(f);
  ASSERT_OK(f->Truncate(0));
  auto info = Fstat(*f);
  ASSERT_OK(info);
  EXPECT_EQ(info->Size, 0);
  EXPECT_EQ(info->Uid, static_cast<uint32_t>(::getuid()));
  // Growing to 2^32 bytes gives a size that doesn't fit into 32 bits, so a narrower type anywhere
  // on the way would show up as a wrong value.
  ASSERT_OK(f->Truncate(int64_t{1} << 32));  // sparse: no data is written
  EXPECT_EQ(Fstat(*f)->Size, int64_t{1} << 32);
  auto r = OpenFile(dir_ + "/t", O_RDONLY, 0);
  ASSERT_OK(r);
  // Truncating needs a handle open for writing. On a read-only one Linux answers with "invalid
  // argument", not with a permission error.
  auto refused = r->Truncate(0);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.message(), "truncate " + dir_ + "/t: invalid argument");
}

TEST_F(FileTest, SHA256File) {
  const std::string path = write("sha", std::string(200000, 'x'));
  auto got = SHA256File(path);
  ASSERT_OK(got);
  // The file's digest is compared with one computed from the same bytes in memory, so no constant
  // is needed.
  EXPECT_EQ(core::HexEncode(std::span<const uint8_t>(*got)), core::SHA256Hex(std::string(200000, 'x')));

  // Through a link, unless told not to follow one.
  const std::string link = path + ".link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto viaLink = SHA256File(link);
  ASSERT_OK(viaLink);
  EXPECT_EQ(*viaLink, *got);
  // With noFollow set the open itself fails, so nothing of the target is read.
  auto refused = SHA256File(link, /*noFollow=*/true);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "open " + link + ": too many levels of symbolic links");

  auto missing = SHA256File(dir_ + "/none");
  ASSERT_ERR_IS(missing, core::ErrNotExist);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
  // A folder can be opened for reading, so the failure only appears at the first read, and the
  // text starts with "read" where the missing file gave "open".
  auto folder = SHA256File(dir_);
  ASSERT_ERR(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir_ + ": is a directory");
}

TEST(TempTree, MkdirTempIsPrivateAndRemoveAllStaysOffLinks) {
  vemo::testing::TempDir tmp;
  // With the mask cleared, the 0700 found below must come from MkdirTemp itself and not from the
  // caller's umask. The old mask is put back before any ASSERT can leave the test.
  const mode_t old = ::umask(0);
  auto a = MkdirTemp(tmp.path(), "work-*.d");
  auto b = MkdirTemp(tmp.path(), "work-*.d");
  ::umask(old);
  ASSERT_OK(a);
  ASSERT_OK(b);
  // The same pattern used twice has to give two different folders.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(tmp.path() + "/work-") && a->ends_with(".d")) << *a;
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A missing parent is a failure; it isn't created on the way.
  EXPECT_FALSE(MkdirTemp(tmp / "missing", "x-*").has_value());

  // A tree holding a link to a file and to a folder outside: the links go,
  // their targets stay.
  tmp.Write("outside/keep.txt", "keep");
  // Write takes a path relative to the temporary folder, so that folder's path and the slash after
  // it are cut from the absolute one.
  tmp.Write(std::string(*a).substr(tmp.path().size() + 1) + "/deep/f.txt", "f");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (*a + "/deep/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "outside/keep.txt").c_str(), (*a + "/filelink").c_str()), 0);
  EXPECT_OK(RemoveAll(*a));
  // The tree must be gone while the outside file is still there. Had the removal gone through
  // dirlink, keep.txt would have been deleted with the rest.
  EXPECT_NE(::access(a->c_str(), F_OK), 0);
  EXPECT_EQ(::access((tmp / "outside/keep.txt").c_str(), F_OK), 0);
  EXPECT_OK(RemoveAll(*a));  // a missing path is no error

  auto free = FreeSpace(tmp.path());
  ASSERT_OK(free);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(FreeSpace(tmp / "missing").has_value());
}

}  // namespace
}  // namespace vemo::platform
