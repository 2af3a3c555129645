// A payload file tree on disk, read through a platform::Root: every path is
// resolved below the tree's root and no symbolic link is ever followed, in
// any element. A link at a file's name or on the way is described as a link
// (Lstat) or refused (ReadDir, Open); a FIFO is opened without waiting and
// refused as not a regular file. Used by the payload checks of the installer
// and by the manifest tool. Safe from several threads once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/payloadformat/payloadformat.h"
#include "internal/platform/root.h"

namespace vemo::installer {

class rootPayloadTree final : public payloadformat::PayloadTree {
 public:
  explicit rootPayloadTree(platform::Root root) : root_(std::move(root)) {}

  // The folder at path as a payload tree (the path itself may not be a link:
  // its last element is checked with lstat before it is opened).
  static core::Result<rootPayloadTree> Open(const std::string& path);

  core::Result<payloadformat::TreeEntry> Lstat(std::string_view path) const override;
  core::Result<std::vector<payloadformat::TreeDirEntry>> ReadDir(std::string_view path) const override;
  core::Result<std::unique_ptr<payloadformat::TreeFile>> Open(std::string_view path) const override;

  const platform::Root& root() const { return root_; }

 private:
  platform::Root root_;
};

}  // namespace vemo::installer
