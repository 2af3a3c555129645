/*
 * Turns one run of the analysis into a stored note: the proposal that came with the reply is
 * resolved first, and its pattern is then added under a new status.
 */
#include "internal/agent/topic_study.h"

#include "internal/agent/analysis.h"
#include "internal/core/quote.h"
#include "internal/learning/learning.h"

namespace vemo::agent {

std::string firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0) return std::string(text.substr(0, nl));
  return std::string(text.substr(0, std::min<size_t>(text.size(), 120)));
}

core::Error StudyTopic(const Agent& agent, const core::Context& ctx, std::string_view topic) {
  Reply reply = analyze(agent, ctx, topic, {});
  // Without a learning store, even a reply that carries a pattern ends in the error below, quoting
  // the reply's first line.
  if (reply.Proposal && reply.Proposal->Pattern && agent.Learning) {
    learning::ResolveResult withdrawn = agent.Learning->Resolve(ctx, reply.Proposal->ID, false);
    if (withdrawn.err) return core::Errorf("withdraw study proposal: {}", withdrawn.err);
    learning::Pattern note = std::move(*reply.Proposal->Pattern);
    note.Status = "candidate";
    return agent.Learning->AddPattern(ctx, std::move(note)).err;
  }
  return core::Errorf("study of {} produced no pattern: {}", core::Quote(topic), firstLine(reply.Answer));
}

}  // namespace vemo::agent
