/*
 * Finds documents related to a starting one and turns the owner's picks into a draft.
 * PrepareConnectionPlan embeds the starting document's evidence, searches the stored summaries and
 * reads each usable hit as a source. PrepareConnectionDraft checks the picks against that plan
 * without touching the agent, and DraftConnectionKnowledge hands the resulting draft plan to the
 * shared drafting routine. Failures come back as errors in the result, except that an unreadable
 * suggestion is dropped.
 */
#include "internal/agent/connections.h"

#include <set>
#include <utility>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/learning/patterns.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"

namespace vemo::agent {
namespace {

constexpr std::string_view kTopicPrefix = "Connections around: ";

const core::Error errSearchUnavailable = core::NewError("local connection search is unavailable");
const core::Error errSourceRequired = core::NewError("connection source is required");
const core::Error errChooseOne = core::NewError("choose at least one suggested source");
const core::Error errOnlySuggested = core::NewError("choose only sources suggested by VE MO");

// The category of a connection draft: an "insight" one (also what an empty
// or unknown category gives) becomes "connection".
bool insightCategory(std::string_view category) {
  return learning::normalizeWorkingCategory(category, {}) == "insight";
}

}  // namespace

core::Result<ConnectionPlan> PrepareConnectionPlan(const Agent& agent, const core::Context& ctx,
                                                   std::string_view docID) {
  if (!agent.LLM || !agent.Store) return std::unexpected(errSearchUnavailable);
  const std::string_view id = core::TrimSpace(docID);
  // The empty vector means there is no topic to rank passages by yet; the suggestions below pass
  // the search vector instead.
  auto source = workingSource(agent, id, {});
  if (!source) return std::unexpected(source.error());

  auto vector = agent.LLM->Embed(ctx, source->evidenceForEmbedding());
  if (!vector) return std::unexpected(core::Errorf("find related sources: {}", vector.error()));
  // Restricting the search to summary points makes a hit stand for a whole document, not for one
  // of its passages.
  const store::Filter filter = store::EqualsFilter(
      {{std::string(indexer::payload::Level), core::json::Value(std::string(indexer::LevelDocSummary))}});
  // More hits are requested than are kept, because the starting document, repeats and unreadable
  // documents use some up.
  auto hits = agent.Store->Search(*vector, filter, connectionSearchLimit);
  if (!hits) return std::unexpected(core::Errorf("find related sources: {}", hits.error()));

  ConnectionPlan plan;
  plan.Topic = std::string(kTopicPrefix) + source->Title;
  // Must follow the topic line, which still reads the title from the source moved here.
  plan.Source = std::move(*source);
  // Seeded with the starting document, whose own summary is likely to be among the nearest hits.
  std::set<std::string, std::less<>> seen{std::string(id)};
  std::vector<ConnectionSuggestion> suggestions;
  for (const store::Hit& hit : *hits) {
    if (suggestions.size() >= static_cast<size_t>(maxConnectionSuggestions)) break;
    auto it = hit.Payload.find(std::string(indexer::payload::DocID));
    if (it == hit.Payload.end() || !it->second.IsString()) continue;
    const std::string& other = it->second.String();
    // The id is recorded before the document is read, so one that fails to load is not tried again
    // on a later hit.
    if (other.empty() || !seen.insert(other).second) continue;
    // A suggested document that cannot be read is left out.
    auto related = workingSource(agent, other, *vector);
    if (!related) continue;
    ConnectionSuggestion s;
    // Fills only the base part of the suggestion; the score comes from the hit.
    static_cast<WorkingSource&>(s) = std::move(*related);
    s.Score = hit.Score;
    suggestions.push_back(std::move(s));
  }
  // With nothing found the optional stays unset, which is distinct from an empty list.
  if (!suggestions.empty()) plan.Suggestions = std::move(suggestions);
  return plan;
}

core::Result<WorkingDraftPlan> PrepareConnectionDraft(const ConnectionPlan& plan,
                                                      const std::vector<std::string>& chosenIDs,
                                                      std::string_view origin, std::string_view provider,
                                                      std::string_view model, std::string_view topic,
                                                      std::string_view category) {
  if (plan.Source.DocID.empty()) return std::unexpected(errSourceRequired);
  std::set<std::string, std::less<>> chosen;
  // Ids are trimmed, blanks dropped and duplicates merged: " a ", "a" and "" leave just "a".
  for (const std::string& raw : chosenIDs) {
    const std::string_view id = core::TrimSpace(raw);
    if (!id.empty()) chosen.emplace(id);
  }
  if (chosen.empty()) return std::unexpected(errChooseOne);

  WorkingDraftPlan draft;
  draft.EvidenceBasis = std::string(EvidenceSources);
  draft.Topic = plan.Topic;
  draft.Origin = normalizeWorkingOrigin(origin);
  draft.Provider = std::string(core::TrimSpace(provider));
  draft.Model = std::string(core::TrimSpace(model));
  draft.Sources.push_back(plan.Source);
  if (!core::TrimSpace(topic).empty()) draft.Topic = std::string(topic);
  // Trimmed before the check, so what is checked is exactly what the draft keeps.
  draft.Topic = std::string(core::TrimSpace(draft.Topic));
  if (core::Error err = checkTopic(draft.Topic)) return std::unexpected(err);
  draft.Category = learning::normalizeWorkingCategory(category, {});
  if (draft.Category == "insight") draft.Category = "connection";

  if (plan.Suggestions) {
    // Walking the plan, not the picks, fixes the source order whatever order the ids came in. Each
    // match is removed from the set, so what remains afterwards was never suggested.
    for (const ConnectionSuggestion& s : *plan.Suggestions) {
      auto it = chosen.find(s.DocID);
      if (it == chosen.end()) continue;
      draft.Sources.push_back(static_cast<const WorkingSource&>(s));
      chosen.erase(it);
    }
  }
  // Picks "b" and "x" against suggestions "a" and "b" leave "x", and the whole draft is refused,
  // not just the stray id.
  if (!chosen.empty()) return std::unexpected(errOnlySuggested);
  return draft;
}

core::Result<learning::Pattern> DraftConnectionKnowledge(const Agent& agent, const core::Context& ctx,
                                                         WorkingDraftPlan plan, const llm::Writer* writer,
                                                         const std::vector<std::string>& tags) {
  // Applied again because the plan may not have come from PrepareConnectionDraft; it is held by
  // value, so the caller's copy keeps its category.
  if (insightCategory(plan.Category)) plan.Category = "connection";
  std::vector<std::string> all;
  all.reserve(tags.size() + 1);
  // Goes in ahead of the given tags, which are appended unfiltered, so a caller's own "connection"
  // is passed on twice.
  all.emplace_back("connection");
  all.insert(all.end(), tags.begin(), tags.end());
  return draftWorkingKnowledge(agent, ctx, plan, writer, all, true);
}

}  // namespace vemo::agent
