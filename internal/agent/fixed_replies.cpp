/*
 * Builds the replies for runs that end without an answer from the sources, and runs the
 * general-knowledge fallback. Failed searches and embeddings, stopped runs and failed connected
 * requests are turned into a Reply directly, with the caller's trace moved into it. The fallback
 * normalizes the evidence mode, derives marker and prompts from it and its flags, has the budgeted
 * writer stream through markFirstToken, then maps the outcome to a time-out, failure or finished
 * reply. Marker, system prompt and summary branch on the same two wording flags, so a new case has
 * to be added to all three.
 */
#include "internal/agent/fixed_replies.h"

#include "internal/agent/budgeted_writing.h"
#include "internal/agent/followup.h"
#include "internal/core/strings.h"
#include "internal/learning/policy.h"

namespace vemo::agent {

namespace {

std::string errorText(const core::Error& err) { return err ? err.message() : "unknown error"; }

// Fills a Policy with nothing but the mode to borrow its normalization rule. The helpers below
// compare the result with the exact texts "open" and "strict".
std::string normalizedMode(std::string_view mode) {
  learning::Policy p;
  p.EvidenceMode = std::string(mode);
  return p.NormalizedEvidenceMode();
}

}  // namespace

Reply searchUnavailableReply(std::vector<std::string> trace, const core::Error& err, std::string_view advice) {
  // The error text goes into the trace only; the Answer below stays free of technical detail.
  trace.push_back("local search detail: " + errorText(err));
  Reply r;
  r.Answer = "Local search is unavailable, so I could not look through your sources. " +
             std::string(advice.empty() ? searchIndexAdvice : advice);
  r.Trace = std::move(trace);
  r.ResourceSummary = "Could not search your local library. No answer-writing AI call was used.";
  return r;
}

Reply embeddingUnavailableReply(std::vector<std::string> trace, const core::Error& err, bool command) {
  trace.push_back("local embedding detail: " + errorText(err));
  Reply r;
  r.Answer = "VE MO could not prepare this question for local search. " + std::string(outageAdvice);
  r.Trace = std::move(trace);
  r.ResourceSummary = "Could not prepare a local library search. No answer-writing AI call was used.";
  r.Command = command;
  return r;
}

// The bool tells the caller whether to return the Reply or carry on. Sources, trace and mode are
// taken by value, so a caller that moves them in has lost them even when the result is false; one
// that continues must pass copies.
std::pair<Reply, bool> stoppedAnswerReply(const core::Context& ctx, const AnswerOptions& opts,
                                          std::optional<std::vector<Source>> sources, std::vector<std::string> trace,
                                          std::string evidenceMode) {
  if (!ctx.Done()) return {Reply{}, false};
  // The cause separates a spent time budget, which earns an explanation, from other stops, whose
  // reply leaves Answer unset.
  if (ctx.Cause().Is(errAnswerBudgetExceeded)) {
    return {answerTimeoutReply("local", answerAttemptBudget(opts), std::move(sources), std::move(trace),
                               std::move(evidenceMode)),
            true};
  }
  Reply r;
  r.Sources = std::move(sources);
  r.Trace = std::move(trace);
  r.EvidenceMode = std::move(evidenceMode);
  return {std::move(r), true};
}

Reply connectedFailureReply(const core::Error& err, std::optional<std::vector<Source>> sources,
                            std::vector<std::string> trace, std::string evidenceMode) {
  Reply r;
  // Cancellation is tested first so that a deliberate stop is not worded as a failure. Both
  // branches still share the "connected_error" mode and the summary below.
  if (err.Is(core::ErrCanceled)) {
    r.Answer = "OpenAI request stopped. Nothing was saved.";
  } else {
    // Here the error text is shown in the Answer itself, and an empty error reads "unknown error".
    r.Answer = "OpenAI request did not complete: " + errorText(err) +
               ". Nothing was saved; review a new request when you are ready to retry.";
  }
  r.Sources = std::move(sources);
  r.Trace = std::move(trace);
  r.EvidenceMode = std::move(evidenceMode);
  r.AnswerMode = "connected_error";
  r.ResourceSummary = "Your local search remains available. OpenAI did not return a completed answer.";
  return r;
}

// Outside "open" only connected changes the wording and both flags are ignored; in "open"
// connected is ignored instead. For example, "open" with wordingUnverifiable true and
// standaloneRewriteUsed false gives "that wording could not be verified against your documents".
// em must already be normalized, because any text other than "open" takes the first branch.
std::string generalAnswerMarker(std::string_view em, bool connected, bool wordingUnverifiable,
                                bool standaloneRewriteUsed) {
  std::string m;
  if (em != "open") {
    m = "⚠️ General answer — no current source passages are attached to this answer. Answered from ";
    m += connected ? "OpenAI's general knowledge" : "the local model's general knowledge";
    m += ".";
  } else if (!wordingUnverifiable) {
    m = "⚠️ General context — no current source passages are attached to this answer.";
  } else if (!standaloneRewriteUsed) {
    m = "⚠️ General context — that wording could not be verified against your documents.";
  } else {
    m = "⚠️ General context — VE MO's standalone search version of this follow-up could not be verified against "
        "your "
        "documents.";
  }
  // The blank line keeps the warning apart from the answer, which is appended directly after it.
  m += "\n\n";
  return m;
}

// standaloneRewriteUsed counts only together with wordingUnverifiable; alone it falls through to
// the last text. The views point at string literals, so they stay valid for the whole program.
std::string_view generalAnswerSystemPrompt(bool wordingUnverifiable, bool standaloneRewriteUsed) {
  if (wordingUnverifiable && standaloneRewriteUsed) {
    return "You are VE MO, a helpful assistant. The standalone search version made from the user's follow-up could "
           "not be verified against the knowledge base, so answer briefly from general knowledge. If you are not "
           "confident, say so.";
  }
  if (wordingUnverifiable) {
    return "You are VE MO, a helpful assistant. The user's wording could not be verified against the knowledge base, "
           "so answer briefly from general knowledge. If you are not confident, say so.";
  }
  return "You are VE MO, a helpful assistant. The user's knowledge base had nothing relevant, so answer briefly from "
         "general knowledge. If you are not confident, say so.";
}

std::string generalAnswerPrompt(std::string_view question, const std::vector<Turn>& history, std::string_view em,
                                bool connected) {
  std::string p;
  // The 3 counts exchanges, which renderHistory doubles, so up to six turns are included. A
  // connected request carries the question without the earlier conversation.
  if (!connected && em != "strict" && !history.empty()) {
    p = "Conversation so far:\n";
    p += renderHistory(history, 3);
    p += "\n";
  }
  p += question;
  p += "\n\nAnswer:";
  return p;
}

// Picks one of eight literals: first by what could not be verified, then by open mode, then by who
// wrote the answer. As in the system prompt, standaloneRewriteUsed has no effect while
// wordingUnverifiable is false.
std::string_view generalAnswerSummary(std::string_view em, bool connected, bool wordingUnverifiable,
                                      bool standaloneRewriteUsed) {
  const bool open = em == "open";
  if (!wordingUnverifiable) {
    if (!open) {
      return connected ? "No current source passages are attached to this answer. Connected AI wrote a general answer "
                         "after your approval."
                       : "No current source passages are attached to this answer. The local model on this computer "
                         "wrote a general answer.";
    }
    return connected
               ? "No current source passages are attached to this answer. Open mode allowed Connected AI to write "
                 "clearly marked general context after your approval."
               : "No current source passages are attached to this answer. Open mode allowed clearly marked "
                 "general context.";
  }
  if (!standaloneRewriteUsed) {
    if (!open) {
      return connected ? "That wording could not be verified against your documents. Connected AI wrote a general "
                         "answer after your approval."
                       : "That wording could not be verified against your documents. The local model on this computer "
                         "wrote a general answer.";
    }
    return connected ? "That wording could not be verified against your documents. Open mode allowed Connected AI to "
                       "write clearly marked general context after your approval."
                     : "That wording could not be verified against your documents. Open mode allowed clearly marked "
                       "general context.";
  }
  if (!open) {
    return connected ? "VE MO's standalone search version could not be verified against your documents. Connected AI "
                       "wrote a general answer after your approval."
                     : "VE MO's standalone search version could not be verified against your documents. The local "
                       "model on this computer wrote a general answer.";
  }
  return connected ? "VE MO's standalone search version could not be verified against your documents. Open mode "
                     "allowed Connected AI to write clearly marked general context after your approval."
                   : "VE MO's standalone search version could not be verified against your documents. Open mode "
                     "allowed clearly marked general context.";
}

// Wraps emit so that streamed text starts with the warning. The events status, token "A", token
// "B" come out as status, marker, "A", "B".
Emit markFirstToken(Emit emit, std::string marker) {
  // Calling an empty std::function throws std::bad_function_call, so a callback that does nothing
  // takes its place.
  if (!emit) emit = [](std::string_view, std::string_view) {};
  // Touched only by the task that calls emit.
  auto sent = std::make_shared<bool>(false);
  // std::function may copy this lambda; the shared pointer makes the copies agree on whether the
  // marker was sent. It also lets the non-mutable lambda change the flag.
  return [emit = std::move(emit), marker = std::move(marker), sent](std::string_view kind, std::string_view text) {
    // Other kinds pass through without using up the marker, so a heartbeat before the first token
    // does not trigger it.
    if (kind == "token" && !*sent) {
      *sent = true;
      emit("token", marker);
    }
    emit(kind, text);
  };
}

Reply fallbackAnswerWithReasonTiming(const core::Context& ctx, std::string_view question,
                                     const std::vector<Turn>& history, const Emit& emit, std::vector<std::string> trace,
                                     std::string_view evidenceMode, std::shared_ptr<const llm::Writer> writer,
                                     std::string_view mode, std::chrono::nanoseconds budget,
                                     std::chrono::nanoseconds heartbeat, bool wordingUnverifiable,
                                     bool standaloneRewriteUsed) {
  // Normalized once, up front, so that marker, prompt, summary and the reply's EvidenceMode agree.
  const std::string em = normalizedMode(evidenceMode);
  const bool connected = mode == "connected";
  const std::string marker = generalAnswerMarker(em, connected, wordingUnverifiable, standaloneRewriteUsed);
  const std::string prompt = generalAnswerPrompt(question, history, em, connected);

  // The marker is copied into the wrapper, not moved, because the finished Answer needs it again.
  // This call spends the budget; what follows only sorts its result.
  writtenAnswer got = generateAnswerWithBudget(ctx, std::move(writer),
                                               generalAnswerSystemPrompt(wordingUnverifiable, standaloneRewriteUsed),
                                               prompt, connected, budget, heartbeat, markFirstToken(emit, marker));

  // Moves trace out through a reference capture, so it can be called once and its result must be
  // returned at once. The wording follows the same flag order as the system prompt.
  auto localFailure = [&] {
    Reply r;
    if (wordingUnverifiable && standaloneRewriteUsed) {
      r.Answer =
          "VE MO could not find support for the standalone search version it made from this follow-up, so it could not "
          "verify that search wording against your documents. Try restating the follow-up as a complete question or "
          "naming the exact topic or source.";
    } else if (wordingUnverifiable) {
      r.Answer =
          "VE MO could not find support for the question as worded, so it could not verify that wording against your "
          "documents. Try naming the exact topic or source.";
    } else {
      r.Answer =
          "VE MO could not complete the general answer. No current source passages were attached. Try again, "
          "rephrase, or add relevant documents on the Add Sources screen.";
    }
    r.Trace = std::move(trace);
    r.EvidenceMode = em;
    return r;
  };

  // The budget is tested before the writer kind, so a slow connected request gives the time-out
  // reply and not the connected failure. Text that came with an error is not carried into the
  // reply.
  if (got.err) {
    if (got.err.Is(errAnswerBudgetExceeded)) {
      return answerTimeoutReply(connected ? "connected" : "local", budget, std::nullopt, std::move(trace), em);
    }
    if (connected) return connectedFailureReply(got.err, std::nullopt, std::move(trace), em);
    return localFailure();
  }
  // Text of nothing but white space counts as a failure; otherwise the person would get a bare
  // warning marked as a complete answer.
  if (core::TrimSpace(got.text).empty()) {
    if (connected)
      return connectedFailureReply(core::NewError("OpenAI returned no answer text"), std::nullopt, std::move(trace),
                                   em);
    return localFailure();
  }
  // Generation statistics join the trace only on success; the failure paths above have already
  // returned.
  trace.push_back(humanGenStats(got.stats));
  Reply r;
  // Puts the same marker before the text that the stream sent before its first token, so the
  // stored answer keeps the warning. The text goes in untrimmed, since the trim above serves the
  // test alone.
  r.Answer = marker + got.text;
  r.Trace = std::move(trace);
  r.EvidenceMode = em;
  // Holds the caller's mode text unchanged, unlike EvidenceMode, which is normalized.
  r.AnswerMode = std::string(mode);
  r.ResourceSummary = std::string(generalAnswerSummary(em, connected, wordingUnverifiable, standaloneRewriteUsed));
  r.answerComplete = true;
  return r;
}

}  // namespace vemo::agent
