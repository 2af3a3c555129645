// The model calls of an answer that write or judge text: the writer prompt
// built from the numbered passages, the fixed rules, the rulebook's own
// rules, the conversation and the learned remarks, and its budgeted writing
// (synthesizeWithTiming, secondWriterAttempt); the retrieval judge (reflect)
// and the broader search query asked for when nothing was found
// (improveSearchQuery), both over the helper model.
//
// Pure functions and calls through the agent's shared clients: safe from any
// number of threads. Model replies are untrusted; every reading of them ends
// in a stated outcome, never a failure that escapes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/answer.h"
#include "internal/agent/budgeted_writing.h"
#include "internal/agent/emit.h"
#include "internal/agent/source.h"
#include "internal/agent/turn.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/learning/policy.h"
#include "internal/store/point.h"

namespace vemo::agent {

struct Agent;

// "You are VE MO, a careful assistant that answers from provided sources."
std::string_view writerSystemPrompt();

// The writer prompt: the opening for the evidence mode, the three fixed
// rules, then for Connected AI the plain-refusal rule and nothing of the
// rulebook, conversation or lessons; for the local writer the rulebook's
// synthesis rules, the last three turns (not in "strict") and the learned
// remarks (not in "strict"); then every source as
// "[N] (Title — Section · Basis) Text" and the question.
std::string writerPrompt(std::string_view question, const std::vector<Turn>& history,
                         const std::vector<Source>& sources, const learning::Policy& pol,
                         const std::vector<std::string>& lessons, std::string_view evidenceMode, bool connected);

// Writes the answer from the sources with writer under budget and heartbeat
// (generateAnswerWithBudget's rules and errors).
writtenAnswer synthesizeWithTiming(const core::Context& ctx, std::string_view question,
                                   const std::vector<Turn>& history, const std::vector<Source>& sources,
                                   const learning::Policy& pol, const std::vector<std::string>& lessons,
                                   std::string_view evidenceMode, std::shared_ptr<const llm::Writer> writer,
                                   bool connected, const Emit& emit, std::chrono::nanoseconds budget,
                                   std::chrono::nanoseconds heartbeat);

// One more local writing with what is left of the budget: errNoRetryBudget
// without writing when budget ≤ 0. The writer is the request's (opts.Writer),
// else the agent's local model client.
writtenAnswer secondWriterAttempt(const Agent& agent, const core::Context& ctx, std::string_view question,
                                  const std::vector<Turn>& history, const std::vector<Source>& sources,
                                  const learning::Policy& pol, const std::vector<std::string>& lessons,
                                  std::string_view evidenceMode, const AnswerOptions& opts, const Emit& emit,
                                  std::chrono::nanoseconds budget);

// The retrieval judge's verdict.
enum class reflectOutcome {
  reflectSufficient = 0,
  reflectRewrite = 1,
  reflectInsufficient = 2,
  reflectJudgeUnavailable = 3,
};
using enum reflectOutcome;

struct reflectVerdict {
  reflectOutcome outcome = reflectInsufficient;
  std::string betterQuery;  // set with reflectRewrite
};

// "You judge retrieval quality. Reply with JSON only: {...}".
std::string_view reflectSystemPrompt();
// The judge's prompt: the question and each hit's text cut to 300
// characters as "[N] text".
std::string reflectPrompt(std::string_view question, const std::vector<store::Hit>& hits);
// Reads the judge's reply (white space and a fence trimmed, a leading
// "json" dropped; keys matched without regard to case): sufficient, a
// rewrite with a non-blank better_query, insufficient, or
// reflectJudgeUnavailable for anything unreadable or of the wrong types.
reflectVerdict decodeReflectReply(std::string_view raw);

// Asks the helper model whether the hits can answer the question. No hits:
// reflectInsufficient without a call; a failed call: reflectJudgeUnavailable.
reflectVerdict reflect(const Agent& agent, const core::Context& ctx, std::string_view question,
                       const std::vector<store::Hit>& hits);

// A broader search query from the helper model, trimmed; the call's error
// unchanged (an absent client: errAnswerWriterUnavailable).
core::Result<std::string> improveSearchQuery(const Agent& agent, const core::Context& ctx, std::string_view question);

}  // namespace vemo::agent
