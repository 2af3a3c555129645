// The document manifest: one DocRecord per document of the library, kept in
// manifest.json, with a sticky health state and the marker
// manifest.json.unhealthy that guards every change spanning the manifest and
// the vector store (the cross-store transaction).
//
// A change is made durable by appending one checksummed line to the journal
// manifest.json.journal and flushing it, so its cost follows the size of the
// change, not of the library. The journal's first line names the exact
// manifest.json it continues (the SHA-256 of its bytes); a journal naming
// other bytes (a restored or hand-copied manifest.json) is ignored. Loading
// replays the journal over manifest.json, dropping a torn or failing last
// line (when a batch's marker is on disk, the batch's lines were appended
// without a flush, so the first damaged line and every line after it are
// dropped). Fold() writes manifest.json whole, in the form a whole rewrite has
// always had, and starts an empty journal; a commit folds by itself when the
// journal outgrows a quarter of manifest.json (at least 1 MiB).
//
// Thread-safe: one mutex serialises every method, file writes included, and
// no other lock is taken and no callback is called while it is held. Callers
// that also hold the library transaction lock take that lock first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/persist/persist.h"

namespace vemo::indexer {

inline constexpr int maxDocTags = 24;
inline constexpr int minTagRunes = 2;
inline constexpr int maxTagRunes = 60;
inline constexpr int manifestSchemaVersion = 1;
// The operations a cross-store transaction's marker names. Their writers
// and the library repair (which acts on them after a crash) use these
// constants only. Each is followed by what it concerns:
//   ImportOperation      the document id of a one-source import, then
//                        ImportChoiceWords;
//   ImportBatchOperation a space and the ids of the documents a batch may
//                        change, separated by spaces, then
//                        ImportChoiceWords;
//   RemoveOperation      the ids of the documents being removed;
//   MetadataOperation    the id of the document being refiled;
//   RestoreOperation     the archive a restore puts back, as
//                        RestoreOperationFor writes it (a restore is never
//                        an import: the library repair leaves it to the
//                        start's restore step).
inline constexpr std::string_view ImportOperation = "import or replace ";
inline constexpr std::string_view ImportBatchOperation = "import documents";
inline constexpr std::string_view RemoveOperation = "remove documents";
inline constexpr std::string_view MetadataOperation = "update metadata ";
inline constexpr std::string_view RestoreOperation = "restore backup ";

// The archive a restore in flight puts back: its absolute path, its size in
// bytes and SHA-256 (hex), so that a file changed or replaced since is never
// taken for it, and the folder below the backups folder that holds the
// library it replaces ("pre-restore-YYYYMMDD-HHMMSS").
struct RestoreTarget {
  std::string archive;
  int64_t size = 0;
  std::string digest;
  std::string saved;
};
// RestoreOperation, then "<size> <digest> <saved> <archive>": the path last,
// so that it may hold spaces.
std::string RestoreOperationFor(const RestoreTarget& target);
// The target of an operation RestoreOperationFor wrote; nullopt for any
// other operation, or one of a restore that named only the archive's base
// name (an older form).
std::optional<RestoreTarget> ParseRestoreOperation(std::string_view operation);
// Words an import's operation ends with when the import did not ask for a
// summary or for the analysis: a document it imported is whole without
// them, and a re-import keeps these choices. An operation without them
// reads as one that asked for both.
inline constexpr std::string_view ImportWithoutSummary = "without-summary";
inline constexpr std::string_view ImportWithoutAnalysis = "without-analysis";
// The words an import's operation ends with for what it asked: "" for
// both, else a space and each word left out.
inline std::string ImportChoiceWords(bool summary, bool analysis) {
  std::string out;
  if (!summary) (out += ' ') += ImportWithoutSummary;
  if (!analysis) (out += ' ') += ImportWithoutAnalysis;
  return out;
}

// One document. JSON keys (in this order): doc_id, title, source_type,
// origin, display_origin (omitted when empty), system, collection (omitted
// when empty), perspective (omitted when empty), tags (omitted when empty),
// intake, hash, chunks, indexed_at.
struct DocRecord {
  std::string DocID;
  std::string Title;
  std::string SourceType;  // "book" or "web"
  std::string Origin;      // the identity origin
  std::string DisplayOrigin;
  std::string System;
  std::string Collection;
  std::string Perspective;
  std::vector<std::string> Tags;
  std::string Intake;
  std::string Hash;
  int64_t Chunks = 0;
  core::Time IndexedAt;

  // Trims System, Collection and Perspective; an empty Perspective takes
  // System, then an empty System takes Perspective; Tags become
  // NormalizeTags(Tags).
  void normalize();
  // Perspective trimmed, or System trimmed when that is empty.
  std::string PerspectiveName() const;
  // Collection trimmed.
  std::string CollectionName() const;
  std::vector<std::string> TagNames() const { return Tags; }
  // True when tag, with white-space runs collapsed, trimmed and lower-cased,
  // is not blank and equals a stored tag lower-cased.
  bool HasTag(std::string_view tag) const;
  // The kind label of the record's source ("PDF", "Web page", ...).
  std::string Kind() const;
};

// Every field equal: texts byte for byte, tags in order, IndexedAt as the
// same instant.
bool docRecordsEqual(const DocRecord& a, const DocRecord& b);

// The tag rules: white-space runs collapsed to one space and the ends
// trimmed; cut to 60 code points (and trimmed again); fewer than 2 code
// points dropped; a repeat ignoring letter case dropped; at most 24 kept;
// sorted by their lower-cased forms.
std::vector<std::string> NormalizeTags(const std::vector<std::string>& tags);

class Manifest {
 public:
  using DocMap = std::map<std::string, DocRecord>;

  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // The persistence error; empty while healthy. Sticky once set.
  core::Error PersistenceError() const;

  // Records err as (part of) the persistence error and writes the health
  // record {"unsafe_at", "reason"} over the marker with mode 0600; a failed
  // write is joined into the error. An empty err does nothing.
  void MarkPersistenceUnhealthy(core::Error err);

  // Creates the marker exclusively with a pending transaction record and
  // returns its token (32 hex digits). Refused while unhealthy, while a
  // transaction is active, or when a marker already exists (which makes the
  // manifest unhealthy).
  core::Result<std::string> BeginCrossStoreTransaction(std::string_view operation);

  // Removes the marker of the transaction with this token. Any mismatch or
  // failure makes the manifest unhealthy and leaves the marker on disk.
  // The journal lines a batch appended are flushed first.
  core::Error FinishCrossStoreTransaction(std::string_view token);

  // Keeps the active transaction's marker on disk for the repair at the
  // next start, as it is (it still names what was in flight): err becomes
  // the persistence error, so the finish and every later change are
  // refused. For a change whose store write failed after the store may have
  // taken part of it, or lost what it had acknowledged.
  void RetainTransaction(core::Error err);

  // A cross-store transaction that spans the documents of one batch of an
  // import (its operation is ImportBatchOperation followed by the ids of the
  // documents it may change). While it is active each change is appended to
  // the journal without flushing it: a killed process leaves the lines, a
  // power loss may take the batch's lines with it, and the marker on disk
  // makes the next start repair the library as it does after any
  // interrupted change. FlushBatch (or the finish) makes the lines durable.
  core::Result<std::string> BeginBatchTransaction(std::string_view operation);
  // Flushes the journal lines appended since the batch began. A failure
  // makes the manifest unhealthy (the lines may or may not be on disk).
  core::Error FlushBatch();

  // False only when a record exists under DocIDFor(origin) with exactly this
  // hash.
  bool NeedsIndexing(std::string_view origin, std::string_view hash) const;

  // The earliest stored other document with this content hash (ties: the
  // smaller document id), normalised; nullopt for a blank hash or no match.
  std::optional<DocRecord> FindDuplicateByHash(std::string_view hash, std::string_view excludeDocID) const;

  // Stores the records in one write ("save manifest records: %w"). Either
  // the whole batch reaches the file and memory or nothing changes.
  core::Error Record(DocRecord r);
  core::Error RecordMany(std::vector<DocRecord> records);
  // Removes the ids in one write, also when none was present ("save
  // manifest removal: %w").
  core::Error Remove(const std::string& docID);
  core::Error RemoveMany(const std::vector<std::string>& docIDs);

  // The normalised record, or nullopt when none has this id.
  std::optional<DocRecord> Get(std::string_view docID) const;
  // Distinct non-blank PerspectiveName() values in ascending byte order.
  std::vector<std::string> DistinctSystems() const;
  // Every record, normalised, newest IndexedAt first.
  std::vector<DocRecord> List() const;
  // The same records as one shared list that never changes: made at the
  // first call after a change (or load) and handed to every caller until
  // the next change, so that repeated reads of an unchanged library copy
  // nothing. A later change leaves a list already handed out as it was.
  std::shared_ptr<const std::vector<DocRecord>> Records() const;
  // A number that grows with every change of the records: equal numbers
  // mean the same records (a cache made after reading it is at least as new).
  uint64_t Generation() const;
  // The records keep accepts, newest IndexedAt first: List without copying
  // the others.
  // keep runs under the manifest's lock and must not call the manifest.
  std::vector<DocRecord> ListWhere(const std::function<bool(const DocRecord&)>& keep) const;
  // Calls visit with every record, normalised, in document-id order,
  // without copying any; returns the Generation of the records visited.
  // visit runs under the manifest's lock and must not call the manifest.
  uint64_t Visit(const std::function<void(const DocRecord&)>& visit) const;
  // The number of records and the sum of their chunk counts above zero,
  // with the Generation they belong to; kept in step with every change, so
  // reading them walks no record.
  struct Totals {
    int64_t Documents = 0;
    int64_t Passages = 0;
    uint64_t Generation = 0;
  };
  Totals Summary() const;
  // Calls visit with the records that have chunks (Chunks > 0), most chunks
  // first, then the latest IndexedAt, then by document id, until visit
  // returns false; returns the Generation of the records visited. The order
  // is kept in step with every change. visit runs under the manifest's lock
  // and must not call the manifest.
  uint64_t VisitMostRead(const std::function<bool(const DocRecord&)>& visit) const;
  // Document id to content hash of every record.
  std::map<std::string, std::string> Hashes() const;

  // The path of manifest.json and of its marker.
  const std::string& Path() const { return path_; }
  std::string SafetyPath() const;

  // True when loading found the records whole and the only fault is a
  // marker left on disk (no read, journal or schema failure).
  bool BlockedOnlyByMarker() const;
  // Removes records while such a marker stays on disk: the library repair
  // completing a removal that was in flight, once the vector store already
  // lacks their points. Refused ("manifest is unhealthy beyond its safety
  // marker: %w") unless BlockedOnlyByMarker; the persistence error stays as
  // it was, so every ordinary write is still refused.
  core::Error RemoveUnderMarker(const std::vector<std::string>& docIDs);
  // Writes manifest.json whole and starts an empty journal, durably, while
  // such a marker stays on disk, when loading dropped journal lines (a
  // batch's unflushed lines, damaged by a power cut): once the marker goes,
  // a damaged line left mid-journal would read as a corrupt journal.
  // Nothing happens when no line was dropped. Refused like
  // RemoveUnderMarker ("fold manifest journal: %w").
  core::Error FoldUnderMarker();

  // Writes manifest.json with every change of the journal and starts an
  // empty journal ("fold manifest journal: %w"); nothing happens when the
  // journal holds no change. Called at an orderly stop and before a backup
  // copies manifest.json. Refused while unhealthy when there is something to
  // fold.
  core::Error Fold();

  // The path of the journal.
  std::string JournalPath() const;

  // Replaces the file operations (tests: fail a step, simulate a crash);
  // entries left empty take the operating system's.
  void SetFileOps(persist::fileOps ops);

  // The journal size in bytes beyond which a commit folds instead of
  // appending; 0 restores the default (a quarter of manifest.json, at least
  // 1 MiB). Tests use a small one to fold often.
  void SetJournalLimit(size_t bytes);

 private:
  friend std::shared_ptr<Manifest> LoadManifestWithHooks(const std::string& dataDir, persist::fileOps ops);
  Manifest() = default;

  void load();
  // Normalises, in memory, every loaded record that is not (loading can
  // stop before its migration, on a marker or a journal without its
  // manifest.json); the files are left as they are.
  void normalizeLoaded();
  // The records keep accepts (all without keep), newest IndexedAt first.
  std::vector<DocRecord> listLocked(const std::function<bool(const DocRecord&)>& keep) const;
  void markUnsafe(core::Error cause, std::string_view raw);
  void setUnhealthyLocked(core::Error err);
  void markPersistenceUnhealthyLocked(core::Error err);
  // The records a write stores (by id) or removes (nullopt).
  using DocChanges = std::map<std::string, std::optional<DocRecord>>;
  // Makes the current map with changes applied durable (a journal line, or a
  // fold); only once that succeeded are they applied in memory.
  core::Error commitLocked(DocChanges changes);
  // Appends one journal line and flushes it (not while a batch runs).
  core::Error appendLocked(std::string_view line);
  core::Result<std::string> beginLocked(std::string_view operation, bool batch);
  core::Error flushBatchLocked();
  // Writes manifest.json as the current map with changes applied and starts
  // an empty journal naming it; applies the changes in memory when they are
  // durable.
  core::Error foldLocked(DocChanges changes);
  // The bytes of manifest.json for the current map with changes applied;
  // fresh receives the encoding of each changed record.
  core::Result<std::string> encodeLocked(const DocChanges& changes, std::map<std::string, std::string>& fresh);
  void applyLocked(DocChanges& changes, std::map<std::string, std::string>* fresh);
  // Replays the journal over the loaded map (load only).
  void replayJournalLocked();
  void dropJournalHandleLocked();
  size_t journalLimitLocked() const;
  std::string safetyPathLocked() const;

  mutable std::mutex mu_;
  std::string path_;
  std::string healthPath_;
  mode_t mode_ = 0600;
  core::Error loadErr_;
  // Every file access: manifest.json and the marker are written durably
  // (persist) and read through ops_.readFile.
  persist::fileOps ops_;
  std::string activeToken_;
  // The active transaction is a batch: appends wait for FlushBatch.
  bool batch_ = false;
  // Journal lines appended without a flush.
  size_t unflushedLines_ = 0;
  // Loading found a batch's marker: a damaged journal line may be one of
  // its unflushed lines, and is dropped with every line after it.
  bool batchTail_ = false;
  // Set by load when the marker was its only fault.
  bool markerOnly_ = false;
  // Changed only by a successful write (or by loading). Every record in it
  // is normalised (writes normalise, loading normalises what it read), so
  // reads hand records out as stored.
  std::shared_ptr<DocMap> docs_ = std::make_shared<DocMap>();
  // What Records() hands out; reset by every change of docs_.
  mutable std::shared_ptr<const std::vector<DocRecord>> records_;
  uint64_t generation_ = 0;
  // The text of each current record as it stands in manifest.json (its key,
  // ": ", the record indented at its depth), so that a write encodes only
  // the records it changes. Filled on the first write; kept in step with
  // docs_ by every successful one.
  std::map<std::string, std::string> encoded_;
  bool encodedValid_ = false;

  std::string journalPath_;
  // SHA-256 (hex) of manifest.json as it stands in its folder; empty when
  // there is none.
  std::string diskManifestHash_;
  size_t diskManifestBytes_ = 0;
  // The manifest hash the journal in the folder names; empty when there is
  // no journal or it names none.
  std::string diskJournalBase_;
  // True when a change may be appended: the journal names manifest.json,
  // every line of it is whole and flushed, and manifest.json with its lines
  // replayed is the map in memory.
  bool journalUsable_ = false;
  // Change lines of the live journal (the one naming manifest.json), and
  // whether it ends in a line that load dropped.
  size_t journalLines_ = 0;
  bool journalTornTail_ = false;
  size_t journalBytes_ = 0;
  size_t journalLimit_ = 0;
  // The journal opened for appending; reopened after each fold.
  persist::fileHandlePtr journal_;
  // The ids of the records by content hash, for FindDuplicateByHash: built
  // at its first call, then kept in step by every applied change.
  mutable std::unordered_map<std::string, std::set<std::string>> byHash_;
  mutable bool byHashValid_ = false;
  // The chunk total and the records with chunks in VisitMostRead's order
  // (negated chunks, negated seconds and nanoseconds of IndexedAt, id): built
  // at the first call of Summary or VisitMostRead, then kept in step by every
  // applied change.
  using ReadKey = std::tuple<int64_t, int64_t, int64_t, std::string>;
  mutable std::set<ReadKey> mostRead_;
  mutable int64_t passages_ = 0;
  mutable bool readIndexValid_ = false;
  void buildReadIndexLocked() const;
  void indexReadLocked(const std::string& id, const DocRecord& r, bool add) const;
};

// What a marker left on disk says. A transaction record has exactly the
// keys schema_version (1), state ("pending"), token, operation and
// recorded_at; a health record exactly unsafe_at and reason. Anything else
// (another schema, other keys, not JSON) is Unknown: nothing can be proved
// from it. Torn is a transaction record cut off while it was being created
// (empty, or the start of a JSON object that does not parse): the change it
// was to guard had not touched the vector store yet.
struct ManifestMarker {
  enum class Kind { Transaction, Health, Torn, Unknown };
  Kind kind = Kind::Unknown;
  std::string Operation;  // transaction records
  std::string Token;      // transaction records
  std::string Reason;     // health records
  core::Time RecordedAt;  // transaction records
};
ManifestMarker ParseManifestMarker(std::string_view content);

// A marker's operation quoted for a person or a log line: whole, except that
// a list of documents is cut to its first few ids and how many it names, as
// a batch's list may run to thousands of ids ("import documents a b c" and 57
// more (60 documents)). The choice words a batch adds stay.
std::string QuotedOperation(std::string_view op);

// Writes dataDir/manifest.json.unhealthy durably (mode 0600, over a marker
// already there) as a pending transaction record naming operation, in the
// form ParseManifestMarker reads: for a change made while no manifest is
// open, a restore. Returns the write's error.
core::Error WriteTransactionMarker(const std::string& dataDir, std::string_view operation);

// Writes dataDir/manifest.json.unhealthy durably (mode 0600, over a marker
// already there) as a health record (unsafe now, reason), the form
// markPersistenceUnhealthy leaves: the library's record and the search
// index may disagree, so the start's repair checks every record against
// the index, and its report names reason. For a change made while no
// manifest is open. Returns the write's error. ops carries the write's file
// steps (empty slots: the operating system's).
core::Error WriteHealthMarker(const std::string& dataDir, std::string_view reason,
                              const persist::fileOps& ops = persist::osFileOps());

// Loads dataDir/manifest.json. Never fails: a problem becomes the returned
// manifest's persistence error (an unreadable file, corrupt content (copied
// aside first), an unsupported schema version, or a marker left on disk).
// WithHooks runs every file access through ops (empty slots take the
// operating system's).
std::shared_ptr<Manifest> LoadManifest(const std::string& dataDir);
std::shared_ptr<Manifest> LoadManifestWithHooks(const std::string& dataDir, persist::fileOps ops);

}  // namespace vemo::indexer
