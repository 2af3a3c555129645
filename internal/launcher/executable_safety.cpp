/*
 * Decides whether an executable may be started, from the owner and permission bits of the file and
 * of the folders that lead to it. The checks run from the given folder to the name, then for a
 * link to the target's folder, and last to the file itself; the first stat error or refusal ends
 * them. The shorter overload supplies the current user's id.
 */
#include "internal/launcher/executable_safety.h"

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/platform/file.h"
#include "internal/platform/filepath.h"
#include "internal/platform/socket_owner.h"

namespace vemo::launcher {

namespace {

bool safeOwnerAndMode(const platform::FileInfo& info, uint32_t uid) {
  // 022 masks the write bits of group and others: mode 0755 passes, 0775 leaves 020 and fails.
  return (info.Uid == uid || info.Uid == 0) && (info.Perm() & 022) == 0;
}

}  // namespace

core::Error checkLaunchableExecutable(const std::string& path, uint32_t uid) {
  const core::Error refused =
      core::NewError(fmt::format("VE MO will not start {}: other accounts on this computer can change it.", path));
  // The folder that holds the name given: whoever may write it may swap the
  // file or its link.
  auto folder = platform::Stat(core::filepath::Dir(path));
  if (!folder) return folder.error();
  if (!folder->IsDir() || !safeOwnerAndMode(*folder, uid)) return refused;
  auto named = platform::Lstat(path);
  if (!named) return named.error();
  std::string target = path;
  if (named->IsSymlink()) {
    auto resolved = platform::EvalSymlinks(path);
    if (!resolved) return resolved.error();
    target = *resolved;
    auto targetFolder = platform::Stat(core::filepath::Dir(target));
    if (!targetFolder) return targetFolder.error();
    if (!targetFolder->IsDir() || !safeOwnerAndMode(*targetFolder, uid)) return refused;
  }
  // Lstat again, so a target that has become a link by now is not followed and fails IsRegular.
  auto file = platform::Lstat(target);
  if (!file) return file.error();
  if (!file->IsRegular() || !safeOwnerAndMode(*file, uid)) return refused;
  return {};
}

core::Error checkLaunchableExecutable(const std::string& path) {
  return checkLaunchableExecutable(path, platform::Getuid());
}

}  // namespace vemo::launcher
