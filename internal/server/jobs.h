// The job system's records: a Job (one background task with its status,
// stage, counters, log and optional result), its client snapshot
// jobResponse, the JobResult an import or vault job fills and the records
// carried in it, the function shapes a job body receives, and the two small
// interfaces the jobs and the gardener use of the learning store and the
// answer engine. The start operations, snapshots and routes are methods of
// Server (server.h).
//
// Thread-safety: the records are plain values. A Job lives in Server's list
// and every mutable field is guarded by the server's jobs lock; read it only
// through the snapshots. The interfaces below are called from job tasks and
// from under the jobs lock and must be safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/indexer/indexer.h"

namespace vemo::learning {
class Learning;
}
namespace vemo::server {

// Why a job's context was cancelled, told apart by Cause(): a person asked
// (the cancel route, the guide's stop), or the server is stopping. Work that
// is cancelled because the server stops keeps its deferred task for the
// next start; a person's cancel discards it.
inline const core::Error errJobCancelledByPerson = core::NewError("job cancelled by request");
inline const core::Error errServerStopping = core::NewError("VE MO is shutting down");

// Finished jobs kept in the list; running ones are always kept.
inline constexpr size_t maxFinishedJobs = 100;
// Lines a job's log function keeps.
inline constexpr size_t maxJobLogLines = 500;
// What GET /api/jobs carries of a job's log: the newest lines of a running
// job (what its followers show of its activity), the newest line of a
// finished one (its outcome), each cut to a bound; the whole log is read
// with the job (GET /api/jobs/{id}).
inline constexpr size_t listedRunningLogLines = 3;
inline constexpr size_t listedFinishedLogLines = 1;
inline constexpr size_t maxListedLogLineBytes = 512;

// --- Records carried in a job result (filled by the library API). ---

struct JobSource {
  std::string DocID;
  std::string Title;
  std::string Origin;  // omitted when empty
  std::string ContentHash;
};

struct DuplicateSource {
  std::string DocID;
  std::string Title;
  std::string Collection;
  std::string Perspective;
  std::string Origin;  // where it is, as its owner sees it; omitted when empty
};

struct DuplicateWarning {
  std::string Code;
  std::string SourceTitle;
  std::string SourcePath;            // omitted when empty
  std::string SourceOrigin;          // the display origin of the source imported; omitted when empty
  std::string RequestedCollection;   // omitted when empty
  std::string RequestedPerspective;  // omitted when empty
  DuplicateSource DuplicateOf;
  std::string Resolution;
  std::vector<std::string> Actions;
};

struct ImportNotice {
  std::string Code;
  std::string Source;
  std::string Message;
};

// A file an import did not bring in: its name and why (the first few of an
// import are kept in JobResult::Refused).
struct RefusedImportFile {
  std::string Name;
  std::string Reason;
};

struct ObsidianJobResult {
  std::string VaultName;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Removed = 0;
  int64_t Unchanged = 0;
  int64_t ExcludedDirs = 0;
  int64_t ExcludedFiles = 0;
  int64_t Unsupported = 0;
  int64_t SkippedByRule = 0;      // omitted when zero
  int64_t SkippedUnreadable = 0;  // omitted when zero
  int64_t RemovedByRule = 0;      // omitted when zero
  bool ReviewRequired = false;    // omitted when false
};

struct ImportEnrichmentPlan {
  std::string Operation;
  std::string Mode;
  std::string EvidenceBasis;
  std::vector<std::string> DocIDs;
  std::string ConnectionScope;     // omitted when empty
  std::string ConnectionCategory;  // omitted when empty
  std::string Topic;               // omitted when empty
  int64_t RemainingSources = 0;    // omitted when zero
};

// Per-source outcome counts of one import; the first five always written.
struct ImportCounts {
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  int64_t Unsupported = 0;
  int64_t Cancelled = 0;
  // Folders sent as "A file", refused for that reason alone and not counted
  // in Failed; omitted when zero.
  int64_t Folders = 0;
};

// The optional outcome of a job; every key is omitted when empty or absent.
struct JobResult {
  std::optional<std::vector<std::string>> DocIDs;
  std::optional<std::vector<JobSource>> Sources;
  std::optional<std::vector<DuplicateWarning>> Duplicates;
  std::optional<std::vector<ImportNotice>> Notices;
  std::optional<ObsidianJobResult> Obsidian;
  std::string NextAction;  // "review_sources", "review_inbox", "review_connected", "review_duplicate"
  std::optional<ImportEnrichmentPlan> Enrichment;
  std::optional<ImportCounts> Counts;
  std::string Completion;  // "complete", "partial", "failed", "cancelled", "duplicate", "stopped"
  // The first files the import did not bring in, and how many more there
  // were; the job's log names them all.
  std::optional<std::vector<RefusedImportFile>> Refused;
  int64_t RefusedMore = 0;
};

// A deep copy that shares nothing mutable with r; absent stays absent.
std::optional<JobResult> cloneJobResult(const std::optional<JobResult>& r);
// What the job list carries of a result: the parts of a fixed size (vault
// outcome, next action, counts, completion); the lists that grow with the
// import (doc ids, sources, duplicates, notices) and the enrichment plan
// are read with the job. Absent stays absent.
std::optional<JobResult> listedJobResult(const std::optional<JobResult>& r);

// --- The time an import has left. ---

// The time an import of many files has left, from the pace it went at: the
// files done and the moments they were seen done. Its pace is read over its
// latest files (the last quarter of those seen, at least
// timeLeftLeastFiles), never over its whole run: a library that grows as
// it is imported into can make each file take longer than the one before,
// and a rate taken from the first files would then say too little. When
// the latest files go clearly slower than the first ones seen (by
// timeLeftSlowing), the files left are counted to go slower still at the
// same rate per file. Nothing is said until it rests on enough:
// timeLeftLeastFiles files and timeLeftLeastSeconds seconds seen, and less
// than a minute only when what is left is no more than what was seen.
//
// Not safe for concurrent use (a job keeps one under the jobs lock).
inline constexpr int64_t timeLeftLeastFiles = 10;
inline constexpr double timeLeftLeastSeconds = 10;
inline constexpr double timeLeftSlowing = 1.2;
class ImportTimeLeft {
 public:
  // At seconds (from any fixed moment, never going back), done of total
  // files were done. A count lower than one seen before starts afresh.
  void Observe(double seconds, int64_t done, int64_t total);
  // Forgets what was seen: the import stood still (it waited on a service),
  // and the time it stood still says nothing of its pace.
  void Restart();
  // The seconds left as of the last observation; none while it rests on
  // too little.
  std::optional<double> SecondsLeft() const;

 private:
  struct seen {
    double seconds;
    int64_t done;
  };
  // The last moment at most done files were done (the first moment seen
  // when there is none).
  const seen& lastAtMost(int64_t done) const;
  std::vector<seen> seen_;  // each moment the count grew, in order
  double now_ = 0;          // the last observation
  int64_t total_ = 0;
};

// --- Jobs. ---

// One job. The exported fields are its JSON form (jobResponse); the
// lower-case ones stay inside the server. Every field that changes after
// the start is guarded by the server's jobs lock.
struct Job {
  int64_t ID = 0;
  std::string Name;
  // "stopped": cut short by a service that stopped answering (the result's
  // completion says so); the rest can be run once it answers.
  std::string Status;  // "running", "done", "partial", "failed", "cancelled", "stopped"
  std::string Stage;
  int64_t Current = 0;
  int64_t Total = 0;
  std::string StageUnit;
  int64_t CurrentFile = 0;
  int64_t TotalFiles = 0;
  std::string CurrentSourceName;
  core::Time UpdatedAt;
  bool Cancelling = false;
  std::vector<std::string> Log;
  core::Time Started;
  std::optional<JobResult> Result;

  // The pace of its files, for the time it has left.
  ImportTimeLeft timeLeft;
  // Ends the job's context; the argument is the cause (errJobCancelledByPerson
  // or errServerStopping). Only signals.
  core::CancelFunc cancel;
  // Ends once, under the jobs lock, after the final status was set.
  core::Context done;
  core::CancelFunc fireDone;
  core::Error runErr;
  bool libraryMutation = false;
  bool startRejected = false;
  // Waiting for a service before touching anything (setJobWaiting), or held
  // by a search index that does not answer (setJobHeldByIndex): a restart, a
  // repair or a turn-off does not wait for such a job, it ends it.
  bool waiting = false;
  // Waiting while it holds the library lock (held by the index).
  bool waitingHoldsLibrary = false;
};

// The snapshot written to clients: Job's fifteen exported fields in order,
// then the seconds a running import of files has left (absent until its
// pace says enough). Log is null while the job has no line.
struct jobResponse {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Stage;
  int64_t Current = 0;
  int64_t Total = 0;
  std::string StageUnit;
  int64_t CurrentFile = 0;
  int64_t TotalFiles = 0;
  std::string CurrentSourceName;
  core::Time UpdatedAt;
  bool Cancelling = false;
  std::optional<std::vector<std::string>> Log;
  core::Time Started;
  std::optional<JobResult> Result;
  std::optional<int64_t> SecondsLeft;
};

// The functions handed to a job body.
using jobLog = std::function<void(std::string_view line)>;
using jobProgress = std::function<void(std::string_view stage, int64_t current, int64_t total)>;
using jobImportProgress = std::function<void(const indexer::ImportProgress& p)>;

// What a body returns: a result (possibly absent) and an error.
struct JobOutcome {
  std::optional<JobResult> result;
  core::Error err;
};
using jobBodyWithProgress = std::function<JobOutcome(const core::Context&, const jobLog&, const jobProgress&)>;
using jobBody = std::function<JobOutcome(const core::Context&, const jobLog&)>;
using jobErrBodyWithProgress = std::function<core::Error(const core::Context&, const jobLog&, const jobProgress&)>;
using jobErrBody = std::function<core::Error(const core::Context&, const jobLog&)>;
// Called instead of the body when a start is refused during shutdown.
using jobReject = std::function<JobOutcome()>;

// The key under which a job's context carries its jobImportProgress.
inline constexpr char jobImportProgressKeyTag = 0;
inline constexpr const void* jobImportProgressKey = &jobImportProgressKeyTag;
// The job's waiting mark, set through setJobWaiting.
inline constexpr char jobWaitingKeyTag = 0;
inline constexpr const void* jobWaitingKey = &jobWaitingKeyTag;
using jobWaitingMark = std::function<void(bool waiting, bool holdsLibrary)>;
// Marks the job running on ctx as waiting for a service (true) before it
// has changed anything, or as working again (false). A waiting job does not
// count as running work for a restart, a repair or a turn-off, and a
// turn-off's quiesce does not wait for it: the stop cancels it. While a
// turn-off holds its quiesce, working again waits until the quiesce is given
// up or the stop ends ctx (the job then finds ctx ended). Nothing when ctx
// is not a job's.
void setJobWaiting(const core::Context& ctx, bool waiting);
// Marks the job running on ctx as held by a search index that does not
// answer (true: a request of the job's store client went unanswered past
// store::ClientOptions::HeldAfter) or answered again (false). It counts as
// waiting, as setJobWaiting's, though it holds the library lock and may have
// begun a change: a restart, a repair or a turn-off ends it rather than
// waiting for an index that may never answer, and the change it began is
// left as a cut import leaves it (the batch's marker for the repair, its
// data/imports.json entry). Nothing when ctx is not a job's.
void setJobHeldByIndex(const core::Context& ctx, bool held);

// What the job system and the per-job indexer use of the learning store.
// Safe from any thread; the store serialises its own operations.
class PatternStore {
 public:
  virtual ~PatternStore() = default;
  // The status of every working-knowledge note, in stored order.
  virtual std::vector<std::string> PatternStatuses() const = 0;
  // Marks the notes built on any of docIDs stale with reason; an empty list
  // does nothing.
  virtual core::Error MarkPatternsStaleForDocs(const std::vector<std::string>& docIDs, std::string_view reason) = 0;
};

// The learning store's notes as a PatternStore (ListPatterns and
// MarkPatternsStaleForDocs of the store); null for a null store.
std::shared_ptr<PatternStore> learningPatternStore(std::shared_ptr<learning::Learning> store);

// The answer engine's topic study: no error means a candidate note was
// stored. Runs on the gardener's job task.
using StudyTopicFunc = std::function<core::Error(const core::Context& ctx, std::string_view topic)>;

}  // namespace vemo::server
