// The library recovery: runs the manifest's check and repair against the
// vector store and the learning file's, writes the report
// logs/recovery-YYYYMMDD-HHMMSS.txt under the state folder (named in the
// machine's local time) and says whether the library is whole again or
// needs the person's attention. Run at start before the stores are loaded
// for serving (when a safety marker was left or the person asked for the
// repair through data/repair-requested), and by `vemo --repair-library`.
// After start, a job imports again the documents the repair listed as
// needing re-import, once the model server answers.
//
// Thread-safety: RecoverLibrary and RecoverLibraryAtStart run before the
// library is served, never beside library changes; the readers may be called
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/time.h"
#include "internal/indexer/library_repair.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"

namespace vemo::server {

class Server;
struct Job;

// A document that needs the person: its title, where it came from and why.
struct RecoveryDocument {
  std::string title;
  std::string origin;
  std::string why;
};

struct LibraryRecovery {
  bool markersFound = false;
  bool repaired = false;
  std::string reportPath;
  std::string attention;  // a plain sentence; empty when repaired
  std::vector<RecoveryDocument> documents;
};

// What the learning file's check and repair tells the orchestrator.
struct LearningRepairReport {
  bool markerFound = false;
  bool repaired = false;
  std::string attention;
  std::vector<std::string> found;
  std::vector<std::string> done;
  std::vector<std::string> needsPerson{};
};
struct LearningRepairRequest {
  std::string dataDir;
  std::shared_ptr<llm::Client> llm;
  std::shared_ptr<store::Client> store;
  bool personAsked = false;
};
using LearningRepair = std::function<LearningRepairReport(const core::Context&, const LearningRepairRequest&)>;

struct RecoveryInputs {
  std::string stateRoot;  // the report goes to its logs folder
  std::string dataDir;
  std::shared_ptr<store::Client> store;
  std::shared_ptr<llm::Client> llm;
  bool personAsked = false;
  // The learning file's check and repair. Empty: the learning file is not
  // checked, and a learning marker left on disk needs the person.
  LearningRepair learning;
  // The report's time (tests); empty: now.
  std::function<core::Time()> now;
  // Reads a record's source again (tests); empty: the local file.
  std::function<indexer::SourceCheck(const indexer::DocRecord&)> checkSource;
};

// The manifest's repair, then the learning file's; repaired only when both
// are. The report is written whatever the outcome; a report that cannot be
// written leaves reportPath empty and is named in attention's place when
// repaired.
LibraryRecovery RecoverLibrary(const core::Context& ctx, const RecoveryInputs& in);

// A safety marker of the manifest or of the learning file is on disk.
bool LibraryMarkersPresent(const std::string& dataDir);

// At start: nothing (nullopt) unless a marker is present or the person
// asked; then RecoverLibrary with personAsked from the request, whose file
// is removed once the repair completed (a failed repair keeps the request
// for the next start). in.personAsked is ignored.
std::optional<LibraryRecovery> RecoverLibraryAtStart(const core::Context& ctx, RecoveryInputs in);

// The documents listed as needing re-import, for the page: the readable
// ones are re-imported after start, the others need the person. An
// unreadable list gives none.
std::vector<indexer::RecoveryEntry> NeedsReimport(const std::string& dataDir);

// The job "re-import recovered documents": waits for the launcher's word
// that its own local AI answers (Server::LocalAI, when a launcher runs the
// server) and for the model server to answer an embedding (at most
// modelWait, "waiting for the local AI to start"), then imports again every
// readable entry of the list and drops each from it once its passages are
// stored. Entries that failed are tried again, twice at most, once the local
// AI answers again (an embedding refused while its service was replaced). A
// job cancelled or stopped ends with its context's error, never a failure of
// its own. Nothing when the list has no readable entry (nullptr).
std::shared_ptr<Job> startRecoveryReimport(Server& s, std::chrono::milliseconds modelWait);

}  // namespace vemo::server
