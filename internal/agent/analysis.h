// Cross-perspective analysis: what the library's perspectives (the
// knowledge systems its documents speak for) say about one topic. analyze
// reuses a validated working-knowledge note that covers the topic closely,
// or searches each perspective for its best passages (only those the
// library's records name, Agent::searchRecordedPassages), has the local model
// write a short cited comparison, bounds and checks it, and files it as a
// working-knowledge proposal for the person to approve. Here too: the
// comparison writer prompt, the word bound and the check that stops a
// comparison claiming a cited passage omits a detail that it states.
//
// Thread-safe: analyze keeps no state of its own (the stores and clients it
// reaches guard themselves) and holds the learning store's read side only
// around its one shortcut search; the other functions are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/answer.h"
#include "internal/agent/emit.h"
#include "internal/agent/source.h"
#include "internal/core/context.h"

namespace vemo::agent {

// The most words a comparison may have.
inline constexpr int comparisonMaxWords = 220;

// The text that replaces a comparison whose first sentence is already over
// the bound.
inline constexpr std::string_view comparisonTooLongText =
    "The comparison draft was too long to present safely. Try a narrower topic or review the passages directly.";

// The writer prompt: the fixed instructions for the four sections, one block
// "[N] (Section — Title) Text" per source and the topic.
std::string comparisonPrompt(std::string_view topic, const std::vector<Source>& sources);

// The number of maximal runs of Unicode letters and decimal digits.
int comparisonWordCount(std::string_view text);

// boundComparisonAnswer's result.
struct boundedComparison {
  std::string text;
  bool shortened = false;
};

// The answer unchanged when it has at most comparisonMaxWords words;
// otherwise cut, trimmed, after the last sentence whose prefix is within the
// bound, or comparisonTooLongText when the first sentence is already over.
boundedComparison boundComparisonAnswer(std::string_view answer);

// True when a sentence says a detail is not mentioned (stated, provided,
// included, contained) and a source cited in that same sentence contains
// every keyword of the detail in its search-normalised text.
bool contradictoryComparisonAbsenceReference(std::string_view answer, const std::vector<Source>& sources);

// The detail's retrieval terms without the stop words (a, an, and, are, as,
// at, by, document, for, from, in, is, it, its, of, on, passage, record,
// source, that, the, this, to, was, were, with), without terms of fewer
// than three characters unless they begin with a decimal digit, and without
// repeats.
std::vector<std::string> comparisonDetailKeywords(std::string_view detail);

// The analysis of topic, always a Reply with Command set; never fails.
// Events (emit may be empty): "status" lines, "progress" while the model
// writes, the final text as one "token". Failures are answer texts: usage,
// no learning store, a failed embedding, fewer than two perspectives or
// fewer than two with passages at min_score, "Analysis failed: …" for a
// failed or cancelled writer, the stopped contradictory comparison, and a
// refused proposal ("The analysis was not added for review: …" appended).
// The searches are not bound to ctx; the embedding and the writer are.
Reply analyze(const Agent& agent, const core::Context& ctx, std::string_view topic, const Emit& emit);

// The reply text when fewer than two perspectives had passages on topic.
std::string analysisTooFewPerspectivesMessage(std::string_view topic, size_t withEvidence);

}  // namespace vemo::agent
