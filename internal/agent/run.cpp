#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/budgeted_writing.h"
#include "internal/core/chan.h"

namespace vemo::agent {

void Agent::WaitAnswerTasks() const {
  if (Tasks) Tasks->Wait();
  waitAnswerWriters();
}

namespace {

// What the answer task owns: everything it reads lives here, not on the
// caller's stack, because the task may outlive the call.
struct answerTaskState {
  Agent agent;
  core::Context ctx;
  std::string message;
  std::vector<Turn> history;
  AnswerOptions options;
  // Buffered: events produced while the caller is busy emitting earlier ones
  // cross together (one wake-up per batch); a full buffer makes the task
  // wait, which bounds the memory a slow caller costs.
  core::Chan<answerEvent> events{1024};
  core::Chan<Reply> replies{1};
  // The caller's acknowledgement of a barrier event.
  core::Chan<bool> flushed{1};
};

}  // namespace

Reply Agent::AnswerWithOptions(const core::Context& ctx, std::string_view message, std::vector<Turn> history,
                               AnswerOptions options, Emit emit) const {
  const std::chrono::nanoseconds budget = answerAttemptBudget(options);
  // A budget beyond a century is a century: the deadline must not overflow
  // the clock.
  const auto deadline =
      core::Clock::now() + std::chrono::duration_cast<core::Clock::duration>(
                               std::min<std::chrono::nanoseconds>(budget, std::chrono::hours(876000)));
  auto [answerCtx, cancel] = core::WithDeadlineCause(ctx, deadline, errAnswerBudgetExceeded);
  core::CancelScope cancelOnReturn(cancel);
  if (!emit) emit = [](std::string_view, std::string_view) {};

  auto run = std::make_shared<answerRunState>();
  options.runState = run;

  auto state = std::make_shared<answerTaskState>();
  state->agent = *this;
  // The task's copy must not keep the task group alive: the group's end
  // joins its tasks, which must never happen on one of them.
  state->agent.Tasks.reset();
  state->ctx = answerCtx;
  state->message = std::string(message);
  state->history = std::move(history);
  state->options = std::move(options);
  const core::Chan<answerEvent> events = state->events;
  const core::Chan<Reply> replies = state->replies;
  const core::Chan<bool> flushed = state->flushed;
  run->flushEvents = [events, flushed](const core::Context& taskCtx) {
    answerEvent barrier;
    barrier.barrier = true;
    if (events.Send(taskCtx, std::move(barrier))) return;
    (void)flushed.Recv(taskCtx);
  };
  const std::chrono::nanoseconds heartbeat = answerHeartbeatInterval(state->options);

  auto task = [state] {
    Emit send = [events = state->events, ctx = state->ctx](std::string_view kind, std::string_view text) {
      // A caller that left drops the event.
      (void)events.Send(ctx, answerEvent{std::string(kind), std::string(text)});
    };
    Reply reply = state->agent.answerWithOptions(state->ctx, state->message, state->history, state->options, send);
    (void)state->replies.TrySend(std::move(reply));
  };
  // A record whose group was cleared uses one kept for the process, joined
  // at its exit.
  static answerTaskGroup processTasks;
  (Tasks ? *Tasks : processTasks).Start(std::move(task));

  auto finish = [&](Reply reply) {
    if (answerCtx.Cause().Is(errAnswerBudgetExceeded) && !reply.AnswerTimeout && !reply.answerComplete) {
      return answerTimeoutReply(run->connectedWriterStarted() ? "connected" : "local", budget, std::move(reply.Sources),
                                std::move(reply.Trace), std::move(reply.EvidenceMode));
    }
    return reply;
  };

  auto relay = [&](const answerEvent& e) {
    if (e.barrier) {
      (void)flushed.TrySend(true);
    } else {
      emit(e.kind, e.text);
    }
  };
  // Every event the task sent before now, in order. A send that completed
  // is an event handed over, emitted even when the answer's context ends
  // right after it (as a rendezvous would have handed it over); sends after
  // the end fail and are dropped.
  auto relayBuffered = [&] {
    for (auto more = events.TryRecv(); more; more = events.TryRecv()) relay(*more);
  };

  core::Ticker ticker(std::chrono::duration_cast<core::Clock::duration>(heartbeat));
  for (;;) {
    std::optional<core::Clock::time_point> tick;
    std::optional<Reply> reply;
    std::optional<answerEvent> event;
    const int chosen = core::Select(answerCtx, {core::SelectRecv(ticker.C(), tick), core::SelectRecv(replies, reply),
                                                core::SelectRecv(events, event)});
    if (chosen == core::kSelectNone) break;
    if (chosen == 0) {
      emit(kHeartbeatKind, kHeartbeatText);
    } else if (chosen == 1) {
      ticker.Stop();
      // The task sends its reply only after its last event.
      relayBuffered();
      return finish(std::move(*reply));
    } else if (event) {
      relay(*event);
      relayBuffered();
    }
  }
  ticker.Stop();
  relayBuffered();

  if (auto ready = replies.TryRecv()) return finish(std::move(*ready));
  run->stop();
  if (answerCtx.Cause().Is(errAnswerBudgetExceeded)) {
    return answerTimeoutReply(run->connectedWriterStarted() ? "connected" : "local", budget, std::nullopt, std::nullopt,
                              "");
  }
  return Reply{};
}

}  // namespace vemo::agent
