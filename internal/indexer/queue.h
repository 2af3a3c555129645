// The deferred-work queues: enrichment tasks (a full summary or an intake
// analysis of one document) and curiosities (open questions to study), each
// a first-in-first-out JSON list in the state folder with a one-slot
// in-flight file. A task enters the in-flight file before it leaves its
// queue and leaves it only when completed or put back, so a crash between
// any two steps never loses a task.
//
// Thread-safe: one package-level mutex, a leaf lock, guards all four files
// and is held by every operation for its whole run; no callback runs under
// it. Callers holding the library transaction lock take that lock first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/persist/persist.h"

namespace vemo::indexer {

struct Indexer;

inline constexpr std::string_view EnrichFullSummary = "full_summary";
inline constexpr std::string_view EnrichRunIntake = "run_intake";
inline constexpr int maxCuriosities = 20;

// One deferred enrichment task. JSON keys (in order): doc_id, content_hash,
// kind, skip_analysis (always written), profile, connection_scope,
// connection_category, collection, guideline, stored_candidate_keys (the
// last six omitted when empty).
struct Enrich {
  std::string DocID;
  std::string ContentHash;
  std::string Kind;  // "full_summary" or "run_intake" ("intake" is read as "run_intake")
  bool SkipAnalysis = false;
  std::string Profile;
  std::string ConnectionScope;
  std::string ConnectionCategory;
  std::string Collection;
  std::string Guideline;
  // Retry identities of candidate patterns this intake already stored, sorted.
  std::vector<std::string> StoredCandidateKeys;

  // Copies the task's settings and identity onto a job's Indexer copy
  // before the task runs; a null Indexer is ignored.
  void Apply(Indexer* ix) const;

  friend bool operator==(const Enrich&, const Enrich&) = default;
};

// One open question. JSON keys: topic, systems (always written), doc_ids
// (omitted when empty), created.
struct Curiosity {
  std::string Topic;  // the identity of the task
  std::vector<std::string> Systems;
  std::vector<std::string> DocIDs;
  core::Time Created;
};

// "intake" becomes "run_intake"; every other kind is unchanged.
std::string canonicalEnrichKind(std::string_view kind);
// Same document, content hash and canonical kind (exact comparison).
bool sameEnrichTask(const Enrich& a, const Enrich& b);
// The union of both lists, trimmed, without empty keys or duplicates,
// sorted; changed is false when that equals the queued keys.
std::pair<std::vector<std::string>, bool> mergeStoredCandidateKeys(const std::vector<std::string>& queued,
                                                                   const std::vector<std::string>& inFlight);

// Queues task (canonical kind) in place of the first queued task of its
// document, dropping later ones of that document; else at the tail.
core::Error EnqueueEnrich(const std::string& dataDir, Enrich task);
// Appends task only when no task of its document is queued.
core::Error EnqueueEnrichFollowUp(const std::string& dataDir, Enrich task);
// Brings the queued work of a document imported again unchanged in line
// with the new import's choices. An empty dataDir does nothing.
core::Error ReconcileEnrichForImport(const std::string& dataDir, const Enrich& current, bool summarize, bool analyze);
// Removes every queued task of the document. An empty dataDir does nothing.
core::Error RemoveEnrich(const std::string& dataDir, std::string_view docID);
// Takes the head through the in-flight file; nullopt when the queue is
// empty. The task returned carries its canonical kind.
core::Result<std::optional<Enrich>> DequeueEnrich(const std::string& dataDir);
// Empties the in-flight file when it holds exactly this task.
core::Error CompleteEnrich(const std::string& dataDir, const Enrich& task);
// Puts the in-flight task back at the tail (unless its document is queued)
// and empties the in-flight file.
core::Error RequeueEnrichInFlight(const std::string& dataDir, const Enrich& task);
// Adds key to the in-flight "run_intake" task of that document version.
core::Error MarkEnrichCandidateStored(const std::string& dataDir, std::string_view docID, std::string_view contentHash,
                                      std::string_view key);
// Tasks in the queue (the in-flight one not counted).
int CountEnrich(const std::string& dataDir);
// True when a task of the document is queued or in flight. An empty
// dataDir has no queue: false.
bool EnrichPending(const std::string& dataDir, std::string_view docID);
// True when a task of that version of the document (its content hash) is
// queued or in flight.
bool EnrichPendingFor(const std::string& dataDir, std::string_view docID, std::string_view contentHash);

// Appends c with Created = now, unless 20 are queued or its topic is.
core::Error EnqueueCuriosity(const std::string& dataDir, Curiosity c);
core::Result<std::optional<Curiosity>> DequeueCuriosity(const std::string& dataDir);
core::Error CompleteCuriosity(const std::string& dataDir, const Curiosity& c);
core::Error RequeueCuriosityInFlight(const std::string& dataDir, const Curiosity& c);
int CountCuriosity(const std::string& dataDir);

// Moves whatever is left in either in-flight file back into its queue and
// empties both; both errors joined. Call only while no task executes.
core::Error RecoverDeferredWork(const std::string& dataDir);

// Holds the flushes of the queue files of dataDir: until FlushHeldQueues,
// every write of them replaces the file without flushing it (a killed
// process leaves it, a power loss may bring the previous one back). An
// import batch holds them so that its documents' tasks cost one flush.
void HoldQueueFlushes(const std::string& dataDir);
// Flushes the queue files written while held (each file, then the folder
// once) and ends the hold, also when the flush fails.
core::Error FlushHeldQueues(const std::string& dataDir);

// The file operations of the queues, the operating system's unless a test
// replaced them (fail a step, run on a simulated disk); the replacement
// must happen while no queue operation runs.
persist::fileOps& queueFileOps();

}  // namespace vemo::indexer
