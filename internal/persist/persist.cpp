/*
 * Puts small state files on disk so that an interrupted write does not leave a half-written file
 * under the final name, and tells callers how far a failed write got. Replacement fills a
 * temporary file in the target's folder, flushes it, renames it into place and flushes the folder.
 * Markers are created directly under their name and stay there after a later failure. File work
 * goes through a fileOps table, except in RemoveStaleTemps, which opens the folder itself. An
 * error that IsCommitted recognises means that the change may already be visible.
 */
#include "internal/persist/persist.h"

#include <fcntl.h>

#include "internal/core/filepath.h"
#include "internal/platform/dir.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"

namespace vemo::persist {

namespace {

class osHandle final : public fileHandle {
 public:
  explicit osHandle(platform::File f) : f_(std::move(f)) {}
  core::Error Chmod(mode_t mode) override { return f_.Chmod(mode); }
  core::Error Close() override { return f_.Close(); }
  const std::string& Name() const override { return f_.Name(); }
  core::Error Sync() override { return f_.Sync(); }
  core::Error Write(std::string_view data) override { return f_.Write(data); }

 private:
  platform::File f_;
};

// Wraps err in the committedError type that IsCommitted looks for, while keeping err's own message
// text. The text is copied first because err is also passed on as the cause.
core::Error committed(core::Error err) {
  std::string text = err.message();
  return core::NewTypedError(committedError{err}, std::move(text), {err});
}

// The name prefix of writeFile's temporary files for a state file named base;
// CreateTemp appends a decimal number.
std::string tmpPrefix(std::string_view base) { return "." + std::string(base) + ".tmp-"; }

core::Result<fileHandlePtr> wrap(core::Result<platform::File> f) {
  if (!f) return std::unexpected(f.error());
  return OSFileHandle(std::move(*f));
}

fileOps makeOSFileOps() {
  fileOps ops;
  ops.mkdirAll = [](const std::string& path, mode_t mode) { return platform::MkdirAll(path, mode); };
  ops.createTmp = [](const std::string& folder, const std::string& pattern) {
    return wrap(platform::CreateTemp(folder, pattern));
  };
  ops.createTrunc = [](const std::string& path, mode_t perm) {
    return wrap(platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm));
  };
  // Without O_CREAT a missing file is an error, which syncFiles recognises and skips. O_APPEND
  // without O_TRUNC leaves the contents alone, and O_NOFOLLOW makes the open fail when the last
  // path element is a symbolic link.
  ops.openAppend = [](const std::string& path) {
    return wrap(platform::OpenFile(path, O_WRONLY | O_APPEND | O_NOFOLLOW, 0));
  };
  ops.rename = [](const std::string& from, const std::string& to) { return platform::Rename(from, to); };
  ops.remove = [](const std::string& path) { return platform::Remove(path); };
  // O_EXCL together with O_CREAT fails when the name exists, so of several callers racing for one
  // path a single one succeeds.
  ops.createExclusive = [](const std::string& path, mode_t perm) {
    return wrap(platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, perm));
  };
  ops.openDir = [](const std::string& path) { return wrap(platform::OpenFile(path, O_RDONLY | O_DIRECTORY, 0)); };
  ops.readFile = [](const std::string& path) { return platform::ReadFile(path); };
  ops.stat = [](const std::string& path) { return platform::Stat(path); };
  ops.readDir = [](const std::string& path) -> core::Result<std::vector<std::string>> {
    platform::DirEntries listing = platform::ReadDir(path);
    if (listing.err) return std::unexpected(listing.err);
    std::vector<std::string> names;
    names.reserve(listing.entries.size());
    for (const platform::DirEntry& e : listing.entries) names.push_back(e.Name());
    return names;
  };
  ops.link = [](const std::string& from, const std::string& to) { return platform::Link(from, to); };
  return ops;
}

// Flushes a folder through ops; the three steps' failures carry the given
// texts ("<what>: %w").
core::Error syncFolder(const std::string& dir, const fileOps& ops, const char* openText, const char* syncText,
                       const char* closeText) {
  auto d = ops.openDir(dir);
  if (!d) return core::Errorf("{}: {}", openText, d.error());
  // The sync error is the one worth reporting, so the result of this close is dropped. Callers
  // decide whether a failure counts as committed, since only they know what is already in place.
  if (core::Error err = (*d)->Sync()) {
    (void)(*d)->Close();
    return core::Errorf("{}: {}", syncText, err);
  }
  if (core::Error err = (*d)->Close()) return core::Errorf("{}: {}", closeText, err);
  return {};
}

}  // namespace

fileHandlePtr OSFileHandle(platform::File f) { return std::make_unique<osHandle>(std::move(f)); }

bool IsCommitted(const core::Error& err) { return err.As<committedError>() != nullptr; }

const fileOps& osFileOps() {
  static const fileOps ops = makeOSFileOps();
  return ops;
}

// Fills only the empty slots, so a caller can replace a single operation, such as rename, and get
// the real system calls for the others.
fileOps withOSDefaults(fileOps ops) {
  const fileOps& d = osFileOps();
  if (!ops.mkdirAll) ops.mkdirAll = d.mkdirAll;
  if (!ops.createTmp) ops.createTmp = d.createTmp;
  if (!ops.createTrunc) ops.createTrunc = d.createTrunc;
  if (!ops.openAppend) ops.openAppend = d.openAppend;
  if (!ops.rename) ops.rename = d.rename;
  if (!ops.remove) ops.remove = d.remove;
  if (!ops.createExclusive) ops.createExclusive = d.createExclusive;
  if (!ops.openDir) ops.openDir = d.openDir;
  if (!ops.readFile) ops.readFile = d.readFile;
  if (!ops.stat) ops.stat = d.stat;
  if (!ops.readDir) ops.readDir = d.readDir;
  if (!ops.link) ops.link = d.link;
  return ops;
}

namespace {

// The temporary file sits in the target's own folder because a rename cannot cross file systems.
// Up to the rename a failure leaves the old file as it was and tries to remove the temporary one;
// after it, the old contents are gone and nothing is undone.
core::Error replaceFile(const std::string& path, std::string_view bytes, mode_t perm, const fileOps& ops, bool flush) {
  const std::string dir = core::filepath::Dir(path);
  if (core::Error err = ops.mkdirAll(dir, 0700)) return core::Errorf("create state directory: {}", err);
  auto tmp = ops.createTmp(dir, tmpPrefix(core::filepath::Base(path)) + "*");
  if (!tmp) return core::Errorf("create temporary state file: {}", tmp.error());
  fileHandle& f = **tmp;
  const std::string tmpName = f.Name();
  auto fail = [&](core::Error err) {
    (void)ops.remove(tmpName);
    return err;
  };
  // Set on the open file before any content goes in, so the bytes are not written under other
  // permissions than perm.
  if (core::Error err = f.Chmod(perm)) {
    (void)f.Close();
    return fail(core::Errorf("set temporary state permissions: {}", err));
  }
  if (core::Error err = f.Write(bytes)) {
    (void)f.Close();
    return fail(core::Errorf("write temporary state: {}", err));
  }
  // Must precede the rename: otherwise a power loss could leave the final name pointing at
  // contents that had not reached the disk.
  if (core::Error err = flush ? f.Sync() : core::Error{}) {
    (void)f.Close();
    return fail(core::Errorf("sync temporary state: {}", err));
  }
  if (core::Error err = f.Close()) return fail(core::Errorf("close temporary state: {}", err));
  if (core::Error err = ops.rename(tmpName, path)) return fail(core::Errorf("install state file: {}", err));
  if (!flush) return {};
  // The new name is durable only once the folder is flushed; until then a
  // power loss can bring the old file back after callers acted on the new.
  if (core::Error err = syncFolder(dir, ops, "open state directory", "sync state directory", "close state directory")) {
    return committed(err);
  }
  return {};
}

}  // namespace

core::Error writeFile(const std::string& path, std::string_view bytes, mode_t perm, const fileOps& ops) {
  return replaceFile(path, bytes, perm, ops, true);
}

// Readers still see either the old or the new file, but a power loss may undo or damage the result
// until syncFiles has run. Its errors are not marked committed, because the folder flush is
// skipped.
core::Error replaceUnflushed(const std::string& path, std::string_view bytes, mode_t perm, const fileOps& ops) {
  return replaceFile(path, bytes, perm, ops, false);
}

// Flushes files that are already in place, then dir once for their names, so the paths should lie
// directly in dir. If the first file cannot be synced the error is plain; if the first succeeds
// and the second fails, it is marked committed. Missing files are skipped.
core::Error syncFiles(const std::string& dir, const std::vector<std::string>& paths, const fileOps& ops) {
  bool flushed = false;
  auto fail = [&](core::Error err) { return flushed ? committed(err) : err; };
  for (const std::string& path : paths) {
    auto f = ops.openAppend(path);
    if (!f) {
      if (f.error().Is(core::ErrNotExist)) continue;
      return fail(core::Errorf("open state file to flush: {}", f.error()));
    }
    core::Error err = (*f)->Sync();
    core::Error closeErr = (*f)->Close();
    if (err) return fail(core::Errorf("sync state file: {}", err));
    // Set before the close result is judged, so a failed close after a good sync counts as
    // committed even for the first file.
    flushed = true;
    if (closeErr) return fail(core::Errorf("close state file: {}", closeErr));
  }
  if (core::Error err = syncFolder(dir, ops, "open state directory", "sync state directory", "close state directory")) {
    return committed(err);
  }
  return {};
}

// Writes straight to the final name, since the exclusive open is what decides who owns the marker.
// A plain error means this call made no marker; a committed one means the marker exists, perhaps
// with incomplete contents.
core::Error createExclusive(const std::string& path, std::string_view bytes, mode_t perm, const fileOps& ops) {
  const std::string dir = core::filepath::Dir(path);
  if (core::Error err = ops.mkdirAll(dir, 0700)) return core::Errorf("create state directory: {}", err);
  auto created = ops.createExclusive(path, perm);
  if (!created) return core::Errorf("create exclusive state marker: {}", created.error());
  // From here on the marker exists and stays, whatever follows.
  fileHandle& f = **created;
  // The mode given to open is reduced by the umask, for example 0666 with umask 022 gives 0644;
  // Chmod sets exactly perm.
  if (core::Error err = f.Chmod(perm)) {
    (void)f.Close();
    return committed(core::Errorf("set state-marker permissions: {}", err));
  }
  if (core::Error err = f.Write(bytes)) {
    (void)f.Close();
    return committed(core::Errorf("write state marker: {}", err));
  }
  if (core::Error err = f.Sync()) {
    (void)f.Close();
    return committed(core::Errorf("sync state marker: {}", err));
  }
  if (core::Error err = f.Close()) return committed(core::Errorf("close state marker: {}", err));
  // A marker whose name a power loss can take away guards nothing.
  if (core::Error err = syncFolder(dir, ops, "open state-marker directory", "sync state-marker directory",
                                   "close state-marker directory")) {
    return committed(err);
  }
  return {};
}

core::Error removeDurable(const std::string& path, const fileOps& ops) {
  if (core::Error err = ops.remove(path)) return core::Errorf("remove state marker: {}", err);
  return {};
}

// Saves raw beside path under a new name and leaves the file at path untouched. Unlike the writers
// above it does not create the folder, which must already exist.
core::Result<std::string> quarantineCopy(const std::string& path, std::string_view raw, const fileOps& ops) {
  const std::string dir = core::filepath::Dir(path);
  auto created = ops.createTmp(dir, core::filepath::Base(path) + ".corrupt-copy-*");
  if (!created) return std::unexpected(core::Errorf("create corruption copy: {}", created.error()));
  fileHandle& f = **created;
  const std::string copyName = f.Name();
  auto fail = [&](core::Error err) -> core::Result<std::string> {
    (void)ops.remove(copyName);
    return std::unexpected(err);
  };
  if (core::Error err = f.Chmod(0600)) {
    (void)f.Close();
    return fail(core::Errorf("protect corruption copy: {}", err));
  }
  if (core::Error err = f.Write(raw)) {
    (void)f.Close();
    return fail(core::Errorf("write corruption copy: {}", err));
  }
  if (core::Error err = f.Sync()) {
    (void)f.Close();
    return fail(core::Errorf("sync corruption copy: {}", err));
  }
  if (core::Error err = f.Close()) return fail(core::Errorf("close corruption copy: {}", err));
  // A failed folder flush removes the copy again, so a returned name stands for a copy whose
  // contents and name were both flushed.
  if (core::Error err = syncFolder(dir, ops, "open corruption-copy directory", "sync corruption-copy directory",
                                   "close corruption-copy directory")) {
    return fail(err);
  }
  return copyName;
}

// Matches by name alone, so the temporary file of a replacement still under way would match too.
// Call it only while nothing is writing these bases in dir. A missing folder counts as success.
core::Error RemoveStaleTemps(const std::string& dir, const std::vector<std::string>& bases) {
  auto d = platform::Dir::Open(dir);
  if (!d) {
    if (d.error().Is(core::ErrNotExist)) return {};
    return core::Errorf("remove stale temporary state files: {}", d.error());
  }
  auto names = d->Names();
  if (!names) return core::Errorf("remove stale temporary state files: {}", names.error());
  std::vector<std::string> prefixes;
  for (const std::string& base : bases) prefixes.push_back(tmpPrefix(base));
  auto stale = [&](std::string_view name) {
    for (const std::string& prefix : prefixes) {
      if (!name.starts_with(prefix)) continue;
      std::string_view rest = name.substr(prefix.size());
      // For the base "a.json", ".a.json.tmp-42" is stale, while ".a.json.tmp-" and
      // ".a.json.tmp-42x" stay.
      if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos) return true;
    }
    return false;
  };
  // Failures are gathered so that one stubborn file does not keep the others from being removed.
  std::vector<core::Error> failed;
  for (const std::string& name : *names) {
    if (!stale(name)) continue;
    core::Error err = d->RemoveRegular(name);
    // Another cleaner may have been first; a link or folder under such a
    // name is not this writer's and stays.
    if (!err || err.Is(core::ErrNotExist) || err.Is(platform::ErrNotRegular)) continue;
    failed.push_back(core::Errorf("remove stale temporary state file: {}", err));
  }
  return core::Join(std::move(failed));
}

core::Error WriteBytes(const std::string& path, std::string_view bytes, mode_t perm) {
  return writeFile(path, bytes, perm, osFileOps());
}

core::Error CreateBytesExclusive(const std::string& path, std::string_view bytes, mode_t perm) {
  return createExclusive(path, bytes, perm, osFileOps());
}

core::Error RemoveDurable(const std::string& path) { return removeDurable(path, osFileOps()); }

core::Result<std::string> QuarantineCopy(const std::string& path, std::string_view raw) {
  return quarantineCopy(path, raw, osFileOps());
}

}  // namespace vemo::persist
