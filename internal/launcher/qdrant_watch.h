// The watch on the private Qdrant a launcher cycle started: when it ends
// while VE MO serves (killed, crashed, out of memory), the launcher says so
// and starts it again with the same data folder, port and key
// (startNativeQdrant), at most maxRestarts times within window; each step is
// said on the terminal and through server::SearchIndexRestarts (GET
// /api/status). One that runs but holds every request without answering (a
// stopped process, a full disk) is a state VE MO can end too: once the
// served clients have found it not answering (store::IndexWatch) for
// silentFor and it does not answer one more look either, it is stopped, and
// started again as one that ended. When the restarts are spent it says that
// VE MO stopped starting it and that Restart VE MO brings it back. An end
// after the services' stop began is their stop, and ends the watch.
//
// watchOwnedQdrant runs on a task of the cycle until ctx ends, the services
// close or the restarts are spent.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/core/chan.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/launcher/io.h"
#include "internal/launcher/qdrant_service.h"

namespace vemo::server {
class SearchIndexRestarts;
}
namespace vemo::store {
class IndexWatch;
}

namespace vemo::launcher {

struct qdrantWatchOptions {
  int maxRestarts = 3;
  core::Duration window = 10 * core::Minute;
  // The pause after a start again that failed, before the next one.
  core::Duration retryPause = 2 * core::Second;
  qdrantStartTiming timing;
  // What the served clients know of the index; null: only an end is
  // watched.
  std::shared_ptr<store::IndexWatch> index;
  // How long the clients must have found it not answering before the last
  // look, that look's own bound, and how often the watch looks.
  core::Duration silentFor = 20 * core::Second;
  core::Duration lastLook = 5 * core::Second;
  core::Duration lookEvery = 1 * core::Second;
};

// What the watch needs of one started Qdrant: its exit queue and its
// ownership record (withdrawn once it ended, so that the start again finds
// no saved service of its own).
struct watchedQdrant {
  std::optional<core::Chan<core::Error>> done;
  std::string recordPath;
  std::string recordRaw;
};
watchedQdrant watchedFrom(const directQdrantController& started);

// Watches first (the Qdrant in services) as said above. said may be null.
void watchOwnedQdrant(const core::Context& ctx, launcherServicesController& services, watchedQdrant first,
                      const std::string& appRoot, const std::string& stateRoot, const std::string& qdrantURL,
                      const std::shared_ptr<server::SearchIndexRestarts>& said, Writer& stdout, Writer& stderr,
                      const qdrantWatchOptions& options = {});

}  // namespace vemo::launcher
