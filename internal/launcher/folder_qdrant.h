// A maintenance task (a restore, a library repair) against the Qdrant of one
// state folder while VE MO itself is not running.
//
// withFolderQdrant runs the task against the Qdrant at qdrantURL. When that
// Qdrant answers, it is used as it is. When it does not, the folder's own
// Qdrant is started as a launcher cycle starts it (startNativeQdrant: the
// application folder's executable, storage and API key in the state folder,
// recorded as owned), the task runs, and that Qdrant is stopped again on
// every way out. While it runs, the folder's launcher record is held, so a
// launcher started meanwhile finds the folder busy; a live launcher of the
// folder refuses the start with a plain sentence.
//
// Runs on the caller's thread; nothing is kept between calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/launcher/io.h"
#include "internal/launcher/qdrant_service.h"

namespace vemo::launcher {

// What the task is given: the API key to send (empty when the folder has
// none) and whether the Qdrant was started for it.
struct folderQdrant {
  std::string apiKey;
  bool started = false;
};

struct folderQdrantOptions {
  core::Duration probe = 2 * core::Second;      // the check whether Qdrant answers
  core::Duration stop = 25 * core::Second;      // the stop of a started Qdrant
  qdrantStartTiming start;
};

// The refusal when a launcher of the folder runs.
inline constexpr std::string_view folderInUseText =
    "VE MO is running from this folder. Close VE MO, then run this again.";

// Runs task as described above and returns its error joined with a failed
// start's or stop's. Progress lines ("Starting the private search index…",
// "Private search index stopped.") go to stdout.
core::Error withFolderQdrant(const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot,
                             std::string_view qdrantURL, Writer& stdout,
                             const std::function<core::Error(const folderQdrant&)>& task,
                             const folderQdrantOptions& options = {});

}  // namespace vemo::launcher
