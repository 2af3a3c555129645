// The launcher's side of the library repair: the learning repair it hands
// to the orchestrator, and `vemo --repair-library`, which starts the
// folder's own Qdrant as a launcher start does, runs the repair as asked by
// the person, prints what it found and did and the report's path, and stops
// what it started.
//
// Called on the launcher cycle's thread.
#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/launcher/io.h"
#include "internal/launcher/qdrant_service.h"
#include "internal/server/recovery.h"

namespace vemo::launcher {

// The learning file's check and repair this program runs beside the
// manifest's (learning::RepairLearningAgainstStore, its outcome in the
// orchestrator's terms).
server::LearningRepair libraryLearningRepair();

// How `vemo --repair-library` reaches the folder's Qdrant; tests replace it.
using qdrantStarter = std::function<core::Result<std::unique_ptr<qdrantShutdownController>>(
    const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot, std::string_view qdrantURL,
    Writer& stdout)>;
qdrantStarter nativeQdrantStarter();

// The repair on demand, once the folder's owner record is held: starts the
// Qdrant, repairs with personAsked, prints the outcome, stops the Qdrant.
// 0 when the library is whole (repaired or nothing needed), else 1.
int runLibraryRepairCommand(const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot,
                            const config::Config& cfg, Writer& stdout, Writer& stderr,
                            const qdrantStarter& startQdrant = nativeQdrantStarter());

}  // namespace vemo::launcher
