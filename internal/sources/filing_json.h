// The JSON forms of filing suggestions: SuggestedValue {"value","reason"}
// and FilingSuggestion {"doc_id","title","origin"?,"collection"?,"tags",
// "current_collection"?,"current_tags"?} ("?" omitted when empty; "tags" is
// always an array). Include this only where suggestions are written as
// JSON. Constant tables, safe from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/sources/filing.h"

namespace vemo::core::json {

template <>
struct Record<sources::SuggestedValue> {
  using T = sources::SuggestedValue;
  static constexpr std::string_view Name = "SuggestedValue";
  static auto Fields() { return std::tuple{Field("value", &T::Value), Field("reason", &T::Reason)}; }
};

template <>
struct Record<sources::FilingSuggestion> {
  using T = sources::FilingSuggestion;
  static constexpr std::string_view Name = "FilingSuggestion";
  static auto Fields() {
    return std::tuple{Field("doc_id", &T::DocID),
                      Field("title", &T::Title),
                      Field("origin", &T::Origin, OmitEmpty),
                      Field("collection", &T::Collection, OmitEmpty),
                      Field("tags", &T::Tags),
                      Field("current_collection", &T::CurrentCollection, OmitEmpty),
                      Field("current_tags", &T::CurrentTags, OmitEmpty)};
  }
};

}  // namespace vemo::core::json
