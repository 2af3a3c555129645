// The answer contract: the per-question options, the Reply with its
// time-out record, the budget and mode rules every stage applies, the two
// errors of the time budget, and the run state that decides, under one
// lock, whether an approval may still be consumed or a writer may still
// start once the caller has given up. Agent::AnswerWithOptions (agent.h)
// runs one answer under these rules.
//
// Records are plain data. answerRunState is safe from any thread: stop,
// approve and beginWriter share its lock; connectedWriterStarted is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/connected_preview.h"
#include "internal/agent/emit.h"
#include "internal/agent/source.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/learning/learning.h"

namespace vemo::llm {
class Writer;
}

namespace vemo::agent {

using std::chrono_literals::operator""s;

inline constexpr std::chrono::nanoseconds DefaultLocalAnswerBudget = 120s;
inline constexpr std::chrono::nanoseconds ExtendedLocalAnswerBudget = 300s;
inline constexpr std::chrono::nanoseconds DefaultConnectedAnswerBudget = 90s;
inline constexpr std::chrono::nanoseconds ExtendedConnectedAnswerBudget = 180s;
inline constexpr std::chrono::nanoseconds DefaultAnswerHeartbeatInterval = 5s;

// The cause of an answer's deadline and of a writer run's own deadline.
inline const core::Error errAnswerBudgetExceeded = core::NewError("answer time budget exceeded");
// A second writer attempt found no time left in the answer's budget.
inline const core::Error errNoRetryBudget = core::NewError("no time left in this answer's budget for a second attempt");

// The texts of the heartbeat event.
inline constexpr std::string_view kHeartbeatKind = "heartbeat";
inline constexpr std::string_view kHeartbeatText = "still working on your answer";

class answerRunState;

// Per-question options, never serialised.
struct AnswerOptions {
  bool AllowGeneral = false;                          // a general-knowledge answer is allowed (guided mode)
  std::shared_ptr<llm::Writer> Writer;                // absent: the agent's local model client
  bool ConnectedRequested = false;                    // the person asked for Connected AI
  bool ConnectedApproved = false;                     // set by the pipeline after a successful approval
  bool KeepWaiting = false;                           // the extended budgets apply
  std::chrono::nanoseconds LocalAnswerBudget{0};      // ≤ 0: the rule of answerBudget
  std::chrono::nanoseconds ConnectedAnswerBudget{0};  // ≤ 0: the rule of answerBudget
  std::chrono::nanoseconds HeartbeatInterval{0};      // ≤ 0: DefaultAnswerHeartbeatInterval
  // Decides at once whether this exact outbound request was approved.
  std::function<bool(const ConnectedPreview&)> ConnectedApproval;
  std::string ConnectedProvider;
  std::string ConnectedModel;
  // Set by AnswerWithOptions for the run; callers leave it empty.
  std::shared_ptr<answerRunState> runState;
};

// JSON: {"mode","budget_seconds","options"}.
struct AnswerTimeout {
  std::string Mode;  // "local" or "connected"
  int64_t BudgetSeconds = 0;
  std::vector<std::string> Options;  // "keep_waiting", "narrow_question", "use_connected_ai"
  friend bool operator==(const AnswerTimeout&, const AnswerTimeout&) = default;
};

// The result of one question. JSON (answer_json.h), in this order:
// "answer", "sources" (null when never filled), "trace" (null when never
// filled), "proposal" (left out when absent), "command", then, each left out
// when empty or false: "evidence_mode", "needs_general_permission",
// "needs_connected_permission", "connected_preview", "answer_mode",
// "resource_summary", "answer_timeout".
struct Reply {
  std::string Answer = {};
  std::optional<std::vector<Source>> Sources = {};
  std::optional<std::vector<std::string>> Trace = {};
  // A learning-store proposal drafted by the run.
  std::optional<learning::Proposal> Proposal = {};
  bool Command = false;
  std::string EvidenceMode = {};
  bool NeedsGeneralPermission = false;
  bool NeedsConnectedPermission = false;
  std::optional<agent::ConnectedPreview> ConnectedPreview = {};
  std::string AnswerMode = {};  // "local", "connected", "connected_ready", "connected_error"
  std::string ResourceSummary = {};
  std::optional<agent::AnswerTimeout> AnswerTimeout = {};
  // A finished answer that a budget expiry must not replace; never written.
  bool answerComplete = false;
};

// One event on its way from the answer task to the caller.
struct answerEvent {
  std::string kind;
  std::string text;
  // A marker, not an event: the caller acknowledges that it has emitted
  // everything sent before it.
  bool barrier = false;
};

// Shared by the caller's side and the answer task of one run.
class answerRunState {
 public:
  // After stop returns, no approval is consumed and no writer starts.
  void stop();
  // False when stopped or ctx ended; otherwise the callback's answer, asked
  // while the lock is held (so the callback must answer at once).
  // Before the callback is asked, flushEvents (when set) waits until the
  // caller has emitted every event sent so far, so that the approval sees
  // them all behind it, as with an unbuffered hand-over.
  bool approve(const core::Context& ctx, const std::function<bool(const ConnectedPreview&)>& callback,
               const ConnectedPreview& preview);
  // False when stopped or ctx ended; otherwise true, recording a Connected
  // AI writer when connected.
  bool beginWriter(const core::Context& ctx, bool connected);
  bool connectedWriterStarted() const { return connectedWriterStarted_.load(); }

  // Set once before the answer task starts; returns when the caller has
  // emitted every earlier event or ctx ended.
  std::function<void(const core::Context& ctx)> flushEvents;

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::atomic<bool> connectedWriterStarted_{false};
};

// Every answer writer starts only after this returned true: the run state's
// beginWriter, or without one, whether ctx is still running.
bool beginAnswerWriter(const core::Context& ctx, const AnswerOptions& options, bool connected);

// "connected" when Connected AI was requested and approved, else "local".
std::string answerMode(const AnswerOptions& options);
// An explicit budget above zero; else the extended one with KeepWaiting;
// else the default (local 120 s / 300 s, Connected AI 90 s / 180 s).
std::chrono::nanoseconds answerBudget(const AnswerOptions& options, bool connected);
// answerBudget for Connected AI when it was requested and is approved or
// may still be approved (an approval callback is present).
std::chrono::nanoseconds answerAttemptBudget(const AnswerOptions& options);
std::chrono::nanoseconds answerHeartbeatInterval(const AnswerOptions& options);

// The reply of a run whose budget ended: the subject ("Connected AI" or "The
// local model"), the budget in whole seconds rounded up (at least 1), the
// three ways on; not complete. Any mode but "connected" counts as "local".
Reply answerTimeoutReply(std::string_view mode, std::chrono::nanoseconds budget,
                         std::optional<std::vector<Source>> sources, std::optional<std::vector<std::string>> trace,
                         std::string evidenceMode);

}  // namespace vemo::agent
