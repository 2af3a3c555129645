// The idle gardener's checks of a deferred task against the manifest. The
// gardener itself (gardener, gardenOnce, queueIntakeAfterSummary) is part
// of Server (server.h).
//
// Thread-safety: plain functions over the manifest, which guards itself.
#pragma once

#include <optional>
#include <string>

#include "internal/indexer/manifest.h"
#include "internal/indexer/queue.h"

namespace vemo::server {

struct QueuedEnrichCheck {
  bool ok = false;
  std::string reason;                        // why the task no longer applies; empty when ok
  std::optional<indexer::DocRecord> record;  // the document's record when ok
};

// Whether a queued enrichment task still matches the manifest: the
// document is there and its hash equals the task's trimmed content hash.
// Otherwise the reason: "the source manifest is unavailable" (no manifest),
// "the queued source was removed", "the task has no queued source version",
// "the source changed from queued version <queued> to <current>".
QueuedEnrichCheck currentQueuedEnrichRecord(const indexer::Manifest* manifest, const indexer::Enrich& task);

// False when a document the curiosity names is not in the manifest; true
// when all are, when it names none, or without a manifest.
bool curiositySourcesAvailable(const indexer::Manifest* manifest, const indexer::Curiosity& c);

}  // namespace vemo::server
