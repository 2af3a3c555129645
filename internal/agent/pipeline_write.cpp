// Writing, checking and finishing an answer: the Connected AI bounds and
// approval, the writer packet, the writer run and its one second attempt,
// the citation repairs and the integrity check, the honest stops, the
// named-source stops, the single release of the answer, the cited marks,
// the statistics and the correction proposal.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/agent/citation_emitter.h"
#include "internal/agent/citation_inheritance.h"
#include "internal/agent/citation_integrity.h"
#include "internal/agent/citation_units.h"
#include "internal/agent/commands.h"
#include "internal/agent/connected_bounds.h"
#include "internal/agent/fixed_replies.h"
#include "internal/agent/named_source.h"
#include "internal/agent/pipeline.h"
#include "internal/agent/writer_prompts.h"
#include "internal/core/strings.h"

namespace vemo::agent {

// Gives the time left only if it is at least as long as the first attempt took, since a second one
// may need as much. With a budget of 60 s, 20 s used gives 40 s and 30 s gives 30 s, but 35 s
// leaves 25 s and therefore gives zero. A budget of zero or less, or a negative elapsed time, also
// gives zero.
std::chrono::nanoseconds remainingAnswerBudget(std::chrono::nanoseconds budget, std::chrono::nanoseconds elapsed) {
  using std::chrono::nanoseconds;
  if (budget <= nanoseconds::zero() || elapsed < nanoseconds::zero()) return nanoseconds::zero();
  const nanoseconds left = budget - elapsed;
  if (left <= nanoseconds::zero() || left < elapsed) return nanoseconds::zero();
  return left;
}

// Works on a copy of the policy, so the retry rule applies to one writer call and does not stay in
// run.pol.
learning::Policy withSynthesisRule(learning::Policy pol, std::string_view rule) {
  if (!pol.SynthesisRules) pol.SynthesisRules.emplace();
  pol.SynthesisRules->emplace_back(rule);
  return pol;
}

namespace {

// Counts coverage units without any sources, so it asks only whether the draft says something, not
// whether that is cited.
bool hasSubstantiveSentence(std::string_view draft) { return !citationCoverageUnits(draft, nullptr, "").empty(); }

// The draft after the one second local attempt the first draft may earn.
struct secondAttempt {
  std::string answer;
  // Set when the draft had a citation in place of the fact and the second attempt did not mend it.
  // writeAnswer then shows a fixed stop instead of the draft.
  bool factSlotStop = false;
};

// Calls the writer at most once: the first branch returns on every path, so the second can only
// ask when the first did not. Statistics are noted only for a second draft that is used.
secondAttempt retryLocalDraft(answerRun& run, std::string answer, const std::vector<Source>& packet,
                              const Emit& writerEmit, std::chrono::nanoseconds retryBudget) {
  auto ask = [&](std::string_view rule) {
    return secondWriterAttempt(run.agent, run.ctx, run.msg, run.history, packet, withSynthesisRule(run.pol, rule),
                               run.lessons, run.evidenceMode, run.opts, writerEmit, retryBudget);
  };
  if (answerIsCitationInsteadOfFact(answer)) {
    run.note(
        "citation check: the draft put its citation where the requested detail belongs \u2014 asking the writer "
        "once more");
    writtenAnswer second = ask(valueSlotRetryRule);
    if (second.err) {
      run.note("second attempt unavailable: " + second.err.message());
      // The first draft is handed back even here, because the citation steps in writeAnswer still
      // run on it; the flag is what replaces it later.
      return {std::move(answer), true};
    }
    if (core::TrimSpace(second.text).empty() || answerIsCitationInsteadOfFact(second.text)) {
      run.note("second attempt repeated the empty citation slot");
      return {std::move(answer), true};
    }
    run.note(humanGenStats(second.stats));
    run.note("second attempt wrote the requested detail");
    return {std::move(second.text), false};
  }
  if (!hasSubstantiveSentence(answer)) {
    run.note("citation check: the draft contained no substantive answer \u2014 asking the writer once more");
    writtenAnswer second = ask(emptyDraftRetryRule);
    if (second.err) {
      run.note("second attempt unavailable: " + second.err.message());
      // Unlike the branch above, no flag is set. The empty draft goes on to the citation checks,
      // which have their own stop for an empty answer.
      return {std::move(answer), false};
    }
    if (hasSubstantiveSentence(second.text)) {
      run.note(humanGenStats(second.stats));
      run.note("second attempt wrote a substantive answer");
      return {std::move(second.text), false};
    }
    run.note("second attempt returned no substantive answer either");
  }
  return {std::move(answer), false};
}

}  // namespace

Reply writeAnswer(answerRun& run) {
  if (auto r = run.stopped(run.sources)) return std::move(*r);
  // This list, not run.sources, is what the user approves, what the reply shows and what gets the
  // cited marks.
  std::vector<Source> readSources = run.opts.ConnectedRequested ? boundConnectedSources(run.sources) : run.sources;

  if (run.opts.ConnectedRequested && !run.opts.ConnectedApproved) {
    if (auto r = run.stopped(readSources)) return std::move(*r);
    run.note("local search complete \u2014 waiting for your connected-AI approval");
    // A returned preview ends the run before any writer is called; without one the run goes on.
    // The stop is tested again afterwards, since the run may have been stopped meanwhile.
    if (auto preview = authorizeConnected(run.ctx, run.opts, run.trace, run.evidenceMode, run.msg, readSources)) {
      return std::move(*preview);
    }
    if (auto r = run.stopped(readSources)) return std::move(*r);
  }
  if (auto r = run.stopped(readSources)) return std::move(*r);

  citationSafeEmitterFunctions emitter = citationSafeEmitter(run.emit);
  // Read once, and then used for the packet limit, the time budget, the second attempt and the
  // kind of failure reply.
  const std::string mode = answerMode(run.opts);
  const bool connected = mode == "connected";
  if (!beginAnswerWriter(run.ctx, run.opts, connected)) {
    return stoppedAnswerReply(run.ctx, run.opts, readSources, run.trace, run.evidenceMode).first;
  }

  // A copy, so that shortening the packet does not shorten the list shown to the user. The
  // citation steps below get the packet, which holds only what the writer read.
  std::vector<Source> packet = readSources;
  if (!connected) {
    if (packet.size() > writerPacketMaxPassages) {
      run.note(
          fmt::format("writer packet: reading {} of {} admitted passages", writerPacketMaxPassages, packet.size()));
      // Cuts from the end, so original passages placed first are kept, and a machine-suggested
      // summary, added last, is the first to go.
      packet.resize(writerPacketMaxPassages);
    }
    if (!run.lessons.empty()) run.note(fmt::format("{} lesson(s) injected", run.lessons.size()));
  }

  const std::chrono::nanoseconds budget = answerBudget(run.opts, connected);
  const auto start = core::Clock::now();
  writtenAnswer first =
      synthesizeWithTiming(run.ctx, run.msg, run.history, packet, run.pol, run.lessons, run.evidenceMode, run.writer,
                           connected, emitter.filtered, budget, answerHeartbeatInterval(run.opts));
  if (first.err) {
    // Tested before the connected case, so a run out of time gets the timeout reply in both modes.
    if (first.err.Is(errAnswerBudgetExceeded)) {
      return answerTimeoutReply(mode, budget, readSources, run.trace, run.evidenceMode);
    }
    if (connected) return connectedFailureReply(first.err, readSources, run.trace, run.evidenceMode);
    Reply r;
    r.Answer = "Generation failed: " + first.err.message();
    r.Sources = readSources;
    r.Trace = run.trace;
    return r;
  }
  run.note(humanGenStats(first.stats));
  std::string answer = std::move(first.text);
  bool factSlotStop = false;
  // Only a local draft can earn a second attempt, and it gets what the first left of the same
  // budget rather than a fresh one.
  if (!connected) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(core::Clock::now() - start);
    secondAttempt settled =
        retryLocalDraft(run, std::move(answer), packet, emitter.filtered, remainingAnswerBudget(budget, elapsed));
    answer = std::move(settled.answer);
    factSlotStop = settled.factSlotStop;
  }

  // The order of these steps matters. Sentences copied from the prompt go first, so they cannot be
  // linked to a source. Then the three repairs add citations, each working on the text the one
  // before it left. The integrity check comes last, so a sentence that can be linked has its
  // citation before it is judged.
  citationEdit dropped = dropWriterPromptExample(answer);
  answer = std::move(dropped.text);
  if (dropped.count > 0) {
    run.note(
        fmt::format("citation check: dropped {} sentence(s) copied from the prompt's citation example", dropped.count));
  }
  repairedCitations exact = repairExactSentenceCitations(answer, packet);
  answer = std::move(exact.text);
  if (exact.repaired > 0) {
    run.note(fmt::format("citation check: linked {} exact source sentence(s)", exact.repaired));
  }
  citationEdit inherited = inheritAdjacentPassageCitations(answer, packet);
  answer = std::move(inherited.text);
  if (inherited.count > 0) {
    run.note(fmt::format("citation check: carried a neighbouring passage citation onto {} verbatim sentence(s)",
                         inherited.count));
  }
  citationEdit linked = linkNearVerbatimReadPassages(answer, packet);
  answer = std::move(linked.text);
  if (linked.count > 0) {
    run.note(fmt::format("citation check: linked {} near-verbatim sentence(s) to the passage they were copied from",
                         linked.count));
  }

  CitationResult checked = enforceCitationIntegrityDetail(answer, packet, run.evidenceMode);
  if (!checked.Issue.empty()) run.note(checked.Issue);
  answer = std::move(checked.Text);
  if (core::TrimSpace(answer).empty()) {
    answer = std::string(unlinkedClaimsStop);
    run.note("answer emptied by citation checks \u2014 honest Unverified stop shown");
  }
  // An answer that already is the unlinked-claims stop keeps it; the fact-slot stop replaces only
  // other text.
  if (factSlotStop && core::TrimSpace(answer) != core::TrimSpace(unlinkedClaimsStop)) {
    run.note("citation stood in place of the fact in both drafts \u2014 honest Unverified stop shown");
    answer = std::string(factSlotStopAnswer);
  }

  // Both named-source stops look at the answer as it stands after the citation checks, and the
  // strict one runs second, so its text would replace the guided one.
  namedSourceStop guided =
      guidedNamedSourceStopApplies(run.evidenceMode, run.searchQuery, answer, run.hits, readSources);
  if (guided.applies) {
    answer = namedSourceMissingStop(guided.name);
    run.note(namedSourceMissingTrace(guided.name));
  }
  namedSourceStop strict = strictNamedSourceStopApplies(run.evidenceMode, run.searchQuery, answer, readSources);
  if (strict.applies) {
    answer = strictNamedSourceStop(strict.name);
    run.note(strictNamedSourceTrace(strict.name));
  }

  // The text must be final here: what is sent, what is marked as cited and what goes into the
  // reply have to be the same.
  emitter.sendFinal(answer);
  // Marks the full list, not the shortened packet, and must run before the answer and the sources
  // are moved into the reply.
  markCited(answer, readSources);
  int64_t citedN = 0;
  for (const Source& s : readSources) citedN += s.Cited ? 1 : 0;

  TelemetryEvent ev;
  ev.JudgeRan = run.judgeRan;
  ev.JudgeSufficient = run.judgeOK;
  if (!run.hits.empty()) {
    ev.TopScore = run.hits.front().Score;
    auto sys = run.hits.front().Payload.find("system");
    if (sys != run.hits.front().Payload.end() && sys->second.IsString()) ev.System = sys->second.String();
  }
  // Counts the whole list, including passages the packet limit kept from the writer: eight sources
  // with five read still count as eight.
  ev.Retrieved = static_cast<int64_t>(readSources.size());
  ev.Cited = citedN;
  run.logTelemetry(ev);

  Reply reply;
  reply.ResourceSummary = connected
                              ? fmt::format(
                                    "Searched your library on this computer. Connected AI wrote the answer from your "
                                    "question and {} selected passage(s).",
                                    readSources.size())
                              : std::string("Searched your library and wrote this answer on this computer.");
  reply.Answer = std::move(answer);
  reply.Sources = std::move(readSources);
  // Copied here, so the reply holds the notes made up to this point.
  reply.Trace = run.trace;
  reply.EvidenceMode = run.evidenceMode;
  reply.AnswerMode = mode;
  reply.answerComplete = true;
  // Runs last because it takes the finished reply, with answer, sources and answerComplete already
  // set.
  proposeCorrectionLesson(run.agent, run.ctx, run.pol, run.msg, reply, run.emit);
  return reply;
}

}  // namespace vemo::agent
