#include "internal/agent/budgeted_writing.h"

#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/answer.h"
#include "internal/core/chan.h"

namespace vemo::agent {

namespace {

// What the writer thread hands back.
struct answerWriterResult {
  std::string answer;
  llm::GenStats stats;
  core::Error err;
};

writtenAnswer failed(core::Error err) { return writtenAnswer{"", {}, std::move(err)}; }

// Pieces the writer may get ahead of the relay; beyond this it waits, so a
// stalled consumer bounds the memory held.
constexpr size_t kRelayedPieceBuffer = 1024;

answerTaskGroup& writerTasks() {
  static answerTaskGroup group;
  return group;
}

}  // namespace

writtenAnswer generateAnswerWithBudget(const core::Context& ctx, std::shared_ptr<const llm::Writer> writer,
                                       std::string_view system, std::string_view prompt, bool connected,
                                       std::chrono::nanoseconds budget, std::chrono::nanoseconds heartbeat,
                                       const Emit& emit) {
  if (!writer) return failed(errAnswerWriterUnavailable);
  const Emit send = emit ? emit : Emit([](std::string_view, std::string_view) {});
  send("status", kWritingAnswerStatus);

  if (budget <= std::chrono::nanoseconds::zero()) {
    budget = connected ? DefaultConnectedAnswerBudget : DefaultLocalAnswerBudget;
  }
  // A budget beyond a century is a century: the deadline must not overflow.
  budget = std::min<std::chrono::nanoseconds>(budget, std::chrono::hours(876000));
  auto [runCtx, cancel] =
      core::WithTimeoutCause(ctx, std::chrono::duration_cast<core::Clock::duration>(budget), errAnswerBudgetExceeded);
  core::CancelScope release(cancel);

  // Buffered, so the writer does not wait for each piece to be taken: what
  // arrives while the pieces before it are being relayed crosses with them,
  // one wake-up of this thread per batch rather than two per piece.
  const core::Chan<std::string> pieces(kRelayedPieceBuffer);
  const core::Chan<answerWriterResult> results(1);
  // The task owns copies of everything it reads: it may outlive this call.
  writerTasks().Start([writer, runCtx, pieces, results, system = std::string(system), prompt = std::string(prompt)] {
    llm::TokenFunc onPiece = [&](std::string_view piece) {
      // Dropped once the run ended, so the writer never blocks after it.
      (void)pieces.Send(runCtx, std::string(piece));
    };
    llm::Generation g = writer->GenerateStream(runCtx, system, prompt, onPiece);
    (void)results.TrySend(answerWriterResult{std::move(g.Text), g.Stats, std::move(g.Err)});
  });

  const std::chrono::nanoseconds interval =
      heartbeat > std::chrono::nanoseconds::zero() ? heartbeat : DefaultAnswerHeartbeatInterval;
  // Stopped by its destructor on every way out.
  core::Ticker ticker(std::chrono::duration_cast<core::Clock::duration>(interval));

  // The run's end decides before any piece or result is used.
  auto ended = [&]() -> core::Error {
    if (runCtx.Cause().Is(errAnswerBudgetExceeded)) return errAnswerBudgetExceeded;
    if (core::Error err = ctx.Err()) return err;
    return core::Error();
  };

  for (;;) {
    std::optional<core::Clock::time_point> tick;
    std::optional<std::string> piece;
    std::optional<answerWriterResult> result;
    const int chosen = core::Select(runCtx, {core::SelectRecv(ticker.C(), tick), core::SelectRecv(pieces, piece),
                                             core::SelectRecv(results, result)});
    if (chosen == core::kSelectNone) {
      if (core::Error err = ended()) return failed(std::move(err));
      return failed(runCtx.Err());
    }
    if (chosen == 0) {
      send(kHeartbeatKind, kHeartbeatText);
      continue;
    }
    if (core::Error err = ended()) return failed(std::move(err));
    // Every piece the writer sent before this wake-up, in order. The writer
    // sends its result only after its last piece, so relaying what is
    // buffered before reading the result loses none.
    if (chosen == 1 && piece) send("token", *piece);
    for (auto more = pieces.TryRecv(); more; more = pieces.TryRecv()) send("token", *more);
    if (chosen == 1) continue;
    if (!result) return failed(runCtx.Err());
    if (result->err) return failed(std::move(result->err));
    return writtenAnswer{std::move(result->answer), result->stats, core::Error()};
  }
}

void waitAnswerWriters() { writerTasks().Wait(); }

std::string humanGenStats(const llm::GenStats& st) {
  if (st.PromptTokens == 0 && st.OutputTokens == 0) return "token stats unavailable";
  char size[64];
  if (st.PromptTokens < 400) {
    std::snprintf(size, sizeof size, "≈%lld words", static_cast<long long>(st.PromptTokens * 3 / 4));
  } else {
    std::snprintf(size, sizeof size, "≈%.1f pages", static_cast<double>(st.PromptTokens) / 400);
  }
  const double rate = st.OutputSeconds > 0 ? static_cast<double>(st.OutputTokens) / st.OutputSeconds : 0;
  char line[256];
  std::snprintf(line, sizeof line,
                "LLM read %lld tokens (%s) in %.0fs · wrote %lld tokens (≈%lld words) at %.1f tok/s (≈%.1f words/s)",
                static_cast<long long>(st.PromptTokens), size, st.PromptSeconds,
                static_cast<long long>(st.OutputTokens), static_cast<long long>(st.OutputTokens * 3 / 4), rate,
                rate * 0.75);
  return line;
}

}  // namespace vemo::agent
