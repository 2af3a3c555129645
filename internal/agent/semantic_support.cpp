/*
 * Decides which retrieved hits may serve as evidence by asking the model for verdicts and then
 * checking its quotes in code. admitThroughSemanticSupport drives the path: it filters hits by
 * floor, builds a numbered prompt, makes one time-limited call, decodes the reply and searches for
 * the quotes in the passages they name. The passage number ties the steps together, so the prompt
 * and the judged list must hold the same hits in the same order. semanticSupportAffordable is not
 * called on that path; a caller that wants the deadline check makes it beforehand.
 */
#include "internal/agent/semantic_support.h"

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/core/json.h"
#include "internal/core/nfc.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/llm/llm.h"

namespace vemo::core::json {
// These specialisations must stand before the Unmarshal calls below that use them. The key names
// must match those the system prompt dictates, or replies stop decoding.
template <>
struct Record<agent::semanticSupportVerdict> {
  static constexpr std::string_view Name = "semanticSupportVerdict";
  static auto Fields() {
    using T = agent::semanticSupportVerdict;
    return std::tuple{Field("passage", &T::Passage), Field("verdict", &T::Verdict), Field("quote", &T::Quote)};
  }
};
template <>
struct Record<agent::semanticSupportReply> {
  static constexpr std::string_view Name = "semanticSupportReply";
  static auto Fields() {
    using T = agent::semanticSupportReply;
    return std::tuple{Field("verdicts", &T::Verdicts)};
  }
};
}  // namespace vemo::core::json

namespace vemo::agent {

namespace {

// The key of a test's shorter judge ceiling in a context.
const int judgeBudgetKey = 0;

// A missing or non-string "text" gives an empty view, so such a hit still has a prompt number but
// no quote can match it. The result is a view: the hit must outlive its use.
std::string_view hitText(const store::Hit& h) {
  auto it = h.Payload.find("text");
  if (it == h.Payload.end() || !it->second.IsString()) return {};
  return it->second.String();
}

std::optional<std::vector<semanticSupportVerdict>> readObject(std::string_view text) {
  semanticSupportReply reply;
  // Unmarshal's result tests true on failure, hence the inverted look here and in the list attempt
  // below.
  if (core::json::Unmarshal(text, reply)) return std::nullopt;
  return std::move(reply.Verdicts);
}

}  // namespace

bool semanticSupportAffordable(const core::Context& ctx, const noteFunc& note) {
  const std::optional<core::Clock::time_point> deadline = ctx.Deadline();
  if (!deadline) return true;
  // Exactly 65 s left is already refused. The sum uses the fixed 20 s, not an override carried by
  // ctx.
  if (*deadline - core::Clock::now() <= semanticSupportBudget + semanticSupportSynthesisReserve) {
    if (note) {
      note("semantic support: skipped — answer budget too low to check the passages and still write the answer");
    }
    return false;
  }
  return true;
}

std::chrono::nanoseconds semanticSupportJudgeBudget(const core::Context& ctx) {
  if (const auto* d = ctx.ValueAs<std::chrono::nanoseconds>(&judgeBudgetKey)) return *d;
  return semanticSupportBudget;
}

core::Context withSemanticSupportJudgeBudget(const core::Context& ctx, std::chrono::nanoseconds budget) {
  // The key is the variable's address, not its value 0. The getter asks for
  // std::chrono::nanoseconds, so the stored type must stay the same.
  return core::WithValue(ctx, &judgeBudgetKey, budget);
}

// The verdict word "answers" is compared in admitThroughSemanticSupport; renaming it here alone
// would make every reply admit nothing.
std::string_view semanticSupportSystemPrompt() {
  return "You decide whether each numbered passage from a private document library actually ANSWERS a question, "
         "using only the passage's own words. Reply with JSON only, exactly: "
         "{\"verdicts\":[{\"passage\":<number>,\"verdict\":\"answers\"|\"partial\"|\"no\",\"quote\":\"<one sentence "
         "copied word for word from that passage>\"}]}\n"
         "Rules:\n"
         "- Judge each passage on its own words alone. Mark it \"answers\" only when that passage states the answer "
         "to the question.\n"
         "- For every \"answers\" verdict, copy ONE sentence from that passage WORD FOR WORD into \"quote\" — the "
         "sentence that gives the answer. Do not translate it, correct it, shorten it, or add quotation marks; copy "
         "the exact characters as written.\n"
         "- Mark a passage \"partial\" when it is related but does not state the answer, and \"no\" when it does not "
         "answer.\n"
         "- If a passage does not answer the question, say \"no\". A wrong \"answers\" verdict corrupts the evidence, "
         "so claim \"answers\" only when the passage's own text truly answers the question.\n"
         "- Reply in the same language as the question and passages, and add nothing that is not in them.";
}

std::string buildSemanticSupportPrompt(std::string_view question, const std::vector<store::Hit>& judged) {
  std::string p = "Question: ";
  p += core::TrimSpace(question);
  p += "\n\nPassages:\n";
  int n = 0;
  for (const store::Hit& h : judged) {
    std::string_view text = core::TrimSpace(hitText(h));
    if (text.size() > semanticSupportPassageDisplayBytes) {
      text = core::TruncateAtRuneBoundary(text, semanticSupportPassageDisplayBytes);
    }
    p += "[";
    // Numbers start at 1 and an empty passage still uses one up, so number n always means judged[n
    // - 1].
    p += std::to_string(++n);
    p += "] ";
    p += text;
    p += "\n";
  }
  p += "\nReply with the verdicts as JSON:";
  return p;
}

std::optional<std::vector<semanticSupportVerdict>> decodeSemanticSupportReply(std::string_view raw) {
  const std::string_view text = core::TrimSpace(raw);
  if (text.empty()) return std::nullopt;
  // The whole text is tried first, so a clean reply never reaches the looser cuts below, which
  // exist for replies wrapped in other text.
  if (auto v = readObject(text)) return v;
  if (text.front() == '[') {
    const size_t close = text.rfind(']');
    if (close != std::string_view::npos && close > 0) {
      std::vector<semanticSupportVerdict> list;
      if (!core::json::Unmarshal(text.substr(0, close + 1), list)) return list;
    }
  }
  // Also reached when the list attempt fails. For "Sure: {...} Done." the cut runs from the first
  // brace to the last and drops the words around it.
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    if (auto v = readObject(text.substr(open, close - open + 1))) return v;
  }
  return std::nullopt;
}

// Case and punctuation survive, unlike in normalizeSearchQuery, so a quote must match the passage
// in both. Line breaks inside a passage do not matter, as any white-space run becomes one space.
std::string normalizeQuoteForVerification(std::string_view text) {
  const std::string nfc = core::canonicalNFCString(text);
  return core::JoinStrings(core::Fields(nfc), " ");
}

namespace {

bool substantialNormalized(std::string_view normalized) {
  const std::vector<std::string_view> words = core::Fields(normalized);
  if (words.size() < semanticSupportMinQuoteWords) return false;
  size_t chars = 0;
  // Counts runes without the spaces: "it is so" has three words but 6 characters and fails, while
  // "Paris is lovely" has 13 and passes.
  for (std::string_view w : words) chars += core::RuneCount(w);
  return chars >= semanticSupportMinQuoteChars;
}

}  // namespace

bool semanticSupportQuoteSubstantial(std::string_view quote) {
  return substantialNormalized(normalizeQuoteForVerification(quote));
}

bool semanticSupportQuoteVerified(std::string_view quote, std::string_view passage) {
  const std::string q = normalizeQuoteForVerification(quote);
  // Must come before the search: an empty quote would be found in any passage.
  if (!substantialNormalized(q)) return false;
  return normalizeQuoteForVerification(passage).find(q) != std::string::npos;
}

std::pair<std::vector<store::Hit>, bool> admitThroughSemanticSupport(const Agent& agent, const core::Context& ctx,
                                                                     std::string_view question,
                                                                     const std::vector<store::Hit>& hits,
                                                                     const noteFunc& note, double floor) {
  if (!agent.LLM || !note) return {{}, false};
  std::vector<store::Hit> above;
  for (const store::Hit& h : hits) {
    // The input order is kept and nothing is sorted here, so the first three are the strongest
    // only if the caller passes hits by descending score.
    if (h.Score >= floor) above.push_back(h);
  }
  if (above.empty()) return {{}, false};
  const size_t judgedCount = std::min(above.size(), semanticSupportMaxJudgedPassages);
  const std::vector<store::Hit> judged(above.begin(), above.begin() + static_cast<std::ptrdiff_t>(judgedCount));

  core::Result<std::string> raw;
  {
    // The scope ends the timed context as soon as the call returns, before the reply is decoded.
    // The cast converts nanoseconds to the clock's own duration unit.
    auto [callCtx, cancel] =
        core::WithTimeout(ctx, std::chrono::duration_cast<core::Clock::duration>(semanticSupportJudgeBudget(ctx)));
    core::CancelScope release(cancel);
    raw = agent.LLM->GenerateJSONBounded(callCtx, semanticSupportSystemPrompt(),
                                         buildSemanticSupportPrompt(question, judged), semanticSupportMaxTokens);
  }
  if (!raw) {
    note(
        "semantic support: could not check whether the passages answer the question — nothing was admitted, the "
        "honest refusal stands");
    return {{}, false};
  }
  std::optional<std::vector<semanticSupportVerdict>> verdicts = decodeSemanticSupportReply(*raw);
  if (!verdicts) {
    note("semantic support: the answering-passage check returned an unreadable reply — nothing was admitted");
    return {{}, false};
  }

  std::vector<bool> verified(judged.size(), false);
  // Each judged passage is normalised at most once.
  std::vector<std::optional<std::string>> normalizedPassages(judged.size());
  int answered = 0;
  int notFound = 0;
  int tooShort = 0;
  for (const semanticSupportVerdict& v : *verdicts) {
    if (!core::EqualFold(core::TrimSpace(v.Verdict), "answers")) continue;
    ++answered;
    // The model chooses this number, so it is range-checked before it becomes an index; 0 would
    // otherwise wrap to a huge size_t.
    if (v.Passage < 1 || v.Passage > static_cast<int64_t>(judged.size())) {
      ++notFound;
      continue;
    }
    const size_t i = static_cast<size_t>(v.Passage - 1);
    // A passage needs one good quote. Later verdicts for it are skipped, while one whose earlier
    // quote failed can still be verified by a later verdict.
    if (verified[i]) continue;
    const std::string quote = normalizeQuoteForVerification(v.Quote);
    if (!substantialNormalized(quote)) {
      ++tooShort;
      continue;
    }
    // Searches the full passage text, not the 1,400-byte cut shown in the prompt.
    if (!normalizedPassages[i]) normalizedPassages[i] = normalizeQuoteForVerification(hitText(judged[i]));
    if (normalizedPassages[i]->find(quote) != std::string::npos) {
      verified[i] = true;
    } else {
      ++notFound;
    }
  }

  std::vector<store::Hit> admitted;
  // Walking judged rather than the verdicts keeps retrieval order and adds a passage at most once.
  for (size_t i = 0; i < judged.size(); ++i) {
    if (verified[i]) admitted.push_back(judged[i]);
  }
  // Taken before the unjudged hits are appended, so it counts verified passages alone.
  const int answering = static_cast<int>(admitted.size());
  std::string prefix;
  if (judged.size() < above.size()) {
    prefix = fmt::format(
        "judged {} of {} above-floor passage(s) — the strongest, as many as the check's own time ceiling can read; ",
        judged.size(), above.size());
  }
  std::string suffix;
  if (notFound > 0) suffix += fmt::format(", {} discarded as not found in the passage", notFound);
  if (tooShort > 0) suffix += fmt::format(", {} discarded as too short to be the answering sentence", tooShort);
  note(fmt::format("semantic support: {}{} of {} above-floor passage(s) judged to answer; {} quote(s) verified{}",
                   prefix, answered, judged.size(), answering, suffix));

  if (answering == 0) {
    note("semantic support: no passage was confirmed to answer — the honest refusal stands");
    return {{}, false};
  }
  note(
      fmt::format("semantic support: kept {} passage(s) as answering evidence — admitted on meaning, not exact wording",
                  answering));
  const size_t unjudged = above.size() - judged.size();
  // Judged but unverified hits are dropped, while unjudged ones follow the verified. With 5 above
  // the floor and 1 of 3 verified, the result holds 1 + 2 = 3 hits. The early return above ensures
  // unjudged hits are never passed on alone.
  admitted.insert(admitted.end(), above.begin() + static_cast<std::ptrdiff_t>(judgedCount), above.end());
  if (unjudged > 0) {
    note(fmt::format(
        "evidence: {} further above-floor passage(s) went unjudged for lack of time and are carried behind the "
        "answering one(s) — the answer writer receives all {}",
        unjudged, admitted.size()));
  }
  return {std::move(admitted), true};
}

}  // namespace vemo::agent
