/*
 * Makes files and folders private to the current user and checks that they are. Paths are opened
 * without following links, and mode, owner and ACLs are then handled through the open handle, so a
 * path swapped afterwards cannot redirect the work. Placed files and folders must match an exact
 * mode with no extended ACL entries. Anchors are held to a looser rule: others may read them, but
 * write access is limited to the user, root and a group that lists no one else.
 */
#include "internal/installer/private_mode.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/installer/file_safety.h"
#include "internal/platform/access.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer {

namespace {

// Entries beyond user::, group:: and other::, which only repeat the mode.
size_t extendedEntries(const std::vector<platform::ACLEntry>& acl) {
  // A Mask entry counts as well: user::, group::, mask:: and other:: together give 1.
  return static_cast<size_t>(std::count_if(acl.begin(), acl.end(), [](const platform::ACLEntry& e) {
    auto t = static_cast<platform::ACLTag>(e.Tag);
    return t != platform::ACLTag::UserObj && t != platform::ACLTag::GroupObj && t != platform::ACLTag::Other;
  }));
}

}  // namespace

core::Result<platform::File> openPrivateHandle(const std::string& path, bool directory) {
  auto f = openRefusingLinks(path, directory, "open private handle");
  if (!f) return std::unexpected(f.error());
  auto info = platform::Fstat(*f);
  if (!info) return std::unexpected(core::Errorf("stat private handle {}: {}", path, info.error()));
  // Tested on the open handle, so it holds for the object in use; a pipe or device fails for
  // either value of directory.
  if (directory ? !info->IsDir() : !info->IsRegular())
    return std::unexpected(core::Errorf("{} has an unexpected file type", path));
  return std::move(*f);
}

core::Error applyCurrentUserPrivateMode(platform::File& f, const std::string& path, bool directory, mode_t mode) {
  if (auto err = f.Chmod(mode)) return core::Errorf("chmod private mode on {}: {}", path, err);
  // Chmod does not delete named ACL entries or a folder's default ACL, so they are removed
  // separately.
  if (auto err = platform::RemoveACLs(f, directory)) return core::Errorf("remove extended ACL on {}: {}", path, err);
  return {};
}

// Changes nothing and stops at the first mismatch. The owner is checked apart from the mode
// because a privileged process can chmod a file that belongs to someone else.
core::Error verifyCurrentUserPrivateMode(const platform::File& f, const std::string& path, bool directory, mode_t mode) {
  if (auto err = rejectPlatformReparseHandle(f, path)) return err;
  auto info = platform::Fstat(f);
  if (!info) return core::Errorf("stat private handle {}: {}", path, info.error());
  auto owner = platform::FileOwner(f);
  if (!owner) return core::Errorf("stat private handle {}: {}", path, owner.error());
  if (owner->UID != platform::Geteuid()) return core::Errorf("{} is not owned by the current user", path);
  if (info->Perm() != mode) return core::Errorf("{} mode is {:#o}, expected exactly {:#o}", path, info->Perm(), mode);
  auto acl = platform::ReadACL(f, platform::ACLKind::Access);
  if (!acl) return core::Errorf("read ACL of {}: {}", path, acl.error());
  // An empty optional means there is no ACL to count, which passes.
  if (*acl && extendedEntries(**acl) > 0)
    return core::Errorf("{} has {} extended ACL entries, expected none", path, extendedEntries(**acl));
  // Only folders can carry a default ACL; new entries inside would inherit it, so even one entry
  // is refused.
  if (directory) {
    auto def = platform::ReadACL(f, platform::ACLKind::Default);
    if (!def) return core::Errorf("read ACL of {}: {}", path, def.error());
    if (*def && !(*def)->empty()) return core::Errorf("{} has a default ACL, expected none", path);
  }
  return {};
}

// Lstat decides whether to open a file or a folder, and openPrivateHandle checks the type again,
// so a path that changes type in between is refused. Setting and verifying use one handle.
core::Error setPlacedPathMode(const std::string& path, mode_t mode) {
  auto st = platform::Lstat(path);
  if (!st) return core::Errorf("inspect private path {}: {}", path, st.error());
  if (st->IsSymlink()) return symbolicLinkRefusal(path);
  const bool directory = st->IsDir();
  auto f = openPrivateHandle(path, directory);
  if (!f) return f.error();
  core::Error err = applyCurrentUserPrivateMode(*f, path, directory, mode);
  if (!err) err = verifyCurrentUserPrivateMode(*f, path, directory, mode);
  (void)f->Close();
  return err;
}

// Does the same for a handle the caller already holds, and leaves it open.
core::Error setOpenFileMode(platform::File& f, mode_t mode) {
  if (f.fd() < 0) return core::NewError("private file handle is unavailable");
  auto info = platform::Fstat(f);
  if (!info) return core::Errorf("stat original file handle {}: {}", f.Name(), info.error());
  const bool directory = info->IsDir();
  if (auto err = applyCurrentUserPrivateMode(f, f.Name(), directory, mode)) return err;
  return verifyCurrentUserPrivateMode(f, f.Name(), directory, mode);
}

// info must come from the caller's earlier look at path. SameFile ties the opened handle to it, so
// the result applies to the object the caller inspected; a failed Fstat is reported as a changed
// identity too.
core::Error verifyPlacedPathMode(const std::string& path, const platform::FileInfo& info, mode_t mode) {
  auto f = openPrivateHandle(path, info.IsDir());
  if (!f) return f.error();
  auto now = platform::Fstat(*f);
  core::Error err;
  if (!now || !now->SameFile(info))
    err = core::Errorf("{} changed identity before permission verification", path);
  else
    err = verifyCurrentUserPrivateMode(*f, path, info.IsDir(), mode);
  (void)f->Close();
  return err;
}

// A failed lookup returns what is known so far with OwnGroup unset, which makes
// verifyPrivateAnchor stricter: group write access is then refused.
anchorIdentity currentAnchorIdentity() {
  anchorIdentity who;
  who.UID = platform::Geteuid();
  auto account = platform::LookupUserID(who.UID);
  if (!account) return who;
  who.Name = account->Name;
  auto group = platform::LookupGroupID(account->GID);
  if (!group) return who;
  // A group with an empty member list passes as well, since all_of is true for no elements.
  const bool onlyUser = std::all_of(group->Members.begin(), group->Members.end(),
                                    [&](const std::string& m) { return m == account->Name; });
  if (onlyUser) who.OwnGroup = account->GID;
  return who;
}

core::Error verifyPrivateAnchor(const platform::File& f, const std::string& path, const anchorIdentity& who) {
  if (f.fd() < 0) return core::NewError("private anchor handle is unavailable");
  if (auto err = rejectPlatformReparseHandle(f, path)) return err;
  auto owner = platform::FileOwner(f);
  if (!owner) return core::Errorf("stat anchor {}: {}", path, owner.error());
  if (owner->UID != who.UID) return core::Errorf("anchor {} is not owned by the current user", path);
  auto unapproved = [&] { return core::Errorf("anchor {} grants write-capable access to an unapproved principal", path); };
  const bool ownGroup = who.OwnGroup && *who.OwnGroup == owner->GID;
  if ((owner->Mode & S_IWOTH) != 0) return unapproved();
  // Mode 0775 passes only when the folder's group is the user's own group; 0755 passes with any
  // group.
  if ((owner->Mode & S_IWGRP) != 0 && !ownGroup) return unapproved();
  auto acl = platform::ReadACL(f, platform::ACLKind::Access);
  if (!acl) return core::Errorf("read ACL of anchor {}: {}", path, acl.error());
  if (!*acl) return {};
  for (const auto& e : **acl) {
    const bool writes = (e.Perm & platform::kACLWrite) != 0;
    switch (static_cast<platform::ACLTag>(e.Tag)) {
      // The owner was matched above, and a mask only limits other entries without granting
      // anything itself.
      case platform::ACLTag::UserObj:
      case platform::ACLTag::Mask:
        break;
      case platform::ACLTag::GroupObj:
        if (writes && !ownGroup) return unapproved();
        break;
      case platform::ACLTag::Other:
        if (writes) return unapproved();
        break;
      case platform::ACLTag::User:
        // A named user may write only if it is the current user or root, ID 0; read access is not
        // restricted.
        if (writes && e.ID != who.UID && e.ID != 0) return unapproved();
        break;
      case platform::ACLTag::Group:
        if (writes && e.ID != 0 && !(who.OwnGroup && e.ID == *who.OwnGroup)) return unapproved();
        break;
      default:
        // An unknown tag is refused and not skipped, because its effect on write access cannot be
        // judged here.
        return core::Errorf("anchor {} contains unsupported ACL entry type {}", path, e.Tag);
    }
  }
  return {};
}

}  // namespace vemo::installer
