#include "internal/launcher/qdrant_watch.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>

#include "internal/launcher/port_probe.h"
#include "internal/launcher/service_command.h"
#include "internal/launcher/service_record.h"
#include "internal/server/search_index.h"

namespace vemo::launcher {

namespace {

// How the process ended, for the line that says so.
std::string endedHow(const core::Result<core::Error>& got) {
  if (!got || !*got) return "it exited";
  return got->message();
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
      core::Result<core::Error> ended = current.done->Recv(ctx);
      if (ctx.Err()) return;
      why = endedHow(ended);
    }
    if (services.closing()) return;
    startFailed = false;
    if (!current.recordPath.empty()) removeLauncherServiceRecordIfSame(current.recordPath, current.recordRaw);

    const clock::time_point now = clock::now();
    while (!recent.empty() && now - recent.front() >= options.window.Chrono()) recent.pop_front();
    if (static_cast<int>(recent.size()) >= limit) {
      const std::string line = fmt::format(
          "The private search index stopped again ({}); VE MO started it {} times in {} minutes and does not start "
          "it again by itself. Use Settings → Restart VE MO to bring it back.",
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
      why = "it could not be started again: " + next.error().message();
      Fprintln(stderr, "VE MO could not start its private search index again: " + next.error().message());
      startFailed = true;
      if (waitContext(ctx, options.retryPause)) return;
      continue;
    }
    current = watchedFrom(**next);
    if (!services.replaceQdrant(std::move(*next))) return;
    const std::string back =
        fmt::format("The private search index answers again (restart {} of {}).", attempt, limit);
    Fprintln(stdout, back);
    if (said) said->Restarted(attempt, limit, back);
  }
}

}  // namespace vemo::launcher
