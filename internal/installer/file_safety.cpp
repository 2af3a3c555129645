/*
 * Opens, holds, reads, creates and replaces files for the installer, and checks that a path still
 * names the file that was opened. The reading side pairs an fstat of the open descriptor with an
 * lstat of the name and compares the two, so a swap between steps shows as an identity mismatch.
 * Folder guards keep the status taken at opening and repeat the name half of that comparison on
 * each Verify, which must come after Open and before Close. New files are filled and flushed first
 * and linked to their name last, with a create-by-name fallback. The quarantine functions at the
 * end only compute and check path lists.
 */
#include "internal/installer/file_safety.h"

#include <cerrno>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/installer/private_mode.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer {

namespace {

// Go's text for a path holding a NUL byte, which no system call accepts.
core::Error nulInPath() { return core::ErrnoError(EINVAL); }
// A C string ends at its first NUL, so a path of "a", NUL, "b" would reach a system call as just
// "a". The callers turn such paths away before touching the file system.
bool hasNUL(const std::string& path) { return path.find('\0') != std::string::npos; }

// A refused open of a link: O_NOFOLLOW answers ELOOP, and with O_DIRECTORY
// some kernels answer ENOTDIR, so the name is described to tell.
bool openRefusedLink(const core::Error& err, const std::string& path) {
  if (err.errnum() == ELOOP) return true;
  if (err.errnum() != ENOTDIR) return false;
  // ENOTDIR also comes from a plain file opened as a folder, so only the name's own status can
  // tell a link. If that lstat fails, the answer is no and the caller reports the original open
  // error.
  auto st = platform::Lstat(path);
  return st && st->IsSymlink();
}

}  // namespace

core::Result<platform::File> openRefusingLinks(const std::string& path, bool directory, std::string_view action) {
  auto f = platform::OpenNoFollow(path, directory);
  if (!f) {
    // A link gets the refusal that carries errSymbolicLink, so callers can tell it from an
    // ordinary open failure, which is wrapped with the action and path instead.
    if (openRefusedLink(f.error(), path)) return std::unexpected(symbolicLinkRefusal(path));
    return std::unexpected(core::Errorf("{} {}: {}", action, path, f.error()));
  }
  if (auto err = rejectPlatformReparseHandle(*f, path)) return std::unexpected(err);
  return f;
}

core::Error symbolicLinkRefusal(const std::string& path) {
  return core::Wrap(path + " must not be a symbolic link", {errSymbolicLink});
}

core::Error rejectPlatformReparseHandle(const platform::File& f, const std::string& path) {
  auto st = platform::Fstat(f);
  if (!st) return core::Errorf("stat {}: {}", path, st.error());
  if (st->IsSymlink()) return symbolicLinkRefusal(path);
  return {};
}

core::Error rejectPlatformReparsePoint(const std::string& path) {
  if (hasNUL(path)) return core::Errorf("inspect path attributes for {}: {}", path, nulInPath());
  auto st = platform::Lstat(path);
  if (!st) return core::Errorf("inspect path attributes for {}: {}", path, st.error());
  if (st->IsSymlink()) return symbolicLinkRefusal(path);
  return {};
}

core::Result<openedNoFollow> openNoFollow(const std::string& path, bool directory) {
  if (hasNUL(path)) return std::unexpected(core::Errorf("encode no-follow path {}: {}", path, nulInPath()));
  auto f = openRefusingLinks(path, directory, "open no-follow");
  if (!f) return std::unexpected(f.error());
  auto info = platform::Fstat(*f);
  if (!info) return std::unexpected(core::Errorf("stat no-follow path {}: {}", path, info.error()));
  if (directory ? !info->IsDir() : !info->IsRegular())
    return std::unexpected(core::Errorf("{} has an unexpected file type", path));
  // The fstat above describes the descriptor and this lstat describes the name. If the name was
  // replaced after the open, the two differ in device or inode and the open is refused.
  auto now = platform::Lstat(path);
  if (!now) return std::unexpected(core::Errorf("revalidate no-follow path {}: {}", path, now.error()));
  if (now->IsSymlink() || !now->SameFile(*info))
    return std::unexpected(core::Errorf("{} changed identity during no-follow open", path));
  return openedNoFollow{std::move(*f), *info};
}

core::Result<std::unique_ptr<directoryIdentityGuard>> directoryIdentityGuard::Open(const std::string& path) {
  if (hasNUL(path)) return std::unexpected(core::Errorf("encode guarded directory {}: {}", path, nulInPath()));
  auto f = openRefusingLinks(path, true, "hold no-follow directory");
  if (!f) return std::unexpected(f.error());
  auto info = platform::Fstat(*f);
  if (!info) return std::unexpected(core::Errorf("stat guarded directory {}: {}", path, info.error()));
  auto now = platform::Lstat(path);
  if (!now) return std::unexpected(core::Errorf("revalidate guarded directory {}: {}", path, now.error()));
  if (!info->IsDir() || now->IsSymlink() || !now->SameFile(*info))
    return std::unexpected(core::Errorf("directory {} changed identity during guarded open", path));
  // The guard is built only after the checks pass, so the early returns above leave the descriptor
  // to the local File.
  auto guard = std::make_unique<directoryIdentityGuard>();
  guard->path_ = path;
  guard->file_ = std::move(*f);
  guard->info_ = *info;
  // Must be set before the Verify below, which reports a guard that is not held as unavailable.
  guard->held_ = true;
  if (auto err = guard->Verify()) {
    (void)guard->Close();
    return std::unexpected(err);
  }
  return guard;
}

core::Result<std::unique_ptr<directoryIdentityGuard>> openDirectoryIdentityGuard(const std::string& path) {
  return directoryIdentityGuard::Open(path);
}

core::Error directoryIdentityGuard::Verify() const {
  // Covers a guard that was default-constructed or already closed, for which there is no held
  // folder to compare with.
  if (!held_ || file_.fd() < 0) return core::NewError("directory identity guard is unavailable");
  // The device and inode of an open descriptor never change, so the status
  // read when the guard was opened stands for the held folder; Verify costs
  // one lstat, as placement runs it after almost every step.
  auto now = platform::Lstat(path_);
  if (!now) return core::Errorf("revalidate held directory path {}: {}", path_, now.error());
  if (now->IsSymlink() || !now->IsDir() || !info_.SameFile(*now))
    return core::Errorf("directory {} changed identity during the installer transaction", path_);
  // The link refusal by path needs no second lstat: the status just read
  // is the path's own, and it is no link.
  return {};
}

core::Error directoryIdentityGuard::Close() {
  if (!held_) return {};
  // Cleared before the close, so a close that fails is reported once and not tried again by a
  // later call or by the destructor.
  held_ = false;
  return file_.Close();
}

core::Error placementIdentityGuards::Verify() const {
  if (parent) {
    if (auto err = parent->Verify()) return core::Errorf("parent identity: {}", err);
  }
  if (target) {
    if (auto err = target->Verify()) return core::Errorf("target identity: {}", err);
  }
  for (const auto& child : children) {
    core::Error err = child ? child->Verify() : core::NewError("directory identity guard is unavailable");
    if (err) return core::Errorf("payload-directory identity: {}", err);
  }
  return {};
}

core::Error closeDirectoryIdentityGuards(const std::vector<directoryIdentityGuard*>& guards) {
  std::vector<core::Error> errs;
  // Walks backwards so that a list given as parent, target, child is closed child first and parent
  // last. Null entries are skipped, and a failed close does not stop the rest.
  for (auto it = guards.rbegin(); it != guards.rend(); ++it) {
    if (*it != nullptr) errs.push_back((*it)->Close());
  }
  return core::Join(std::move(errs));
}

core::Result<std::string> readExactRegularNoFollowWithHook(const std::string& path, int64_t expectedSize,
                                                           const afterOpenHook& afterOpen) {
  // Checked before the size is cast to size_t below, where a negative value would turn into a huge
  // one. The bound also keeps the buffer to at most 16385 bytes.
  if (expectedSize < 0 || expectedSize > maxPlacementRecord)
    return std::unexpected(core::Errorf("expected size {} is outside the placement-record bound", expectedSize));
  auto before = platform::Lstat(path);
  if (!before) return std::unexpected(before.error());
  if (!before->IsRegular()) return std::unexpected(core::Errorf("{} is not a regular no-follow file", path));
  if (before->Size != expectedSize)
    return std::unexpected(core::Errorf("{} size is {}, expected exactly {}", path, before->Size, expectedSize));
  auto opened = openNoFollow(path, false);
  if (!opened) return std::unexpected(opened.error());
  // openNoFollow has only shown that the descriptor matches the name as it is now. Comparing with
  // the earlier lstat also catches a file that was swapped between that lstat and the open.
  if (!opened->info.SameFile(*before) || opened->info.Size != expectedSize) {
    (void)opened->file.Close();
    return std::unexpected(core::Errorf("{} changed identity or size before bounded read", path));
  }
  if (afterOpen) {
    if (auto err = afterOpen(opened->file)) {
      (void)opened->file.Close();
      return std::unexpected(err);
    }
  }
  // One byte more than expected, so a file that grew is seen.
  std::string data(static_cast<size_t>(expectedSize) + 1, '\0');
  size_t got = 0;
  core::Error readErr;
  // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer.
  // With 100 bytes expected the buffer holds 101: a file that grew to 150 stops at 101, one cut to
  // 60 stops at 60, and both fail the size check below.
  while (got < data.size()) {
    auto n = opened->file.Read(std::span<char>(data.data() + got, data.size() - got));
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  // Both statuses are taken while the descriptor is still open, and the errors are looked at only
  // after the close, so a failed read or status still closes the file. The read error is reported
  // ahead of the others.
  auto finalHandle = platform::Fstat(opened->file);
  auto finalPath = platform::Lstat(path);
  core::Error closeErr = opened->file.Close();
  if (readErr) return std::unexpected(readErr);
  if (!finalHandle) return std::unexpected(finalHandle.error());
  if (!finalPath) return std::unexpected(finalPath.error());
  if (closeErr) return std::unexpected(closeErr);
  // Links the identities in a chain: the file as opened, the descriptor after reading, and the
  // name after reading must all be the same file, and the byte count and final size must both
  // equal expectedSize.
  if (static_cast<int64_t>(got) != expectedSize || finalHandle->Size != expectedSize || finalPath->IsSymlink() ||
      !opened->info.SameFile(*finalHandle) || !finalHandle->SameFile(*finalPath))
    return std::unexpected(core::Errorf("{} changed size or identity during bounded read", path));
  return data;
}

core::Result<std::string> readExactRegularNoFollow(const std::string& path, int64_t expectedSize) {
  return readExactRegularNoFollowWithHook(path, expectedSize, {});
}

namespace {

// Private mode, contents and flush on the open file; the first error.
core::Error fillPrivate(platform::File& f, std::string_view contents, mode_t mode, const writeStepHook& onStep) {
  auto step = [&onStep](std::string_view name) {
    if (onStep) onStep(name);
  };
  // The order matters: the mode is in place before any contents exist, and the flush comes after
  // the write so that it covers every byte.
  if (auto err = setOpenFileMode(f, mode)) return err;
  step("private");
  if (auto err = f.Write(contents)) return err;
  step("written");
  if (auto err = f.Sync()) return err;
  step("synced");
  return {};
}

}  // namespace

core::Error writeExclusiveSyncedNamed(const std::string& path, std::string_view contents, mode_t mode) {
  auto f = platform::CreateExclusiveNoFollow(path, mode);
  // Returns without removing anything, because a name that already exists belongs to someone else.
  // The removal below runs only once this call has created the file.
  if (!f) return f.error();
  core::Error err = fillPrivate(*f, contents, mode, {});
  core::Error closeErr = f->Close();
  if (!err) err = closeErr;
  if (err) (void)platform::Remove(path);
  return err;
}

core::Error writeExclusiveSyncedWithHook(const std::string& path, std::string_view contents, mode_t mode,
                                         const writeStepHook& onStep) {
  // Created in the destination's own folder because a hard link cannot cross file systems.
  auto f = platform::CreateUnnamedIn(core::filepath::Dir(path), mode);
  if (!f) {
    // Only missing support for unnamed files leads to the fallback, which takes no hook, so onStep
    // is not called there. Other failures are returned as they are.
    if (f.error().Is(platform::ErrUnnamedUnsupported)) return writeExclusiveSyncedNamed(path, contents, mode);
    return f.error();
  }
  core::Error err = fillPrivate(*f, contents, mode, onStep);
  // Only a complete, flushed file gets its name; an existing name stays.
  if (!err) err = platform::LinkUnnamed(*f, path);
  // Closed after linking, since the unnamed file is reached through its descriptor and would
  // vanish with it.
  core::Error closeErr = f->Close();
  // No name was made in this case, so nothing is removed. Removing path here could delete an
  // existing file that made the link fail.
  if (err) return err;
  // The link succeeded, so the name is this call's own and can be taken away again.
  if (closeErr) {
    (void)platform::Remove(path);
    return closeErr;
  }
  return {};
}

core::Error writeExclusiveSynced(const std::string& path, std::string_view contents, mode_t mode) {
  return writeExclusiveSyncedWithHook(path, contents, mode, {});
}

core::Error atomicReplace(const std::string& source, const std::string& destination) {
  if (auto err = platform::Rename(source, destination)) return err;
  // A flush error arrives after the rename has taken effect, so a failure from here does not mean
  // that the old destination is still in place.
  return platform::SyncDir(core::filepath::Dir(destination));
}

core::Error syncDirectory(const std::string& folder) { return platform::SyncDir(folder); }

core::Result<std::vector<std::string>> quarantineCandidates(const std::string& target, const quarantinePathSet& paths) {
  const std::string cleaned = core::filepath::Clean(target);
  // The root is its own parent, which is how it is recognised.
  if (!core::filepath::IsAbs(cleaned) || core::filepath::Dir(cleaned) == cleaned)
    return std::unexpected(core::NewError("quarantine target must be a non-root absolute path"));
  std::vector<std::string> out;
  auto add = [&out](std::string p) {
    for (const auto& have : out)
      if (have == p) return;
    out.push_back(std::move(p));
  };
  add(cleaned);
  for (const auto& rel : paths.Relative) {
    if (rel.empty()) return std::unexpected(core::NewError("quarantine relative path must not be empty"));
    const std::string c = core::filepath::Clean(rel);
    // Cleaning leaves ".." only at the front of a relative path, so testing the start is enough:
    // "a/../../b" becomes "../b" and is refused, while "bin/../lib" becomes "lib" and "..data"
    // passes.
    if (core::filepath::IsAbs(c) || c == "." || c == ".." || c.starts_with("../"))
      return std::unexpected(core::Errorf("unsafe quarantine relative path {}", core::Quote(rel)));
    add(core::filepath::Join(cleaned, c));
  }
  const std::string parent = core::filepath::Dir(cleaned);
  for (const auto& abs : paths.Absolute) {
    if (!core::filepath::IsAbs(abs) || core::filepath::Clean(abs) != abs)
      return std::unexpected(core::Errorf("quarantine transaction path must be clean and absolute: {}", core::Quote(abs)));
    const std::string dir = core::filepath::Dir(abs);
    // Only direct entries of the target or of its parent pass. For the target /opt/app, /opt/app/x
    // and /opt/app.new are accepted, while /opt/app/x/y is refused because its folder is
    // /opt/app/x.
    if (dir != cleaned && dir != parent)
      return std::unexpected(core::Errorf("quarantine transaction path escapes target and parent: {}", core::Quote(abs)));
    add(abs);
  }
  return out;
}

core::Error clearTargetQuarantine(const std::string& target, const quarantinePathSet& paths) {
  auto c = quarantineCandidates(target, paths);
  // The list is built only for its checks and then dropped.
  return c ? core::Error{} : c.error();
}

core::Error verifyTargetQuarantineAbsent(const std::string& target, const quarantinePathSet& paths) {
  auto c = quarantineCandidates(target, paths);
  return c ? core::Error{} : c.error();
}

}  // namespace vemo::installer
