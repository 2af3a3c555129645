/*
 * Reads, writes, removes and prints POSIX access control lists through Linux extended attributes,
 * and wraps the ownership and account lookups that go with them. ReadACL decodes the attribute's
 * bytes into entries and WriteACL encodes entries back into the same layout, so both depend on the
 * header and entry sizes and the little-endian helpers agreeing. ReadACL and RemoveACLs share one
 * test for "there is no list", which turns those errno values into a normal outcome. System call
 * failures become path errors built from errno, while the account lookups use the code that the
 * call returns.
 */
#include "internal/platform/access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vemo::platform {

namespace {

constexpr const char* kAccessAttr = "system.posix_acl_access";
constexpr const char* kDefaultAttr = "system.posix_acl_default";
// The binary form: a little-endian 32-bit version (2), then 8-byte entries
// of tag (16 bits), permissions (16 bits) and id (32 bits).
constexpr uint32_t kACLVersion = 2;
constexpr size_t kHeaderSize = 4;
// Must equal the bytes WriteACL emits per entry (2 + 2 + 4), since ReadACL steps by it.
constexpr size_t kEntrySize = 8;

const char* attrOf(ACLKind kind) { return kind == ACLKind::Access ? kAccessAttr : kDefaultAttr; }

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
// Emits the lowest byte first whatever the host's byte order: 2 becomes 02 00 00 00, which le32
// turns back into 2.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// ENODATA means the attribute is absent, EOPNOTSUPP that the file system does not support it. Pass
// errno before another call can overwrite it.
bool noACL(int err) { return err == ENODATA || err == EOPNOTSUPP; }

// Bits outside the three known ones are dropped from the text: 5 gives "r-x", and so does 13.
std::string permText(uint16_t perm) {
  std::string s = "---";
  if (perm & kACLRead) s[0] = 'r';
  if (perm & kACLWrite) s[1] = 'w';
  if (perm & kACLExecute) s[2] = 'x';
  return s;
}

}  // namespace

// Asks for the size, then reads into a buffer of that size, repeating while the list outgrows it.
// An attribute holding only the header yields an empty vector, which differs from nullopt.
core::Result<std::optional<std::vector<ACLEntry>>> ReadACL(const File& f, ACLKind kind) {
  std::string buf;
  for (;;) {
    ssize_t size = ::fgetxattr(f.fd(), attrOf(kind), nullptr, 0);
    if (size < 0) {
      if (noACL(errno)) return std::nullopt;
      return std::unexpected(core::NewPathError("getxattr", f.Name(), errno));
    }
    buf.assign(static_cast<size_t>(size), '\0');
    ssize_t n = ::fgetxattr(f.fd(), attrOf(kind), buf.data(), buf.size());
    if (n >= 0) {
      // The list may have shrunk since the size was taken, so the unused tail is cut before the
      // length check.
      buf.resize(static_cast<size_t>(n));
      break;
    }
    // The list can also be removed between the two calls.
    if (noACL(errno)) return std::nullopt;
    // Grown between the two calls: ask for the size again.
    if (errno != ERANGE) return std::unexpected(core::NewPathError("getxattr", f.Name(), errno));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  // The size test comes first so that le32 never reads past a short buffer. 28 bytes pass as 4 + 3
  // * 8, three entries; 30 bytes fail.
  if (buf.size() < kHeaderSize || (buf.size() - kHeaderSize) % kEntrySize != 0 || le32(p) != kACLVersion)
    return std::unexpected(core::Errorf("read ACL {}: malformed attribute", f.Name()));
  std::vector<ACLEntry> entries;
  for (size_t at = kHeaderSize; at < buf.size(); at += kEntrySize)
    entries.push_back(ACLEntry{le16(p + at), le16(p + at + 2), le32(p + at + 4)});
  return entries;
}

// The access list goes first; if that fails, the default list is left untouched.
core::Error RemoveACLs(const File& f, bool directory) {
  if (::fremovexattr(f.fd(), kAccessAttr) != 0 && !noACL(errno))
    return core::NewPathError("removexattr", f.Name(), errno);
  if (directory && ::fremovexattr(f.fd(), kDefaultAttr) != 0 && !noACL(errno))
    return core::NewPathError("removexattr", f.Name(), errno);
  return {};
}

core::Error WriteACL(const std::string& path, ACLKind kind, const std::vector<ACLEntry>& entries) {
  std::string buf;
  put32(buf, kACLVersion);
  for (const auto& e : entries) {
    put16(buf, e.Tag);
    put16(buf, e.Perm);
    put32(buf, e.ID);
  }
  // Flags of 0 create the attribute or replace an existing one.
  if (::lsetxattr(path.c_str(), attrOf(kind), buf.data(), buf.size(), 0) != 0)
    return core::NewPathError("setxattr", path, errno);
  return {};
}

std::string ACLText(const std::vector<ACLEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    // ACLTag has a fixed underlying type, so casting an unknown tag is well defined and reaches
    // the default case.
    switch (static_cast<ACLTag>(e.Tag)) {
      case ACLTag::UserObj: out += "user::"; break;
      case ACLTag::User: out += fmt::format("user:{}:", e.ID); break;
      case ACLTag::GroupObj: out += "group::"; break;
      case ACLTag::Group: out += fmt::format("group:{}:", e.ID); break;
      case ACLTag::Mask: out += "mask::"; break;
      case ACLTag::Other: out += "other::"; break;
      default: out += fmt::format("tag{}:{}:", e.Tag, e.ID); break;
    }
    out += permText(e.Perm);
  }
  return out;
}

core::Result<FileOwnership> FileOwner(const File& f) {
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return std::unexpected(core::NewPathError("stat", f.Name(), errno));
  return FileOwnership{static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid), static_cast<uint32_t>(st.st_mode)};
}

core::Result<FileOwnership> LstatOwner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(core::NewPathError("lstat", path, errno));
  return FileOwnership{static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid), static_cast<uint32_t>(st.st_mode)};
}

// An id of 0xFFFFFFFF leaves that owner or group unchanged, as lchown(2) defines for -1.
core::Error Lchown(const std::string& path, uint32_t uid, uint32_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) return core::NewPathError("lchown", path, errno);
  return {};
}

uint32_t Geteuid() { return static_cast<uint32_t>(::geteuid()); }
uint32_t Getegid() { return static_cast<uint32_t>(::getegid()); }

core::Result<UserAccount> LookupUserID(uint32_t uid) {
  std::string buf(1024, '\0');
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    // The buffer doubles from 1 KiB up to 1 MiB; ERANGE at that size falls through and is returned
    // as an error, which bounds the loop.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(core::Errorf("look up user id {}: {}", uid, core::ErrnoError(rc)));
    if (found == nullptr) return std::unexpected(core::Errorf("user id {} is unknown", uid));
    // The strings in pw point into buf, so they are copied into the result before buf is
    // destroyed.
    return UserAccount{static_cast<uint32_t>(pw.pw_uid), static_cast<uint32_t>(pw.pw_gid), pw.pw_name ? pw.pw_name : "",
                       pw.pw_dir ? pw.pw_dir : ""};
  }
}

core::Result<GroupAccount> LookupGroupID(uint32_t gid) {
  std::string buf(1024, '\0');
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    int rc = ::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found);
    // Same doubling as in LookupUserID, but up to 4 MiB, because a group record also carries its
    // member list.
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(core::Errorf("look up group id {}: {}", gid, core::ErrnoError(rc)));
    if (found == nullptr) return std::unexpected(core::Errorf("group id {} is unknown", gid));
    GroupAccount out{static_cast<uint32_t>(gr.gr_gid), gr.gr_name ? gr.gr_name : "", {}};
    // gr_mem is a null-terminated array stored in buf, so each name is copied out.
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) out.Members.emplace_back(*m);
    return out;
  }
}

}  // namespace vemo::platform
