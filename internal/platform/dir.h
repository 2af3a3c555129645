// A folder held open by descriptor, for callers that list and remove names
// confined to that one folder: every step after the opening works relative
// to the open descriptor (fstatat and unlinkat, no path walk), and a name in
// the folder that is a link is never followed, so nothing outside the folder
// is reached, even when names are swapped while the caller works.
//
// A Dir is owned by one thread at a time; movable, not copyable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::platform {

class Dir {
 public:
  // Opens path as a folder. The path itself resolves as any other path does
  // (a link to a folder is the folder its writers write into); only the
  // names inside are never followed. A file fails with "open <path>: not a
  // directory", a missing folder with Is(ErrNotExist).
  static core::Result<Dir> Open(const std::string& path);

  const std::string& Name() const { return f_.Name(); }

  // The names in the folder, "." and ".." left out, in no set order.
  // "readdirent <path>: …" on failure.
  core::Result<std::vector<std::string>> Names() const;

  // Removes name from this folder when it is a regular file; a link (never
  // followed), folder, FIFO, socket or device is left in place and fails
  // with Is(ErrNotRegular). A name holding '/' or naming "." or ".." fails
  // with EINVAL. "remove <path>/<name>: …".
  core::Error RemoveRegular(std::string_view name) const;

 private:
  friend class Root;
  explicit Dir(File f) : f_(std::move(f)) {}
  File f_;
};

}  // namespace vemo::platform
