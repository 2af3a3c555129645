/*
 * Presents a folder on disk as the tree interface that the payload checks read from.
 * rootPayloadTree::Open pins the folder in a platform::Root, and later lookups, listings and opens
 * go through that root, not through the original path, with platform results translated into
 * payloadformat types.
 */
#include "internal/installer/payload_tree.h"

#include <cerrno>

#include "internal/platform/file.h"

namespace vemo::installer {

namespace {

// FIFOs, sockets and devices stay Other. Size is copied for each kind, so it is a content length
// only for a regular file.
payloadformat::TreeEntry entryOf(const platform::FileInfo& info) {
  using Kind = payloadformat::TreeEntry::Kind;
  Kind kind = Kind::Other;
  switch (info.Type()) {
    case platform::FileType::Regular:
      kind = Kind::Regular;
      break;
    case platform::FileType::Dir:
      kind = Kind::Dir;
      break;
    case platform::FileType::Symlink:
      kind = Kind::Symlink;
      break;
    default:
      break;
  }
  return {kind, info.Size};
}

// Owns the opened file, so it stays readable independently of the tree object that opened it.
class rootTreeFile final : public payloadformat::TreeFile {
 public:
  explicit rootTreeFile(platform::File f) : f_(std::move(f)) {}
  core::Result<size_t> Read(std::span<char> out) override { return f_.Read(out); }
  core::Error Close() override { return f_.Close(); }

 private:
  platform::File f_;
};

}  // namespace

core::Result<rootPayloadTree> rootPayloadTree::Open(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info) return std::unexpected(info.error());
  if (info->IsSymlink()) return std::unexpected(core::Errorf("{} must not be a symbolic link", path));
  auto root = platform::Root::Open(path);
  if (!root) return std::unexpected(root.error());
  // Describes the folder actually held open, where info describes what the name pointed to
  // beforehand.
  auto held = root->Stat();
  if (!held) return std::unexpected(held.error());
  // The name may have been swapped for a link to another folder between
  // the lstat and the open.
  if (!held->SameFile(*info)) return std::unexpected(core::Errorf("{} changed identity while opening", path));
  return rootPayloadTree(std::move(*root));
}

core::Result<payloadformat::TreeEntry> rootPayloadTree::Lstat(std::string_view path) const {
  // "." stands for the tree's own root, which is answered from the held folder and not looked up
  // as a name.
  auto info = path == "." ? root_.Stat() : root_.Lstat(path);
  if (!info) return std::unexpected(info.error());
  return entryOf(*info);
}

core::Result<std::vector<payloadformat::TreeDirEntry>> rootPayloadTree::ReadDir(std::string_view path) const {
  auto dir = root_.OpenDir(path);
  if (!dir) return std::unexpected(dir.error());
  auto names = dir->Names();
  if (!names) return std::unexpected(names.error());
  std::vector<payloadformat::TreeDirEntry> out;
  out.reserve(names->size());
  for (std::string& name : *names) {
    // Lookups start at the root, so the parent is put in front: "a" in "bin" becomes "bin/a",
    // while "a" in "." stays "a".
    std::string child = path == "." ? name : std::string(path) + "/" + name;
    auto info = root_.Lstat(child);
    // A name that vanished after the listing is listed as a file; the
    // scan's own lstat then reports it.
    bool isDir = info && info->IsDir();
    // name is moved from here, so child has to be built before this point.
    out.push_back({std::move(name), isDir});
  }
  return out;
}

core::Result<std::unique_ptr<payloadformat::TreeFile>> rootPayloadTree::Open(std::string_view path) const {
  auto opened = root_.OpenRegular(path);
  if (!opened) return std::unexpected(opened.error());
  return std::make_unique<rootTreeFile>(std::move(opened->file));
}

}  // namespace vemo::installer
