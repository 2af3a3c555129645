/*
 * Turns an install report and its stamp into files on disk so that a reader can tell a finished
 * pair from an interrupted one. Both records are checked and rendered in memory first, then the
 * folders are prepared and the lock is taken. Under the lock four temporary files are staged, and
 * renames put a marker, the report and the stamp in place, with a folder sync after each. A
 * failure after the first rename goes through the rollback, and leftover temporary files are
 * removed before the lock is released. The publishing steps go through the hook record, while the
 * folder checks call the platform directly.
 */
#include "internal/installer/artifact_writer.h"

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/private_mode.h"
#include "internal/platform/file.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer {

// Each hook must be set here, since writeInstallArtifactsWithHooks refuses a record with an empty
// one.
artifactWriterHooks defaultArtifactWriterHooks() {
  artifactWriterHooks h;
  h.stage = stageArtifact;
  h.replace = atomicReplace;
  h.remove = [](const std::string& path) { return platform::Remove(path); };
  h.syncDir = syncDirectory;
  h.acquireLock = acquireArtifactLock;
  return h;
}

core::Error ioShortWriteError(size_t written, size_t expected) {
  return core::Errorf("short artifact write: wrote {} of {} bytes", written, expected);
}

core::Result<std::string> validateAppRoot(const std::string& appRoot) {
  std::string trimmed(core::TrimSpace(appRoot));
  if (trimmed.empty()) return std::unexpected(core::NewError("app root is required"));
  if (!core::filepath::IsAbs(trimmed)) return std::unexpected(core::NewError("app root must be absolute"));
  std::string root = core::filepath::Clean(trimmed);
  // Lstat looks at the entry itself, so a link is refused even when it leads to a real folder.
  auto info = platform::Lstat(root);
  if (!info) return std::unexpected(core::Errorf("inspect app root: {}", info.error()));
  if (info->IsSymlink()) return std::unexpected(core::NewError("app root must not be a symbolic link"));
  if (!info->IsDir()) return std::unexpected(core::NewError("app root is not a directory"));
  return root;
}

core::Error ensurePrivateDirectory(const std::string& directory) {
  auto info = platform::Lstat(directory);
  if (!info) {
    // Only a missing entry leads to creation; another lookup error, such as denied access, stops
    // here.
    if (!info.error().Is(core::ErrNotExist)) return core::Errorf("inspect {}: {}", directory, info.error());
    if (auto err = platform::Mkdir(directory, 0700)) return core::Errorf("create {}: {}", directory, err);
    // Looks again after creating, so that the mode change below is not applied to something that
    // took the folder's place.
    auto again = platform::Lstat(directory);
    if (!again) return core::Errorf("verify {}: {}", directory, again.error());
    if (again->IsSymlink() || !again->IsDir()) return core::Errorf("{} changed while it was being created", directory);
  } else {
    if (info->IsSymlink()) return core::Errorf("{} must not be a symbolic link", directory);
    if (!info->IsDir()) return core::Errorf("{} is not a directory", directory);
  }
  // Runs for existing folders too, so one that was open to others is narrowed to its owner.
  if (auto err = setPlacedPathMode(directory, 0700)) return core::Errorf("restrict permissions on {}: {}", directory, err);
  return {};
}

core::Result<std::string> stageArtifact(const std::string& directory, std::string_view pattern,
                                        std::string_view contents) {
  auto created = platform::CreateTemp(directory, pattern);
  if (!created) return std::unexpected(core::Errorf("create temporary artifact: {}", created.error()));
  platform::File f = std::move(*created);
  const std::string path = f.Name();
  // Used for each failure once the file exists, so no half-written file stays behind. The
  // descriptor check avoids closing a file that no longer has one.
  auto fail = [&](core::Error err) -> core::Result<std::string> {
    if (f.fd() >= 0) (void)f.Close();
    (void)platform::Remove(path);
    return std::unexpected(std::move(err));
  };
  // The mode is narrowed while the file is still empty, before any contents can be read through
  // it.
  if (auto err = f.Chmod(0600)) return fail(core::Errorf("restrict temporary artifact permissions: {}", err));
  if (auto err = f.Write(contents)) return fail(core::Errorf("write temporary artifact: {}", err));
  // Flushed before the caller renames it; otherwise a crash could leave the final name pointing at
  // missing or partial contents.
  if (auto err = f.Sync()) return fail(core::Errorf("sync temporary artifact: {}", err));
  if (auto err = f.Close()) return fail(core::Errorf("close temporary artifact: {}", err));
  return path;
}

core::Error rejectArtifactSymlink(const std::string& artifactPath) {
  auto info = platform::Lstat(artifactPath);
  if (!info) {
    // An absent path is fine, as on a first install.
    if (info.error().Is(core::ErrNotExist)) return {};
    return core::Errorf("inspect artifact path {}: {}", artifactPath, info.error());
  }
  if (info->IsSymlink()) return core::Errorf("artifact path {} must not be a symbolic link", artifactPath);
  if (info->IsDir()) return core::Errorf("artifact path {} is a directory", artifactPath);
  return {};
}

core::Error rollbackPublishedArtifacts(const std::string& reportPath, const std::string& stampPath,
                                       const std::string& infoDirectory, const std::string& dataDirectory,
                                       std::string& rollbackMarker, const artifactWriterHooks& hooks) {
  std::vector<core::Error> errs;
  // A missing report is no error, because the failure may have come before the report was
  // published.
  if (auto err = hooks.remove(reportPath); err && !err.Is(core::ErrNotExist))
    errs.push_back(core::Errorf("remove report: {}", err));
  if (!rollbackMarker.empty()) {
    // The marker replaces whatever is at the stamp path, even a new stamp whose folder sync
    // failed. On failure the path stays set, so the caller's cleanup can still remove the file.
    if (auto err = hooks.replace(rollbackMarker, stampPath)) errs.push_back(core::Errorf("publish rollback marker: {}", err));
    else rollbackMarker.clear();
  } else {
    errs.push_back(core::NewError("rollback marker is unavailable"));
  }
  // Both folders are synced even after earlier errors, to make durable whatever part of the
  // rollback did work.
  if (auto err = hooks.syncDir(infoDirectory)) errs.push_back(core::Errorf("sync report directory: {}", err));
  if (auto err = hooks.syncDir(dataDirectory)) errs.push_back(core::Errorf("sync stamp directory: {}", err));
  if (errs.empty()) return {};
  return core::Join(std::move(errs));
}

core::Error WriteInstallArtifacts(const std::string& appRoot, const InstallReport& report, const InstallStamp& stamp,
                                  std::string_view supportContact) {
  return writeInstallArtifactsWithHooks(appRoot, report, stamp, supportContact, defaultArtifactWriterHooks());
}

namespace {

// The four stage paths of one publication; set when staged, cleared when a
// replacement consumed the file.
struct artifactStages {
  std::string report, stamp, transition, rollback;
};

// Expects the lock to be held and both folders to exist. On return, st names the staged files not
// yet consumed, and the caller removes them.
core::Error publishStagedPair(const std::string& root, artifactStages& st, const std::string& reportBytes,
                              const std::string& stampBytes, const artifactWriterHooks& hooks) {
  const std::string info = core::filepath::Join(root, "INFO");
  const std::string data = core::filepath::Join(root, "data");
  const std::string reportPath = core::filepath::Join(info, installReportFileName);
  const std::string stampPath = core::filepath::Join(data, installStampFileName);
  if (auto err = rejectArtifactSymlink(reportPath)) return err;
  if (auto err = rejectArtifactSymlink(stampPath)) return err;

  // All staging comes before the first rename, so a full disk at this point leaves the published
  // pair untouched.
  auto staged = hooks.stage(info, ".INSTALL-REPORT.txt.tmp-*", reportBytes);
  if (!staged) return core::Errorf("stage install report: {}", staged.error());
  st.report = *staged;
  staged = hooks.stage(data, ".install-stamp.json.tmp-*", stampBytes);
  if (!staged) return core::Errorf("stage install stamp: {}", staged.error());
  st.stamp = *staged;
  staged = hooks.stage(data, ".install-stamp.transition.tmp-*", installTransactionMarker);
  if (!staged) return core::Errorf("stage transition marker: {}", staged.error());
  st.transition = *staged;
  // A second copy of the marker is needed because a rename uses up its source. Staging it now
  // means a later rollback needs no new file, just a rename.
  staged = hooks.stage(data, ".install-stamp.rollback.tmp-*", installTransactionMarker);
  if (!staged) return core::Errorf("stage rollback marker: {}", staged.error());
  st.rollback = *staged;

  // A failure here returns without a rollback, since the report has not been touched and a
  // rollback would delete it.
  if (auto err = hooks.replace(st.transition, stampPath))
    return core::Errorf("publish incomplete transaction marker: {}", err);
  st.transition.clear();

  // Returns the failed step's error alone when the rollback works, and both errors joined when it
  // does not.
  auto rollback = [&](core::Error stepErr) {
    auto rb = rollbackPublishedArtifacts(reportPath, stampPath, info, data, st.rollback, hooks);
    if (!rb) return stepErr;
    return core::Join(stepErr, core::Errorf("rollback published artifact pair: {}", rb));
  };
  // The marker must be durable before the report changes; otherwise a crash could leave the old
  // stamp beside the new report.
  if (auto err = hooks.syncDir(data)) return rollback(core::Errorf("sync incomplete transaction marker: {}", err));
  if (auto err = hooks.replace(st.report, reportPath)) return rollback(core::Errorf("publish install report: {}", err));
  st.report.clear();
  // Likewise the report is made durable before the stamp that vouches for it appears.
  if (auto err = hooks.syncDir(info)) return rollback(core::Errorf("sync install report directory: {}", err));
  if (auto err = hooks.replace(st.stamp, stampPath)) return rollback(core::Errorf("publish install stamp: {}", err));
  st.stamp.clear();
  // A failed last sync still undoes the pair, although both files are in place, because the stamp
  // might not survive a crash.
  if (auto err = hooks.syncDir(data)) return rollback(core::Errorf("sync install stamp directory: {}", err));
  return {};
}

}  // namespace

core::Error writeInstallArtifactsWithHooks(const std::string& appRoot, const InstallReport& report,
                                           const InstallStamp& stamp, std::string_view supportContact,
                                           const artifactWriterHooks& hooks) {
  // Checked up front because calling an empty std::function throws, which could otherwise happen
  // halfway through publishing.
  if (!hooks.stage || !hooks.replace || !hooks.remove || !hooks.syncDir || !hooks.acquireLock)
    return core::NewError("artifact writer hooks are incomplete");
  if (auto err = validateArtifactConsistency(report, stamp)) return err;
  auto reportBytes = RenderInstallReport(report, supportContact);
  if (!reportBytes) return reportBytes.error();
  auto stampBytes = MarshalInstallStamp(stamp);
  if (!stampBytes) return stampBytes.error();
  auto root = validateAppRoot(appRoot);
  if (!root) return root.error();
  const std::string info = core::filepath::Join(*root, "INFO");
  const std::string data = core::filepath::Join(*root, "data");
  if (auto err = ensurePrivateDirectory(info)) return err;
  // Must come before the lock is taken, since the lock file lives in this folder.
  if (auto err = ensurePrivateDirectory(data)) return err;
  const std::string lockPath = core::filepath::Join(data, installArtifactsLockName);
  if (auto err = rejectArtifactSymlink(lockPath)) return err;
  auto lock = hooks.acquireLock(lockPath, artifactLockStaleTimeout);
  if (!lock) return core::Errorf("acquire install-artifact lock: {}", lock.error());

  artifactStages st;
  // The result is kept and not returned at once, so that cleanup and release run after success and
  // failure alike.
  core::Error result = publishStagedPair(*root, st, *reportBytes, *stampBytes, hooks);
  // Runs while the lock is still held. After a success the unused rollback marker is the one file
  // left to remove; removal errors are dropped and do not change the result.
  for (std::string* p : {&st.rollback, &st.transition, &st.stamp, &st.report})
    if (!p->empty()) (void)hooks.remove(*p);
  // A release error is reported only when publishing succeeded, so it cannot hide an earlier one.
  // In that case the caller gets an error although the new pair is in place.
  if (auto err = (*lock)->Release(); err && !result) result = core::Errorf("release install-artifact lock: {}", err);
  return result;
}

}  // namespace vemo::installer
