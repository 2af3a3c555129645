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
//     can be read again: a cheap look (CheckLocalSource: it opens and is
//     still the kind it was), never its contents, which the re-import
//     reads; a source not looked at before the run's time ran out is
//     listed as readable, for the re-import to read. A source that is gone
//     or empty is listed for the person (Readable false) and never stops
//     the repair of the others. The re-import itself runs after start,
//     when the model server answers (ReimportRecoveryList);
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
//   - a list (data/recovery.json) that does not decode, or that is not a
//     regular file (a link is never read through), is set aside beside it,
//     said in Found, and rebuilt from what the run lists; a list that
//     others may read (written 0644 by hand or an older version) is
//     written again 0600;
//   - journal lines the load dropped under the marker (a batch's lines a
//     power cut damaged) are folded away: manifest.json is written whole
//     with a fresh journal, durably, before the marker goes;
//   - the marker is removed durably only after every step succeeded and
//     the list is durable, and only when it still holds what was read.
// Nothing is changed at all when the marker has a form this version does
// not know, the manifest is damaged beyond its marker, the store does not
// answer, or the list can neither be read nor set aside: what the repair
// itself cannot act on now. A document held for the person (listed with a
// source that cannot be read) is never one of them.
//
// A missing summary point is not a fault: imports write one only when
// summaries are on, and an import of the unchanged source does lost
// summary work again.
//
// Thread-safety: each call works on its own values; run it before the
// library is loaded for serving, never beside other library changes.
#pragma once

#include <chrono>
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
  // The version of the record the entry was made for (its content hash and
  // indexed time); empty in an entry of a document without a record, or
  // one written before entries carried it. A record with another version
  // was imported after the entry was made: it is whole again, and removing
  // the listed document never removes it.
  std::string RecordHash = {};
  std::optional<core::Time> RecordIndexedAt = std::nullopt;
  friend bool operator==(const RecoveryEntry&, const RecoveryEntry&) = default;
};

// The list's file in the state folder.
std::string RecoveryListPath(const std::string& dataDir);
// The list; empty when the file does not exist. A link or other
// non-regular file is never read through. Errors: the open's or read's
// ("open <path>: not a regular file", Is(platform::ErrNotRegular), for a
// link), "read needs-re-import list %s: %w" for content that does not
// decode.
core::Result<std::vector<RecoveryEntry>> ReadRecoveryList(const std::string& dataDir);
// At start, before the list is read: a list that does not decode is set
// aside as a copy beside it ("recovery.json.corrupt-copy-<n>") and
// removed, a link in its place is moved aside unread
// ("recovery.json.link-set-aside-<n>"), and a list others may read is
// written again 0600. Returns one plain line for the terminal and the
// report when something was set aside (empty otherwise): the documents it
// named are found again by the start's check and listed by the repair it
// runs. Errors: the read's or the writes' (the list is then left as it
// is).
core::Result<std::string> SetAsideDamagedRecoveryList(const std::string& dataDir);
// Writes the list durably (0600); an empty list removes the file durably.
core::Error WriteRecoveryList(const std::string& dataDir, const std::vector<RecoveryEntry>& entries);

// Whether rec was imported after the entry e was made: e was made for a
// document without a record, or for another version of it. False for an
// entry that does not say what version it was made for.
bool ImportedSinceListed(const RecoveryEntry& e, const DocRecord& rec);
// An import stored docID's passages whole under a new record: its entry
// leaves the list (nothing when it has none). An entry that still carries
// tags or an intake note to put back stays, for the re-import that puts
// them back. Errors: the list's read or write.
core::Error DropEntryStoredWhole(const std::string& dataDir, const std::string& docID);

// What the person can do for a listed document VE MO cannot read, in one
// sentence chosen by the kind of its source (a file on this computer, an
// upload, a web page, a vault note) and naming it as they know it: the
// repair's reason and the refusal of Import again both say it. empty: the
// local file is there but empty.
std::string UnreadableAdvice(const std::string& origin, const std::string& displayOrigin, bool empty);

// What a look at a record's source found. Its contents are not read: the
// re-import does that, and lists the document for the person when they do
// not read.
struct SourceCheck {
  bool Readable = false;   // it opens and is still the kind it was
  bool Empty = false;      // it is there, and empty
  bool Unchecked = false;  // not looked at: the run's time ran out first
};
// The local file of a record (an absolute path as its identity origin; not
// uploads, web pages or vault notes) through sources::ProbeFileKind. A
// context already ended gives Unchecked, never "cannot be read".
SourceCheck CheckLocalSource(const core::Context& ctx, const DocRecord& record);

struct LibraryRepairOptions {
  std::string DataDir;
  std::shared_ptr<store::Client> Store;
  // Looks at a record's source; empty: CheckLocalSource. Not called once
  // the run's context is near its deadline: the rest is listed unchecked.
  std::function<SourceCheck(const DocRecord&)> CheckSource;
  // File steps of the list and of the marker's removal (tests: fail one);
  // empty slots take the operating system's.
  persist::fileOps Ops;
  // Each request's time-out of Store, for the words of a request that got
  // no answer ("the search index did not answer within 10 s"); zero: "in
  // time".
  std::chrono::milliseconds RequestTimeout{0};
};

struct LibraryRepairOutcome {
  bool MarkerFound = false;
  // Every step done and no marker left (also when nothing was needed).
  bool Repaired = false;
  // Why nothing (or not everything) was done, in plain sentences that end
  // with the one thing that helps: what to check, then Repair the library
  // (or vemo --repair-library) again, where a second run can go further; a
  // way out of its own (the version that wrote the marker, a backup, the
  // restore) where it cannot, never a repair again. Empty when repaired.
  std::string Attention;
  // Whether running the repair again can get further than this run did
  // once what Attention names is put right (a request to the search index,
  // a write in the data folder). False where every run stops the same way
  // (a marker another version wrote, a record damaged beyond its marker, a
  // restore cut short): the page then offers no repair again. True when
  // repaired.
  bool RetryHelps = true;
  // Where RetryHelps is false, that way out alone, as a clause that reads
  // after "until" ("it is restored from a backup (Settings, Backups)"): the
  // server's refusals of a change say it. Empty otherwise.
  std::string WayOut;
  // What the run was doing when it stopped, in a person's words ("reading
  // the search index", "deleting passages that have no record", ...);
  // empty when repaired. Says what took the time when a bound passed.
  std::string StoppedWhile;
  // That step was a request to the search index.
  bool StoppedOnStore = false;
  // What was found, what was repaired: one plain line each, for the report.
  std::vector<std::string> Found;
  std::vector<std::string> Done;
  // The documents this run listed (readable ones are imported again by the
  // re-import job; the others wait for the person).
  std::vector<RecoveryEntry> NeedsPerson;
  // Of those, how many were listed without their source being looked at
  // because the run's time ran out.
  int Unchecked = 0;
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
// with them and is a failure. An entry whose import failed because its
// source no longer reads (read whole, as the import reads it) or is empty
// is marked unreadable with its own reason; one that failed for another
// cause (the store, the model, the job's end) stays readable. Unreadable
// entries stay. A failed write of the list is a failure too.
ReimportOutcome ReimportRecoveryList(Indexer& ix, const core::Context& ctx);

}  // namespace vemo::indexer
