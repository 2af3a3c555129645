// Helpers of the installer tests that set and read POSIX ACLs and the
// process umask: an ACL granting a named user, a default ACL for a folder,
// and a check that a path carries no ACL. Single-threaded test use only.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/access.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer::testing_acl {

using platform::ACLEntry;
using platform::ACLTag;

inline ACLEntry entry(ACLTag tag, uint16_t perm, uint32_t id = platform::kACLUndefinedID) {
  return ACLEntry{static_cast<uint16_t>(tag), perm, id};
}

// user::rwx, user:<uid>:<perm>, group::r-x, mask::rwx, other::r-x
inline std::vector<ACLEntry> grantingUser(uint32_t uid, uint16_t perm) {
  return {entry(ACLTag::UserObj, 7), entry(ACLTag::User, perm, uid), entry(ACLTag::GroupObj, 5),
          entry(ACLTag::Mask, 7), entry(ACLTag::Other, 5)};
}

// The access list and default list of path (no-follow open), nullopt when absent.
struct ACLs {
  std::optional<std::vector<ACLEntry>> access, def;
};
inline ACLs aclsOf(const std::string& path) {
  ACLs out;
  auto st = platform::Lstat(path);
  auto f = platform::OpenNoFollow(path, st && st->IsDir());
  if (!f) return out;
  if (auto a = platform::ReadACL(*f, platform::ACLKind::Access)) out.access = *a;
  if (auto d = platform::ReadACL(*f, platform::ACLKind::Default)) out.def = *d;
  return out;
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace vemo::installer::testing_acl
