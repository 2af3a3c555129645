// A folder handle that confines every path opened or described through it
// to the folder below it: a path is resolved beneath the handle, never
// through a symbolic link (in any element) and never above it by "..", so
// a link or a renamed folder inside the tree cannot lead outside. On Linux
// it rests on openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS; where the kernel lacks openat2 or a filter refuses
// it (ENOSYS, EPERM), on openat element by element with O_NOFOLLOW and
// fstatat(AT_SYMLINK_NOFOLLOW). A Root may be used from several threads at
// once; Close and destruction belong to its one owner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/dir.h"
#include "internal/platform/file.h"

namespace vemo::platform {

// Named cause of a relative path that is absolute, empty, holds an empty,
// "." or ".." element, or resolves outside the root.
inline const core::Error ErrEscapesRoot = core::NewError("path escapes from parent");

// How a Root resolves paths: the kernel's confined resolution when it has
// one (Auto), or the element-by-element walk (PerComponent; tests and
// benchmarks compare the two).
enum class RootResolve { Auto, PerComponent };

class Root {
 public:
  Root() = default;
  Root(Root&& other) noexcept;
  Root& operator=(Root&& other) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();

  // Opens the folder at path (links in path itself are followed, as any
  // open does; callers that care compare Stat() with what they expect).
  // "open <path>: …" (ENOTDIR for a file).
  static core::Result<Root> Open(const std::string& path, RootResolve mode = RootResolve::Auto);

  const std::string& Name() const { return name_; }
  // True when paths are resolved by openat2 rather than element by element.
  bool UsesOpenat2() const { return openat2_; }

  // fstat of the root folder itself. "stat <root>: …".
  core::Result<FileInfo> Stat() const;

  // What a path below the root names, a final link described rather than
  // followed; every earlier element must be a folder reached without a
  // link. relative uses "/" between elements and must be local (no empty,
  // "." or ".." element, not absolute), else Is(ErrEscapesRoot). Errors:
  // "lstat <root>/<relative>: …" with the errno (ELOOP for a link on the
  // way, ENOTDIR for a file on the way).
  core::Result<FileInfo> Lstat(std::string_view relative) const;

  // Opens a regular file below the root for reading with O_NOFOLLOW |
  // O_NONBLOCK | O_CLOEXEC, then fstat: a link, FIFO, socket, device or
  // folder fails with "open <root>/<relative>: not a regular file"
  // (Is(ErrNotRegular)) without blocking; the descriptor returned is
  // blocking again. Path rules and other errors as Lstat, with "open".
  core::Result<RegularFile> OpenRegular(std::string_view relative) const;

  // Opens the folder relative below the root ("." is the root itself) for
  // listing, reached without a link: a link as the last element fails with
  // ELOOP, a file with ENOTDIR. Path rules and errors as Lstat, with "open".
  core::Result<Dir> OpenDir(std::string_view relative) const;

  // Creates the folder relative (mode exactly, not reduced by the umask)
  // below the root, its parent reached without a link. An existing name
  // fails with Is(ErrExist). Path rules and errors as Lstat, with "mkdir".
  core::Error Mkdir(std::string_view relative, mode_t mode) const;

  // Opens relative below the root for writing, created when missing with
  // mode and truncated when it is a regular file already; a link as the
  // last element is never followed (ELOOP), nor one on the way. The file
  // ends with exactly mode (fchmod, not reduced by the umask). Path rules
  // and errors as Lstat, with "open"; a name that is not a regular file
  // fails with Is(ErrNotRegular).
  core::Result<File> Create(std::string_view relative, mode_t mode) const;

  // Creates relative below the root as a new regular file for writing with
  // exactly mode; an existing name of any kind (a link included) fails with
  // Is(ErrExist). Path rules and errors as Lstat, with "open".
  core::Result<File> CreateExclusive(std::string_view relative, mode_t mode) const;

  // Opens the folder relative below the root ("." is the root itself)
  // read-only as a File, for its status and its permissions (fchmod, ACLs),
  // reached without a link as OpenDir is. Path rules and errors as OpenDir.
  core::Result<File> OpenFolder(std::string_view relative) const;

  // The names in the folder relative ("." is the root itself), "." and ".."
  // left out, in ascending byte order. Errors as OpenDir, then
  // "readdirent <root>/<relative>: …".
  core::Result<std::vector<std::string>> ReadDirNames(std::string_view relative) const;

  // Creates relative below the root as a symbolic link holding target (the
  // text is stored as given and never resolved here); an existing name
  // fails with Is(ErrExist). Path rules and errors as Lstat, with
  // "symlink".
  core::Error Symlink(std::string_view target, std::string_view relative) const;

  // The target text of the link relative below the root; anything but a
  // link fails with EINVAL. Path rules and errors as Lstat, with
  // "readlink".
  core::Result<std::string> Readlink(std::string_view relative) const;

  // Removes relative below the root: a file or a link (never followed) by
  // unlinkat, an empty folder by unlinkat(AT_REMOVEDIR). Path rules and
  // errors as Lstat, with "remove".
  core::Error Remove(std::string_view relative) const;

  // Renames from to to, both below the root, each parent reached without a
  // link; an existing to is replaced as rename(2) does. Path rules as
  // Lstat; errors "rename <root>/<from> <root>/<to>: …".
  core::Error Rename(std::string_view from, std::string_view to) const;

  // Closes the handle; a second Close fails with "close <root>: file already
  // closed".
  core::Error Close();

 private:
  // A descriptor of the folder holding relative's last element (the root's
  // own descriptor, not to be closed, when it has one element) and that
  // element; errno on failure.
  struct Parent {
    int fd = -1;
    bool owned = false;
    std::string_view leaf;
  };
  int openParent(std::string_view relative, Parent& out) const;
  core::Result<RegularFile> openRegularFile(std::string_view relative, const std::string& path, int flags,
                                            mode_t mode) const;

  int fd_ = -1;
  std::string name_;
  bool openat2_ = false;
};

}  // namespace vemo::platform
