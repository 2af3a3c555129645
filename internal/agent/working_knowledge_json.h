// The JSON forms of the working-draft records the page sees inside Connected
// AI previews and connection plans: WorkingSource {"doc_id", "title",
// "section", "content_hash", "excerpt", "basis", "text", "summary_hint"}
// (all but "doc_id" and "text" left out when empty), ConnectionSuggestion
// (the same keys, then "score") and ConnectionPlan {"topic", "source",
// "suggestions"} ("suggestions" null when there are none). Include this only
// where they are written or read as JSON (it pulls in core/json.h). The
// bindings are constant tables, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/agent/connections.h"
#include "internal/agent/working_knowledge.h"
#include "internal/core/json.h"

namespace vemo::core::json {

namespace detail {
// WorkingSource's keys for a record T that is or derives from it.
template <typename T>
auto workingSourceFields() {
  using S = std::string T::*;
  using agent::WorkingSource;
  return std::tuple{Field("doc_id", static_cast<S>(&WorkingSource::DocID)),
                    Field("title", static_cast<S>(&WorkingSource::Title), OmitEmpty),
                    Field("section", static_cast<S>(&WorkingSource::Section), OmitEmpty),
                    Field("content_hash", static_cast<S>(&WorkingSource::ContentHash), OmitEmpty),
                    Field("excerpt", static_cast<S>(&WorkingSource::Excerpt), OmitEmpty),
                    Field("basis", static_cast<S>(&WorkingSource::Basis), OmitEmpty),
                    Field("text", static_cast<S>(&WorkingSource::Text)),
                    Field("summary_hint", static_cast<S>(&WorkingSource::SummaryHint), OmitEmpty)};
}
}  // namespace detail

template <>
struct Record<agent::WorkingSource> {
  static constexpr std::string_view Name = "WorkingSource";
  static auto Fields() { return detail::workingSourceFields<agent::WorkingSource>(); }
};

template <>
struct Record<agent::ConnectionSuggestion> {
  static constexpr std::string_view Name = "ConnectionSuggestion";
  static auto Fields() {
    using T = agent::ConnectionSuggestion;
    return std::tuple_cat(detail::workingSourceFields<T>(), std::tuple{Field("score", &T::Score)});
  }
};

template <>
struct Record<agent::ConnectionPlan> {
  static constexpr std::string_view Name = "ConnectionPlan";
  static auto Fields() {
    using T = agent::ConnectionPlan;
    return std::tuple{Field("topic", &T::Topic), Field("source", &T::Source), Field("suggestions", &T::Suggestions)};
  }
};

}  // namespace vemo::core::json
