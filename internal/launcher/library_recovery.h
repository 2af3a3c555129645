// The launcher's side of the library repair: the learning repair it hands
// to the orchestrator, and `vemo --repair-library`, which starts the
// folder's own Qdrant and local AI as a launcher start does, runs the repair as asked by
// the person, prints what it found and did and the report's path, and stops
// what it started.
//
// Called on the launcher cycle's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/launcher/io.h"
#include "internal/launcher/qdrant_service.h"
#include "internal/indexer/manifest.h"
#include "internal/llm/llm.h"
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
// start does: VEMO_OLLAMA_PATH, else the folder's own bin/ollama (the demo
// folder's stand-in), else the places a start looks; tests replace it. The process it started, nullopt when none was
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

// The library's check at start and the repair it may run, each over a
// search-index client of its own: every request has a short time-out and
// the whole check a bound, so a search index that accepts connections and
// does not answer (one still loading a large collection after an unclean
// stop) cannot hold the start; when the bound passes the start goes on in
// the attention state.
struct libraryStartCheck {
  std::string stateRoot;
  std::string dataDir;
  int64_t vectorDim = 0;
  std::string qdrantURL;
  std::string collection;
  std::string qdrantKey;
  std::shared_ptr<llm::Client> llm;
  // Each request to the search index, and the whole check with its repair
  // (tests shorten both).
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds bound = std::chrono::seconds(60);
  // Finishes or undoes a restore cut short (RecoveryInputs::finishRestore).
  std::function<server::CutRestore(const core::Context&)> finishRestore;
  // The start's stop: when it ends, the check and the repair end early, as
  // at their bound (their requests end with it; a marker stays as it is).
  core::Context stop = core::Context::Background();
};

// Before the manifest is loaded for serving: the repair after an
// interrupted change (a safety marker on disk) or on the person's request;
// nullopt when neither. Says on stdout that it checks before it begins,
// then its outcome. Unless the person asked, the learned points are checked
// first as the start's check does: lessons and notes that lost their points
// are listed for a new embedding, and points of deleted ones make the
// repair compare the learning file too, which deletes them.
std::optional<server::LibraryRecovery> repairLibraryAtStart(const libraryStartCheck& check, Writer& stdout);

// Once the manifest is loaded healthy and no repair ran: the search
// index's document points read per document and version against the
// records (indexer::CheckLibraryAgainstIndex), and its lesson and note points against
// learning.json (learning::ListLearningLostFromStore: what lost its point
// goes to the re-embed list, said on stdout; points of deleted lessons or
// notes disagree). When the documents or the learned points disagree, the
// repair as after an interrupted change, which deletes points without a
// record (learned ones too) and lists the documents that lost passages for
// re-import; the report's first lines say in words what the check found
// (counts, never ids). nullopt when they agree,
// or when the check could not be made (the start warns of a search index
// that does not answer; the check waits for the next start).
std::optional<server::LibraryRecovery> checkLibraryCountsAtStart(const libraryStartCheck& check,
                                                                 const std::vector<indexer::DocRecord>& records,
                                                                 Writer& stdout);

}  // namespace vemo::launcher
