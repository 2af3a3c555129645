// Connection plans and connection drafts: from one document of the library,
// the up to three other documents whose summaries lie nearest to it, each
// with the evidence a draft would use and its similarity score; then a
// connection draft over the starting document and the suggestions the owner
// picked, written with the connection wording into an unsaved candidate note
// tagged "connection". Nothing here stores anything.
//
// Thread-safe: the functions keep no state; those taking an Agent only read
// it and call its clients and manifest, which guard themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/working_knowledge.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/learning/learning.h"

namespace vemo::agent {

inline constexpr int maxConnectionSuggestions = 3;
inline constexpr int connectionSearchLimit = 8;

// One suggested document: its source (the passages nearest the starting
// document) and the score of its summary point as the search returned it.
// JSON form (working_knowledge_json.h): WorkingSource's keys, then "score".
struct ConnectionSuggestion : WorkingSource {
  double Score = 0;
};

// The answer of the plan route. JSON keys "topic", "source", "suggestions"
// (null when there are none).
struct ConnectionPlan {
  // "Connections around: " and the starting document's title.
  std::string Topic;
  // The starting document, with passages spread over it.
  WorkingSource Source;
  // Best first, at most three.
  std::optional<std::vector<ConnectionSuggestion>> Suggestions;
};

// The plan for one document: the starting source, then the nearest other
// documents by summary (search limit 8, level "doc_summary", no minimum
// score), each built with the starting evidence as topic vector; one that
// cannot be read is left out. Errors: "local connection search is
// unavailable" (no model client or store), workingSource's errors for the
// starting document, "find related sources: %w" for a failed embedding or
// search.
core::Result<ConnectionPlan> PrepareConnectionPlan(const Agent& agent, const core::Context& ctx,
                                                   std::string_view docID);

// The draft plan over the plan's source and the chosen suggestions, in the
// plan's order, with evidence basis "sources", the plan's topic or the given
// one when it is not blank, and the category (an "insight" one becomes
// "connection"). Errors: "connection source is required", "choose at least
// one suggested source", checkTopic's, "choose only sources suggested by VE
// MO".
core::Result<WorkingDraftPlan> PrepareConnectionDraft(const ConnectionPlan& plan,
                                                      const std::vector<std::string>& chosenIDs,
                                                      std::string_view origin, std::string_view provider,
                                                      std::string_view model, std::string_view topic,
                                                      std::string_view category);

// The connection note: always the connection wording, tags "connection"
// then the given ones, a category that is never "insight". Errors as
// DraftWorkingKnowledge's.
core::Result<learning::Pattern> DraftConnectionKnowledge(const Agent& agent, const core::Context& ctx,
                                                         WorkingDraftPlan plan, const llm::Writer* writer,
                                                         const std::vector<std::string>& tags);

}  // namespace vemo::agent
