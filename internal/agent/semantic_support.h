// The semantic support judge: when retrieval found passages above the
// evidence floor that no other check accepted, one bounded call asks the
// generation model whether any of the strongest three states the answer in
// other words. A passage is admitted only when the model says it "answers"
// and the sentence it quotes is found verbatim (after NFC and white-space
// folding) in that passage; the model's opinion alone admits nothing.
//
// Pure functions and one call through the agent's shared model client: safe
// from any number of threads. The note function is called on the calling
// thread only. Model replies are untrusted: any reply ends in a note.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/store/point.h"

namespace vemo::agent {

struct Agent;

inline constexpr std::chrono::seconds semanticSupportBudget{20};
inline constexpr std::chrono::seconds semanticSupportSynthesisReserve{45};
inline constexpr size_t semanticSupportMaxJudgedPassages = 3;
inline constexpr size_t semanticSupportPassageDisplayBytes = 1400;
inline constexpr int semanticSupportMaxTokens = 640;
inline constexpr size_t semanticSupportMinQuoteWords = 3;
inline constexpr size_t semanticSupportMinQuoteChars = 10;

// Receives each trace note.
using noteFunc = std::function<void(std::string_view note)>;

// One verdict of the judge: the passage's number in the prompt (from 1),
// "answers", "partial" or "no", and the quoted sentence.
struct semanticSupportVerdict {
  int64_t Passage = 0;
  std::string Verdict;
  std::string Quote;
};
struct semanticSupportReply {
  std::vector<semanticSupportVerdict> Verdicts;
};

// False, with the skip note, when ctx's deadline leaves at most the judge's
// ceiling plus the writing reserve (65 s); true without a deadline.
bool semanticSupportAffordable(const core::Context& ctx, const noteFunc& note);
// The judge's time ceiling: 20 s, or the override a test put into ctx.
std::chrono::nanoseconds semanticSupportJudgeBudget(const core::Context& ctx);
// ctx carrying a shorter judge ceiling, for tests of a stalled judge.
core::Context withSemanticSupportJudgeBudget(const core::Context& ctx, std::chrono::nanoseconds budget);

// The judge's system prompt: seven lines joined by line feeds.
std::string_view semanticSupportSystemPrompt();
// "Question: …\n\nPassages:\n[N] text\n…\nReply with the verdicts as JSON:",
// each text trimmed and cut to 1,400 bytes at a character boundary.
std::string buildSemanticSupportPrompt(std::string_view question, const std::vector<store::Hit>& judged);

// Reads the reply as an object with "verdicts", else (text opening with
// "[") as a bare list up to its last "]", else as the object between the
// first "{" and the last "}". A field of the wrong type fails an attempt.
// nullopt when no attempt reads.
std::optional<std::vector<semanticSupportVerdict>> decodeSemanticSupportReply(std::string_view raw);

// NFC, then the words split at white space joined by single spaces.
std::string normalizeQuoteForVerification(std::string_view text);
// At least 3 words holding at least 10 characters together.
bool semanticSupportQuoteSubstantial(std::string_view quote);
// Substantial and, normalised, an exact substring of the normalised passage.
bool semanticSupportQuoteVerified(std::string_view quote, std::string_view passage);

// Asks the judge about the strongest three hits at or above floor and
// admits the verified ones, followed by the above-floor hits that went
// unjudged. (none, false) without a client or note function, without an
// above-floor hit, or when nothing was verified; each outcome but the first
// two is reported through note.
std::pair<std::vector<store::Hit>, bool> admitThroughSemanticSupport(const Agent& agent, const core::Context& ctx,
                                                                     std::string_view question,
                                                                     const std::vector<store::Hit>& hits,
                                                                     const noteFunc& note, double floor);

}  // namespace vemo::agent
