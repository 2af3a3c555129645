// The concept layer: the broad themes of the library, stored as one point
// per theme (level "concept") and a concept_id tag on each member passage.
// RebuildConcepts recomputes the layer from every stored passage (k-means,
// one named theme per large cluster), stages it beside the layer in service
// and swaps the two under the recovery marker concepts.json.unhealthy;
// RecoverConceptSwap (concept_recovery.h) finishes or undoes a swap that a
// crash interrupted.
//
// Thread-safety: a rebuild runs on one task and takes no lock of its own;
// the caller holds the library transaction lock for the whole call, so no
// other job changes passages or tags meanwhile. The helpers are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_value.h"
#include "internal/core/time.h"
#include "internal/persist/persist.h"
#include "internal/store/point.h"

namespace vemo::indexer {

struct Indexer;

inline constexpr size_t conceptMaxVecs = 20'000;
inline constexpr size_t conceptMinChunks = 200;
inline constexpr int conceptIterations = 12;
inline constexpr size_t conceptMinMembers = 10;
inline constexpr size_t conceptRepresentatives = 6;
inline constexpr size_t conceptRepresentativeBytes = 500;

inline constexpr std::string_view conceptStateFile = "concepts.json";
inline constexpr std::string_view conceptNextStateFile = "concepts.json.next";
inline constexpr std::string_view conceptSwapMarkerFile = "concepts.json.unhealthy";
inline constexpr std::string_view conceptActivePayload = "concept_id";
inline constexpr std::string_view conceptStagedPayload = "concept_id_next";
inline constexpr std::string_view conceptLevel = "concept";
inline constexpr std::string_view conceptStagingLevel = "concept_staging";
inline constexpr std::string_view conceptRetiredLevel = "concept_retired";
inline constexpr int64_t conceptSwapSchemaVersion = 1;

// The passages of one theme: its point id and its member passage ids.
struct ConceptTagGroup {
  std::string ConceptID;              // JSON "concept_id"
  std::vector<std::string> PointIDs;  // JSON "point_ids"; [] when empty
  friend bool operator==(const ConceptTagGroup&, const ConceptTagGroup&) = default;
};

// The swap marker concepts.json.unhealthy: both layers in full, written once
// before the first change to the layer in service. JSON keys in field order;
// lists are never null; old_state is embedded JSON, omitted when absent.
struct ConceptSwapMarker {
  int64_t SchemaVersion = 0;              // "schema_version": 1
  std::string State;                      // "state": "pending"
  std::string BuildID;                    // "build_id"
  core::Time RecordedAt;                  // "recorded_at"
  std::string ActiveStateFile;            // "active_state_file": "concepts.json"
  std::string StagedStateFile;            // "staged_state_file": "concepts.json.next"
  std::string ActivePayload;              // "active_payload": "concept_id"
  std::string StagedPayload;              // "staged_payload": "concept_id_next"
  std::string StagingLevel;               // "staging_level": "concept_staging"
  std::string RetiredLevel;               // "retired_level": "concept_retired"
  std::vector<store::Point> NewConcepts;  // "new_concepts": as stored at level concept_staging
  std::vector<ConceptTagGroup> NewTags;   // "new_tags"
  std::vector<store::Point> OldConcepts;  // "old_concepts": level "concept" before the rebuild
  std::vector<ConceptTagGroup> OldTags;   // "old_tags"
  bool OldStateExists = false;            // "old_state_exists"
  core::json::RawMessage OldState;        // "old_state": previous concepts.json
};

// concepts.json and concepts.json.next.
struct ConceptState {
  core::Time At;          // "at": when clustering finished, UTC
  std::string BuildID;    // "build_id"
  int64_t Concepts = 0;   // "concepts"
  int64_t LeafCount = 0;  // "leaf_count"
};

// Indexer::RebuildConcepts (declared with the record in indexer.h):
// recomputes the layer from every stored passage and swaps it in (see the
// file comment). No error: the new layer is in service. On error the
// previous layer stays in service, or was restored, or (when even the
// clean-up failed, as the joined errors say) the marker stays on disk for
// start-up recovery. Progress lines go through the Indexer's Progress.
// Indexer::RebuildConcepts over the given file operations.
core::Error rebuildConceptsWithOps(const Indexer& ix, const core::Context& ctx, const persist::fileOps& ops);

// The model's naming reply: trimmed, decoded as {"title","summary"} with
// Go's rules, both fields trimmed. Errors (plain texts): "invalid JSON",
// "an empty title or summary".
struct ConceptName {
  std::string Title;
  std::string Summary;
};
core::Result<ConceptName> decodeConceptNameReply(std::string_view out);

// A fresh UUID-shaped id: the first 16 bytes of SHA-256 over
// "concept-<title>-<i>-<now in Unix nanoseconds>", as 8-4-4-4-12 hex digits.
std::string conceptID(std::string_view title, int64_t i);

// The groups of a theme-id → passage-ids map, sorted by theme id, each
// group's ids a sorted copy (byte order).
std::vector<ConceptTagGroup> sortedConceptTagGroups(const std::map<std::string, std::vector<std::string>>& groups);

// The leaf filter: every point whose level is "leaf".
core::json::Value conceptLeafFilter();

}  // namespace vemo::indexer
