// The Indexer record: the settings, shared references (the two service
// clients, the manifest, the knowledge systems) and callbacks of the
// indexing engine, with progress reporting, the import counts, the error
// kinds the engine shares and the helpers that put vector-store points back.
//
// One value is filled at start-up and copied for every job; a copy is used
// by the task of one job only and is not safe for concurrent use. The
// records it refers to are shared and guard themselves. Callbacks run
// synchronously on the job's task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/indexer/import_batch.h"
#include "internal/indexer/manifest.h"
#include "internal/sources/extract.h"
#include "internal/sources/source_identity.h"

namespace vemo::llm {
class Client;
}
namespace vemo::store {
class Client;
struct Point;
}  // namespace vemo::store

namespace vemo::indexer {

class Systems;

// Sentinel errors of the engine (compared by identity).
inline const core::Error ErrSearchIndexUnavailable = core::NewError(
    "the search index is not running, so nothing was imported — restart VE MO (\"Restart VE MO\" in its "
    "settings, or stop it and start it again with ./scripts/run in its folder) and try the import again");
inline const core::Error ErrNoFilesImported = core::NewError("no files imported");
inline const core::Error ErrReplacementRollback = core::NewError("replacement rollback failed");

// A candidate working-knowledge note that was refused and not stored; found
// with err.As<CandidateNotStoredError>().
struct CandidateNotStoredError {
  std::string Reason;
  // "candidate pattern was not stored: <reason trimmed>", or without the
  // colon part when the reason is blank.
  std::string Error() const;
};
// An error carrying a CandidateNotStoredError, with its text.
core::Error NewCandidateNotStoredError(std::string reason);

// The counts of one import. JSON keys: succeeded, failed, skipped,
// unsupported, cancelled.
struct IngestResult {
  int Succeeded = 0;
  int Failed = 0;
  int Skipped = 0;
  int Unsupported = 0;
  int Cancelled = 0;

  int Total() const { return Succeeded + Failed + Skipped + Unsupported + Cancelled; }
  IngestResult& operator+=(const IngestResult& o) {
    Succeeded += o.Succeeded;
    Failed += o.Failed;
    Skipped += o.Skipped;
    Unsupported += o.Unsupported;
    Cancelled += o.Cancelled;
    return *this;
  }
  friend bool operator==(const IngestResult&, const IngestResult&) = default;
};

// A file that an import did not bring in, and why: its name as the person
// knows it (the path below the folder imported) and the reason in a few
// words ("unsupported file type \".xyz\"", the failure's text).
struct RefusedFile {
  std::string Name;
  std::string Reason;
  friend bool operator==(const RefusedFile&, const RefusedFile&) = default;
};

// Structured progress handed to OnImportProgress.
struct ImportProgress {
  std::string Stage;
  int64_t Current = 0;
  int64_t Total = 0;
  std::string Unit;  // from the stage, or empty
  int CurrentFile = 0;
  int TotalFiles = 0;
  std::string SourceName;

  friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};

// An exact duplicate, a kept copy or an unchanged upload, told to
// OnDuplicate.
struct DuplicateMatch {
  std::string Title;   // of the source being imported
  std::string Origin;  // its display origin
  DocRecord Existing;  // the document it duplicates or is stored beside
  bool KeptCopy = false;
};

// What is counted in a stage ("passage", "step", "source", "part"), or empty.
std::string_view importProgressUnit(std::string_view stage);

// "compensation failed (<action>): %w"; empty for an empty err.
core::Error indexerCompensationError(std::string_view action, core::Error err);

// Upserts points in consecutive batches of 500, in order; the first error.
core::Error restoreStorePoints(const store::Client& store, const std::vector<store::Point>& points);

// The fields keep the engine's flat names (ix.Store, ix.OnSourceNotice,
// ix.seen) and fall into four groups by who fills them and when.
struct Indexer {
  // --- Filled once at start-up and shared by every copy. ---
  // The service clients, the manifest and the knowledge systems are shared
  // references; they guard themselves.
  std::shared_ptr<llm::Client> LLM;
  std::shared_ptr<store::Client> Store;
  std::shared_ptr<indexer::Manifest> Manifest;
  std::shared_ptr<indexer::Systems> Systems;
  // Settings from the configuration.
  int64_t ChunkTokens = 0;
  int64_t ChunkOverlap = 0;
  std::string DataDir;     // the state folder: deferred-work queues, benchmark file
  std::string ImportMode;  // "", "auto", "full" or "fast"
  double ImportPaceFactor = 0;
  // How many files a folder import's batch takes at most, and when it ends
  // early (the text stored, the time it has run).
  ImportBatchLimits BatchLimits;

  // --- Per import: the options the import job sets on its copy. ---
  bool SkipSummary = false;
  bool SkipAnalysis = false;
  std::string Profile;             // "quick", "balanced", "thorough"
  std::string ConnectionScope;     // "none", "collection", "all"
  std::string ConnectionCategory;  // "connection", "agreement", "difference", "contradiction"
  std::string System;
  std::string Collection;
  std::string Perspective;  // wins over System
  std::string Guideline;
  // Duplicate review: what the person approved keeping as a second document.
  std::string KeepDuplicateOf;
  std::string KeepChangedOf;
  std::string KeepChangedOfHash;
  // Index a source the manifest calls unchanged again even when its stored
  // passages are whole (an unchanged source whose passages are missing or
  // incomplete in the vector store is always indexed again).
  bool ReindexUnchanged = false;

  // --- Callbacks, run synchronously on the job's task; a missing one is
  // skipped. The job set-up fills the progress ones and OnSourceChanged;
  // OnPattern comes from start-up, wrapped per job; import jobs add
  // OnDuplicate and OnSourceNotice. ---
  // The job's log: one formatted line per call; lines are dropped without it.
  std::function<void(std::string_view line)> Progress;
  // Stage counters (stage, current, total); optional.
  std::function<void(std::string_view stage, int64_t current, int64_t total)> OnProgress;
  // Structured progress, with the context of the running import.
  std::function<void(const core::Context& ctx, const ImportProgress& progress)> OnImportProgress;
  // Told about exact duplicates, kept copies and unchanged uploads; the
  // result is not used.
  std::function<void(const DuplicateMatch& match)> OnDuplicate;
  // Told each notice of a file that was imported.
  std::function<void(const sources::SourceNotice& notice)> OnSourceNotice;
  // Told each entry of a folder import that was not imported because it
  // is not supported, could not be read or failed (never a skipped one),
  // in the order met.
  std::function<void(const RefusedFile& file)> OnRefusedFile;
  // Stores a candidate working-knowledge note (context, topic, text,
  // category, systems, document ids). No error: stored; an error that is or
  // wraps a CandidateNotStoredError: refused; any other error: not stored.
  std::function<core::Error(const core::Context& ctx, std::string_view topic, std::string_view text,
                            std::string_view category, const std::vector<std::string>& systems,
                            const std::vector<std::string>& docIDs)>
      OnPattern;
  // Stores several candidate notes at once, in one learning transaction:
  // an error per candidate, in order, read as OnPattern's. A folder import
  // holds its batch's candidates for it (import_batch.h); without it each
  // candidate goes through OnPattern as it is found.
  std::function<std::vector<core::Error>(const core::Context& ctx, const std::vector<CandidatePattern>& candidates)>
      OnPatterns;
  // Told, after the new manifest record was written, that a stored
  // document's content changed; an error makes the import roll the
  // replacement back.
  std::function<core::Error(std::string_view docID)> OnSourceChanged;

  // --- Per-job state: starts empty in each job's copy and is only touched
  // by that job's task. ---
  std::string tier;                                  // machine tier, decided at most once per copy
  std::set<std::string> seen;                        // keys of the passages this job stored
  std::vector<sources::SourceNotice> sourceNotices;  // of the file being imported
  // The file's position in a folder import and the running import's
  // context, for structured progress; cleared by ResetImportProgress.
  int importCurrentFile = 0;
  int importTotalFiles = 0;
  std::string importSourceName;
  std::optional<core::Context> progressContext;
  // The batch of a folder import in progress: its documents share one
  // transaction marker and one flush of each file (import_batch.h). Null
  // for an import of one source, which makes its own durable points.
  ImportBatch* batch = nullptr;
  // The deferred intake task being run, and the candidates it already stored.
  std::string intakeTaskDocID;
  std::string intakeTaskContentHash;
  std::set<std::string> intakeStoredCandidates;

  // Formats a line and hands it to Progress.
  template <class... Args>
  void report(fmt::format_string<Args...> format, Args&&... args) const {
    if (Progress) Progress(fmt::format(format, std::forward<Args>(args)...));
  }

  // Clamps the counters (negatives to 0; current to total when total > 0)
  // and hands them to OnImportProgress (only with a progressContext) and
  // OnProgress.
  void reportProgress(std::string_view stage, int64_t current, int64_t total) const;

  // Sets the folder-import position; an invalid position clears it.
  void beginImportFile(int position, int total, const sources::SourceIdentity& identity);
  // Clears the file position and the progress context.
  void ResetImportProgress();

  // Delivers and clears the pending notices: a "<source>: <message>" line
  // each, then OnSourceNotice.
  void reportSourceNotices();

  // The rest between two embedding batches (elapsed * ImportPaceFactor, at
  // most 30 minutes); a rest of a second or more is reported. Returns the
  // context's error when it ends first.
  core::Error restBetweenEmbedBatches(const core::Context& ctx, core::Duration elapsed) const;

  // The knowledge system for a new document, or empty.
  std::string classify(const core::Context& ctx, std::string_view title, std::string_view text,
                       const std::vector<float>& vec) const;
  // The nearest system using only vectors already computed; ok false when
  // some definition still lacks one.
  struct PerspectiveMatch {
    std::string name;
    double score = 0;
    bool ok = false;
  };
  PerspectiveMatch cachedPerspectiveMatch(const std::vector<float>& vec) const;

  // Recomputes the concept layer from every stored passage and swaps it in
  // (concepts.h). No error: the new layer is in service.
  core::Error RebuildConcepts(const core::Context& ctx) const;
};

}  // namespace vemo::indexer
