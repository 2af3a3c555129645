/*
 * Settles who holds a state folder by looking for a live record, publishing one if there is none,
 * and looking again if publishing fails. The caller gets either its own new record or the live
 * holder's, told apart by `existing`. For a live holder, existingLauncherOwnerExit turns the
 * situation into a message and an exit code and leaves the record alone.
 */
#include "internal/launcher/launcher_owner.h"

#include "internal/core/filepath.h"
#include "internal/launcher/ownership.h"
#include "internal/launcher/pid_record.h"
#include "internal/platform/proc.h"

namespace vemo::launcher {

core::Result<launcherOwnership> acquireLauncherOwnership(const std::string& base) {
  auto exe = canonicalExecutable();
  if (!exe) return std::unexpected(stageLauncherOwnership(ownStage::CurrentExecutable, exe.error()));
  const std::string path = core::filepath::Join(base, "data", "vemo-launcher.pid");
  auto found = loadVerifiedLauncherServiceRecord(path, *exe, launcherRecordProfile);
  if (!found) return std::unexpected(found.error());
  // The result wraps an optional: an empty one is no failure, it means no live holder was found
  // and this launcher may publish.
  if (*found) return launcherOwnership{std::move(**found), true};
  auto written = writeLauncherServiceRecordForPID(path, *exe, launcherRecordProfile, platform::Getpid());
  if (!written) {
    // Another launcher may have published its record first.
    auto again = loadVerifiedLauncherServiceRecord(path, *exe, launcherRecordProfile);
    if (again && *again) return launcherOwnership{std::move(**again), true};
    // The second look's own error is dropped, so the caller sees why publishing failed.
    return std::unexpected(written.error());
  }
  launcherOwnership own;
  own.owner.recordPath = path;
  own.owner.record = written->record;
  own.owner.recordRaw = written->raw;
  return own;
}

int existingLauncherOwnerExit(const core::Context& ctx, const std::string& appURL, bool installVerify, Writer& stdout,
                              Writer& stderr, const browserHooks& hooks) {
  if (installVerify) {
    Fprintln(stderr, "another VE MO is running — close it and re-run the installer's verification");
    return 1;
  }
  std::string base = appURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (healthyURL(ctx, base + "/api/status", core::Second)) {
    // A true value is the opener's error, hence the address to open by hand in this branch.
    if (openBrowserURL(appURL, hooks)) {
      Fprintf(stdout, "VE MO is already running. Open {} in your browser.\n", appURL);
    } else {
      Fprintln(stdout, "VE MO is already running; its browser page is opening.");
    }
    return 0;
  }
  Fprintln(stdout, "VE MO is already starting from this folder; wait a moment for its browser page.");
  return 0;
}

}  // namespace vemo::launcher
