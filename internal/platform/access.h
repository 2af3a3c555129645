// Who owns a file and who else may use it: owner and group ids, POSIX
// access control lists (the system.posix_acl_access and
// system.posix_acl_default extended attributes, read and written in their
// fixed binary form), the accounts behind ids, and this process's ids. The
// installer uses them to make what it places private and to judge the
// folders above its install folder. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::platform {

// The tags of ACL entries (acl_tag_t values of the Linux binary form).
enum class ACLTag : uint16_t { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };

inline constexpr uint16_t kACLRead = 4;
inline constexpr uint16_t kACLWrite = 2;
inline constexpr uint16_t kACLExecute = 1;
// The id of entries that carry none (user::, group::, mask::, other::).
inline constexpr uint32_t kACLUndefinedID = 0xFFFFFFFFu;

// One entry: a tag, its permission bits (rwx as 4, 2, 1) and, for User and
// Group, the uid or gid. Tag holds the raw value, so an entry with a tag this
// code does not know survives a read and can be reported.
struct ACLEntry {
  uint16_t Tag = 0;
  uint16_t Perm = 0;
  uint32_t ID = kACLUndefinedID;
};

// Which of a file's two lists: the one that governs access to the file, or
// the one a folder hands to what is created inside it.
enum class ACLKind { Access, Default };

// The list of kind on the open file f; nullopt when it has none (ENODATA) or
// the file system keeps no ACLs (EOPNOTSUPP). A malformed attribute fails
// with "read ACL <name>: malformed attribute". "getxattr <name>: …".
core::Result<std::optional<std::vector<ACLEntry>>> ReadACL(const File& f, ACLKind kind);

// Removes the access list of f and, when directory is set, its default
// list; an absent list or a file system without ACLs is no failure.
// "removexattr <name>: …".
core::Error RemoveACLs(const File& f, bool directory);

// Sets the list of kind on path (the link itself is never followed: a link
// fails). The kernel checks the list (user::, group::, other:: present, a
// mask when named entries are). "setxattr <path>: …".
core::Error WriteACL(const std::string& path, ACLKind kind, const std::vector<ACLEntry>& entries);

// The getfacl short text of a list: "user::rwx,user:1000:rw-,group::r-x,
// mask::rwx,other::---", entries in list order; an unknown tag prints as
// "tag<n>:<id>:<perm>".
std::string ACLText(const std::vector<ACLEntry>& entries);

// Who owns a file and its permission bits, as fstat or lstat report them.
struct FileOwnership {
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Mode = 0;  // st_mode: type and permission bits
};

// fstat of the open file f. "stat <name>: …".
core::Result<FileOwnership> FileOwner(const File& f);

// lstat of path (a link is described, not followed). "lstat <path>: …".
core::Result<FileOwnership> LstatOwner(const std::string& path);

// lchown(2): the owner and group of path, the link itself for a link.
// "lchown <path>: …".
core::Error Lchown(const std::string& path, uint32_t uid, uint32_t gid);

// The effective user and group ids of this process.
uint32_t Geteuid();
uint32_t Getegid();

// An entry of the user database (getpwuid_r).
struct UserAccount {
  uint32_t UID = 0;
  uint32_t GID = 0;  // primary group
  std::string Name;
  std::string Home;
};

// An entry of the group database (getgrgid_r).
struct GroupAccount {
  uint32_t GID = 0;
  std::string Name;
  std::vector<std::string> Members;  // supplementary members by name
};

// The account of uid; "user id <uid> is unknown" when the database has none.
// "look up user id <uid>: …" on a failing lookup.
core::Result<UserAccount> LookupUserID(uint32_t uid);

// The group of gid; "group id <gid> is unknown" when the database has none.
core::Result<GroupAccount> LookupGroupID(uint32_t gid);

}  // namespace vemo::platform
