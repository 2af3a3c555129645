/*
 * Maintains the link lists held in document summary payloads: it adds entries to one list at a
 * time and strips entries that point at removed documents. Lists are read as copies, checked and
 * edited in memory, then written back per key through the store. The clean-up reads the summaries
 * once, rewrites just the points that lose an entry, and gathers their earlier state so that a
 * failure midway, or later in the caller, can be reversed. The manifest supplies content hashes as
 * link evidence and is marked unhealthy when that reversal fails.
 */
#include "internal/indexer/links.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/store/store.h"

namespace vemo::indexer {

namespace {

using core::json::Value;

// Shared by the manifest's health reason and the returned compensation error, so both name the
// same step.
constexpr std::string_view kRestoreAction = "restore reverse document links";

// The doc_id of an entry, or null when absent (JSON null reads the same).
const Value* entryDocID(const Value& entry) {
  const Value* id = entry.Find(payload::DocID);
  return id && !id->IsNull() ? id : nullptr;
}

// Two missing ids count as equal, so an edge without a doc_id replaces the first entry that also
// has none. A missing id never equals a present one.
bool sameDocID(const Value* a, const Value* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

// The view points into the value's own string, so it must not outlive that value. Anything but a
// string reads as "".
std::string_view textOf(const Value* v) { return v && v->IsString() ? std::string_view(v->String()) : ""; }

// The entries of one list that survive the removal of the removed ids, or
// nullopt when none is dropped. A damaged list fails.
core::Result<std::optional<Value::Array>> keptEdges(const Value& list, std::string_view key, std::string_view owner,
                                                    const std::set<std::string, std::less<>>& removed) {
  if (list.IsNull()) return std::nullopt;
  if (!list.IsArray()) {
    // The value is neither null nor an array here, so documentEdges is certain to fail; it is
    // called just for its error text.
    return std::unexpected(core::Errorf("clean reverse links on {}: {}", owner, documentEdges(&list, key).error()));
  }
  // Most lists keep every entry: look first, copy only when one goes.
  const Value::Array& entries = list.Items();
  // The list's size stands for "nothing dropped yet".
  size_t firstDropped = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].IsObject()) {
      return std::unexpected(core::Errorf("clean reverse links on {}: {} contains an invalid edge", owner, key));
    }
    // The scan goes on after the first hit so that a damaged entry further along still fails the
    // list. With B removed from [A, B, C, B], firstDropped stays 1, the copy starts as [A], and
    // the second loop adds C, giving [A, C].
    if (firstDropped == entries.size() && removed.contains(textOf(entries[i].Find(payload::DocID)))) firstDropped = i;
  }
  if (firstDropped == entries.size()) return std::nullopt;
  Value::Array kept(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(firstDropped));
  for (size_t i = firstDropped + 1; i < entries.size(); ++i) {
    if (!removed.contains(textOf(entries[i].Find(payload::DocID)))) kept.push_back(entries[i]);
  }
  // A list that loses every entry comes back as an empty array, not nullopt, so the caller still
  // writes the change.
  return std::optional<Value::Array>(std::move(kept));
}

// The entry a list longer than maxDocumentEdges drops: the lowest score,
// one without a numeric score lowest of all, the first among equals.
size_t weakestEdge(const Value::Array& list) {
  auto strength = [](const Value& entry) -> std::optional<double> {
    const Value* score = entry.Find("score");
    if (score == nullptr || !score->IsNumber()) return std::nullopt;
    return score->Float64();
  };
  size_t weakest = 0;
  // The list must not be empty.
  std::optional<double> least = strength(list[0]);
  // The loop ends once an entry without a score is found, since nothing ranks lower. The strict
  // comparison keeps the earliest of equals: scores 0.9, 0.4, 0.4 give index 1.
  for (size_t i = 1; i < list.size() && least; ++i) {
    std::optional<double> s = strength(list[i]);
    if (!s || *s < *least) {
      weakest = i;
      least = s;
    }
  }
  return weakest;
}

}  // namespace

core::Result<Value::Array> documentEdges(const Value* raw, std::string_view key) {
  if (!raw || raw->IsNull()) return Value::Array{};
  if (!raw->IsArray()) return std::unexpected(core::Errorf("{} payload is not an edge list", key));
  return raw->Items();
}

core::Result<EdgeEvidence> machineEdgeEvidence(const Indexer& ix, const std::vector<std::string>& docIDs) {
  if (!ix.Manifest) return std::unexpected(core::NewError("manifest is unavailable for link evidence"));
  Value::Array evidence;
  for (const std::string& id : docIDs) {
    std::optional<DocRecord> rec = ix.Manifest->Get(id);
    // Trimming serves the blank test alone. One id without a usable record fails the whole call,
    // so partial evidence is never returned.
    if (!rec || core::TrimSpace(rec->Hash).empty()) {
      return std::unexpected(core::Errorf("cannot bind machine-generated link to current source {}", id));
    }
    evidence.push_back(Value::NewRecord({{"doc_id", Value(id)}, {"content_hash", Value(rec->Hash)}}));
  }
  return EdgeEvidence{core::Now().UTC().FormatRFC3339Nano(), Value::NewArray(std::move(evidence))};
}

core::Error appendEdge(const Indexer& ix, std::string_view docID, std::string_view key, Value edge) {
  if (!ix.Store) return core::Errorf("store {} link for {}: vector store client is unavailable", key, docID);
  auto summary = ix.Store->DocSummaryPayload(docID);
  if (!summary) return core::Errorf("read {} links for {}: {}", key, docID, summary.error());
  if (!*summary) return core::Errorf("store {} link for {}: document summary is unavailable", key, docID);
  const store::PayloadMap& p = **summary;
  auto it = p.find(std::string(key));
  auto list = documentEdges(it == p.end() ? nullptr : &it->second, key);
  if (!list) return list.error();

  // This points into edge, so it must not be used once edge has been moved; the loop breaks right
  // after the replacing move.
  const Value* id = entryDocID(edge);
  bool replaced = false;
  for (Value& entry : *list) {
    if (!entry.IsObject()) return core::Errorf("{} links for {} contain an invalid edge", key, docID);
    if (sameDocID(entryDocID(entry), id)) {
      entry = std::move(edge);
      replaced = true;
      break;
    }
  }
  if (!replaced) list->push_back(std::move(edge));
  // A list longer than the cap (one kept from before the cap, too) loses
  // its weakest entries; when the only one dropped is the new edge, the
  // stored list is already what it would be.
  bool newDropped = false;
  size_t dropped = 0;
  while (list->size() > maxDocumentEdges) {
    const size_t weakest = weakestEdge(*list);
    // An appended edge stays last while others are erased before it, so its position identifies
    // it. Once it is gone the last place belongs to another entry, hence the newDropped test.
    if (!replaced && !newDropped && weakest == list->size() - 1) newDropped = true;
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(weakest));
    ++dropped;
  }
  // With 50 stored entries and a new weakest one, the list goes from 51 back to the stored 50.
  // With 60 stored, 11 are dropped, so the shorter list must be written even if the new edge is
  // among them.
  if (newDropped && dropped == 1) return {};
  store::PayloadMap kv = {{std::string(key), Value::NewArray(std::move(*list))}};
  if (core::Error err = ix.Store->SetPayloadByIDs({pointID(docID, -1)}, kv)) {
    return core::Errorf("store {} link for {}: {}", key, docID, err);
  }
  return {};
}

core::Result<std::vector<store::Point>> RemoveReverseEdgesToDocuments(const Indexer& ix,
                                                                      const std::vector<std::string>& docIDs) {
  std::set<std::string, std::less<>> removed;
  for (const std::string& id : docIDs) {
    std::string_view trimmed = core::TrimSpace(id);
    if (!trimmed.empty()) removed.emplace(trimmed);
  }
  // Checked before the store, so a call with nothing to remove succeeds even without one.
  if (removed.empty()) return std::vector<store::Point>{};
  if (!ix.Store)
    return std::unexpected(
        core::NewError("scan document summaries for reverse links: vector store client is unavailable"));
  auto summaries = ix.Store->PointsByLevels({std::string(LevelDocSummary)});
  if (!summaries)
    return std::unexpected(core::Errorf("scan document summaries for reverse links: {}", summaries.error()));
  return removeReverseEdgesFrom(ix, *summaries, removed);
}

core::Result<std::vector<store::Point>> removeReverseEdgesFrom(const Indexer& ix,
                                                               const std::vector<store::Point>& summaries,
                                                               const std::set<std::string, std::less<>>& removed) {
  if (!ix.Store) return std::unexpected(core::NewError("clean reverse links: vector store client is unavailable"));
  std::vector<store::Point> snapshots;
  // Puts back what was changed so far (and the point whose write failed)
  // and joins the failure with the compensation's.
  auto undo = [&](core::Error failure, const store::Point* failed) -> core::Error {
    // This empties snapshots, so the clean-up has to return straight after calling undo.
    std::vector<store::Point> restore = std::move(snapshots);
    if (failed) restore.push_back(*failed);
    core::Error restoreErr = restoreStorePoints(*ix.Store, restore);
    if (restoreErr && ix.Manifest) {
      ix.Manifest->MarkPersistenceUnhealthy(core::Errorf("{}: {}", kRestoreAction, restoreErr));
    }
    return core::Join(std::move(failure), indexerCompensationError(kRestoreAction, restoreErr));
  };

  for (const store::Point& point : summaries) {
    auto ownerIt = point.Payload.find(std::string(payload::DocID));
    const std::string_view owner = ownerIt == point.Payload.end() ? "" : textOf(&ownerIt->second);
    // A removed document's own summary is left alone; only other documents' lists are cleaned.
    if (removed.contains(owner)) continue;
    store::PayloadMap changed;
    for (std::string_view key : documentEdgeKeys) {
      auto it = point.Payload.find(std::string(key));
      if (it == point.Payload.end()) continue;
      auto kept = keptEdges(it->second, key, owner, removed);
      // Nothing of this point has been written yet, even if its other list was already filtered,
      // so there is no failed point to restore.
      if (!kept) return std::unexpected(undo(kept.error(), nullptr));
      if (*kept) changed.emplace(std::string(key), Value::NewArray(std::move(**kept)));
    }
    if (changed.empty()) continue;
    // Both lists go out in one write, which leaves a single point in doubt if it fails.
    if (core::Error err = ix.Store->SetPayloadByIDs({point.ID}, changed)) {
      return std::unexpected(undo(core::Errorf("clean reverse links on {}: {}", owner, err), &point));
    }
    // Recorded only after a successful write; the point still holds its payload as read, which is
    // what a restore needs.
    snapshots.push_back(point);
  }
  return snapshots;
}

}  // namespace vemo::indexer
