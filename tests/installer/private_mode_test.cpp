/*
 * Checks, against real files, folders and ACLs, that installer paths end up with exactly the
 * requested permission bits and no extra ACL, and that the verifiers refuse paths that do not. The
 * fixture tests create entries below a folder with a permissive default ACL, let the installer's
 * write, lock and mode functions act there, then read back mode and ACL separately. The verifier
 * tests run tables of cases: each builds one path, calls the verifier, and compares the whole
 * error message, so a refusal for another reason fails the test. The foreign-owner and group cases
 * give paths away, which on Linux needs a privileged user.
 */
#include "internal/installer/private_mode.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/installer/artifact_lock.h"
#include "internal/installer/file_safety.h"
#include "tests/installer/acl_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using namespace testing_acl;

// Serves as both a user id and a group id, and must differ from the id running the tests, or the
// stranger and foreign-owner cases would not be refused.
constexpr uint32_t kPrivateModeNobody = 65534;

// Dereferences the Lstat result unchecked, so the path must exist. A symlink is described itself,
// not followed.
uint32_t permOf(const std::string& p) { return platform::Lstat(p)->Perm(); }

// A folder whose default ACL gives a stranger full access to everything
// created inside it, under umask 000: whatever is created there starts
// group- and other-accessible with an inherited ACL.
class HostileParent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp.Err());
    parent = tmp / "parent";
    fs::create_directory(parent);
    ASSERT_OK(platform::WriteACL(parent, platform::ACLKind::Default, grantingUser(kPrivateModeNobody, 7)));
  }
  testing::TempDir tmp;
  std::string parent;
  // A member rather than a local in SetUp, so the umask covers the test body too.
  ScopedUmask umask{0};
};

// Mode and ACL are checked apart because one does not imply the other: on an entry with an
// extended ACL, chmod to 0600 or 0700 only sets the mask to 0, so the bits look private while the
// stranger's entry is still stored.
TEST_F(HostileParent, WhatIsCreatedComesOutExactlyPrivate) {
  const std::string file = parent + "/record";
  ASSERT_OK(writeExclusiveSynced(file, "data", 0600));
  EXPECT_EQ(permOf(file), 0600u);
  EXPECT_FALSE(aclsOf(file).access.has_value());

  const std::string named = parent + "/marker";
  ASSERT_OK(writeExclusiveSyncedNamed(named, "data", 0600));
  EXPECT_EQ(permOf(named), 0600u);
  EXPECT_FALSE(aclsOf(named).access.has_value());

  // A folder made with the inherited ACLs, then made private.
  const std::string dir = parent + "/folder";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  // Proves the folder really inherited both ACLs; without this the absence checks after
  // setPlacedPathMode could pass with nothing having been removed.
  ASSERT_TRUE(aclsOf(dir).access.has_value());
  ASSERT_TRUE(aclsOf(dir).def.has_value());
  ASSERT_OK(setPlacedPathMode(dir, 0700));
  EXPECT_EQ(permOf(dir), 0700u);
  EXPECT_FALSE(aclsOf(dir).access.has_value());
  EXPECT_FALSE(aclsOf(dir).def.has_value());
  EXPECT_OK(verifyPlacedPathMode(dir, *platform::Lstat(dir), 0700));

  // A lock file created there is private from the start.
  auto lock = acquireArtifactLock(parent + "/.install-artifacts.lock", artifactLockStaleTimeout);
  ASSERT_OK(lock);
  EXPECT_EQ(permOf(parent + "/.install-artifacts.lock"), 0600u);
  EXPECT_FALSE(aclsOf(parent + "/.install-artifacts.lock").access.has_value());
  EXPECT_OK((*lock)->Release());

  // An executable keeps exactly 0700.
  const std::string exe = tmp.Write("parent/tool", "#!/bin/sh\n", 0777);
  ASSERT_OK(setPlacedPathMode(exe, 0700));
  EXPECT_EQ(permOf(exe), 0700u);
  EXPECT_OK(verifyPlacedPathMode(exe, *platform::Lstat(exe), 0700));
}

TEST_F(HostileParent, OpenFileModeWorksOnTheDescriptorWithoutTheName) {
  const std::string path = parent + "/unlinked";
  auto f = platform::OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_OK(f);
  fs::remove(path);  // a reopen by name would fail now
  ASSERT_OK(setOpenFileMode(*f, 0600));
  auto owner = platform::FileOwner(*f);
  ASSERT_OK(owner);
  // The mask drops the file type but keeps setuid, setgid and sticky, so a leftover special bit
  // would fail the comparison.
  EXPECT_EQ(owner->Mode & 07777, 0600u);
  EXPECT_FALSE(platform::ReadACL(*f, platform::ACLKind::Access)->has_value());

  platform::File closed;
  EXPECT_EQ(setOpenFileMode(closed, 0600).message(), "private file handle is unavailable");
}

TEST(VerifyPlacedPathMode, RefusesEachWayOfNotBeingPrivate) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the path
    mode_t mode;
    std::string wantSuffix;  // after the path
  };
  const std::vector<Case> cases = {
      {"mode 0640", [&] { return tmp.Write("a", "x", 0640); }, 0600, " mode is 0640, expected exactly 0600"},
      {"setuid bit", [&] { return tmp.Write("b", "x", 04700); }, 0700, " mode is 04700, expected exactly 0700"},
      {"extra ACL entry",
       [&] {
         // Five entries less the three base ones (owner, group, other) leave the 2 in the message:
         // the named user and the mask. With mask 0 the mode still reads 0600, so only the ACL
         // check can refuse this file.
         std::string p = tmp.Write("c", "x", 0600);
         (void)platform::WriteACL(p, platform::ACLKind::Access,
                                  {entry(ACLTag::UserObj, 6), entry(ACLTag::User, 4, kPrivateModeNobody), entry(ACLTag::GroupObj, 0),
                                   entry(ACLTag::Mask, 0), entry(ACLTag::Other, 0)});
         return p;
       },
       0600, " has 2 extended ACL entries, expected none"},
      {"foreign owner",
       [&] {
         // The result is dropped, but a failed chown cannot go unnoticed: the file would stay the
         // user's own, pass verification and trip ASSERT_ERR.
         std::string p = tmp.Write("d", "x", 0600);
         (void)platform::Lchown(p, kPrivateModeNobody, kPrivateModeNobody);
         return p;
       },
       0600, " is not owned by the current user"},
      {"default ACL on a folder",
       [&] {
         // This default ACL says no more than 0700 and leaves the folder's own mode alone; its
         // mere presence is refused.
         std::string p = tmp / "e";
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         (void)platform::WriteACL(p, platform::ACLKind::Default,
                                  {entry(ACLTag::UserObj, 7), entry(ACLTag::GroupObj, 0), entry(ACLTag::Other, 0)});
         return p;
       },
       0700, " has a default ACL, expected none"},
  };
  for (const auto& c : cases) {
    const std::string p = c.make();
    ASSERT_EQ(platform::Geteuid(), platform::LstatOwner(tmp.path())->UID);
    // Lstat runs after make(), so the identity matches and the refusal comes from the case's own
    // defect.
    core::Error err = verifyPlacedPathMode(p, *platform::Lstat(p), c.mode);
    ASSERT_ERR(err) << c.name;
    EXPECT_EQ(err.message(), p + c.wantSuffix) << c.name;
  }
}

TEST(VerifyPlacedPathMode, RefusesAPathSwappedSinceItWasDescribed) {
  testing::TempDir tmp;
  const std::string p = tmp.Write("f", "x", 0600);
  auto before = platform::Lstat(p);
  // A second name keeps the old inode in use, so the new file gets another.
  fs::create_hard_link(p, tmp / "f.keep");
  fs::remove(p);
  tmp.Write("f", "y", 0600);
  // The replacement has the same name, owner and 0600 mode, so only the identity taken in the
  // earlier Lstat gives it away.
  EXPECT_EQ(verifyPlacedPathMode(p, *before, 0600).message(), p + " changed identity before permission verification");
}

TEST(VerifyPrivateAnchor, AcceptsApprovedWritersOnly) {
  testing::TempDir tmp;
  const anchorIdentity who = currentAnchorIdentity();
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<std::vector<platform::ACLEntry>> acl;
    bool foreignOwner;
    std::string wantSuffix;  // empty: accepted
  };
  // Only write access counts: 0755 passes, and so does a stranger with 5 (read and execute), while
  // 7 adds the write bit and is refused unless the user is root.
  const std::vector<Case> cases = {
      {"private", 0700, std::nullopt, false, ""},
      {"readable by all", 0755, std::nullopt, false, ""},
      {"root may write through the ACL", 0770, grantingUser(0, 7), false, ""},
      {"other write", 0757, std::nullopt, false, " grants write-capable access to an unapproved principal"},
      {"stranger in the ACL", 0770, grantingUser(kPrivateModeNobody, 7), false,
       " grants write-capable access to an unapproved principal"},
      {"stranger may only read", 0750, grantingUser(kPrivateModeNobody, 5), false, ""},
      {"foreign owner", 0700, std::nullopt, true, " is not owned by the current user"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string p = tmp / ("anchor" + std::to_string(n++));
    // The chmod after creation sets the exact mode; a usual umask of 022 would otherwise strip the
    // write bit that the 0757 case relies on.
    fs::create_directory(p);
    ::chmod(p.c_str(), c.mode);
    if (c.acl) {
      // Written after the chmod, since a chmod on a folder with an extended ACL would overwrite
      // the ACL's mask.
      ASSERT_OK(platform::WriteACL(p, platform::ACLKind::Access, *c.acl)) << c.name;
    }
    if (c.foreignOwner) {
      ASSERT_OK(platform::Lchown(p, kPrivateModeNobody, kPrivateModeNobody));
    }
    auto f = openNoFollow(p, true);
    ASSERT_OK(f) << c.name;
    core::Error err = verifyPrivateAnchor(f->file, p, who);
    if (c.wantSuffix.empty()) {
      EXPECT_OK(err) << c.name;
    } else {
      ASSERT_ERR(err) << c.name;
      EXPECT_EQ(err.message(), "anchor " + p + c.wantSuffix) << c.name;
    }
  }
  // A group-writable folder passes only when the group is the user's own.
  const std::string grp = tmp / "group-writable";
  fs::create_directory(grp);
  ::chmod(grp.c_str(), 0770);
  ASSERT_OK(platform::Lchown(grp, who.UID, kPrivateModeNobody));
  auto f = openNoFollow(grp, true);
  ASSERT_OK(f);
  // Folder and descriptor stay the same for both checks; only the identity differs. The 0770
  // folder passes when OwnGroup equals its group and is refused once OwnGroup is empty.
  anchorIdentity ownsNogroup = who;
  ownsNogroup.OwnGroup = kPrivateModeNobody;
  EXPECT_OK(verifyPrivateAnchor(f->file, grp, ownsNogroup));
  anchorIdentity noOwnGroup = who;
  noOwnGroup.OwnGroup.reset();
  EXPECT_ERR(verifyPrivateAnchor(f->file, grp, noOwnGroup));
}

}  // namespace
}  // namespace vemo::installer
