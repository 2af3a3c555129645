// What "private to the signed-in user" means for what the installer places
// or records. A private file or folder is owned by the effective user, has
// exactly the permission bits the caller names (0600 for data, 0700 for
// folders and executables) and carries no extended ACL entries; a folder
// also has no default ACL. Modes are applied through an open descriptor,
// never by a name that could have been swapped. verifyPrivateAnchor is the
// looser check of a folder above the install folder, where the user's own
// group and root may also hold write access. Stateless; safe from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::installer {

// Makes the file or folder at path private with mode: no link is followed,
// the folder-or-file kind comes from the path's status. Errors: "inspect
// private path %s: %w", the open errors of openPrivateHandle, and those of
// the apply and verify steps.
core::Error setPlacedPathMode(const std::string& path, mode_t mode);

// Makes the open file (or folder) f private with mode, through f itself.
// Errors: "private file handle is unavailable", "stat original file handle
// %s: %w", and those of the apply and verify steps.
core::Error setOpenFileMode(platform::File& f, mode_t mode);

// Checks that path, described by info, is private with mode: the path
// opened without following a link must be the same file as info. Errors:
// the open errors, "%s changed identity before permission verification",
// and those of verifyCurrentUserPrivateMode.
core::Error verifyPlacedPathMode(const std::string& path, const platform::FileInfo& info, mode_t mode);

// Opens path without following a link to change or check its permissions:
// a folder when directory is set, otherwise a regular file. Errors: the link
// refusal, "open private handle %s: %w", "stat private handle %s: %w",
// "%s has an unexpected file type".
core::Result<platform::File> openPrivateHandle(const std::string& path, bool directory);

// fchmod to exactly mode, then removal of the access ACL and, for a folder,
// the default ACL. Errors: "chmod private mode on %s: %w", "remove extended
// ACL on %s: %w".
core::Error applyCurrentUserPrivateMode(platform::File& f, const std::string& path, bool directory, mode_t mode);

// Checks, each step ending the check: no link; "stat private handle %s: %w";
// "%s is not owned by the current user"; "%s mode is %#o, expected exactly
// %#o"; "read ACL of %s: %w"; "%s has %d extended ACL entries, expected
// none"; for a folder "%s has a default ACL, expected none".
core::Error verifyCurrentUserPrivateMode(const platform::File& f, const std::string& path, bool directory, mode_t mode);

// Who the installer runs as, for the anchor checks: the effective uid and,
// when it has one, the user's own group: its primary group, when the group
// database lists no member of it but the user.
struct anchorIdentity {
  uint32_t UID = 0;
  std::string Name;  // empty when the user database has no entry
  std::optional<uint32_t> OwnGroup;
};

// The identity of this process (platform::Geteuid and the user and group
// databases); a failed lookup leaves Name empty and OwnGroup unset.
anchorIdentity currentAnchorIdentity();

// The check of a folder the installer builds underneath (or made): owned by
// the user; no other-write bit; no group-write bit unless the group is the
// user's own group; no ACL entry that grants write to another user or group
// (root and the user's own group allowed); no ACL entry of a kind this code
// does not know. Errors: "private anchor handle is unavailable", the link
// refusal, "stat anchor %s: %w", "read ACL of anchor %s: %w", "anchor %s is
// not owned by the current user", "anchor %s grants write-capable access to
// an unapproved principal", "anchor %s contains unsupported ACL entry type
// %d".
core::Error verifyPrivateAnchor(const platform::File& f, const std::string& path, const anchorIdentity& who);

}  // namespace vemo::installer
