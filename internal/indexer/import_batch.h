// The durable points of an import of many documents, made once per batch
// instead of once per document: one transaction marker, one flush of the
// manifest's journal and one flush of the deferred-work queues for up to
// Documents files (fewer when their text reaches Bytes or the batch has run
// for Time). While the batch runs, each document's changes reach the files
// without a flush, so a killed process loses nothing it finished; a power
// loss may lose the batch in flight, whose marker then makes the next start
// repair the library as one interrupted change (the marker names every
// document the batch may change).
//
// A batch is begun only when a document of it is about to change the vector
// store, so a folder of unchanged files makes no durable point at all.
//
// Used by the task of one import job, on that job's Indexer; not safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vemo::indexer {

struct Indexer;

// A candidate working-knowledge note the intake found: what
// Indexer::OnPattern takes.
struct CandidatePattern {
  std::string Topic;
  std::string Text;
  std::string Category;
  std::vector<std::string> Systems;
  std::vector<std::string> DocIDs;
};

// A batch's bounds. Its durable points cost five flushes of files and
// folders (the marker and its folder, the journal, the queue and its
// folder); 64 documents bring that under 0.1 a document, and 2 s bound the
// work a power loss can take back when documents are slow.
struct ImportBatchLimits {
  int Documents = 64;
  int64_t Bytes = int64_t{16} << 20;  // text of the documents stored
  std::chrono::milliseconds Time{2000};
};

class ImportBatch {
 public:
  // ids: the document id of each file of the import, in import order (empty
  // for a file whose identity cannot be formed).
  ImportBatch(Indexer& ix, std::vector<std::string> ids, ImportBatchLimits limits);
  ImportBatch(const ImportBatch&) = delete;
  ImportBatch& operator=(const ImportBatch&) = delete;

  // The file at position i is about to be imported: a new batch window
  // starts here when none is open.
  void Next(size_t i);
  // Called by the pipeline just before a document's first change of the
  // vector store: makes the batch's marker when it has none yet.
  core::Error Enter();
  // A document of text bytes was stored.
  void Stored(int64_t bytes) { bytes_ += bytes; }
  // The file has been imported; true when the batch is full and must end.
  bool FileDone();
  // The intake of a document of the batch found a candidate note, or wrote
  // the document's intake note: both are kept until the batch ends, so that
  // the batch's candidates cost one learning transaction (Indexer::
  // OnPatterns) and a document's intake note is recorded only once its
  // candidates are stored. A batch cut short by a kill leaves its documents
  // without intake notes, and the next import of the folder does their
  // intake again (the rule for a document that lacks its deferred work).
  void HoldCandidate(const core::Context& ctx, std::string docID, CandidatePattern candidate);
  void HoldIntakeNote(std::string docID, std::string note);
  // Makes the batch durable and removes its marker (nothing when no
  // document of it changed anything). The held candidates are stored first
  // (one learning transaction), then the intake notes of the documents none
  // of whose candidates failed are recorded, then the records and queued
  // work are flushed and the marker goes. With the manifest unhealthy the
  // flushes are still made but the marker stays for the repair.
  core::Error Commit();

 private:
  Indexer& ix_;
  std::vector<std::string> ids_;
  ImportBatchLimits limits_;
  bool open_ = false;
  size_t first_ = 0;  // the window: files [first_, first_ + Documents)
  int files_ = 0;
  int64_t bytes_ = 0;
  std::chrono::steady_clock::time_point began_;
  std::string token_;  // the marker's, once made
  struct heldCandidate {
    std::string docID;
    CandidatePattern candidate;
  };
  std::vector<heldCandidate> candidates_;
  std::vector<std::pair<std::string, std::string>> intakeNotes_;  // document id, note
  std::optional<core::Context> candidatesCtx_;

  // Stores the held candidates and records the intake notes they allow.
  void storeHeldIntake();
};

}  // namespace vemo::indexer
