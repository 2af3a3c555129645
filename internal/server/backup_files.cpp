/*
 * Copies files and whole trees so that a target name shows either its old content or the complete
 * new one. copyDir walks a tree and hands each regular file to copyIfExists, which makes the
 * parent folders through makeFolders and, when asked, ends in syncFolder. Changes go through ops,
 * while looking up and reading sources goes straight to the platform. The created list is only
 * appended to, so one list can collect several calls.
 */
#include "internal/server/backup_files.h"

#include <span>
#include <string_view>

#include "internal/core/filepath.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"

namespace vemo::server {

using core::filepath::Join;

core::Error makeFolders(const std::string& dir, const persist::fileOps& ops, createdList* created) {
  std::vector<std::string> missing;
  for (std::string d = dir; !platform::Lstat(d); d = core::filepath::Dir(d)) {
    missing.push_back(d);
    // The root is its own parent, so the climb has to stop here.
    if (core::filepath::Dir(d) == d) break;
  }
  if (missing.empty()) return {};
  if (auto err = ops.mkdirAll(dir, 0700)) return err;
  // The climb found the deepest folder first, so the list is reversed: with only /a present,
  // /a/b/c is recorded as /a/b, then /a/b/c.
  if (created) created->insert(created->end(), missing.rbegin(), missing.rend());
  return {};
}

core::Error syncFolder(const std::string& dir, const persist::fileOps& ops) {
  auto d = ops.openDir(dir);
  if (!d) return d.error();
  core::Error err = (*d)->Sync();
  if (core::Error closed = (*d)->Close(); !err) err = closed;
  return err;
}

core::Error copyIfExists(const std::string& src, const std::string& dest, mode_t mode, const persist::fileOps& ops,
                         createdList* created, IfMissing missing, Flush flush) {
  auto in = platform::OpenRegularNoFollow(src);
  if (!in && in.error().Is(core::ErrNotExist) && missing == IfMissing::Skip) return {};
  if (!in) return in.error();
  // Looked up before the rename, after which dest is there either way.
  const bool existed = platform::Lstat(dest).has_value();
  if (auto err = makeFolders(core::filepath::Dir(dest), ops, created)) return err;
  const std::string tmp = dest + ".tmp";
  auto out = ops.createTrunc(tmp, mode);
  if (!out) return out.error();
  // The umask can narrow the mode given at creation, and a leftover temporary file keeps its old
  // one.
  core::Error err = (*out)->Chmod(mode);
  std::vector<char> buf(kChunk);
  while (!err) {
    auto n = in->file.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) err = n.error();
    if (!n || *n == 0) break;
    err = (*out)->Write(std::string_view(buf.data(), *n));
  }
  if (!err && flush == Flush::Yes) err = (*out)->Sync();
  // Closes after a failed write too, but the first error is the one kept.
  if (core::Error closed = (*out)->Close(); !err) err = closed;
  if (!err) err = ops.rename(tmp, dest);
  if (err) {
    (void)ops.remove(tmp);
    return err;
  }
  if (!existed && created) created->push_back(dest);
  // The new name reaches the disk with the folder.
  if (flush == Flush::Yes) return syncFolder(core::filepath::Dir(dest), ops);
  return {};
}

core::Error copyDir(const std::string& src, const std::string& dest, mode_t mode, const persist::fileOps& ops,
                    createdList* created, std::vector<std::string>* leftOut, Flush flush) {
  auto info = platform::Lstat(src);
  if (!info || !info->IsDir()) return {};
  return platform::WalkDir(
      src, [&](const std::string& path, const platform::DirEntry* d, const core::Error& walkErr) -> core::Error {
        if (walkErr) return walkErr;
        if (d == nullptr || d->IsDir()) return {};
        auto rel = core::filepath::Rel(src, path);
        if (!rel) return rel.error();
        if (d->Type() != platform::FileType::Regular) {
          if (leftOut) leftOut->push_back(*rel);
          return {};
        }
        // Folders are made only for files, so an empty source folder is not reproduced.
        return copyIfExists(path, Join(dest, *rel), mode, ops, created, IfMissing::Skip, flush);
      });
}

core::Error removeFlushed(const std::string& path, const persist::fileOps& ops) {
  core::Error err = ops.remove(path);
  if (err.Is(core::ErrNotExist)) return {};
  if (err) return err;
  return syncFolder(core::filepath::Dir(path), ops);
}

}  // namespace vemo::server
