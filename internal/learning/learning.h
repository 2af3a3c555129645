// The learning store: everything the person has taught the system apart
// from the rulebook (lessons, working-knowledge notes, rejection tombstones
// and proposals that wait for approval), held in memory and in learning.json
// in the data folder. Lessons and notes are mirrored as vector-store points;
// every change that touches both stores runs as a cross-store transaction
// guarded by a safety marker on disk (transaction.h).
//
// Thread-safe: one Learning is shared by every caller. The write side of
// mutationMu serialises cross-store changes from their health check to
// their end; its read side admits answer-time readers (the influence gate).
// mu guards the in-memory state for short steps only. Lock order:
// mutationMu, then mu. The store is sticky: the first persistence failure
// is kept, reads go on, and every change is refused until a restart.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/sync.h"
#include "internal/core/time.h"
#include "internal/learning/policy.h"
#include "internal/persist/persist.h"
#include "internal/store/point.h"

namespace vemo::llm {
class Client;
}
namespace vemo::store {
class Client;
class HitJudge;
}  // namespace vemo::store

namespace vemo::learning {

struct ReembedEntry;

// A standing instruction from the person; also one vector-store point.
struct Lesson {
  std::string ID;     // "id": UUID-shaped; also the point id
  std::string Text;   // "text": never blank
  std::string Scope;  // "scope": "global", or kind:value
  core::Time Created;
};

// One exact source version a working-knowledge note rests on.
struct SourceRef {
  std::string DocID;
  std::string Title;
  std::string Section;
  std::string ContentHash;
  std::string Excerpt;
  std::string Basis;
};

// A working-knowledge note. Lists that may be absent write null; the keys
// marked omitempty in learning_json.h are left out when empty.
struct Pattern {
  std::string ID;
  std::string Topic;
  std::string Text;
  std::optional<std::vector<std::string>> Systems;
  std::optional<std::vector<std::string>> DocIDs;
  std::vector<SourceRef> SourceRefs;
  std::string Origin;
  std::string Provider;
  std::string Model;
  std::string EvidenceBasis;
  std::string Category;
  int64_t OwnerConfidence = 0;
  std::vector<std::string> Tags;
  std::string ReviewNote;
  std::optional<core::Time> ReviewedAt;
  std::string StaleReason;
  std::string PausedFrom;
  std::string Status;
  core::Time Created;
};

// One document of a rejection tombstone.
struct RejectionSource {
  std::string DocID;
  std::string ContentHash;  // empty when the note named no version
};

// A rejected note's tombstone: its canonical topic and its sources, sorted
// by document id.
struct PatternRejection {
  std::string Topic;
  std::vector<RejectionSource> Sources;
};

// A change waiting for the person's decision.
struct Proposal {
  std::string ID;
  std::string Kind;  // "lesson", "policy" or "pattern"
  std::string Summary;
  std::optional<::vemo::learning::Lesson> Lesson;
  std::optional<::vemo::learning::Policy> Policy;
  std::optional<::vemo::learning::Pattern> Pattern;
  core::Time Created;
};

// The current content hash of a document, or nullopt when the document is
// not known. An empty function is no lookup.
using SourceVersionLookup = std::function<std::optional<std::string>(std::string_view docID)>;

// What a note removal did about remembering the rejection. Not serialised.
struct PatternRemovalOutcome {
  bool RejectionRemembered = false;
  std::string Message;
};

// A note operation's result: the note (empty on most failures, see each
// operation) beside the error.
struct PatternResult {
  ::vemo::learning::Pattern pattern;
  core::Error err;
};

// AddProposal's result: the stored proposal (empty when refused) and the
// error.
struct ProposalResult {
  ::vemo::learning::Proposal proposal;
  core::Error err;
};

// Resolve's result: a copy of the resolved proposal (none when it was not
// found or the store refused) and the error.
struct ResolveResult {
  std::optional<::vemo::learning::Proposal> proposal;
  core::Error err;
};

// The whole of learning.json. Lessons and Patterns are absent (null) while
// the list has held no entry since the store was created or loaded from null.
struct learningDisk {
  int64_t SchemaVersion = 0;
  std::optional<std::vector<::vemo::learning::Lesson>> Lessons;
  std::optional<std::vector<::vemo::learning::Pattern>> Patterns;
  std::map<std::string, Proposal> Proposals;
  std::vector<PatternRejection> Rejections;
};

// The safety marker learning_unhealthy.json. The older form carries only
// Reason and RecordedAt.
struct learningUnsafeMarker {
  int64_t SchemaVersion = 0;
  std::string Kind;
  std::string Token;
  std::string Operation;
  std::string Reason;
  std::string RecordedAt;
};

// The handle of an armed cross-store transaction.
struct learningCrossStoreTxn {
  std::string path;
  std::string token;
  std::string operation;
};

// The points of one doc id before a change.
struct learningPointSnapshot {
  std::string docID;
  std::vector<store::Point> points;
};

// The replaceable durable steps of a store. Empty hooks take the production
// functions; ops carries every file step (reads, listing, the marker's
// exclusive create, rename, hard link, deletion) and the production hooks
// run over it.
struct learningHooks {
  persist::fileOps ops = persist::osFileOps();
  std::function<core::Error(const std::string& path, const learningDisk& doc, mode_t mode)> writeJSON;
  std::function<core::Result<std::string>(const std::string& path, std::string_view raw)> quarantine;
  std::function<core::Error(const std::string& path, const learningUnsafeMarker& marker)> armUnsafe;
  std::function<core::Error(const std::string& path, const std::string& token)> clearUnsafe;
  // Tests only: called with the operation's name after a change has looked
  // up its record and before it takes mu for its state step.
  std::function<void(std::string_view operation)> beforeStateStep;
};

// A granted influence read holds the read side of the change lock until it
// is released (explicitly or when it goes out of scope). A refused one holds
// nothing.
class influenceRead {
 public:
  influenceRead() = default;
  explicit influenceRead(core::RWMutex* mu) : mu_(mu) {}
  influenceRead(influenceRead&& o) noexcept : mu_(o.mu_) { o.mu_ = nullptr; }
  influenceRead& operator=(influenceRead&& o) noexcept {
    if (this != &o) {
      release();
      mu_ = o.mu_;
      o.mu_ = nullptr;
    }
    return *this;
  }
  influenceRead(const influenceRead&) = delete;
  influenceRead& operator=(const influenceRead&) = delete;
  ~influenceRead() { release(); }

  bool granted() const { return mu_ != nullptr; }
  // Gives the read back; later calls do nothing.
  void release() {
    if (mu_ != nullptr) {
      mu_->unlock_shared();
      mu_ = nullptr;
    }
  }

 private:
  core::RWMutex* mu_ = nullptr;
};

// AddLesson's result: the composed lesson (empty when refused by the health
// check) beside the error.
struct LessonResult {
  ::vemo::learning::Lesson lesson;
  core::Error err;
};

// What a person is told when a change of what they taught is refused
// because the learning file needs repair (its safety marker is on disk, or
// it could not be read): what to do, in their words; the store's own error
// goes to the log.
inline constexpr std::string_view RepairFirstRefusal =
    "What you taught VE MO needs repair first: press Repair the library at the top of the page (or close VE MO "
    "and run vemo --repair-library in a terminal), then try again. Nothing was changed.";

class Learning {
 public:
  Learning(const Learning&) = delete;
  Learning& operator=(const Learning&) = delete;

  const std::shared_ptr<llm::Client> LLM;
  const std::shared_ptr<store::Client> Store;

  // The sticky persistence error; otherwise, while a transaction is armed,
  // "learning cross-store transaction %q is still in progress"; else none.
  core::Error PersistenceError() const;
  // PersistenceError wrapped as "learning persistence is unhealthy: %w".
  core::Error requireHealthy() const;
  // True once the sticky persistence error is set (for the rest of the
  // run); a transaction merely in progress does not count.
  bool Unhealthy() const { return unhealthy.load(std::memory_order_acquire); }

  // The folder learning.json lies in.
  std::string DataDir() const;

  // Hold the write side of the change lock from LockChanges to
  // UnlockChanges: no change of lessons, notes or proposals runs meanwhile,
  // so that learning.json and the learned points can be copied as one state
  // (a backup). Lock order: the library transaction lock first, if taken.
  void LockChanges() { mutationMu.lock(); }
  void UnlockChanges() { mutationMu.unlock(); }

  // Admits an answer-time reader unless a change holds or waits for the
  // write side; retries every 10 ms until ctx ends. Refused (nothing held)
  // when ctx ends first or the store is unhealthy.
  influenceRead beginInfluenceReadContext(const core::Context& ctx);

  // Lessons. AddLesson and DeleteLesson are cross-store transactions.
  LessonResult AddLesson(const core::Context& ctx, std::string_view text, std::string_view scope);
  core::Error DeleteLesson(std::string_view id);
  size_t LessonCount() const;
  // Copies in the order added, each text through instructionText.
  std::vector<::vemo::learning::Lesson> List() const;
  // Up to topK lesson texts that fit the question by meaning and scope,
  // only of lessons learning.json holds now (CurrentLearnedJudge), however
  // many removed ones the index still ranks above them; empty on any
  // failure.
  std::vector<std::string> RelevantLessonsContext(const core::Context& ctx, std::span<const float> queryVec,
                                                  std::string_view query, int topK);

  // The judge (store::SearchKept) every search of lesson and note points
  // goes through before a hit is used, over learning.json as it is now: a
  // hit of level "lesson" is kept only while its lesson is there (by the
  // point's doc_id) and the point holds its text and scope, one of level
  // "pattern" only while its note is there and the point holds its text,
  // title and status. A point the index kept after its entry went (a change
  // cut short, a restored index) or that holds another text is dropped and
  // left out of the next search by its doc_id. Hits of other levels are
  // kept. Each search takes its own.
  std::unique_ptr<store::HitJudge> CurrentLearnedJudge() const;

  // An entry of the list of those waiting for a new embedding
  // (reembed_list.h): embeds the lesson's or note's current text (without
  // the change lock, bounded by kReembedBound) and then, under the change
  // lock, replaces its points with the one its point builder writes. An
  // entry whose text changed meanwhile is embedded again from the new text;
  // one removed meanwhile is Gone and nothing is written. A failed embedding
  // Is ErrReembedNotEmbedded; an unhealthy store refuses. Leaves the list as
  // it is; a failure mid-way leaves the point missing, never another text's.
  enum class ReembedOutcome { Stored, Gone };
  core::Result<ReembedOutcome> ReembedListed(const core::Context& ctx, const ReembedEntry& entry);

  // Working-knowledge notes (patterns.cpp). AddPattern stores one note in
  // both stores (refusing a note that the next load would refuse, and a
  // source-derived candidate that a tombstone covers with
  // indexer::CandidateNotStoredError); ListPatterns copies the notes with
  // category and confidence normalised; RejectPattern removes a note and
  // remembers the rejection of a candidate whose sources carry versions.
  PatternResult AddPattern(const core::Context& ctx, ::vemo::learning::Pattern note);
  // AddPattern for several notes in one transaction (one marker, one write
  // of their points, one rewrite of learning.json): a result per note, in
  // order. A note refused by its own checks, its tombstone or its embedding
  // carries its error and the others are stored; a failed transaction gives
  // every note it held its error.
  std::vector<PatternResult> AddPatterns(const core::Context& ctx, std::vector<::vemo::learning::Pattern> notes);
  std::vector<::vemo::learning::Pattern> ListPatterns() const;
  core::Error RejectPattern(std::string_view id, const SourceVersionLookup& lookup,
                            PatternRemovalOutcome* outcome = nullptr);
  core::Result<PatternRemovalOutcome> deletePattern(std::string_view id, bool recordCandidateRejection,
                                                    const SourceVersionLookup& lookup);

  // Proposals (proposals.cpp). AddProposal takes no change lock and is
  // refused while a transaction is armed; Resolve holds the change lock
  // throughout. Only the first lookup is used.
  ProposalResult AddProposal(::vemo::learning::Proposal p);
  std::vector<::vemo::learning::Proposal> PendingProposals() const;
  ResolveResult Resolve(const core::Context& ctx, std::string_view id, bool approve,
                        std::span<const SourceVersionLookup> lookups = {});
  // A model-written review of the stored lessons; changes nothing.
  core::Result<std::string> Consolidate(const core::Context& ctx) const;

  // Review (review.cpp). Each runs the note change sequence; the returned
  // note is the new record on success (also when only clearing the marker
  // failed) and empty on every other failure.
  PatternResult UpdatePatternReview(const core::Context& ctx, std::string_view id, std::string_view topic,
                                    std::string_view text, std::string_view reviewNote, std::string_view category,
                                    int64_t confidence, const std::vector<std::string>& tags);
  core::Error ValidatePatternReview(std::string_view id, std::string_view reviewNote, std::string_view category,
                                    int64_t confidence, std::span<const SourceVersionLookup> lookups = {});
  PatternResult PausePattern(std::string_view id);
  PatternResult ResumePattern(std::string_view id);
  core::Error MarkPatternsStaleForDocs(const std::vector<std::string>& docIDs, std::string_view reason);

  // Saves the whole state; the caller holds mu (or has the store to itself).
  // The journal goes: learning.json holds everything now.
  core::Error persistLocked();
  // Saves a change that only added the last added notes of Patterns: one
  // line appended to the journal while the journal stays smaller than
  // learning.json, else (and whenever the journal cannot be written) the
  // whole state as persistLocked does. Each note is written about twice
  // however many are added after it: a file rewritten whole per change
  // would cost a large library's imports more for every batch.
  core::Error persistAddedPatternsLocked(size_t added);
  // Applies the journal beside learning.json (whose bytes are raw) to the
  // loaded state and notes what the next append continues. A journal of
  // another learning.json is left out (learning.json was written whole
  // after it); an unfinished last line is a transaction that never ended.
  core::Error adoptJournal(std::string_view raw);
  // Keeps a copy of unreadable bytes and records the failure.
  void markCorrupt(std::string_view raw, core::Error cause);

  // Cross-store transaction steps (transaction.cpp).
  core::Result<learningCrossStoreTxn> armCrossStore(const std::string& operation);
  core::Error finishCrossStore(const learningCrossStoreTxn& tx, core::Error stateErr);
  core::Error compensateCrossStore(const learningCrossStoreTxn& tx, core::Error primary, core::Error compensation);
  core::Error retainCrossStore(const learningCrossStoreTxn& tx, core::Error cause);
  core::Error clearCrossStore(const learningCrossStoreTxn& tx);
  // Joins err into the persistence error and returns err; none in, none out.
  core::Error setPersistenceUnsafe(core::Error err);
  static bool persistenceCommitted(const core::Error& err);
  std::string unsafeMarkerFile() const;

  // The durable steps; replaced only before the store is shared.
  learningHooks hooks;

 private:
  friend std::shared_ptr<Learning> LoadLearningWithHooks(const std::string& dataDir, std::shared_ptr<llm::Client> llm,
                                                         std::shared_ptr<store::Client> store, learningHooks hooks);
  friend struct learningTestAccess;
  friend struct learningRepairAccess;
  Learning(std::shared_ptr<llm::Client> llm, std::shared_ptr<store::Client> store)
      : LLM(std::move(llm)), Store(std::move(store)) {}
  // A store for dataDir with its paths and hooks set and nothing loaded
  // (stale temporary files of learning.json removed).
  static std::shared_ptr<Learning> newUnloaded(const std::string& dataDir, std::shared_ptr<llm::Client> llm,
                                               std::shared_ptr<store::Client> store, learningHooks hooks);
  // Takes the collections of a decoded learning.json (the store not yet
  // shared).
  void adoptDocument(learningDisk doc);

  // The in-memory steps of the removals (mu held): the lesson, or the note
  // and, when given, its rejection tombstone unless an equal one is stored.
  void removeLessonLocked(std::string_view id);
  void removePatternLocked(std::string_view id, const std::optional<PatternRejection>& tombstone);
  // The tombstone a rejected candidate leaves: none for a note that is not
  // a candidate, for one whose sources carry no versions (outcome's message
  // says so) or whose topic has no canonical text.
  static std::optional<PatternRejection> candidateRejection(const ::vemo::learning::Pattern& candidate,
                                                            PatternRemovalOutcome& outcome);

  // One change of learned points and learning.json, from the snapshot to the
  // end of the transaction; the caller holds the write side of mutationMu,
  // has passed the health check and has made its own checks.
  struct noteChange {
    std::vector<std::string> docIDs;          // snapshotted and restored
    bool severalDocs = false;                 // snapshot through snapshotLearningPoints
    std::string operation;                    // the transaction name
    std::string snapshotError;                // "<text>: %w" around the snapshot failure
    std::function<core::Error()> prepare;     // after the snapshot, before arming; may fail
    std::function<core::Error()> writeStore;  // the vector-store step
    std::function<void()> apply;              // under mu: the in-memory change
    std::function<void()> undo;               // under mu: puts the previous state back
    std::string fileError;                    // "<text>: %w" around a failed save; empty: unchanged
    // The change only adds this many notes at the end of Patterns (nothing
    // else of the state changes): saved by persistAddedPatternsLocked.
    size_t addsPatterns = 0;
  };
  struct noteChangeResult {
    core::Error err;
    bool saved = false;  // learning.json holds the change (only clearing the marker may have failed)
  };
  noteChangeResult runNoteChangeLocked(const noteChange& change);
  void beforeStateStep(std::string_view operation) const {
    if (hooks.beforeStateStep) hooks.beforeStateStep(operation);
  }
  // Index of the note with this id in Patterns (mu held), or -1.
  std::ptrdiff_t findPatternLocked(std::string_view id) const;
  // A copy of the note with this id and its index in Patterns, read under
  // mu; none when there is no such note.
  std::optional<std::pair<::vemo::learning::Pattern, size_t>> patternSnapshot(std::string_view id) const;
  core::Error removeProposalTransaction(const ::vemo::learning::Proposal& p);
  core::Error approveLessonProposal(const core::Context& ctx, const ::vemo::learning::Proposal& p);
  core::Error approvePatternProposal(const core::Context& ctx, const ::vemo::learning::Proposal& p,
                                     const SourceVersionLookup& lookup);
  core::Error markPatternProposalStaleLocked(const ::vemo::learning::Proposal& p);
  core::Error markPatternStaleForApprovalLocked(size_t position, const ::vemo::learning::Pattern& current);
  // A note change that replaces the point's payload with the note's whole
  // payload and the note at its position.
  noteChangeResult replaceNotePayloadLocked(size_t position, const ::vemo::learning::Pattern& next,
                                            const std::string& operation, const std::string& snapshotError,
                                            const std::string& fileError);

  core::Error persistenceErrorLocked() const;
  // Sets the persistence error (mu held, or the store not yet shared).
  void setPersistenceErrLocked(core::Error err);
  core::Error writeState(const learningDisk& doc);
  core::Result<std::string> quarantineBytes(std::string_view raw);
  core::Error armMarker(const std::string& path, const learningUnsafeMarker& marker);
  core::Error clearMarker(const std::string& path, const std::string& token);

  mutable std::mutex mu;
  core::RWMutex mutationMu;
  std::string path;
  std::string unsafePath;
  std::string journalPath;
  // learning.json as last read or written whole: its SHA-256 (empty when
  // not known, and then nothing is appended) and its size; the journal's
  // size (0: there is none).
  std::string baseDigest;
  uint64_t baseBytes = 0;
  uint64_t journalBytes = 0;
  std::optional<std::vector<::vemo::learning::Lesson>> Lessons;
  std::optional<std::vector<::vemo::learning::Pattern>> Patterns;
  std::map<std::string, ::vemo::learning::Proposal> Proposals;
  std::vector<PatternRejection> Rejections;
  core::Error persistenceErr;
  // Set with persistenceErr and never cleared: lets the influence gate test
  // health without taking mu.
  std::atomic<bool> unhealthy{false};
  std::string activeTxnToken;
  std::string activeTxnOperation;
};

// Loads dataDir/learning.json. Never fails: every problem (a safety marker
// or an unfinished marker clean-up, an unreadable file, a damaged file,
// which is copied aside first, a failed migration rewrite) becomes the
// store's persistence error. A missing file gives an empty, healthy store.
std::shared_ptr<Learning> LoadLearning(const std::string& dataDir, std::shared_ptr<llm::Client> llm,
                                       std::shared_ptr<store::Client> store);
std::shared_ptr<Learning> LoadLearningWithHooks(const std::string& dataDir, std::shared_ptr<llm::Client> llm,
                                                std::shared_ptr<store::Client> store, learningHooks hooks);

// Checks raw as learning.json and decodes it. needsRewrite is set for a
// schema version below 2.
struct decodedLearning {
  learningDisk doc;
  bool needsRewrite = false;
};
core::Result<decodedLearning> decodeLearningDisk(std::string_view raw);
// The top-level members of raw, by key as written, as raw JSON (views into
// raw).
core::Result<std::map<std::string, std::string_view>> decodeLearningTopLevel(std::string_view raw);

}  // namespace vemo::learning
