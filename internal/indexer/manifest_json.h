// The JSON forms of the engine's records as manifest.json and the import
// results carry them: DocRecord (keys doc_id … indexed_at, the four
// optional ones omitted when empty) and IngestResult (succeeded, failed,
// skipped, unsupported, cancelled). Include this only where they are
// written or read as JSON. Constant tables, safe from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"

namespace vemo::core::json {

template <>
struct Record<indexer::DocRecord> {
  using T = indexer::DocRecord;
  static constexpr std::string_view Name = "DocRecord";
  static auto Fields() {
    return std::tuple{Field("doc_id", &T::DocID),
                      Field("title", &T::Title),
                      Field("source_type", &T::SourceType),
                      Field("origin", &T::Origin),
                      Field("display_origin", &T::DisplayOrigin, OmitEmpty),
                      Field("system", &T::System),
                      Field("collection", &T::Collection, OmitEmpty),
                      Field("perspective", &T::Perspective, OmitEmpty),
                      Field("tags", &T::Tags, OmitEmpty),
                      Field("intake", &T::Intake),
                      Field("hash", &T::Hash),
                      Field("chunks", &T::Chunks),
                      Field("indexed_at", &T::IndexedAt)};
  }
};

template <>
struct Record<indexer::IngestResult> {
  using T = indexer::IngestResult;
  static constexpr std::string_view Name = "IngestResult";
  static auto Fields() {
    return std::tuple{Field("succeeded", &T::Succeeded), Field("failed", &T::Failed), Field("skipped", &T::Skipped),
                      Field("unsupported", &T::Unsupported), Field("cancelled", &T::Cancelled)};
  }
};

}  // namespace vemo::core::json
