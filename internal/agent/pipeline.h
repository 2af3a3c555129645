// The answer pipeline behind Agent::AnswerWithOptions, in three stages that
// share one run record: question preparation and routing (commands, the
// greeting, the rulebook, history rules, the empty-library stops, clean-up,
// follow-up condensation, embedding, lessons, route, filters, concept
// routing); retrieval attempts and evidence admission (searches, the
// retrieval judge, the source-support valve, the semantic judge, the score
// cliff, numbered sources and linked context); writing, checking and
// finishing the answer. Every decision becomes one trace line, kept in the
// run and sent at once as a "status" event; between stages the run stops
// with the stop reply as soon as its context has ended.
//
// An answerRun belongs to one answer task and is used by that task alone.
// The pure helpers below are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/answer.h"
#include "internal/agent/emit.h"
#include "internal/agent/source.h"
#include "internal/agent/turn.h"
#include "internal/core/context.h"
#include "internal/learning/policy.h"
#include "internal/store/point.h"

namespace vemo::llm {
class Writer;
}

namespace vemo::agent {

// The fixed texts of the greeting reply.
inline constexpr std::string_view greetingAnswer =
    "Hello! Ask me about a source or topic in your library, and I\u2019ll help you find what it says.";
inline constexpr std::string_view greetingSummary =
    "Answered locally on this computer without searching your library or calling an AI model.";

// Quoted texts in trace lines are cut to this many bytes.
inline constexpr size_t traceQuoteBytes = 120;
// A standalone rewrite of a follow-up must be shorter than this.
inline constexpr size_t maxStandaloneRewriteBytes = 300;
// Concept routing needs more points than this, asks for this many concepts
// and needs a best score of at least this.
inline constexpr int64_t conceptRoutingMinPoints = 3000;
inline constexpr int conceptRoutingLimit = 2;
inline constexpr double conceptRoutingMinScore = 0.4;
// The judge-skip score when the rulebook sets none, and the lowest evidence
// floor.
inline constexpr double defaultJudgeSkipScore = 0.6;
inline constexpr double minEvidenceFloor = 0.5;
// A drop of this much between neighbouring scores is a cliff.
inline constexpr double scoreCliffDrop = 0.15;
// A local writer reads at most this many of the admitted passages.
inline constexpr size_t writerPacketMaxPassages = 3;

// The rules appended to the rulebook's writing rules for a second local
// attempt: after a citation stood where the requested value belongs, and
// after a draft without a substantive sentence.
inline constexpr std::string_view valueSlotRetryRule =
    "When the question asks for a specific value, write that value itself in the sentence, copied exactly from the "
    "passage. A citation marker such as [1] never stands in place of the value.";
inline constexpr std::string_view emptyDraftRetryRule =
    "Answer in at least one complete sentence that states the answer from the passages and carries its citation "
    "marker. A single word, a fragment, or a heading on its own is not an answer.";

// The answer that replaces a draft whose citation stood in place of the
// requested fact twice.
inline constexpr std::string_view factSlotStopAnswer =
    "\u26A0\uFE0F Unverified \u2014 The draft put its citation where the requested detail belongs, so it stated no "
    "fact. A second attempt did the same, and I stopped rather than show a cited answer that says nothing. Read the "
    "passage below \u2014 it is the one the answer would have cited \u2014 or ask again in different words.";

// True when the message, in search normal form, is exactly one of "hi",
// "hey", "hello", "good evening", "good morning".
bool isExactGreeting(std::string_view msg);

// The stops when nothing usable was found: evidence only (strict) or
// waiting for permission to use general knowledge (guided).
Reply evidenceOnlyReply(std::vector<std::string> trace, std::string evidenceMode);
Reply permissionReply(std::vector<std::string> trace, std::string evidenceMode);
// The same stops when passages were found but the question's wording could
// not be verified against them; rewrite says the searched wording was the
// standalone version of a follow-up.
Reply wordingEvidenceOnlyReply(std::vector<std::string> trace, std::string evidenceMode, bool rewrite);
Reply wordingPermissionReply(std::vector<std::string> trace, std::string evidenceMode, bool rewrite);

// The hits up to the first score cliff: the first i hits when hit i-1 beats
// hit i by scoreCliffDrop or more (i from 2 on), else all of them.
std::vector<store::Hit> cutCliff(std::vector<store::Hit> hits);

// What is left of budget after elapsed: zero when the budget is zero or
// less, elapsed is negative, nothing remains, or what remains is shorter
// than elapsed (a second attempt as slow as the first would not fit).
std::chrono::nanoseconds remainingAnswerBudget(std::chrono::nanoseconds budget, std::chrono::nanoseconds elapsed);

// The rulebook with one more writing rule appended.
learning::Policy withSynthesisRule(learning::Policy pol, std::string_view rule);

// One answer run: the prepared question, the retrieval state and the trace,
// shared by the three stages.
struct answerRun {
  answerRun(const Agent& agent, const core::Context& ctx, AnswerOptions& opts, Emit emit);

  const Agent& agent;
  const core::Context& ctx;
  AnswerOptions& opts;
  Emit emit;
  std::shared_ptr<const llm::Writer> writer;

  // Question preparation.
  std::string msg;
  learning::Policy pol;
  std::string evidenceMode;
  std::vector<std::string> trace;
  std::vector<Turn> history;
  int64_t baseCount = -1;
  std::string searchQuestion;
  std::string searchQuery;
  bool standaloneRewriteUsed = false;
  std::vector<float> qvec;
  std::vector<std::string> lessons;
  std::string route;
  std::string how;
  std::map<std::string, std::string> derived;
  std::vector<std::string> conceptIDs;

  // Retrieval.
  double gate = defaultJudgeSkipScore;
  double valveFloor = minEvidenceFloor;
  std::vector<store::Hit> hits;
  bool judgeRan = false;
  bool judgeOK = false;
  bool retrievalAccepted = false;
  bool wordingUnverifiable = false;
  bool triedPassageFallback = false;
  std::vector<Source> sources;

  // Appends a trace line and sends it as a "status" event.
  void note(std::string line);
  // Sends a stage text as a "status" event without keeping it.
  void stage(std::string_view text) const;
  // The stop reply when the run's context has ended, with these sources.
  std::optional<Reply> stopped(std::optional<std::vector<Source>> withSources = std::nullopt) const;
  // Logs one statistics event when the agent keeps statistics.
  void logTelemetry(const TelemetryEvent& ev) const;
};

// The stages, in order. A stage that returns a reply ends the run.
std::optional<Reply> prepareQuestion(answerRun& run, const std::string& message, const std::vector<Turn>& history);
std::optional<Reply> admitEvidence(answerRun& run);
Reply writeAnswer(answerRun& run);

// The general-knowledge answer of a run that found nothing to answer from:
// the Connected AI approval when it is still needed, then afterApproval
// noted (when not empty), then the marked answer of the general writer.
Reply generalKnowledgeAnswer(answerRun& run, std::string_view afterApproval, bool wordingUnverifiable,
                             bool standaloneRewriteUsed);

}  // namespace vemo::agent
