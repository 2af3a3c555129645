// The library check and repair: the manifest's records against the
// document points of the vector store, after a crash, kill or power cut
// left the manifest's marker (manifest.json.unhealthy) on disk, or when the
// person asks for it.
//
// It changes something only where it can prove the step from the marker
// (its operation and token), the records and the points read from the
// store:
//   - a document point (levels "leaf" and "doc_summary") whose doc_id has
//     no record is deleted (the half-written new version, a batch's record
//     lost with its unflushed journal line, or a removal that already
//     reached the store); the report names it by the title and origin its
//     points carry. When the marker says its import was in flight and its
//     points name a local file that can still be read, it is also listed
//     for re-import (LostRecord), as the person saw it imported;
//   - a record whose passages are missing or incomplete (fewer or more than
//     its Chunks, or another content_hash than its Hash) is written to the
//     "needs re-import" list data/recovery.json, with whether its source
//     can be read again (a local file that still holds that content, or a
//     changed one); the re-import itself runs after start, when the model
//     server answers (ReimportRecoveryList);
//   - a record of a document whose import was in flight (the marker's
//     "import or replace <id>", or any document a batch's "import
//     documents <ids>" names and changed) that has whole passages but
//     neither a summary point nor a queued task of its version is listed
//     for re-import when its source can be read, unless that import did
//     not ask for a summary (the marker's ImportWithoutSummary); an entry
//     of an import in flight carries what it asked for;
//   - when the marker says a removal was in flight ("remove documents
//     <ids>"), that removal is completed: the named documents' points,
//     the links pointing at them and their records go;
//   - when the marker says a filing change was in flight ("update metadata
//     <id>"), the document's points take the record's filing again;
//   - a list (data/recovery.json) that does not decode is set aside as a
//     copy beside it, said in Found, and rebuilt from what the run lists;
//   - journal lines the load dropped under the marker (a batch's lines a
//     power cut damaged) are folded away: manifest.json is written whole
//     with a fresh journal, durably, before the marker goes;
//   - the marker is removed durably only after every step succeeded and
//     the list is durable, and only when it still holds what was read.
// Nothing is changed at all when the marker has a form this version does
// not know, the manifest is damaged beyond its marker, the store does not
// answer, or (unless the person asked) a record with incomplete passages
// has a source that cannot be read again.
//
// A missing summary point is not a fault: imports write one only when
// summaries are on, and an import of the unchanged source does lost
// summary work again.
//
// Thread-safety: each call works on its own values; run it before the
// library is loaded for serving, never beside other library changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/store/store.h"

namespace vemo::indexer {

// One document of the "needs re-import" list. The optional keys are
// omitted when empty; an entry written without them reads as before.
struct RecoveryEntry {
  std::string DocID;
  std::string Title;
  std::string Origin;
  std::string DisplayOrigin;
  std::string Reason;     // a plain sentence: why it needs re-importing
  bool Readable = false;  // its source can be read again on this computer
  // What the interrupted import asked for; nullopt: unknown, the re-import
  // job's own choices apply.
  std::optional<bool> Summarize = std::nullopt;
  std::optional<bool> Analyze = std::nullopt;
  // The document lost its record (a power cut took it after its passages
  // were stored): it is imported again from Origin, a local file, with the
  // filing its points carried; any other entry goes with its record.
  bool LostRecord = false;
  std::string Perspective = {};
  std::string Collection = {};
  // Tags and intake note of the record that a re-import could not put back
  // yet; the next re-import puts them back.
  std::vector<std::string> Tags = {};
  std::string Intake = {};
  friend bool operator==(const RecoveryEntry&, const RecoveryEntry&) = default;
};

// The list's file in the state folder.
std::string RecoveryListPath(const std::string& dataDir);
// The list; empty when the file does not exist. Errors: the read's, "read
// needs-re-import list %s: %w" for content that does not decode.
core::Result<std::vector<RecoveryEntry>> ReadRecoveryList(const std::string& dataDir);
// Writes the list durably (0600); an empty list removes the file durably.
core::Error WriteRecoveryList(const std::string& dataDir, const std::vector<RecoveryEntry>& entries);

// What reading a record's source again found.
struct SourceCheck {
  bool Readable = false;  // the source could be read
  bool Changed = false;   // its text no longer has the record's hash
};
// The local file of a record (an absolute path as its identity origin; not
// uploads, web pages or vault notes) read and hashed as an import would.
SourceCheck CheckLocalSource(const core::Context& ctx, const DocRecord& record);

struct LibraryRepairOptions {
  std::string DataDir;
  std::shared_ptr<store::Client> Store;
  // The person asked for the repair: a record whose source is gone and
  // whose passages are incomplete is listed instead of stopping the repair.
  bool PersonAsked = false;
  // Reads a record's source again; empty: CheckLocalSource.
  std::function<SourceCheck(const DocRecord&)> CheckSource;
  // File steps of the list and of the marker's removal (tests: fail one);
  // empty slots take the operating system's.
  persist::fileOps Ops;
};

struct LibraryRepairOutcome {
  bool MarkerFound = false;
  // Every step done and no marker left (also when nothing was needed).
  bool Repaired = false;
  // Why nothing (or not everything) was done: a plain sentence; empty when
  // repaired.
  std::string Attention;
  // What was found, what was repaired: one plain line each, for the report.
  std::vector<std::string> Found;
  std::vector<std::string> Done;
  // Documents the person has to look at: those added to the list by this
  // run, or (when nothing could be changed) those that stopped it.
  std::vector<RecoveryEntry> NeedsPerson;
  int OrphanDocuments = 0;
  int RemovalsCompleted = 0;
};

LibraryRepairOutcome RepairLibraryManifest(const core::Context& ctx, const LibraryRepairOptions& options);

// What re-importing the list did.
struct ReimportOutcome {
  int Tried = 0;
  int Reimported = 0;
  std::vector<std::string> Failures;  // "<title>: <error>"
};
// Imports every readable entry of the list again through the file entry
// point on ix (a job's copy), indexing it even when the manifest calls its
// content unchanged, with the summary and analysis choices the entry
// carries (the job's own when it carries none); keeps the record's filing
// and tags (an entry that lost its record takes the filing it carries),
// and drops each entry from the list once its passages are stored and its
// tags are back. An entry whose tags could not be put back stays listed
// with them and is a failure. Unreadable entries stay. A failed write of
// the list is a failure too.
ReimportOutcome ReimportRecoveryList(Indexer& ix, const core::Context& ctx);

}  // namespace vemo::indexer
