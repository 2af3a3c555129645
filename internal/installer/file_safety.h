// The installer's file-safety layer: the only ways it opens, holds, reads,
// creates and replaces files and folders. Nothing here follows a symbolic
// link: a link at a path it is given is refused ("%s must not be a symbolic
// link"). "Same file" means the same device and inode. Folders are held by
// an open O_DIRECTORY descriptor (a guard) whose identity is checked again
// before each later step; Linux cannot stop a held folder being renamed, so
// Verify reports such a change instead. Records are read only when they are
// exactly the expected size and stay one unchanged regular file throughout;
// new files are unnamed until complete, private before their first byte and
// flushed before they get their name.
//
// No operation starts a task or takes a lock. A guard belongs to one caller
// at a time; the free functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::installer {

// Named cause of every refusal of a symbolic link by this layer; the text
// is "%s must not be a symbolic link".
inline const core::Error errSymbolicLink = core::NewError("symbolic link refused");

// The refusal of a link at path: "%s must not be a symbolic link".
core::Error symbolicLinkRefusal(const std::string& path);

// The largest record readExactRegularNoFollowWithHook reads.
inline constexpr int64_t maxPlacementRecord = 16384;

// An open file and what fstat reported about it at opening.
struct openedNoFollow {
  platform::File file;
  platform::FileInfo info;
};

// Opens path read-only without following a link (platform::OpenNoFollow):
// a link is refused, another failure reads "<action> <path>: %w"; the kind
// of file is the caller's to check.
core::Result<platform::File> openRefusingLinks(const std::string& path, bool directory, std::string_view action);

// Opens path read-only without following a link (O_NOFOLLOW | O_NONBLOCK |
// O_CLOEXEC, O_DIRECTORY for a folder; a FIFO never stalls the open). The
// opened file must be a folder when directory is set, else a regular file,
// and must be the same file the path names afterwards. Errors:
// "encode no-follow path %s: %w", the link refusal, "open no-follow %s: %w",
// "stat no-follow path %s: %w", "%s has an unexpected file type",
// "revalidate no-follow path %s: %w", "%s changed identity during no-follow
// open".
core::Result<openedNoFollow> openNoFollow(const std::string& path, bool directory);

// Fails with "%s must not be a symbolic link" when the open file f is a link
// (only a descriptor opened to describe a link can be), and with
// "stat %s: %w" when it cannot be described.
core::Error rejectPlatformReparseHandle(const platform::File& f, const std::string& path);

// Fails with "%s must not be a symbolic link" when path names a link, and
// with "inspect path attributes for %s: %w" when it cannot be described,
// a missing path included: callers test for existence first.
core::Error rejectPlatformReparsePoint(const std::string& path);

// A folder held open by an O_DIRECTORY descriptor, with the identity it had
// when opened. Owned by its caller; Close is idempotent and also runs on
// destruction. Not copyable.
class directoryIdentityGuard {
 public:
  directoryIdentityGuard() = default;
  directoryIdentityGuard(const directoryIdentityGuard&) = delete;
  directoryIdentityGuard& operator=(const directoryIdentityGuard&) = delete;
  ~directoryIdentityGuard() { (void)Close(); }

  // Opens and holds the folder at path, then Verify once. Errors:
  // "encode guarded directory %s: %w", the link refusal, "hold no-follow
  // directory %s: %w", "stat guarded directory %s: %w", "revalidate guarded
  // directory %s: %w", "directory %s changed identity during guarded open",
  // and those of Verify.
  static core::Result<std::unique_ptr<directoryIdentityGuard>> Open(const std::string& path);

  // Proves that the path still names the held folder, that it is a folder
  // and no link. Errors: "directory identity guard is unavailable",
  // "revalidate held directory path %s: %w",
  // "directory %s changed identity during the installer transaction" (a
  // link at the path included).
  core::Error Verify() const;

  // Releases the descriptor; a second call succeeds and does nothing.
  core::Error Close();

  const std::string& path() const { return path_; }
  // The held descriptor (closed when fd() is negative).
  const platform::File& file() const { return file_; }

 private:
  std::string path_;
  platform::File file_;
  platform::FileInfo info_;
  bool held_ = false;
};

// openDirectoryIdentityGuard: the guard of path (directoryIdentityGuard::Open).
core::Result<std::unique_ptr<directoryIdentityGuard>> openDirectoryIdentityGuard(const std::string& path);

// The guards of one placement or inspection run: the install folder's
// parent, the install folder, and one per payload folder (an empty slot
// counts as an unavailable guard).
struct placementIdentityGuards {
  std::unique_ptr<directoryIdentityGuard> parent;
  std::unique_ptr<directoryIdentityGuard> target;
  std::vector<std::unique_ptr<directoryIdentityGuard>> children;

  // Verifies parent ("parent identity: %w"), target ("target identity: %w")
  // and each child in order ("payload-directory identity: %w"); an absent
  // parent or target is skipped. The first failure ends the check.
  core::Error Verify() const;
};

// Closes the guards from the last to the first, whatever fails; the close
// errors joined (one per line), or success.
core::Error closeDirectoryIdentityGuards(const std::vector<directoryIdentityGuard*>& guards);

// Called with the open file between opening and reading.
using afterOpenHook = std::function<core::Error(platform::File& file)>;

// The contents of the regular file at path, which must be exactly
// expectedSize bytes (0..maxPlacementRecord) and stay the same unchanged
// file while it is read (up to expectedSize + 1 bytes are read, so growth
// shows). Errors: "expected size %d is outside the placement-record bound"
// (before the path is touched), lstat's error, "%s is not a regular
// no-follow file", "%s size is %d, expected exactly %d", openNoFollow's
// errors, "%s changed identity or size before bounded read", the hook's
// error, the read, status and close errors, and "%s changed size or
// identity during bounded read".
core::Result<std::string> readExactRegularNoFollowWithHook(const std::string& path, int64_t expectedSize,
                                                           const afterOpenHook& afterOpen);
core::Result<std::string> readExactRegularNoFollow(const std::string& path, int64_t expectedSize);

// Writes a new file at path in one pass: an unnamed file in the folder,
// made private with mode before its first byte (setOpenFileMode), written,
// flushed, then linked to path, which fails with Is(ErrExist) when the name
// exists (the existing file is untouched). A crash at any step leaves no
// file at path. Where the file system has no unnamed files, path is created
// exclusively instead and removed again on a failure.
core::Error writeExclusiveSynced(const std::string& path, std::string_view contents, mode_t mode);

// Called after each step of writeExclusiveSyncedWithHook: "private",
// "written", "synced" (the last before the file gets its name).
using writeStepHook = std::function<void(std::string_view step)>;

// writeExclusiveSynced with a hook after each step, for crash tests.
core::Error writeExclusiveSyncedWithHook(const std::string& path, std::string_view contents, mode_t mode,
                                         const writeStepHook& onStep);

// The form used where the file system has no unnamed files: the name is
// created exclusively first, then filled; a failure removes it again.
core::Error writeExclusiveSyncedNamed(const std::string& path, std::string_view contents, mode_t mode);

// Renames source over destination, then flushes destination's folder so the
// new entry is on disk. The rename's and the flush's errors, unchanged.
core::Error atomicReplace(const std::string& source, const std::string& destination);

// Flushes the folder so that entries created, renamed or removed in it are
// on disk.
core::Error syncDirectory(const std::string& folder);

// The payload-relative (slash form) and absolute paths that the quarantine
// steps of placement would act on.
struct quarantinePathSet {
  std::vector<std::string> Relative;
  std::vector<std::string> Absolute;
};

// The candidate set, in order and without repeats: the cleaned target, each
// relative path joined under it, each absolute path. Errors: "quarantine
// target must be a non-root absolute path", "quarantine relative path must
// not be empty", "unsafe quarantine relative path %q", "quarantine
// transaction path must be clean and absolute: %q", "quarantine transaction
// path escapes target and parent: %q".
core::Result<std::vector<std::string>> quarantineCandidates(const std::string& target, const quarantinePathSet& paths);

// Both validate the path set only (quarantineCandidates) and change nothing.
core::Error clearTargetQuarantine(const std::string& target, const quarantinePathSet& paths);
core::Error verifyTargetQuarantineAbsent(const std::string& target, const quarantinePathSet& paths);

}  // namespace vemo::installer
