/*
 * Asks a language model to correct the spelling of a typed question and accepts the result only if
 * rule-based checks show it is still the same question. Agent::normalizeQuestion filters out
 * questions not worth a call, sends the prompts, decodes the JSON reply and passes the candidate
 * through the checks. Whatever fails on the way, the caller gets the typed question back with an
 * empty note. No state is kept between calls.
 */
#include "internal/agent/question_normalization.h"

#include <unordered_map>

#include "internal/agent/agent.h"
#include "internal/agent/search_query.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/llm/llm.h"
#include "internal/retrieval/retrieval_terms.h"

namespace vemo::agent {

namespace {

struct questionReply {
  std::string Question;
};

}  // namespace
}  // namespace vemo::agent

// The specialisation has to stand in a namespace enclosing core::json, so vemo::agent is closed
// around it, and it must come before readQuestionObject, whose Unmarshal call uses it.
template <>
struct vemo::core::json::Record<vemo::agent::questionReply> {
  static constexpr std::string_view Name = "questionReply";
  static constexpr auto Fields() { return std::tuple{Field("question", &vemo::agent::questionReply::Question)}; }
};

namespace vemo::agent {

namespace {

std::optional<std::string> readQuestionObject(std::string_view text) {
  questionReply reply;
  // Unmarshal's result tests true on failure, so this branch is the unreadable case.
  if (core::json::Unmarshal(text, reply)) return std::nullopt;
  return std::move(reply.Question);
}

using termCounts = std::unordered_map<std::string_view, int>;

}  // namespace

// The key named in this prompt must match the Field name in the Record above, or replies no longer
// decode.
std::string questionNormalizationSystemPrompt() {
  return "You clean up ONE search question before it is used to search a private document library. "
         "Reply with JSON only, exactly: {\"question\":\"<the cleaned question>\"}\n"
         "Rules:\n"
         "- Write the cleaned question in the SAME language as the question you were given.\n"
         "- Correct obvious spelling mistakes, typing slips and garbled words.\n"
         "- Keep the meaning, and keep every name, number and quoted phrase that is already there; correct their "
         "spelling only.\n"
         "- Never answer, explain, translate or expand the question, and never add a name, number, date, source or "
         "any other detail that is not already in it.\n"
         "- If the question is already clean, repeat it unchanged.";
}

std::string questionNormalizationPrompt(std::string_view q) {
  std::string p = "Question: ";
  p += q;
  p += "\nCleaned question as JSON:";
  return p;
}

std::optional<std::string> decodeNormalizedQuestion(std::string_view raw) {
  const std::string_view text = core::TrimSpace(raw);
  if (text.empty()) return std::nullopt;
  std::optional<std::string> question = readQuestionObject(text);
  if (!question) {
    // Covers a reply that wraps the object in prose or a code fence. The npos tests come first,
    // and close <= open stops a "}" before the "{" from wrapping the length around.
    const size_t open = text.find('{');
    const size_t close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
    question = readQuestionObject(text.substr(open, close - open + 1));
    if (!question) return std::nullopt;
  }
  std::vector<std::string_view> words = core::Fields(*question);
  std::string collapsed = core::JoinStrings(words, " ");
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

bool sameNumberTerms(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The keys are views into the strings of a, which must outlive the map.
  termCounts counts;
  for (const std::string& t : a) {
    if (retrieval::retrievalTermContainsNumber(t)) ++counts[t];
  }
  for (const std::string& t : b) {
    if (!retrieval::retrievalTermContainsNumber(t)) continue;
    auto it = counts.find(t);
    // Catches a number that is new in b or occurs there more often than in a. With 2019 once in a
    // and twice in b, the second one finds a count of 0.
    if (it == counts.end() || it->second == 0) return false;
    --it->second;
  }
  // What is left over are numbers that b dropped.
  for (const auto& [_, n] : counts) {
    if (n > 0) return false;
  }
  return true;
}

bool normalizedQuestionKeepsCapitalization(const std::vector<std::string>& typedTerms, std::string_view typed,
                                           const std::vector<std::string>& candidateTerms, std::string_view candidate) {
  // Flags and terms come from the same scan of the same text, so index i means the same word in
  // both lists.
  const std::vector<bool> typedCaps = retrieval::normalizedRetrievalTermCapitalization(typed);
  const std::vector<bool> candidateCaps = retrieval::normalizedRetrievalTermCapitalization(candidate);
  retrieval::TermSet known(typedTerms.begin(), typedTerms.end());
  retrieval::TermSet capitalised;
  // Starts at 1 because a capital on the opening word may only mark the start of the sentence.
  for (size_t i = 1; i < typedTerms.size() && i < typedCaps.size(); ++i) {
    if (typedCaps[i]) capitalised.insert(typedTerms[i]);
  }
  for (size_t i = 1; i < candidateTerms.size() && i < candidateCaps.size(); ++i) {
    if (!candidateCaps[i]) continue;
    const std::string& term = candidateTerms[i];
    if (known.contains(term) && !capitalised.contains(term)) return false;
  }
  return true;
}

bool normalizedQuestionIsFaithful(std::string_view typed, std::string_view candidate) {
  const size_t typedRunes = core::RuneCount(typed);
  const size_t candidateRunes = core::RuneCount(candidate);
  if (typedRunes == 0 || candidateRunes == 0) return false;
  // Integer arithmetic: 20 typed characters allow 10 to 34 in the candidate (20 * 13 / 10 + 8).
  // The constant 8 leaves very short questions room for a correction.
  if (candidateRunes > typedRunes * 13 / 10 + 8 || typedRunes > 2 * candidateRunes) return false;

  const std::vector<std::string> typedTerms = retrieval::normalizedRetrievalTerms(typed);
  const std::vector<std::string> candidateTerms = retrieval::normalizedRetrievalTerms(candidate);
  if (typedTerms.empty() || candidateTerms.empty()) return false;
  // Terms with a digit must match exactly, so "b12" cannot be respelled, nor "3.5" become "35".
  if (!sameNumberTerms(typedTerms, candidateTerms)) return false;

  // Each occurrence of a typed term can be matched once.
  termCounts available;
  for (const std::string& t : typedTerms) ++available[t];
  size_t kept = 0, added = 0;
  for (const std::string& t : candidateTerms) {
    auto it = available.find(t);
    if (it != available.end() && it->second > 0) {
      --it->second;
      ++kept;
    } else {
      ++added;
    }
  }
  const size_t removed = typedTerms.size() - kept;
  // Splitting one typed word into two gives added 2 against removed 1 and is refused. The half
  // rounds down: of 5 typed terms 2 must survive, and a single-term question may have its only
  // term replaced.
  if (added > removed || kept < typedTerms.size() / 2) return false;

  return normalizedQuestionKeepsCapitalization(typedTerms, typed, candidateTerms, candidate);
}

}  // namespace vemo::agent

namespace vemo::agent {

normalizedQuestion Agent::normalizeQuestion(const core::Context& ctx, std::string_view question) const {
  const normalizedQuestion unchanged{std::string(question), ""};
  const std::string_view q = core::TrimSpace(question);
  if (!LLM || q.empty()) return unchanged;
  if (core::RuneCount(q) > questionNormalizationMaxRunes) return unchanged;
  // A question made only of stopwords or very short words without a number is not worth a model
  // call.
  if (retrieval::meaningfulRetrievalQueryTerms(q).empty()) return unchanged;

  core::Result<std::string> raw;
  {
    // The inner scope releases the timed context as soon as the call returns, before the reply is
    // checked; raw is declared outside so that it survives.
    auto [callCtx, cancel] = core::WithTimeout(ctx, questionNormalizationBudget);
    core::CancelScope release(cancel);
    raw = LLM->GenerateJSONBounded(callCtx, questionNormalizationSystemPrompt(), questionNormalizationPrompt(q),
                                   questionNormalizationMaxTokens);
  }
  if (!raw) return unchanged;
  std::optional<std::string> candidate = decodeNormalizedQuestion(*raw);
  if (!candidate || !normalizedQuestionIsFaithful(q, *candidate)) return unchanged;
  // A change of case, punctuation or spacing alone is no clean-up.
  if (normalizeSearchQuery(*candidate) == normalizeSearchQuery(q)) return unchanged;

  std::string note = "question normalized: ";
  note += core::Quote(core::TruncateAtRuneBoundary(q, questionNormalizationTraceBytes));
  note += " -> ";
  note += core::Quote(core::TruncateAtRuneBoundary(*candidate, questionNormalizationTraceBytes));
  // The candidate is moved out only now, since the note above still reads it. Truncation affects
  // the note alone, not the question returned.
  return {std::move(*candidate), std::move(note)};
}

}  // namespace vemo::agent
