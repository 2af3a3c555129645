/*
 * Exercises access lists, account look-ups, link-refusing opens and byte-range locks against the
 * real kernel and file system. Each test works in its own temporary folder and checks results by
 * reading them back, often through a second call of the same library. Some steps depend on the
 * machine: the file system must support access lists, and giving a file to another owner needs the
 * privilege to do so.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/access.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/nofollow.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::platform {
namespace {

namespace fs = std::filesystem;

// The id matters only for User and Group entries; the others keep the undefined default.
// Permissions are the usual three bits, so 6 prints as "rw-".
ACLEntry e(ACLTag tag, uint16_t perm, uint32_t id = kACLUndefinedID) { return {static_cast<uint16_t>(tag), perm, id}; }

TEST(ACL, RoundTripsTheBinaryFormAndRemoves) {
  testing::TempDir tmp;
  const std::string dir = tmp / "d";
  fs::create_directory(dir);
  // A list with named users or groups must also have a Mask entry, or the kernel rejects it.
  const std::vector<ACLEntry> acl = {e(ACLTag::UserObj, 7), e(ACLTag::User, 6, 65534), e(ACLTag::GroupObj, 5),
                                     e(ACLTag::Group, 4, 65534), e(ACLTag::Mask, 7), e(ACLTag::Other, 0)};
  ASSERT_OK(WriteACL(dir, ACLKind::Access, acl));
  // Only folders can carry a default list, which is why the test uses a folder and not a file.
  ASSERT_OK(WriteACL(dir, ACLKind::Default, acl));
  auto f = OpenNoFollow(dir, true);
  ASSERT_OK(f);
  auto got = ReadACL(*f, ACLKind::Access);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(ACLText(**got), "user::rwx,user:65534:rw-,group::r-x,group:65534:r--,mask::rwx,other::---");
  // A tag without a known name is printed by number: 0x40 becomes "tag64", followed by its id 9
  // and "-w-" for permission 2.
  EXPECT_EQ(ACLText({e(ACLTag::UserObj, 1), ACLEntry{0x40, 2, 9}}), "user::--x,tag64:9:-w-");
  ASSERT_OK(RemoveACLs(*f, true));
  // The read itself succeeds; it is the optional inside the result that is empty when no list is
  // set.
  EXPECT_FALSE(ReadACL(*f, ACLKind::Access)->has_value());
  EXPECT_FALSE(ReadACL(*f, ACLKind::Default)->has_value());
  EXPECT_OK(RemoveACLs(*f, true)) << "removing absent lists is no failure";
  // The kernel refuses a list without its required entries.
  EXPECT_ERR(WriteACL(dir, ACLKind::Access, {e(ACLTag::User, 7, 1)}));
}

TEST(Accounts, LookUpIdsAndOwners) {
  auto root = LookupUserID(0);
  ASSERT_OK(root);
  EXPECT_EQ(root->Name, "root");
  EXPECT_EQ(root->GID, 0u);
  auto nogroup = LookupGroupID(65534);
  ASSERT_OK(nogroup);
  // The name of group 65534 differs between distributions, so only its presence is checked.
  EXPECT_FALSE(nogroup->Name.empty());
  EXPECT_EQ(LookupUserID(4242424).error().message(), "user id 4242424 is unknown");
  EXPECT_EQ(LookupGroupID(4242424).error().message(), "group id 4242424 is unknown");

  testing::TempDir tmp;
  const std::string p = tmp.Write("f", "x", 0640);
  // Changing a file's owner to another user needs root or the matching capability.
  ASSERT_OK(Lchown(p, 65534, 65534));
  auto o = LstatOwner(p);
  ASSERT_OK(o);
  EXPECT_EQ(o->UID, 65534u);
  EXPECT_EQ(o->GID, 65534u);
  EXPECT_EQ(o->Mode & 07777, 0640u);
}

TEST(NoFollow, UnnamedFilesGetANameOnlyOnce) {
  testing::TempDir tmp;
  auto f = CreateUnnamedIn(tmp.path(), 0600);
  ASSERT_OK(f);
  ASSERT_OK(f->Write("abc"));
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "unnamed until linked";
  ASSERT_OK(LinkUnnamed(*f, tmp / "named"));
  EXPECT_EQ(*ReadFile(tmp / "named"), "abc");
  // Linking never replaces: the name is taken by now, so a second attempt fails, as does exclusive
  // creation.
  EXPECT_ERR_IS(LinkUnnamed(*f, tmp / "named"), core::ErrExist);
  EXPECT_ERR_IS(CreateExclusiveNoFollow(tmp / "named", 0600), core::ErrExist);
}

TEST(NoFollow, RealPathDescribesALinkItself) {
  testing::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // The temporary path may itself run through links, so the expected values are built on its
  // resolved form.
  auto base = RealPathNoFollow(tmp.path());
  ASSERT_OK(base);
  EXPECT_EQ(*RealPathNoFollow(tmp / "link"), *base + "/link");
  EXPECT_EQ(*RealPathNoFollow(tmp / "link/"), *base + "/real") << "a trailing slash follows the link";
  EXPECT_ERR_IS(RealPathNoFollow(tmp / "missing"), core::ErrNotExist);
  auto viaLink = OpenNoFollow(tmp / "link", true);
  ASSERT_ERR(viaLink);
  // Refusing a link where a folder is wanted can surface as either error number, so both are
  // accepted.
  EXPECT_TRUE(viaLink.error().errnum() == ELOOP || viaLink.error().errnum() == ENOTDIR) << viaLink.error().message();
}

TEST(NoFollow, MkdirAndOpenOrCreateGiveExactModes) {
  testing::TempDir tmp;
  // This mask would cut 0755 to 0700 and 0644 to 0600, so exact modes show that it was overcome.
  // It belongs to the whole process and is restored before the first ASSERT, which could otherwise
  // return with it still set.
  const mode_t old = ::umask(077);
  EXPECT_OK(Mkdir(tmp / "d", 0755));
  auto f = OpenOrCreateNoFollow(tmp / "lock", 0644);
  ::umask(old);
  EXPECT_EQ(Lstat(tmp / "d")->Perm(), 0755u);
  ASSERT_OK(f);
  EXPECT_EQ(Lstat(tmp / "lock")->Perm(), 0644u);
  EXPECT_ERR_IS(Mkdir(tmp / "d", 0700), core::ErrExist);
  // Two bytes at offset 8 make the file 10 bytes long, so a read of up to 16 returns 10, with "xy"
  // at index 8.
  ASSERT_OK(WriteAt(*f, "xy", 8));
  char buf[16] = {};
  EXPECT_EQ(*ReadAt(*f, std::span<char>(buf, 16), 0), 10u);
  EXPECT_EQ(std::string(buf + 8, 2), "xy");
  auto again = OpenOrCreateNoFollow(tmp / "lock", 0600);
  ASSERT_OK(again);
  EXPECT_EQ(Lstat(tmp / "lock")->Perm(), 0644u) << "an existing file keeps its mode";
}

TEST(FileLock, DescriptionsConflictEvenInOneProcess) {
  testing::TempDir tmp;
  const std::string p = tmp.Write("l", "");
  // Each open makes its own file description, and the locks belong to that, not to the process.
  // That is why two handles here can shut each other out.
  auto a = OpenFile(p, O_RDWR, 0);
  auto b = OpenFile(p, O_RDWR, 0);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_TRUE(*TryLockExclusive(*a, 0, 1));
  EXPECT_FALSE(*TryLockExclusive(*b, 0, 1));
  EXPECT_TRUE(*TryLockExclusive(*b, 8, 8)) << "other bytes are free";
  {
    auto c = OpenFile(p, O_RDWR, 0);
    ASSERT_OK(c);
    ASSERT_OK(c->Close());  // a classic fcntl lock would be dropped here
  }
  // The refusal shows that a's lock outlived the closing of c; only the explicit unlock frees the
  // byte for b.
  EXPECT_FALSE(*TryLockExclusive(*b, 0, 1));
  ASSERT_OK(Unlock(*a, 0, 1));
  EXPECT_TRUE(*TryLockExclusive(*b, 0, 1));
}

}  // namespace
}  // namespace vemo::platform
