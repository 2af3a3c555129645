/*
 * Checks a folder handle that takes names relative to the folder it was opened on and must not be
 * led outside it. The parameterised tests run once under RootResolve::Auto and once under
 * RootResolve::PerComponent, so both ways of resolving a path have to meet the same expectations.
 * A fresh tree is built for each test, with the folder to open beside a sibling that acts as
 * witness: a test works through the handle, then looks at the real paths directly to see what did
 * or did not change. One last plain test looks at which way of resolving was picked.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <vector>
#include <string>

#include "internal/platform/root.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::platform {
namespace {

using Folder = vemo::testing::TempDir;

// Gives 0 when the error carries no PathError. No errno constant is 0, so a comparison with one
// then fails as an ordinary expectation.
int errnoOf(const core::Error& err) {
  const core::PathError* pe = err.As<core::PathError>();
  return pe ? pe->Errno : 0;
}

// A failed read comes back as its message in angle brackets, so a comparison with the expected
// text fails and prints the reason instead of dereferencing an empty result.
std::string readAll(const std::string& path) {
  auto got = ReadFile(path);
  return got ? *got : "<" + got.error().message() + ">";
}

class RootTest : public ::testing::TestWithParam<RootResolve> {
 protected:
  // vault/ holds notes, a link to a file outside, a link to a folder outside,
  // a FIFO and a folder; outside/ holds what must never be reached.
  void SetUp() override {
    dir.Write("vault/a.md", "alpha");
    dir.Write("vault/sub/deep/b.md", "beta");
    dir.Write("outside/secret.md", "secret");
    ASSERT_EQ(::symlink((dir / "outside/secret.md").c_str(), (dir / "vault/link.md").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "vault/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (dir / "vault/sub/up").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "vault/fifo.md").c_str(), 0600), 0);
  }
  core::Result<Root> open(const std::string& path) { return Root::Open(path, GetParam()); }
  Folder dir;
};

TEST_P(RootTest, ListsFoldersBelowItWithoutFollowingLinks) {
  auto root = open(dir / "vault");
  ASSERT_OK(root);
  auto top = root->OpenDir(".");
  ASSERT_OK(top);
  auto names = top->Names();
  ASSERT_OK(names);
  // The handle's listing is sorted here because a directory is read in no set order. ReadDirNames,
  // tested further down, is compared unsorted and so must return sorted names itself.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.md", "fifo.md", "link.md", "linkdir", "sub"}));
  auto deep = root->OpenDir("sub/deep");
  ASSERT_OK(deep);
  EXPECT_EQ(deep->Names()->size(), 1u);
  // A link as the last element or on the way, a file, and ".." are refused.
  auto linked = root->OpenDir("linkdir");
  ASSERT_ERR(linked);
  // Linux reports a link opened with O_DIRECTORY and O_NOFOLLOW as ENOTDIR, while openat2 told to
  // resolve no links reports ELOOP. Either one is a refusal.
  EXPECT_TRUE(errnoOf(linked.error()) == ELOOP || errnoOf(linked.error()) == ENOTDIR) << linked.error().message();
  EXPECT_ERR(root->OpenDir("sub/up"));
  EXPECT_ERR(root->OpenDir("linkdir/x"));
  EXPECT_EQ(errnoOf(root->OpenDir("a.md").error()), ENOTDIR);
  EXPECT_ERR_IS(root->OpenDir("../outside"), ErrEscapesRoot);
}

TEST_P(RootTest, ReadsRegularFilesBelowIt) {
  auto root = open(dir / "vault");
  ASSERT_OK(root);
  // Only PerComponent is constrained: it must not report openat2. Under Auto the second operand is
  // false, so either answer passes.
  EXPECT_EQ(root->UsesOpenat2() && GetParam() == RootResolve::PerComponent, false);
  auto f = root->OpenRegular("sub/deep/b.md");
  ASSERT_OK(f);
  EXPECT_EQ(f->info.Size, 4);
  // Opening a FIFO for reading without O_NONBLOCK waits for a writer, so an opener may need the
  // flag for the open itself. The descriptor handed out must not keep it.
  EXPECT_EQ(::fcntl(f->file.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->file.fd(), F_GETFD) & FD_CLOEXEC, 0);
  auto body = f->file.ReadAll();
  ASSERT_OK(body);
  EXPECT_EQ(*body, "beta");

  auto info = root->Lstat("sub/deep/b.md");
  ASSERT_OK(info);
  // Identity is compared as well as the name: the entry described by path and the file already
  // open have to be one and the same.
  EXPECT_TRUE(info->SameFile(f->info));
  EXPECT_EQ(info->Name, "b.md");
  auto folder = root->Lstat("sub");
  ASSERT_OK(folder);
  EXPECT_TRUE(folder->IsDir());
}

TEST_P(RootTest, RefusesLinksEscapesAndSpecialFiles) {
  auto root = open(dir / "vault");
  ASSERT_OK(root);
  // A final link is described, never followed, and never opened.
  auto link = root->Lstat("link.md");
  ASSERT_OK(link);
  EXPECT_TRUE(link->IsSymlink());
  for (const char* name : {"link.md", "fifo.md", "sub", "linkdir"}) {
    EXPECT_ERR_IS(root->OpenRegular(name), ErrNotRegular) << name;
  }
  // A link on the way fails whichever way the kernel is asked.
  for (const char* name : {"linkdir/secret.md", "sub/up/secret.md"}) {
    auto f = root->OpenRegular(name);
    ASSERT_ERR(f) << name;
    // For a link on the way only ELOOP will do, in both modes. A regular file on the way, as in
    // a.md/x below, gives ENOTDIR instead, so the two cases stay distinct.
    EXPECT_EQ(errnoOf(f.error()), ELOOP) << name << ": " << f.error().message();
    auto info = root->Lstat(name);
    ASSERT_ERR(info) << name;
    EXPECT_EQ(errnoOf(info.error()), ELOOP) << name;
  }
  // Names must be in plain form, not merely end up inside: "sub/../a.md" would lead to vault/a.md
  // and is still refused, as are the empty name, a leading "./", a doubled slash and a trailing
  // one.
  for (const char* name :
       {"../outside/secret.md", "sub/../a.md", "/etc/passwd", "", "./a.md", "sub//deep/b.md", "sub/"}) {
    EXPECT_ERR_IS(root->OpenRegular(name), ErrEscapesRoot) << name;
    EXPECT_ERR_IS(root->Lstat(name), ErrEscapesRoot) << name;
  }
  auto onTheWay = root->OpenRegular("a.md/x");
  ASSERT_ERR(onTheWay);
  EXPECT_EQ(errnoOf(onTheWay.error()), ENOTDIR);
  EXPECT_ERR_IS(root->Lstat("missing/x.md"), core::ErrNotExist);
  EXPECT_ERR_IS(root->OpenRegular("missing.md"), core::ErrNotExist);
}

TEST_P(RootTest, StaysWithTheFolderItOpened) {
  ASSERT_EQ(::symlink((dir / "vault").c_str(), (dir / "vault-link").c_str()), 0);
  // Links are refused in names below the root, but the path given to Open itself may be one.
  auto viaLink = open(dir / "vault-link");
  ASSERT_OK(viaLink);
  auto direct = Lstat(dir / "vault");
  ASSERT_OK(direct);
  auto pinned = viaLink->Stat();
  ASSERT_OK(pinned);
  EXPECT_TRUE(pinned->SameFile(*direct));

  // Renamed and replaced: the handle still reads the folder it opened.
  ASSERT_EQ(::rename((dir / "vault").c_str(), (dir / "moved").c_str()), 0);
  // This builds a new vault folder at the old path, so a handle that looked its path up again
  // would read "impostor".
  dir.Write("vault/a.md", "impostor");
  auto f = viaLink->OpenRegular("a.md");
  ASSERT_OK(f);
  EXPECT_EQ(*f->file.ReadAll(), "alpha");

  EXPECT_OK(viaLink->Close());
  EXPECT_ERR(viaLink->Close());
  EXPECT_ERR(viaLink->Lstat("a.md"));
  EXPECT_ERR(open(dir / "moved/a.md"));  // not a folder
}

TEST_P(RootTest, CreatesFilesAndFoldersOnlyBelowIt) {
  auto root = open(dir / "vault");
  ASSERT_OK(root);
  // With this umask a plain mkdir for 0750 would give 0700, and a plain create for 0640 would give
  // 0600, so the checks below fail unless the modes are set regardless of it.
  const mode_t old = ::umask(077);  // modes asked for are kept whatever the umask
  // Both results are kept and asserted only after the umask is put back: it belongs to the whole
  // process, and a failed ASSERT leaves the test at once.
  core::Error made = root->Mkdir("sub/new", 0750);
  auto f = root->Create("sub/new/c.md", 0640);
  ::umask(old);
  ASSERT_OK(made);
  ASSERT_OK(f);
  ASSERT_OK(f->Write("gamma"));
  ASSERT_OK(f->Close());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "vault/sub/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dir / "vault/sub/new/c.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // An existing file is truncated and given the new mode.
  auto again = root->Create("a.md", 0600);
  ASSERT_OK(again);
  ASSERT_OK(again->Write("x"));
  ASSERT_OK(again->Close());
  // "x" is shorter than the old "alpha"; without truncation the file would read "xlpha".
  EXPECT_EQ(readAll(dir / "vault/a.md"), "x");
  EXPECT_ERR_IS(root->Mkdir("sub", 0700), core::ErrExist);

  // Links (last element or on the way), escapes and special files are refused;
  // nothing outside changes and the FIFO does not block.
  for (const char* bad : {"link.md", "linkdir/new.md", "sub/up/new.md", "../outside/new.md", "/tmp/x", "fifo.md"}) {
    SCOPED_TRACE(bad);
    EXPECT_ERR(root->Create(bad, 0600));
    EXPECT_ERR(root->Mkdir(bad, 0700));
  }
  EXPECT_EQ(readAll(dir / "outside/secret.md"), "secret");
  // Both "linkdir/new.md" and "../outside/new.md" would have landed here.
  EXPECT_EQ(::access((dir / "outside/new.md").c_str(), F_OK), -1);
  EXPECT_ERR_IS(root->Create("fifo.md", 0600), ErrNotRegular);
  EXPECT_ERR_IS(root->Create("link.md", 0600), ErrNotRegular);
}

TEST_P(RootTest, CreatesExclusivelyAndRenamesOnlyBelowIt) {
  auto root = open(dir / "vault");
  ASSERT_OK(root);
  ::umask(022);
  auto f = root->CreateExclusive("sub/new.md.tmp", 0644);
  ASSERT_OK(f);
  ASSERT_OK(f->Write("fresh"));
  ASSERT_OK(f->Close());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "vault/sub/new.md.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // An existing file, a link (even to a missing target) and an escape are
  // all refused; nothing outside changes.
  EXPECT_ERR_IS(root->CreateExclusive("sub/new.md.tmp", 0644), core::ErrExist);
  // Create reports the same link as ErrNotRegular; an exclusive create counts whatever holds the
  // name as existing.
  EXPECT_ERR_IS(root->CreateExclusive("link.md", 0644), core::ErrExist);
  EXPECT_ERR_IS(root->CreateExclusive("../outside/x.md", 0644), ErrEscapesRoot);
  EXPECT_ERR(root->CreateExclusive("linkdir/x.md", 0644));
  EXPECT_NE(::access((dir / "outside/x.md").c_str(), F_OK), 0);

  ASSERT_OK(root->Rename("sub/new.md.tmp", "sub/deep/new.md"));
  EXPECT_EQ(readAll(dir / "vault/sub/deep/new.md"), "fresh");
  EXPECT_NE(::access((dir / "vault/sub/new.md.tmp").c_str(), F_OK), 0);
  EXPECT_ERR_IS(root->Rename("sub/deep/new.md", "../outside/new.md"), ErrEscapesRoot);
  EXPECT_ERR(root->Rename("sub/deep/new.md", "linkdir/new.md"));
  EXPECT_NE(::access((dir / "outside/new.md").c_str(), F_OK), 0);
  // After both refused renames the source must still be in place with its content.
  EXPECT_EQ(readAll(dir / "vault/sub/deep/new.md"), "fresh");
}

TEST_P(RootTest, LinksListsAndRemovesOnlyBelowIt) {
  auto root = open(dir / "vault");
  ASSERT_OK(root);
  // A link is stored as written, read back as written and never followed.
  ASSERT_OK(root->Symlink("../../outside/secret.md", "sub/escape"));
  auto target = root->Readlink("sub/escape");
  ASSERT_OK(target);
  EXPECT_EQ(*target, "../../outside/secret.md");
  EXPECT_ERR(root->OpenRegular("sub/escape"));
  EXPECT_ERR_IS(root->Symlink("x", "sub/escape"), core::ErrExist);
  // Only the place of the new link is checked against the root; its target, as shown above, may
  // point anywhere.
  EXPECT_ERR_IS(root->Symlink("x", "../outside/l"), ErrEscapesRoot);
  EXPECT_ERR(root->Symlink("x", "linkdir/l"));
  EXPECT_EQ(errnoOf(root->Readlink("a.md").error()), EINVAL);
  EXPECT_ERR(root->Readlink("linkdir/secret.md"));

  auto names = root->ReadDirNames(".");
  ASSERT_OK(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.md", "fifo.md", "link.md", "linkdir", "sub"}));
  EXPECT_ERR(root->ReadDirNames("linkdir"));

  // Links go as links, folders only when empty; nothing outside changes.
  ASSERT_OK(root->Remove("link.md"));
  ASSERT_OK(root->Remove("linkdir"));
  ASSERT_OK(root->Remove("sub/escape"));
  // Still holds deep and up, so it is not empty. Further down, b.md has to go before its folder
  // deep can.
  EXPECT_ERR(root->Remove("sub"));
  EXPECT_ERR_IS(root->Remove("../outside/secret.md"), ErrEscapesRoot);
  EXPECT_ERR(root->Remove("sub/up/secret.md"));
  ASSERT_OK(root->Remove("sub/deep/b.md"));
  ASSERT_OK(root->Remove("sub/deep"));
  EXPECT_EQ(readAll(dir / "outside/secret.md"), "secret");
  auto folder = root->OpenFolder("sub");
  ASSERT_OK(folder);
  auto info = Fstat(*folder);
  ASSERT_OK(info);
  EXPECT_TRUE(info->IsDir());
}

INSTANTIATE_TEST_SUITE_P(Modes, RootTest, ::testing::Values(RootResolve::Auto, RootResolve::PerComponent),
                         [](const auto& info) {
                           // Names the runs Auto and PerComponent in test output. GoogleTest
                           // requires these suffixes to be unique, so a third mode needs its own
                           // case here.
                           return info.param == RootResolve::Auto ? std::string("Auto") : std::string("PerComponent");
                         });

// The fallback must be obtainable on any machine, while a missing openat2 skips the test rather
// than failing it.
TEST(Root, KernelResolutionIsUsedWhereAvailable) {
  Folder dir;
  auto fallback = Root::Open(dir.path(), RootResolve::PerComponent);
  ASSERT_OK(fallback);
  EXPECT_FALSE(fallback->UsesOpenat2());
  auto automatic = Root::Open(dir.path());
  ASSERT_OK(automatic);
  // Linux 5.6 and later have openat2; a filter may still refuse it.
  if (!automatic->UsesOpenat2()) GTEST_SKIP() << "openat2 unavailable here; the per-element walk serves";
  SUCCEED();
}

}  // namespace
}  // namespace vemo::platform
