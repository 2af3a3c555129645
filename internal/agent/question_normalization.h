// Question clean-up: the rule-based checks that decide whether the model's
// cleaned version of a typed question may be used for searching (its reply
// decoded leniently, its length, terms, numbers and capitalised names
// compared with the typed question). Agent::normalizeQuestion (agent.h)
// makes the model call and applies these checks.
//
// Pure functions over constant tables: safe from any thread; they never
// fail (invalid UTF-8 reads as U+FFFD, a separator).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::agent {

// Longest question (in characters) that is cleaned up.
inline constexpr size_t questionNormalizationMaxRunes = 400;
// Deadline of the model call.
inline constexpr std::chrono::seconds questionNormalizationBudget{12};
// Output bound of the model call, in tokens.
inline constexpr int questionNormalizationMaxTokens = 96;
// Bytes of each side quoted in the trace line.
inline constexpr size_t questionNormalizationTraceBytes = 120;

// The system prompt and the prompt of the clean-up call for question q.
std::string questionNormalizationSystemPrompt();
std::string questionNormalizationPrompt(std::string_view q);

// The "question" of the model's JSON object (key matched regardless of
// case; the whole reply, or else the span from its first "{" to its last
// "}"), white space collapsed; nullopt when unreadable, not a string, or
// empty after collapsing.
std::optional<std::string> decodeNormalizedQuestion(std::string_view raw);

// True when the candidate keeps the typed question's meaning by the rules:
// length within typed/2 … typed×13/10+8 characters, terms on both sides,
// the same number terms, every added term replacing a removed one with at
// least half of the typed terms kept, and no word of the person's own newly
// capitalised.
bool normalizedQuestionIsFaithful(std::string_view typed, std::string_view candidate);

// True when the terms holding a number form the same multiset in a and b.
bool sameNumberTerms(const std::vector<std::string>& a, const std::vector<std::string>& b);

// False when a candidate term after the first is capitalised although it is
// a typed term that was not capitalised after the typed question's first
// term; new terms may be capitalised freely.
bool normalizedQuestionKeepsCapitalization(const std::vector<std::string>& typedTerms, std::string_view typed,
                                           const std::vector<std::string>& candidateTerms, std::string_view candidate);

}  // namespace vemo::agent
