/*
 * Runs a task against a search index that already answers, or starts one for the task and stops it
 * afterwards. In the second case launcher ownership is taken before the start and given up after
 * the stop. The task's own error survives the stop and is joined with a stop failure.
 */
#include "internal/launcher/folder_qdrant.h"

#include "internal/launcher/browser.h"
#include "internal/launcher/launcher_owner.h"
#include "internal/launcher/ownership.h"
#include "internal/launcher/service_record.h"

namespace vemo::launcher {

core::Error withFolderQdrant(const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot,
                             std::string_view qdrantURL, Writer& stdout,
                             const std::function<core::Error(const folderQdrant&)>& task,
                             const folderQdrantOptions& options) {
  const std::string url(qdrantURL);
  // Called after the health check or the start, so the task gets the key as it stands then. A
  // folder without a key gives an empty string, not an error.
  auto readKey = [&]() -> core::Result<std::string> {
    auto key = readQdrantAPIKey(stateRoot);
    if (!key) return std::unexpected(core::Errorf("VE MO could not read the private search-index key: {}", key.error()));
    return key->value_or("");
  };

  // An answering Qdrant is used as it is.
  if (healthyURL(ctx, url, options.probe)) {
    auto key = readKey();
    if (!key) return key.error();
    return task(folderQdrant{*key, false});
  }

  // Nothing answers: the folder's own, while no launcher of the folder runs
  // and none can start meanwhile.
  auto ownership = acquireLauncherOwnership(stateRoot);
  if (!ownership) {
    return core::Errorf("VE MO could not verify whether this folder is in use; nothing was changed. Support code: {}",
                        launcherOwnershipSupportCode(ownership.error()));
  }
  if (ownership->existing) return core::NewError(std::string(folderInUseText));
  // Declared before the services controller, so it is destroyed after it: the record is still held
  // during the stop, and is also removed when the start fails.
  struct releaseOwnership {
    const ownedCommand& owner;
    ~releaseOwnership() { removeLauncherServiceRecordIfSame(owner.recordPath, owner.recordRaw); }
  } release{ownership->owner};

  auto started = startNativeQdrant(ctx, appRoot, stateRoot, url, stdout, options.start);
  if (!started) {
    return core::Errorf("the private search index is not running and VE MO could not start it: {}", started.error());
  }
  launcherServicesController services(std::move(*started));
  core::Error err;
  if (auto key = readKey()) {
    err = task(folderQdrant{*key, true});
  } else {
    // No return here: the Qdrant started above must still be stopped below.
    err = key.error();
  }
  // The stop has its own time budget on a background context, because a cancelled ctx would cut it
  // short.
  auto [stopCtx, cancel] = core::WithTimeout(core::Context::Background(), options.stop.Chrono());
  core::CancelScope scope(cancel);
  qdrantShutdownController::prepareResult stopped = services.prepare(stopCtx);
  // No error is not enough: a state other than "stopped" also counts as a failed stop.
  if (stopped.err || stopped.state != "stopped") {
    core::Error cause = stopped.err ? stopped.err : core::NewError("it is still running");
    return core::Join(err, core::Errorf("VE MO could not stop the private search index it started: {}", cause));
  }
  Fprintln(stdout, "Private search index stopped.");
  return err;
}

}  // namespace vemo::launcher
