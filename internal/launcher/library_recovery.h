// The launcher's side of the library repair: the learning repair it hands
// to the orchestrator, and `vemo --repair-library`, which starts the
// folder's own Qdrant and local AI as a launcher start does, runs the repair as asked by
// the person, prints what it found and did and the report's path, and stops
// what it started.
//
// Called on the launcher cycle's thread.
#pragma once

#include <optional>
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

// How `vemo --repair-library` brings up the folder's local AI, as a launcher
// start does; tests replace it. The process it started, nullopt when none was
// started (one already answering is used as it is; without any, the learning
// repair says what waits for it). A failure is printed and the repair goes on
// without the local AI.
using ollamaStarter = std::function<core::Result<std::optional<ownedCommand>>(
    const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot, std::string_view ollamaURL,
    Writer& stdout, Writer& stderr)>;
ollamaStarter nativeOllamaStarter();

// The repair on demand, once the folder's owner record is held: starts the
// Qdrant and the local AI, repairs with personAsked, prints the outcome,
// stops both (the local AI first) on every way out. 0 when the library is
// whole (repaired or nothing needed), else 1.
int runLibraryRepairCommand(const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot,
                            const config::Config& cfg, Writer& stdout, Writer& stderr,
                            const qdrantStarter& startQdrant = nativeQdrantStarter(),
                            const ollamaStarter& startOllama = nativeOllamaStarter());

}  // namespace vemo::launcher
