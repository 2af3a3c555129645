#include "internal/indexer/import_batch.h"

#include <algorithm>
#include <utility>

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

core::Error ImportBatch::Commit() {
  open_ = false;
  if (token_.empty()) return {};
  const std::string token = std::exchange(token_, std::string());
  Manifest& manifest = *ix_.Manifest;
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
