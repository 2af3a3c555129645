#include "internal/indexer/import_batch.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/core/quote.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/indexer/queue.h"

namespace vemo::indexer {

ImportBatch::ImportBatch(Indexer& ix, std::vector<std::string> ids, ImportBatchLimits limits)
    : ix_(ix), ids_(std::move(ids)), limits_(limits) {
  limits_.Documents = std::max(limits_.Documents, 1);
}

void ImportBatch::Next(size_t i) {
  if (open_) return;
  open_ = true;
  first_ = i;
  files_ = 0;
  bytes_ = 0;
  began_ = std::chrono::steady_clock::now();
}

core::Error ImportBatch::Enter() {
  if (!token_.empty()) return {};
  // The marker names every document the window may change, so that the
  // repair knows which documents were in flight.
  std::string operation(ImportBatchOperation);
  const size_t end = std::min(ids_.size(), first_ + static_cast<size_t>(limits_.Documents));
  for (size_t i = first_; i < end; ++i) {
    if (ids_[i].empty()) continue;
    operation += ' ';
    operation += ids_[i];
  }
  operation += ImportChoiceWords(!ix_.SkipSummary, !ix_.SkipAnalysis);
  auto token = ix_.Manifest->BeginBatchTransaction(operation);
  if (!token) return token.error();
  token_ = std::move(*token);
  if (!ix_.DataDir.empty()) HoldQueueFlushes(ix_.DataDir);
  return {};
}

bool ImportBatch::FileDone() {
  ++files_;
  return files_ >= limits_.Documents || bytes_ >= limits_.Bytes ||
         std::chrono::steady_clock::now() - began_ >= limits_.Time;
}

void ImportBatch::HoldCandidate(const core::Context& ctx, std::string docID, CandidatePattern candidate) {
  candidatesCtx_ = ctx;
  candidates_.push_back({std::move(docID), std::move(candidate)});
}

void ImportBatch::HoldIntakeNote(std::string docID, std::string note) {
  intakeNotes_.emplace_back(std::move(docID), std::move(note));
}

void ImportBatch::storeHeldIntake() {
  std::vector<heldCandidate> held = std::exchange(candidates_, {});
  std::vector<std::pair<std::string, std::string>> notes = std::exchange(intakeNotes_, {});
  const core::Context ctx = std::exchange(candidatesCtx_, std::nullopt).value_or(core::Context::Background());
  // A document whose candidate was not stored for a reason that may pass
  // (not a refusal) keeps no intake note, so that its intake runs again.
  std::set<std::string, std::less<>> unfinished;
  if (!held.empty() && ix_.OnPatterns) {
    std::vector<CandidatePattern> candidates;
    candidates.reserve(held.size());
    for (const heldCandidate& h : held) candidates.push_back(h.candidate);
    std::vector<core::Error> errs = ix_.OnPatterns(ctx, candidates);
    errs.resize(held.size(), core::NewError("no outcome was given for the candidate"));
    for (size_t i = 0; i < held.size(); ++i) {
      const std::string& topic = held[i].candidate.Topic;
      const core::Error& err = errs[i];
      if (!err) {
        ix_.report("candidate pattern stored: {}", topic);
      } else if (err.As<CandidateNotStoredError>()) {
        ix_.report("candidate pattern not stored: {} — {}", topic, err.message());
      } else {
        ix_.report("storing candidate pattern {} failed: {}", core::Quote(topic), err.message());
        unfinished.insert(held[i].docID);
      }
    }
  }
  if (notes.empty() || !ix_.Manifest) return;
  std::vector<DocRecord> records;
  for (auto& [docID, note] : notes) {
    if (unfinished.contains(docID)) continue;
    std::optional<DocRecord> rec = ix_.Manifest->Get(docID);
    if (!rec) continue;
    rec->Intake = std::move(note);
    records.push_back(std::move(*rec));
  }
  if (records.empty()) return;
  if (core::Error err = ix_.Manifest->RecordMany(std::move(records))) {
    ix_.report("intake analysis of the batch could not be saved: {}", err.message());
  }
}

core::Error ImportBatch::Commit() {
  open_ = false;
  if (token_.empty()) {
    // No document of the batch changed the vector store; an intake done
    // again for an unchanged document may still have held its work.
    storeHeldIntake();
    return {};
  }
  const std::string token = std::exchange(token_, std::string());
  Manifest& manifest = *ix_.Manifest;
  // The candidates before the records' intake notes: a kill between the
  // two leaves documents without intake notes, whose intake the next import
  // does again, never an intake note whose candidates were lost.
  storeHeldIntake();
  // The records first, then the queued work, then the marker: a power loss
  // between two steps leaves the marker, and the repair finds what is
  // missing.
  std::vector<core::Error> errs;
  if (core::Error err = manifest.FlushBatch()) errs.push_back(err);
  if (!ix_.DataDir.empty()) {
    if (core::Error err = FlushHeldQueues(ix_.DataDir)) {
      manifest.MarkPersistenceUnhealthy(err);
      errs.push_back(err);
    }
    }
  if (core::Error perr = manifest.PersistenceError()) {
    errs.push_back(core::Errorf("import transaction marker retained for recovery: {}", perr));
    return core::Join(std::move(errs));
  }
  if (core::Error err = manifest.FinishCrossStoreTransaction(token)) {
    errs.push_back(core::Errorf("finish durable import transaction: {}", err));
  }
  return core::Join(std::move(errs));
}

}  // namespace vemo::indexer
