// Budgeted writing: one answer writer (the local model or Connected AI, any
// llm::Writer) run under a time budget, its streamed pieces relayed as
// "token" events with a heartbeat while it works, and the one-line summary
// of a writer's token statistics for the trace.
//
// generateAnswerWithBudget may run from many threads at once; it calls emit
// only from the calling thread. The writer runs on a thread of its own that
// owns everything it touches, so a writer that ignores cancellation may
// outlive the call without reaching freed state; its late pieces and result
// are dropped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/emit.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/llm/writer.h"

namespace vemo::agent {

// The result of one budgeted writing. On failure text is empty and stats
// are zero, whatever the writer had gathered.
struct writtenAnswer {
  std::string text;
  llm::GenStats stats;
  core::Error err;
};

// The error of a writing without a writer; no event is sent.
inline const core::Error errAnswerWriterUnavailable = core::NewError("answer writer is unavailable");

// The event texts of a writing.
inline constexpr std::string_view kWritingAnswerStatus = "writing answer";

// The writer threads started by generateAnswerWithBudget that may outlive
// their call (a writer that ignores cancellation ends later): each is owned
// by one process-wide group, joined by waitAnswerWriters (a server's
// shutdown, through Agent::WaitAnswerTasks) or at process exit.
void waitAnswerWriters();

// Runs writer under a deadline of budget (≤ 0: 90 s for Connected AI, 120 s
// otherwise; its cause errAnswerBudgetExceeded): emits "status" "writing
// answer", then each piece as "token" and a "heartbeat" every heartbeat
// (≤ 0: 5 s) until the writer returns. Errors: errAnswerWriterUnavailable,
// errAnswerBudgetExceeded (also for a writer that finished after the budget),
// ctx's error when the caller's context ended, or the writer's error
// unchanged.
writtenAnswer generateAnswerWithBudget(const core::Context& ctx, std::shared_ptr<const llm::Writer> writer,
                                       std::string_view system, std::string_view prompt, bool connected,
                                       std::chrono::nanoseconds budget, std::chrono::nanoseconds heartbeat,
                                       const Emit& emit);

// "token stats unavailable" when both counts are 0; otherwise
// "LLM read %d tokens (%s) in %.0fs · wrote %d tokens (≈%d words) at %.1f
// tok/s (≈%.1f words/s)", the read size in words below 400 prompt tokens and
// in pages (400 tokens a page) from there.
std::string humanGenStats(const llm::GenStats& st);

}  // namespace vemo::agent
