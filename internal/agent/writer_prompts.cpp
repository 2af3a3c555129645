/*
 * Builds the prompts an answer needs from a model, hands them to a client and turns the judge's
 * reply into a fixed verdict. A writing call goes from writerPrompt through synthesizeWithTiming
 * into the budgeted writer, and secondWriterAttempt takes the same path with the time that
 * remains. The judging path runs from reflectPrompt through the agent's model client to
 * decodeReflectReply, and improveSearchQuery uses that client to reword a question that found no
 * passages. The functions share no mutable state of their own; everything arrives in the
 * arguments.
 */
#include "internal/agent/writer_prompts.h"

#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/followup.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/llm/llm.h"

namespace vemo::agent {

namespace {

// The judge's reply. Pointers keep "absent" apart from false and "".
struct reflectReply {
  std::optional<bool> Sufficient;
  std::optional<std::string> BetterQuery;
};

// The first n characters of s (an invalid byte counts as one).
std::string_view firstRunes(std::string_view s, size_t n) {
  // pos only moves by whole decoded characters, so the cut never splits a multi-byte one: for
  // "žao" and n = 2 it goes 0, 2, 3 and the result is "ža". Text shorter than n comes back whole.
  // The result is a view into s and must not outlive it.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += core::DecodeRune(s, pos).size;
  return s.substr(0, pos);
}

}  // namespace

}  // namespace vemo::agent

namespace vemo::core::json {
// The specialisation has to stand in the namespace of the primary template and be declared before
// decodeReflectReply uses it through Unmarshal, which is why vemo::agent is closed above and
// reopened below.
template <>
struct Record<agent::reflectReply> {
  static constexpr std::string_view Name = "reflectReply";
  static auto Fields() {
    using T = agent::reflectReply;
    return std::tuple{Field("sufficient", &T::Sufficient), Field("better_query", &T::BetterQuery)};
  }
};
}  // namespace vemo::core::json

namespace vemo::agent {

std::string_view writerSystemPrompt() {
  return "You are VE MO, a careful assistant that answers from provided sources.";
}

std::string writerPrompt(std::string_view question, const std::vector<Turn>& history,
                         const std::vector<Source>& sources, const learning::Policy& pol,
                         const std::vector<std::string>& lessons, std::string_view evidenceMode, bool connected) {
  // A scratch policy is filled only to borrow its normalisation of the mode. The mode stored in
  // pol is not consulted here; the evidenceMode argument decides.
  learning::Policy modePolicy;
  modePolicy.EvidenceMode = std::string(evidenceMode);
  const std::string em = modePolicy.NormalizedEvidenceMode();

  std::string p;
  // Every normalised mode but "open" gets the passages-only opening, "strict" included. What sets
  // "strict" apart comes further down, where history and lessons are dropped.
  if (em == "open") {
    p += "Answer from the numbered passages first. You may add brief general context only when useful, but put it "
         "under the heading 'General context (not from your documents)' and never attach a source citation to it.\n"
         "Rules:\n";
  } else {
    p += "Answer the question using ONLY the numbered passages.\nRules:\n";
  }
  p += "- Original sources are evidence. Working Knowledge is an owner-reviewed note: treat lower validation bands as "
       "provisional. 'Owner verified' means the owner checked the note's stated fact, quotation, attribution, or "
       "representation of a named viewpoint; do not broaden that claim beyond its wording.\n";
  p += "- Cite sources inline. Citation requirement: every substantive sentence or bullet that uses passage "
       "information must contain its matching [1], [2], and so on. Headings do not need citations. Use only numbers "
       "that appear below. One citation cannot cover a different sentence or bullet. Example of the shape only, never "
       "to be copied: <your own sentence about the passage> [1].\n";
  p += "- Write the answer in the same language as the question. Keep names, numbers, quoted phrases and the "
       "citation markers exactly as they appear in the passages.\n";
  // A connected prompt gets one fixed refusal rule in place of the rulebook's rules, so none of
  // the owner's rule text enters it. For a local prompt an absent rule list simply adds nothing.
  if (connected) {
    p += "- If the passages do not support an answer, say so plainly instead of guessing.\n";
  } else if (pol.SynthesisRules) {
    for (const std::string& rule : *pol.SynthesisRules) {
      p += "- ";
      p += rule;
      p += "\n";
    }
  }
  // Earlier turns and remarks are not numbered passages and cannot be cited, so "strict" keeps
  // both out. The rulebook's synthesis rules above still apply in that mode.
  const bool strict = em == "strict";
  if (!connected && !strict && !history.empty()) {
    p += "\nConversation so far (context for the question):\n";
    p += renderHistory(history, 3);
  }
  if (!connected && !strict && !lessons.empty()) {
    p += "Learned remarks to respect:\n";
    for (const std::string& lesson : lessons) {
      p += "- ";
      p += lesson;
      p += "\n";
    }
  }
  p += "\nPassages:\n";
  for (const Source& s : sources) {
    p += "[";
    // The label is the source's own N, not its place in the loop, so citations in the answer lead
    // back to the caller's numbering: sources with N 2 and 5 are printed as [2] and [5].
    p += std::to_string(s.N);
    p += "] (";
    p += s.Title;
    p += " — ";
    p += s.Section;
    p += " · ";
    p += s.Basis;
    p += ") ";
    p += s.Text;
    p += "\n\n";
  }
  p += "Question: ";
  p += question;
  p += "\nAnswer:";
  return p;
}

writtenAnswer synthesizeWithTiming(const core::Context& ctx, std::string_view question,
                                   const std::vector<Turn>& history, const std::vector<Source>& sources,
                                   const learning::Policy& pol, const std::vector<std::string>& lessons,
                                   std::string_view evidenceMode, std::shared_ptr<const llm::Writer> writer,
                                   bool connected, const Emit& emit, std::chrono::nanoseconds budget,
                                   std::chrono::nanoseconds heartbeat) {
  const std::string prompt = writerPrompt(question, history, sources, pol, lessons, evidenceMode, connected);
  return generateAnswerWithBudget(ctx, std::move(writer), writerSystemPrompt(), prompt, connected, budget, heartbeat,
                                  emit);
}

writtenAnswer secondWriterAttempt(const Agent& agent, const core::Context& ctx, std::string_view question,
                                  const std::vector<Turn>& history, const std::vector<Source>& sources,
                                  const learning::Policy& pol, const std::vector<std::string>& lessons,
                                  std::string_view evidenceMode, const AnswerOptions& opts, const Emit& emit,
                                  std::chrono::nanoseconds budget) {
  // A spent budget ends here, before a prompt is built or a writer chosen; the answer text is
  // empty and the error tells the caller why.
  if (budget <= std::chrono::nanoseconds::zero()) return writtenAnswer{"", {}, errNoRetryBudget};
  std::shared_ptr<const llm::Writer> writer = opts.Writer;
  if (!writer) writer = agent.LLM;
  // connected is fixed at false, so even a writer supplied by the request receives the rulebook's
  // rules, and the history and lessons when the mode allows them.
  return synthesizeWithTiming(ctx, question, history, sources, pol, lessons, evidenceMode, std::move(writer), false,
                              emit, budget, answerHeartbeatInterval(opts));
}

std::string_view reflectSystemPrompt() {
  return R"(You judge retrieval quality. Reply with JSON only: {"sufficient": true/false, "better_query": "..."})";
}

std::string reflectPrompt(std::string_view question, const std::vector<store::Hit>& hits) {
  std::string list;
  int n = 0;
  for (const store::Hit& h : hits) {
    std::string_view text;
    // A hit whose "text" is missing or not a string keeps an empty text but still takes a number,
    // so the numbers follow the positions in hits.
    if (auto it = h.Payload.find("text"); it != h.Payload.end() && it->second.IsString()) text = it->second.String();
    list += "[";
    list += std::to_string(++n);
    list += "] ";
    list += firstRunes(text, 300);
    list += "\n";
  }
  std::string p = "Question: ";
  p += question;
  p += "\nPassages:\n";
  p += list;
  p += "\nCan these passages answer the question?";
  return p;
}

// The trimming order matters, because "json" can be dropped only once the fence and the white
// space before it are gone. A fenced reply of json, a line feed and {"sufficient": false,
// "better_query": " tax rules "} loses its backticks, then the outer white space, then "json"; the
// line feed left in front is legal JSON white space. The verdict is reflectRewrite with "tax
// rules".
reflectVerdict decodeReflectReply(std::string_view raw) {
  std::string_view text = core::TrimSpace(raw);
  text = core::Trim(text, "`");
  text = core::TrimSpace(text);
  text = core::TrimPrefix(text, "json");
  reflectReply reply;
  if (core::json::Unmarshal(text, reply)) return {reflectJudgeUnavailable, ""};
  // A true "sufficient" wins and any better_query beside it is ignored. An absent one counts as
  // false, so the reply {} parses and ends as reflectInsufficient, not as reflectJudgeUnavailable.
  if (reply.Sufficient.value_or(false)) return {reflectSufficient, ""};
  // The copy needs a name because better is a view into it; a view of the temporary from value_or
  // would dangle.
  const std::string query = reply.BetterQuery.value_or("");
  const std::string_view better = core::TrimSpace(query);
  if (!better.empty()) return {reflectRewrite, std::string(better)};
  return {reflectInsufficient, ""};
}

reflectVerdict reflect(const Agent& agent, const core::Context& ctx, std::string_view question,
                       const std::vector<store::Hit>& hits) {
  // Tested before the client, so an empty search is reported as insufficient even when there is no
  // model to ask.
  if (hits.empty()) return {reflectInsufficient, ""};
  if (!agent.LLM) return {reflectJudgeUnavailable, ""};
  core::Result<std::string> raw =
      agent.LLM->PlumbingGenerate(ctx, reflectSystemPrompt(), reflectPrompt(question, hits), true);
  // The call's error is dropped: the caller sees only that no judgement was made, the same outcome
  // as for an unreadable reply.
  if (!raw) return {reflectJudgeUnavailable, ""};
  return decodeReflectReply(*raw);
}

// Unlike reflect, this passes failures to the caller as errors. A reply of nothing but white space
// is still a success and yields an empty query.
core::Result<std::string> improveSearchQuery(const Agent& agent, const core::Context& ctx, std::string_view question) {
  if (!agent.LLM) return std::unexpected(errAnswerWriterUnavailable);
  std::string prompt = "No passages were found for: ";
  prompt += question;
  prompt += "\nWrite a broader or differently-worded search query:";
  core::Result<std::string> raw = agent.LLM->PlumbingGenerate(
      ctx, "You improve search queries. Reply with only the improved query.", prompt, false);
  if (!raw) return std::unexpected(raw.error());
  return std::string(core::TrimSpace(*raw));
}

}  // namespace vemo::agent
