// Directory listing and tree walking with the order and error rules of Go's
// os.ReadDir and filepath.WalkDir. Listings are sorted bytewise by name; the
// walker never follows symbolic links (each directory is opened relative to
// its parent with O_NOFOLLOW). Safe to call from any thread; a walk runs its
// callback on the caller's thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vemo::core {

enum class FileType : uint8_t { Regular, Dir, Symlink, NamedPipe, Socket, CharDevice, BlockDevice, Unknown };

// What lstat (or stat) reports about a file.
struct FileInfo {
  std::string Name;  // base name
  struct stat Stat {};

  FileType Type() const;
  bool IsDir() const { return S_ISDIR(Stat.st_mode); }
  bool IsRegular() const { return S_ISREG(Stat.st_mode); }
  int64_t Size() const { return static_cast<int64_t>(Stat.st_size); }
  uint32_t Perm() const { return static_cast<uint32_t>(Stat.st_mode & 07777); }
  const struct timespec& ModTime() const { return Stat.st_mtim; }
};

// Lstat of path as a FileInfo; errors are "lstat <path>: <errno text>".
Result<FileInfo> Lstat(const std::string& path);

// One entry of a directory listing (Go's fs.DirEntry). The type comes from
// the listing itself; Info() calls lstat when asked unless it is known.
class DirEntry {
 public:
  DirEntry(std::string name, FileType type, std::shared_ptr<const std::string> parent,
           std::optional<struct stat> info = std::nullopt);

  const std::string& Name() const { return name_; }
  FileType Type() const { return type_; }
  bool IsDir() const { return type_ == FileType::Dir; }
  bool IsSymlink() const { return type_ == FileType::Symlink; }
  // Lstat of the entry at the time of the call, or the information known
  // when the entry was made. Errors: "lstat <parent>/<name>: …".
  Result<FileInfo> Info() const;

 private:
  std::string name_;
  FileType type_;
  std::shared_ptr<const std::string> parent_;
  std::optional<struct stat> info_;
};

// The entries of a directory, sorted by name; on failure the entries read
// before it (usually none) together with the error.
struct DirEntries {
  std::vector<DirEntry> entries;
  Error err;
};

// Lists path (following a link at path itself, as Go's os.ReadDir).
// Errors: "open <path>: …", "readdirent <path>: …". Entries that vanish
// between listing and lstat are left out.
DirEntries ReadDir(const std::string& path);

// Returned by a walk callback: SkipDir skips the directory it was called for
// (for a non-directory: the rest of its folder); SkipAll ends the walk.
// Compared by identity, as Go does.
inline const Error SkipDir = NewError("skip this directory");
inline const Error SkipAll = NewError("skip everything and stop the walk");

// Called for each path. d is null only when the root cannot be lstat'd (err
// says why). For a directory that cannot be listed the callback runs twice:
// first with an empty err, then with the listing error.
using WalkDirFunc = std::function<Error(const std::string& path, const DirEntry* d, const Error& err)>;

// Walks the tree at root: root first, then each directory's entries in name
// order, depth first; paths are Join(dir, name). Links are delivered, never
// followed (a link as root is delivered, not entered). Returns the first
// error the callback returns other than SkipDir/SkipAll. Holds one
// descriptor per directory level being walked.
Error WalkDir(const std::string& root, const WalkDirFunc& fn);

}  // namespace vemo::core
