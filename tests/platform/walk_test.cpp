#include "internal/platform/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::platform {
namespace {

using core::ErrNotExist;
using core::Error;
using core::Errorf;
using core::NewError;
using core::PathError;

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vemo-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  std::string path(std::string_view rel) const { return rel.empty() ? root_ : root_ + "/" + std::string(rel); }
  void mkdir(std::string_view rel) const { ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel; }
  void touch(std::string_view rel) const { std::ofstream(path(rel)) << "data"; }
  void symlink(std::string_view target, std::string_view rel) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), path(rel).c_str()), 0) << rel;
  }

  // root/
  //   a/ x  y/ z
  //   b            (file)
  //   c -> a       (link to a directory)
  //   d/           (empty)
  //   e/ up -> ..  (link loop)
  //   loop -> loop
  void buildTree() const {
    mkdir("a");
    touch("a/x");
    mkdir("a/y");
    touch("a/y/z");
    touch("b");
    symlink("a", "c");
    mkdir("d");
    mkdir("e");
    symlink("..", "e/up");
    symlink("loop", "loop");
  }

  // Walks root and records each call as "<path relative to root>" (with
  // "!<error>" for error calls). stop decides what the callback returns.
  std::vector<std::string> walk(const std::string& root,
                                const std::function<Error(const std::string&, const DirEntry*, const Error&)>& stop,
                                Error* result = nullptr) const {
    std::vector<std::string> seen;
    Error err = WalkDir(root, [&](const std::string& p, const DirEntry* d, const Error& e) -> Error {
      std::string rel = p.starts_with(root_) ? p.substr(std::min(p.size(), root_.size() + 1)) : p;
      if (rel.empty()) rel = ".";
      if (e) rel += " !" + e.message();
      if (d == nullptr) rel += " (no entry)";
      seen.push_back(rel);
      return stop ? stop(p, d, e) : Error();
    });
    if (result) *result = err;
    return seen;
  }

  std::string root_;
};

TEST_F(Walk, OrderAndLinksNeverFollowed) {
  buildTree();
  std::vector<FileType> types;
  Error err;
  auto seen = walk(
      root_,
      [&](const std::string&, const DirEntry* d, const Error&) {
        types.push_back(d->Type());
        return Error();
      },
      &err);
  EXPECT_OK(err);
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/x", "a/y", "a/y/z", "b", "c", "d", "e", "e/up", "loop"}));
  using T = FileType;
  EXPECT_EQ(types, (std::vector<T>{T::Dir, T::Dir, T::Regular, T::Dir, T::Regular, T::Regular, T::Symlink, T::Dir,
                                   T::Dir, T::Symlink, T::Symlink}));
}

TEST_F(Walk, RootForms) {
  buildTree();
  // A link as root is delivered, not entered.
  auto seen = walk(path("c"), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"c"}));
  // With a trailing slash the link resolves, as lstat does; children are joined cleanly.
  std::vector<std::string> paths;
  EXPECT_OK(WalkDir(path("c") + "/", [&](const std::string& p, const DirEntry*, const Error&) {
    paths.push_back(p);
    return Error();
  }));
  EXPECT_EQ(paths, (std::vector<std::string>{path("c") + "/", path("c/x"), path("c/y"), path("c/y/z")}));
  // A file as root is delivered alone.
  EXPECT_EQ(walk(path("b"), nullptr), (std::vector<std::string>{"b"}));
  // A root that cannot be lstat'd: one call without an entry; its result is the walk's.
  const Error mine = NewError("mine");
  Error err;
  seen = walk(
      path("none"),
      [&](const std::string&, const DirEntry* d, const Error& e) {
        EXPECT_EQ(d, nullptr);
        EXPECT_ERR_IS(e, ErrNotExist);
        return mine;
      },
      &err);
  EXPECT_EQ(seen, (std::vector<std::string>{"none !lstat " + path("none") + ": no such file or directory (no entry)"}));
  EXPECT_TRUE(err == mine);
  EXPECT_OK(WalkDir(path("none"), [](const std::string&, const DirEntry*, const Error&) { return Error(); }));
}

TEST_F(Walk, SkipDirAndSkipAll) {
  buildTree();
  // SkipDir for a directory skips its contents.
  auto seen = walk(
      root_, [&](const std::string& p, const DirEntry*, const Error&) { return p == path("a") ? SkipDir : Error(); });
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "b", "c", "d", "e", "e/up", "loop"}));
  // SkipDir for a file skips the rest of its folder.
  seen = walk(
      root_, [&](const std::string& p, const DirEntry*, const Error&) { return p == path("a/x") ? SkipDir : Error(); });
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/x", "b", "c", "d", "e", "e/up", "loop"}));
  // SkipDir for the root directory ends the walk without error.
  Error err;
  seen = walk(
      root_, [&](const std::string&, const DirEntry*, const Error&) { return SkipDir; }, &err);
  EXPECT_EQ(seen, (std::vector<std::string>{"."}));
  EXPECT_OK(err);
  // SkipAll stops everything, also from deep inside, and is no error.
  seen = walk(
      root_, [&](const std::string& p, const DirEntry*, const Error&) { return p == path("a/y") ? SkipAll : Error(); },
      &err);
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/x", "a/y"}));
  EXPECT_OK(err);
  // Any other error stops the walk and is returned as is.
  const Error stop = NewError("stop");
  seen = walk(
      root_, [&](const std::string& p, const DirEntry*, const Error&) { return p == path("a/y/z") ? stop : Error(); },
      &err);
  EXPECT_EQ(seen.back(), "a/y/z");
  EXPECT_TRUE(err == stop);
  // A wrapped SkipDir is an ordinary error (identity, not Is).
  Error wrapped = Errorf("w: {}", SkipDir);
  seen = walk(
      root_, [&](const std::string& p, const DirEntry*, const Error&) { return p == path("a") ? wrapped : Error(); },
      &err);
  EXPECT_EQ(seen.back(), "a");
  EXPECT_TRUE(err == wrapped);
}

// A directory that vanishes after it was delivered cannot be listed: the
// callback sees it once without and once with the error, and the walk goes on.
// This works as root, unlike permission bits.
TEST_F(Walk, UnlistableDirectoryReportedTwice) {
  buildTree();
  mkdir("d/inner");
  Error seenErr;
  auto seen = walk(root_, [&](const std::string& p, const DirEntry*, const Error& e) {
    if (p == path("d") && !e) std::filesystem::remove_all(path("d"));
    if (p == path("d") && e) seenErr = e;
    return Error();
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{".", "a", "a/x", "a/y", "a/y/z", "b", "c", "d",
                                      "d !open " + path("d") + ": no such file or directory", "e", "e/up", "loop"}));
  EXPECT_ERR_IS(seenErr, ErrNotExist);
  const PathError* pe = seenErr.As<PathError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op, "open");
  EXPECT_EQ(pe->Errno, ENOENT);

  // The second call's SkipDir means the same as nil; another error ends the walk.
  Error err;
  const Error stop = NewError("stop");
  mkdir("d");
  seen = walk(
      root_,
      [&](const std::string& p, const DirEntry*, const Error& e) {
        if (p == path("d") && !e) std::filesystem::remove_all(path("d"));
        return e ? stop : Error();
      },
      &err);
  EXPECT_EQ(seen.back(), "d !open " + path("d") + ": no such file or directory");
  EXPECT_TRUE(err == stop);
}

// A directory replaced by a link after it was delivered is not followed.
TEST_F(Walk, DirectorySwappedForLinkIsNotEntered) {
  buildTree();
  Error seenErr;
  auto seen = walk(root_, [&](const std::string& p, const DirEntry*, const Error& e) {
    if (p == path("d") && !e) {
      std::filesystem::remove(path("d"));
      std::filesystem::create_directory_symlink("a", path("d"));
    }
    if (e) seenErr = e;
    return Error();
  });
  EXPECT_ERR(seenErr) << "the swapped directory must fail to open";
  for (const std::string& s : seen) EXPECT_FALSE(s.starts_with("d/")) << s;
  EXPECT_EQ(seen.back(), "loop");
}

TEST_F(Walk, UnreadableDirectoryByPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root; covered by UnlistableDirectoryReportedTwice";
  buildTree();
  touch("d/hidden");
  ASSERT_EQ(::chmod(path("d").c_str(), 0), 0);
  auto seen = walk(root_, nullptr);
  ::chmod(path("d").c_str(), 0755);
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/x", "a/y", "a/y/z", "b", "c", "d",
                                            "d !open " + path("d") + ": permission denied", "e", "e/up", "loop"}));
}

TEST_F(Walk, ReadDirSortedBytewiseWithTypes) {
  for (const char* n : {"b", "B", "a", "_", "\xc3\xa9", "A0", "a.txt"}) touch(n);
  mkdir("dir");
  symlink("dir", "ln");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  DirEntries got = ReadDir(root_);
  ASSERT_OK(got.err);
  std::vector<std::string> names;
  for (const DirEntry& e : got.entries) names.push_back(e.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"A0", "B", "_", "a", "a.txt", "b", "dir", "fifo", "ln", "\xc3\xa9"}));

  auto find = [&](std::string_view n) -> const DirEntry& {
    return *std::find_if(got.entries.begin(), got.entries.end(), [&](const DirEntry& e) { return e.Name() == n; });
  };
  EXPECT_TRUE(find("dir").IsDir());
  EXPECT_TRUE(find("ln").IsSymlink());
  EXPECT_FALSE(find("ln").IsDir());
  EXPECT_EQ(find("fifo").Type(), FileType::NamedPipe);
  EXPECT_EQ(find("b").Type(), FileType::Regular);

  auto info = find("b").Info();
  ASSERT_OK(info);
  EXPECT_EQ(info->Name, "b");
  EXPECT_EQ(info->Size, 4);
  EXPECT_TRUE(info->IsRegular());
  auto linkInfo = find("ln").Info();
  ASSERT_OK(linkInfo);
  EXPECT_EQ(linkInfo->Type(), FileType::Symlink);

  // Info is taken when asked: a vanished entry reports lstat's error.
  std::filesystem::remove(path("a"));
  auto gone = find("a").Info();
  ASSERT_ERR(gone);
  EXPECT_EQ(gone.error().message(), "lstat " + path("a") + ": no such file or directory");

  // ReadDir follows a link at the path itself.
  touch("dir/inside");
  DirEntries viaLink = ReadDir(path("ln"));
  ASSERT_OK(viaLink.err);
  ASSERT_EQ(viaLink.entries.size(), 1u);
  EXPECT_EQ(viaLink.entries[0].Name(), "inside");
}

TEST_F(Walk, ReadDirErrors) {
  touch("file");
  DirEntries missing = ReadDir(path("none"));
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.err.message(), "open " + path("none") + ": no such file or directory");
  EXPECT_ERR_IS(missing.err, ErrNotExist);

  DirEntries file = ReadDir(path("file"));
  EXPECT_EQ(file.err.message(), "readdirent " + path("file") + ": not a directory");

  DirEntries under = ReadDir(path("file/x"));
  EXPECT_EQ(under.err.message(), "open " + path("file/x") + ": not a directory");

  auto l = Lstat(path("none"));
  ASSERT_ERR(l);
  EXPECT_EQ(l.error().message(), "lstat " + path("none") + ": no such file or directory");
}

}  // namespace
}  // namespace vemo::platform
