// The replies of an answer that cannot be answered from the person's
// sources: an unavailable search or question embedding, the stop checkpoint
// asked between the steps of a run, a failed or stopped Connected AI
// request, and the general-knowledge fallback, which lets a writer answer
// without passages behind a visible warning marker.
//
// Pure functions, plus the fallback's one budgeted writing: safe from any
// number of threads. None of them fails; each returns a usable Reply.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/answer.h"
#include "internal/agent/emit.h"
#include "internal/agent/source.h"
#include "internal/agent/turn.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/llm/writer.h"

namespace vemo::agent {

// The advice of a question that could not be embedded: the local AI did
// not answer.
inline constexpr std::string_view outageAdvice =
    "Ollama, the local AI on this computer, must be installed and running — start it, then ask again. Restart VE MO "
    "only if Ollama is already running.";
// The advice of a failed search when nothing watches the search index (a
// server run without the launcher): it names the index and what brings it
// back.
inline constexpr std::string_view searchIndexAdvice =
    "The search index (Qdrant) is not answering. Start Qdrant, or use Settings → Restart VE MO when VE MO started "
    "it, then ask again.";

// The reply of a failed local search: the trace gains "local search
// detail: " and the error's text ("unknown error" without one). advice is
// what the person reads about the search index (searchIndexAdvice when
// empty): the launcher, which starts the index again itself, says so.
Reply searchUnavailableReply(std::vector<std::string> trace, const core::Error& err, std::string_view advice = {});
// The reply of a failed question embedding; command marks the analysis
// command's request.
Reply embeddingUnavailableReply(std::vector<std::string> trace, const core::Error& err, bool command);

// The checkpoint between the steps of a run. While ctx runs: an empty reply
// and false. Over budget (cause errAnswerBudgetExceeded): the "local"
// time-out reply with answerAttemptBudget(opts) and true. Stopped for any
// other reason: a reply of only the sources, trace and evidence mode, and
// true.
std::pair<Reply, bool> stoppedAnswerReply(const core::Context& ctx, const AnswerOptions& opts,
                                          std::optional<std::vector<Source>> sources, std::vector<std::string> trace,
                                          std::string evidenceMode);

// The reply of a failed Connected AI request; a cancellation (also wrapped)
// reads "OpenAI request stopped. Nothing was saved.".
Reply connectedFailureReply(const core::Error& err, std::optional<std::vector<Source>> sources,
                            std::vector<std::string> trace, std::string evidenceMode);

// The warning marker that opens a general answer (with its two line feeds).
std::string generalAnswerMarker(std::string_view em, bool connected, bool wordingUnverifiable,
                                bool standaloneRewriteUsed);
// The system prompt of a general answer.
std::string_view generalAnswerSystemPrompt(bool wordingUnverifiable, bool standaloneRewriteUsed);
// The prompt of a general answer: the question, with the last three turns
// before it for the local writer outside "strict".
std::string generalAnswerPrompt(std::string_view question, const std::vector<Turn>& history, std::string_view em,
                                bool connected);
// The resource summary of a finished general answer.
std::string_view generalAnswerSummary(std::string_view em, bool connected, bool wordingUnverifiable,
                                      bool standaloneRewriteUsed);
// emit with one "token" event carrying marker before the first token.
Emit markFirstToken(Emit emit, std::string marker);

// A general answer without passages from writer (mode "connected" or any
// other text for the local model), marked with its warning and complete; on
// failure the time-out reply, the Connected AI failure reply or a fixed
// failure text.
Reply fallbackAnswerWithReasonTiming(const core::Context& ctx, std::string_view question,
                                     const std::vector<Turn>& history, const Emit& emit, std::vector<std::string> trace,
                                     std::string_view evidenceMode, std::shared_ptr<const llm::Writer> writer,
                                     std::string_view mode, std::chrono::nanoseconds budget,
                                     std::chrono::nanoseconds heartbeat, bool wordingUnverifiable,
                                     bool standaloneRewriteUsed);

}  // namespace vemo::agent
