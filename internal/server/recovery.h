// The library recovery: runs the manifest's check and repair against the
// vector store and the learning file's, writes the report
// logs/recovery-YYYYMMDD-HHMMSS.txt under the state folder (named in the
// machine's local time) and says whether the library is whole again or
// needs the person's attention. Run at start before the stores are loaded
// for serving (when a safety marker was left or the person asked for the
// repair through data/repair-requested, or when the start's check of the
// search index's documents and versions disagrees with the library's
// record), and by
// `vemo --repair-library`.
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
#include "internal/server/backup.h"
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
  // Whether repairing again can get further once what attention names is
  // put right; false where every repair stops alike (the manifest repair's
  // RetryHelps) and attention names the cause's own way out. True when
  // repaired.
  bool retryHelps = true;
  // Where retryHelps is false, the cause's one way out as a clause read
  // after "until" (the manifest repair's WayOut); empty otherwise.
  std::string wayOut;
  // The documents the page shows as needing the person.
  std::vector<RecoveryDocument> documents;
  // Something was put right: a marker's change completed and the marker
  // removed, passages without a record deleted, learned points rewritten.
  // Listing documents for re-import alone is not a repair.
  bool changed = false;
  // Documents this run listed for re-import (not listed before it), and
  // those an earlier run listed that still wait; each with why.
  std::vector<RecoveryDocument> listedNow;
  std::vector<RecoveryDocument> stillListed;
  // The run stopped because its time bound (its context's deadline) passed.
  bool outOfTime = false;
  // The run stopped because the search index did not answer: its bound
  // passed (outOfTime), or the manifest's repair stopped at a request to
  // the index. Whatever answers later, a repair once the index answers
  // can finish it (Server::retryRepairWhenIndexAnswers).
  bool indexDidNotAnswer = false;
  // A restore cut short that the start completed from its archive or
  // undone: CutRestore::line, which the page shows once as a notice (a
  // restore neither completed nor undone is the attention reason instead).
  std::string restore;
  // The report's opening lines, in a person's words: documents by title and
  // path, counts instead of long lists. The terminal prints them.
  std::vector<std::string> summary;
};

// The last line the terminal prints for an outcome: what was done, true to
// it ("The library was repaired.", documents listed for re-import, nothing
// needed, or why it still needs attention).
std::string RecoveryOutcomeLine(const LibraryRecovery& r);

// The reason given when a repair's time bound passed, in a person's words,
// naming what took the time: the search index when the step that ran out
// was a request to it (onStore), else the step itself (stoppedWhile, e.g.
// "looking at the documents' source files").
std::string recoveryOutOfTimeReason(std::string_view stoppedWhile, bool onStore);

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
  // The start's check found points of deleted lessons or notes: the
  // differences are repaired as when the person asks.
  bool foundAtStart = false;
};
using LearningRepair = std::function<LearningRepairReport(const core::Context&, const LearningRepairRequest&)>;

struct RecoveryInputs {
  std::string stateRoot;  // the report goes to its logs folder
  std::string dataDir;
  std::shared_ptr<store::Client> store;
  // Each request's time-out of store, for the words of one that got no
  // answer; zero: "in time".
  std::chrono::milliseconds storeTimeout{0};
  std::shared_ptr<llm::Client> llm;
  bool personAsked = false;
  // Why a start repairs without a marker or the person's request (the
  // start's check found a difference), a plain sentence for the report;
  // empty otherwise.
  std::string foundAtStart;
  // The start's check found learned points without a lesson or note: the
  // learning file's repair runs (without its marker or the person's
  // request) and deletes them.
  bool learningFoundAtStart = false;
  // The learning file's check and repair. Empty: the learning file is not
  // checked, and a learning marker left on disk needs the person.
  LearningRepair learning;
  // The report's time (tests); empty: now.
  std::function<core::Time()> now;
  // Reads a record's source again (tests); empty: the local file.
  std::function<indexer::SourceCheck(const indexer::DocRecord&)> checkSource;
  // At start: finishes or undoes a restore cut short (FinishCutRestore
  // with the start's configuration). Empty: a restore's marker is left to
  // the repair, which changes nothing while it is there.
  std::function<CutRestore(const core::Context&)> finishRestore;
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
// for the next start). in.personAsked is ignored. A restore cut short is
// finished or undone first (in.finishRestore); what became of it leads the
// report, and when it is neither it is why the library needs attention.
std::optional<LibraryRecovery> RecoverLibraryAtStart(const core::Context& ctx, RecoveryInputs in);

// The documents listed as needing re-import, for the page: the readable
// ones are re-imported after start, the others need the person. An
// unreadable list gives none.
std::vector<indexer::RecoveryEntry> NeedsReimport(const std::string& dataDir);

// The name of the job below.
inline constexpr std::string_view recoveryReimportJobName = "re-import recovered documents";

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
