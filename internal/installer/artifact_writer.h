// Publishing the install stamp and the install report as one pair under the
// install-artifact lock (data/.install-artifacts.lock). At every instant the
// stamp path holds the previous stamp, the install transaction marker (103
// bytes of text that no stamp reader accepts) or the new stamp, and the new
// stamp is published only after the new report is in place; a failure after
// the first change leaves the marker and no report, never a stamp that
// disagrees with the report beside it. Invalid or disagreeing records change
// nothing on disk. Every file is staged new (exclusive, 0600) in its
// destination's folder, flushed, and renamed into place.
//
// One writer runs on one task; writers in separate processes take turns on
// the lock. The hook record is plain data.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/installer/artifact_lock.h"
#include "internal/installer/install_artifacts.h"

namespace vemo::installer {

inline constexpr std::string_view installTransactionMarker =
    "VE MO INSTALL TRANSACTION INCOMPLETE\n"
    "INVALID: this is not a schema-2 install stamp and is never READY.\n";
inline constexpr std::string_view installStampFileName = "install-stamp.json";
inline constexpr std::string_view installReportFileName = "INSTALL-REPORT.txt";
inline constexpr std::string_view installArtifactsLockName = ".install-artifacts.lock";

struct artifactWriterHooks {
  // A new, complete, flushed file in directory named from pattern.
  std::function<core::Result<std::string>(const std::string& directory, std::string_view pattern,
                                          std::string_view contents)>
      stage;
  std::function<core::Error(const std::string& source, const std::string& destination)> replace;
  std::function<core::Error(const std::string& path)> remove;
  std::function<core::Error(const std::string& directory)> syncDir;
  std::function<core::Result<std::unique_ptr<artifactLock>>(const std::string& lockPath, core::Duration staleTimeout)>
      acquireLock;
};

artifactWriterHooks defaultArtifactWriterHooks();

// Publishes report and stamp into appRoot (INFO/INSTALL-REPORT.txt and
// data/install-stamp.json) with the production hooks; supportContact goes
// on the report's last line.
core::Error WriteInstallArtifacts(const std::string& appRoot, const InstallReport& report, const InstallStamp& stamp,
                                  std::string_view supportContact);
core::Error writeInstallArtifactsWithHooks(const std::string& appRoot, const InstallReport& report,
                                           const InstallStamp& stamp, std::string_view supportContact,
                                           const artifactWriterHooks& hooks);

// Removes the report and puts the rollback marker at the stamp path; every
// step runs, the errors joined. rollbackMarker is cleared when consumed.
core::Error rollbackPublishedArtifacts(const std::string& reportPath, const std::string& stampPath,
                                       const std::string& infoDirectory, const std::string& dataDirectory,
                                       std::string& rollbackMarker, const artifactWriterHooks& hooks);

// The cleaned absolute install folder, a real folder: "app root is
// required", "app root must be absolute", "inspect app root: %w", "app root
// must not be a symbolic link", "app root is not a directory".
core::Result<std::string> validateAppRoot(const std::string& appRoot);
// The folder exists as a real folder (created one level, 0700) and is made
// 0700.
core::Error ensurePrivateDirectory(const std::string& directory);
// A complete, flushed 0600 file named from pattern ("*" a random number).
core::Result<std::string> stageArtifact(const std::string& directory, std::string_view pattern,
                                        std::string_view contents);
core::Error ioShortWriteError(size_t written, size_t expected);
// The path is absent or a plain file (no link, no folder).
core::Error rejectArtifactSymlink(const std::string& artifactPath);

}  // namespace vemo::installer
