#include "internal/launcher/qdrant_watch.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>

#include "internal/launcher/browser.h"
#include "internal/launcher/port_probe.h"
#include "internal/launcher/service_command.h"
#include "internal/launcher/service_record.h"
#include "internal/server/search_index.h"
#include "internal/store/index_watch.h"

namespace vemo::launcher {

namespace {

// How the process ended, for the line that says so, in a person's words:
// "it was killed", "it exited with status 1", never a raw "signal: killed".
std::string endedHow(const core::Result<core::Error>& got) {
  if (!got || !*got) return "it exited";
  const std::string text = got->message();
  if (text == "signal: killed") return "it was killed";
  if (text.starts_with("signal: ")) return "it was ended by the system (" + text.substr(8) + ")";
  if (text.starts_with("exit status ")) return "it exited with status " + text.substr(12);
  return text;
}

constexpr std::string_view kStoppedSilent = "it stopped answering, so VE MO stopped it";

// Waits until the process ends (its end, or an error when ctx ended first)
// or, with the clients' watch, until it has held their requests without
// answering for silentFor and did not answer a last look of its own either:
// then nullopt, and the caller stops it.
std::optional<core::Result<core::Error>> waitEndOrSilence(const core::Context& ctx, const watchedQdrant& current,
                                                          const std::string& qdrantURL,
                                                          const qdrantWatchOptions& options) {
  if (!options.index) return current.done->Recv(ctx);
  // When the clients were first seen finding it not answering; a
  // time_point::max() while they are not.
  constexpr auto notSilent = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point silentSince = notSilent;
  for (;;) {
    auto [look, cancel] = core::WithTimeout(ctx, options.lookEvery.Chrono());
    core::Result<core::Error> got = current.done->Recv(look);
    cancel();
    if (got || ctx.Done()) return got;
    if (!options.index->Now().NotAnswering) {
      silentSince = notSilent;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (silentSince == notSilent) silentSince = now;
    if (now - silentSince < options.silentFor.Chrono()) continue;
    // The clients may only have stopped asking: a look of its own tells a
    // silent index from one that answers again.
    if (healthyURL(ctx, qdrantURL, options.lastLook)) {
      silentSince = notSilent;
      continue;
    }
    if (ctx.Done()) return got;
    return std::nullopt;
  }
}

}  // namespace

watchedQdrant watchedFrom(const directQdrantController& started) {
  const ownedCommand& p = started.process();
  return {p.done, p.recordPath, p.recordRaw};
}

void watchOwnedQdrant(const core::Context& ctx, launcherServicesController& services, watchedQdrant first,
                      const std::string& appRoot, const std::string& stateRoot, const std::string& qdrantURL,
                      const std::shared_ptr<server::SearchIndexRestarts>& said, Writer& stdout, Writer& stderr,
                      const qdrantWatchOptions& options) {
  using clock = std::chrono::steady_clock;
  const int limit = options.maxRestarts;
  std::deque<clock::time_point> recent;  // the restarts begun within the window
  watchedQdrant current = std::move(first);
  // A start again that failed is followed by the next one without waiting
  // for an end: there is no process to wait for.
  bool startFailed = false;
  std::string why;
  for (;;) {
    if (!startFailed) {
      if (!current.done) return;
      std::optional<core::Result<core::Error>> ended = waitEndOrSilence(ctx, current, qdrantURL, options);
      if (ctx.Err()) return;
      if (ended) {
        why = endedHow(*ended);
      } else {
        if (services.closing()) return;
        Fprintln(stdout, "The private search index holds every request without answering; VE MO stops it and "
                         "starts it again.");
        auto [stopCtx, cancel] = core::WithTimeout(ctx, options.timing.stopBudget.Chrono());
        (void)services.endQdrant(stopCtx);
        cancel();
        // Its end is awaited as any end: once it is gone, it starts again.
        (void)current.done->Recv(ctx);
        if (ctx.Err()) return;
        why = std::string(kStoppedSilent);
      }
    }
    if (services.closing()) return;
    startFailed = false;
    if (!current.recordPath.empty()) removeLauncherServiceRecordIfSame(current.recordPath, current.recordRaw);

    const clock::time_point now = clock::now();
    while (!recent.empty() && now - recent.front() >= options.window.Chrono()) recent.pop_front();
    if (static_cast<int>(recent.size()) >= limit) {
      const std::string line = fmt::format(
          "The private search index stopped again ({}); VE MO started it {} times in {} minutes and does not start "
          "it again by itself. Restart VE MO to bring it back.",
          why, recent.size(), options.window.Chrono() / std::chrono::minutes(1));
      Fprintln(stderr, line);
      if (said) said->GaveUp(static_cast<int>(recent.size()), limit, line);
      return;
    }
    recent.push_back(now);
    const int attempt = static_cast<int>(recent.size());
    const std::string starting = fmt::format(
        "The private search index stopped ({}); VE MO is starting it again (restart {} of {}).", why, attempt, limit);
    Fprintln(stdout, starting);
    if (said) said->Restarting(attempt, limit, starting);

    auto next = startNativeQdrant(ctx, appRoot, stateRoot, qdrantURL, stdout, options.timing);
    if (!next) {
      if (ctx.Err() || next.error().Is(errLauncherCancelled)) return;
      std::string cause = next.error().message();
      // Said inside a sentence: its first letter is not a capital.
      if (cause.starts_with("The ")) cause[0] = 't';
      why = "it could not be started again: " + cause;
      Fprintln(stderr, "VE MO could not start its private search index again: " + next.error().message());
      startFailed = true;
      if (waitContext(ctx, options.retryPause)) return;
      continue;
    }
    current = watchedFrom(**next);
    if (!services.replaceQdrant(std::move(*next))) return;
    // The clients need not wait for their quiet pause to find out.
    if (options.index) options.index->Answered();
    const std::string back =
        fmt::format("The private search index answers again (restart {} of {}).", attempt, limit);
    Fprintln(stdout, back);
    if (said) said->Restarted(attempt, limit, back);
  }
}

}  // namespace vemo::launcher
