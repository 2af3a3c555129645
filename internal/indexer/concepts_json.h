// The JSON forms of the concept layer's records: ConceptTagGroup,
// ConceptSwapMarker (the marker file) and ConceptState (concepts.json), with
// keys in the order the files carry them. Include this only where they are
// written or read as JSON. Constant tables, safe from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/indexer/concepts.h"
#include "internal/store/point_json.h"

namespace vemo::core::json {

template <>
struct Record<indexer::ConceptTagGroup> {
  using T = indexer::ConceptTagGroup;
  static constexpr std::string_view Name = "ConceptTagGroup";
  static auto Fields() { return std::tuple{Field("concept_id", &T::ConceptID), Field("point_ids", &T::PointIDs)}; }
};

template <>
struct Record<indexer::ConceptSwapMarker> {
  using T = indexer::ConceptSwapMarker;
  static constexpr std::string_view Name = "ConceptSwapMarker";
  static auto Fields() {
    return std::tuple{Field("schema_version", &T::SchemaVersion),
                      Field("state", &T::State),
                      Field("build_id", &T::BuildID),
                      Field("recorded_at", &T::RecordedAt),
                      Field("active_state_file", &T::ActiveStateFile),
                      Field("staged_state_file", &T::StagedStateFile),
                      Field("active_payload", &T::ActivePayload),
                      Field("staged_payload", &T::StagedPayload),
                      Field("staging_level", &T::StagingLevel),
                      Field("retired_level", &T::RetiredLevel),
                      Field("new_concepts", &T::NewConcepts),
                      Field("new_tags", &T::NewTags),
                      Field("old_concepts", &T::OldConcepts),
                      Field("old_tags", &T::OldTags),
                      Field("old_state_exists", &T::OldStateExists),
                      Field("old_state", &T::OldState, OmitEmpty)};
  }
};

template <>
struct Record<indexer::ConceptState> {
  using T = indexer::ConceptState;
  static constexpr std::string_view Name = "conceptState";
  static auto Fields() {
    return std::tuple{Field("at", &T::At), Field("build_id", &T::BuildID), Field("concepts", &T::Concepts),
                      Field("leaf_count", &T::LeafCount)};
  }
};

}  // namespace vemo::core::json
