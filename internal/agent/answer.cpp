/*
 * Decides whether work on an answer may still begin, how long it may take, and what is returned
 * when time runs out. Approvals and writer starts share one mutex with stop, so each falls either
 * wholly before a stop or is refused after it. The budget functions only compute over the options.
 * The reply builder turns a mode and a budget into a record with matching wording, mode and
 * seconds.
 */
#include "internal/agent/answer.h"

namespace vemo::agent {

// Waits for an approval callback already running, because approve holds the same lock. The flag is
// never cleared, so one run state serves one run.
void answerRunState::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

bool answerRunState::approve(const core::Context& ctx, const std::function<bool(const ConnectedPreview&)>& callback,
                             const ConnectedPreview& preview) {
  // Outside the lock: stop() takes it on the caller's thread, which is the
  // one that acknowledges the flush.
  if (flushEvents && callback) flushEvents(ctx);
  // Checked only after the flush, since a stop or the end of ctx may arrive during that wait. The
  // mutex is not recursive, so the callback must not call stop, approve or beginWriter on this
  // object.
  std::lock_guard lock(mu_);
  if (stopped_ || ctx.Done()) return false;
  return callback && callback(preview);
}

bool answerRunState::beginWriter(const core::Context& ctx, bool connected) {
  std::lock_guard lock(mu_);
  if (stopped_ || ctx.Done()) return false;
  if (connected) connectedWriterStarted_.store(true);
  return true;
}

bool beginAnswerWriter(const core::Context& ctx, const AnswerOptions& options, bool connected) {
  if (options.runState) return options.runState->beginWriter(ctx, connected);
  return !ctx.Done();
}

std::string answerMode(const AnswerOptions& options) {
  return options.ConnectedRequested && options.ConnectedApproved ? "connected" : "local";
}

std::chrono::nanoseconds answerBudget(const AnswerOptions& options, bool connected) {
  if (connected) {
    // An explicit budget wins over KeepWaiting: 30 s with KeepWaiting set stays 30 s, not 180 s.
    if (options.ConnectedAnswerBudget > std::chrono::nanoseconds::zero()) return options.ConnectedAnswerBudget;
    return options.KeepWaiting ? ExtendedConnectedAnswerBudget : DefaultConnectedAnswerBudget;
  }
  if (options.LocalAnswerBudget > std::chrono::nanoseconds::zero()) return options.LocalAnswerBudget;
  return options.KeepWaiting ? ExtendedLocalAnswerBudget : DefaultLocalAnswerBudget;
}

std::chrono::nanoseconds answerAttemptBudget(const AnswerOptions& options) {
  // A request still awaiting its callback already counts as connected, giving 90 s by default;
  // with neither approval nor callback it gets the local 120 s.
  const bool mayConnect =
      options.ConnectedRequested && (options.ConnectedApproved || static_cast<bool>(options.ConnectedApproval));
  return answerBudget(options, mayConnect);
}

std::chrono::nanoseconds answerHeartbeatInterval(const AnswerOptions& options) {
  if (options.HeartbeatInterval > std::chrono::nanoseconds::zero()) return options.HeartbeatInterval;
  return DefaultAnswerHeartbeatInterval;
}

Reply answerTimeoutReply(std::string_view mode, std::chrono::nanoseconds budget,
                         std::optional<std::vector<Source>> sources, std::optional<std::vector<std::string>> trace,
                         std::string evidenceMode) {
  const bool connected = mode == "connected";
  const std::chrono::nanoseconds second = std::chrono::seconds(1);
  // Division truncates, so a remainder adds one: 1.5 s gives 1, then 2. A zero budget is reported
  // as 1.
  int64_t seconds = budget / second;
  if (budget % second > std::chrono::nanoseconds::zero()) ++seconds;
  if (seconds < 1) seconds = 1;
  const std::string subject = connected ? "Connected AI" : "The local model";

  Reply r;
  r.Answer = subject +
             " did not finish within the time limit, so VE MO stopped this attempt cleanly. You can keep waiting, "
             "narrow the question, or use Connected AI.";
  r.ResourceSummary =
      subject + " did not complete this answer before the time limit. No incomplete answer was accepted.";
  r.AnswerMode = connected ? "connected" : "local";
  r.AnswerTimeout = AnswerTimeout{r.AnswerMode, seconds, {"keep_waiting", "narrow_question", "use_connected_ai"}};
  r.Sources = std::move(sources);
  r.Trace = std::move(trace);
  r.EvidenceMode = std::move(evidenceMode);
  return r;
}

}  // namespace vemo::agent
