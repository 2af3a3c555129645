// Working-draft source packets: the evidence of one working-knowledge draft
// and the draft itself. A plan checks the topic and, for each chosen
// document, picks the original passages nearest the topic (or spread over the
// document when there is no topic vector) with the document's derived summary
// as a hint; the draft step turns the plan into a prompt that keeps the
// owner's passages apart from model-written summaries, has a writer answer
// it, and returns an unsaved candidate note that records the exact source
// versions it rests on. Nothing here stores anything.
//
// Thread-safe: the functions keep no state; those taking an Agent only read
// it and call its clients and manifest, which guard themselves.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/learning/learning.h"
#include "internal/store/point.h"

namespace vemo::llm {
class Writer;
}

namespace vemo::agent {

// Origins of a draft.
inline constexpr std::string_view OriginSourceDerived = "source_derived";
inline constexpr std::string_view OriginLocalModel = "local_model";
inline constexpr std::string_view OriginConnectedModel = "connected_model";
// Evidence bases of a draft.
inline constexpr std::string_view EvidenceSources = "sources";
inline constexpr std::string_view EvidenceSourcesGeneral = "sources_general";

inline constexpr int maxDraftSources = 6;
inline constexpr int maxTopicRunes = 500;
inline constexpr int maxPassagesPerSource = 4;
inline constexpr int passageBytes = 700;
inline constexpr int excerptBytes = 500;
inline constexpr int summaryHintBytes = 600;

// One chosen document with the evidence picked from it. The SourceRef part
// (doc_id, title, section, content_hash, excerpt, basis) is what a draft
// copies into its note. JSON form (working_knowledge_json.h): those six keys,
// then "text" and "summary_hint"; every key but "doc_id" and "text" is left
// out when empty.
struct WorkingSource : learning::SourceRef {
  // The picked passages, each its label, a line feed and the passage cut to
  // 700 bytes, separated by blank lines; empty when none.
  std::string Text;
  // compactExcerpt of the document's derived summary to 600 bytes.
  std::string SummaryHint;

  // Text is not blank.
  bool hasOriginalPassage() const;
  // Text when it is not blank, else SummaryHint.
  const std::string& evidenceForEmbedding() const;
};

// The evidence packet of one draft, in memory only. Sources are in the order
// the documents were chosen.
struct WorkingDraftPlan {
  std::string Topic;
  std::string Category;
  std::string Origin;
  std::string Provider;
  std::string Model;
  std::string EvidenceBasis;
  std::vector<WorkingSource> Sources;
};

// Passages picked from one document: their text, their section label and the
// content hash of the version they come from.
struct passagePick {
  std::string Text;
  std::string Section;
  std::string ContentHash;
};

// The plan for a topic over up to six documents. The topic is trimmed and
// checked (checkTopic); origin, provider and model are trimmed, the origin
// and basis normalised. With a model client and any document ids the topic
// is embedded once (a failure only leaves no topic vector). Ids are trimmed;
// blank and repeated ids are skipped. Errors: checkTopic's, "choose up to six
// sources for one draft" at a seventh distinct id, and the first failing
// document's workingSource error; no plan comes with an error.
core::Result<WorkingDraftPlan> PrepareWorkingDraftWithBasis(const Agent& agent, const core::Context& ctx,
                                                            std::string_view topic, std::string_view origin,
                                                            std::string_view provider, std::string_view model,
                                                            std::string_view evidenceBasis,
                                                            const std::vector<std::string>& docIDs);

// One document's source: with a topic vector the up to four passages nearest
// it (a failed search is ignored), otherwise (or when none is found) up to
// four passages spread over the document, with the summary as hint and as
// fallback; passages and a summary of another version than the record's
// are left out. Errors: "source lookup is unavailable" (no manifest or store),
// "selected source no longer exists — refresh your library, choose the
// sources again, and prepare the draft once more", a failed passage read
// unchanged, a failed summary read unchanged when no passage was found, and
// "selected source has no readable text".
core::Result<WorkingSource> workingSource(const Agent& agent, std::string_view docID,
                                          std::span<const float> topicVector);

// The "Original source" hits in search order, at most four non-empty
// passages, labelled by section path or "Passage N" (N counts picked
// passages); the label of several is "Passages on this topic (N)".
passagePick topicPassages(const std::vector<store::Hit>& hits, std::string_view fallbackHash);

// Up to four passages spread evenly over the document's passages (first and
// last included), labelled by section path or "Passage N" (N the passage's
// number in the document); the label of any number but one is
// "Representative passages (N)".
passagePick representativePassages(const std::vector<store::PayloadMap>& payloads, std::string_view fallbackHash);

// The unsaved candidate note written by writer (none: the agent's local
// model client) from the plan, with the connection wording when the plan's
// category, without tags, is a connection category. Errors: "draft writer is
// unavailable", the writer's error unchanged, "the model returned an empty
// draft".
core::Result<learning::Pattern> DraftWorkingKnowledge(const Agent& agent, const core::Context& ctx,
                                                      const WorkingDraftPlan& plan, const llm::Writer* writer,
                                                      const std::vector<std::string>& tags);
// The same with the wording chosen by the caller.
core::Result<learning::Pattern> draftWorkingKnowledge(const Agent& agent, const core::Context& ctx,
                                                      const WorkingDraftPlan& plan, const llm::Writer* writer,
                                                      const std::vector<std::string>& tags, bool connection);

// The whole prompt draftWorkingKnowledge sends for the plan.
std::string workingDraftPrompt(const WorkingDraftPlan& plan, bool connection);
// The system text of every draft.
inline constexpr std::string_view workingDraftSystem =
    "You help an owner prepare a short, careful draft for a private knowledge base. Never represent model "
    "knowledge as an original source.";

// Appends the source packet: the numbered original passages, the summary
// hints and the line naming sources without a passage.
void writeSourcePacket(std::string& prompt, const std::vector<WorkingSource>& sources);

// The warning put in front of a draft when some or all sources have no
// original passage; empty when all have one or there are none.
std::string evidenceGapNote(const std::vector<WorkingSource>& sources);

// The distinct non-empty perspective names of the sources' documents, in
// source order; none without a manifest.
std::vector<std::string> planPerspectives(const Agent& agent, const std::vector<WorkingSource>& sources);

// "enter a topic" for an empty topic; "this topic is N characters — keep it
// to 500 characters or fewer" above 500 code points. The topic is trimmed
// already.
core::Error checkTopic(std::string_view topic);

// "sources_general" when the trimmed value is that ignoring case, else
// "sources".
std::string normalizeEvidenceBasis(std::string_view basis);
// "local_model" or "connected_model" when the trimmed value is exactly one of
// them, else "source_derived".
std::string normalizeWorkingOrigin(std::string_view origin);

// The category, without tags, normalises to agreement, connection,
// difference or contradiction.
bool connectionCategory(std::string_view category);
// The focus sentence of a connection prompt for the category.
std::string_view connectionInstruction(std::string_view category);

// The text trimmed with every run of white space made one space; above
// maxBytes cut at a character boundary at or before maxBytes and ended with
// "…" (maxBytes of 0 or less: "…" alone).
std::string compactExcerpt(std::string_view text, int maxBytes);

}  // namespace vemo::agent
