// Directory listing and tree walking with the order and error rules of Go's
// os.ReadDir and filepath.WalkDir; Lstat and FileInfo are in file.h.
// Listings are sorted bytewise by name; the walker never follows symbolic
// links (each directory is opened relative to its parent with O_NOFOLLOW).
// Safe to call from any thread; a walk runs its callback on the caller's
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::platform {

// One entry of a directory listing (Go's fs.DirEntry). The type comes from
// the listing itself; Info() calls lstat when asked unless it is known.
class DirEntry {
 public:
  DirEntry(std::string name, FileType type, std::shared_ptr<const std::string> parent,
           std::optional<FileInfo> info = std::nullopt);

  const std::string& Name() const { return name_; }
  FileType Type() const { return type_; }
  bool IsDir() const { return type_ == FileType::Dir; }
  bool IsSymlink() const { return type_ == FileType::Symlink; }
  // Lstat of the entry at the time of the call, or the information known
  // when the entry was made. Errors: "lstat <parent>/<name>: …".
  core::Result<FileInfo> Info() const;

 private:
  std::string name_;
  FileType type_;
  std::shared_ptr<const std::string> parent_;
  std::optional<FileInfo> info_;
};

// The entries of a directory, sorted by name; on failure the entries read
// before it (usually none) together with the error.
struct DirEntries {
  std::vector<DirEntry> entries;
  core::Error err;
};

// Lists path (following a link at path itself, as Go's os.ReadDir).
// Errors: "open <path>: …", "readdirent <path>: …". Entries that vanish
// between listing and lstat are left out.
DirEntries ReadDir(const std::string& path);

// Returned by a walk callback: SkipDir skips the directory it was called for
// (for a non-directory: the rest of its folder); SkipAll ends the walk.
// Compared by identity, as Go does.
inline const core::Error SkipDir = core::NewError("skip this directory");
inline const core::Error SkipAll = core::NewError("skip everything and stop the walk");

// Called for each path. d is null only when the root cannot be lstat'd (err
// says why). For a directory that cannot be listed the callback runs twice:
// first with an empty err, then with the listing error.
using WalkDirFunc = std::function<core::Error(const std::string& path, const DirEntry* d, const core::Error& err)>;

// Walks the tree at root: root first, then each directory's entries in name
// order, depth first; paths are core::filepath::Join(dir, name). Links are
// delivered, never followed (a link as root is delivered, not entered).
// Returns the first error the callback returns other than SkipDir/SkipAll.
// Holds one descriptor per directory level being walked.
core::Error WalkDir(const std::string& root, const WalkDirFunc& fn);

}  // namespace vemo::platform
