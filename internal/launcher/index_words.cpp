#include "internal/launcher/index_words.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/httpclient/no_answer.h"
#include "internal/store/index_watch.h"

namespace vemo::launcher {

std::string ownSearchIndexAdvice(const server::SearchIndexRestarts::Snapshot& said, const core::Error& err,
                                 core::Duration silentFor) {
  if (said.state == "gave_up") {
    return "The search index VE MO started on this computer kept stopping, so VE MO no longer starts it again by "
           "itself: use Settings → Restart VE MO, then ask again.";
  }
  if (said.state == "restarting") {
    return "The search index VE MO started on this computer stopped, and VE MO is starting it again now: ask again "
           "in a moment.";
  }
  // A hung index is not started again at once: the watch waits until it
  // has stayed silent, so the person is told how long and the press that
  // does not wait.
  if (err.Is(store::ErrNoAnswer)) {
    const int64_t seconds = std::max<int64_t>(1, (silentFor.Milliseconds() + 999) / 1000);
    return fmt::format(
        "The search index VE MO started on this computer is not answering. VE MO stops it and starts it again by "
        "itself once it has stayed silent for about {} s; to do that now, use Settings → Restart VE MO. Ask again "
        "once it is back.",
        seconds);
  }
  // It answered, with a failure: nothing is restarted for that.
  return "The search index VE MO started on this computer could not search just now. Ask again; if it keeps "
         "failing, use Settings → Restart VE MO.";
}

std::string startIndexWarning(const core::Error& err, std::chrono::milliseconds bound, bool ownIndex) {
  if (!httpclient::NoAnswerInTime(err)) {
    return fmt::format("warning: {} (VE MO starts anyway; if searches and imports keep failing, stop VE MO and start "
                       "it again)",
                       err.message());
  }
  // It took the request and held it: it runs, and does not answer.
  if (ownIndex) {
    return "warning: " + httpclient::DidNotAnswerWithin("The search index VE MO started", bound) +
           ": it runs but does not answer. VE MO starts anyway, and stops the index and starts it again by itself if "
           "it stays silent; Restart VE MO on the page does that now.";
  }
  return "warning: " + httpclient::DidNotAnswerWithin("The search index", bound) +
         ": it runs but does not answer. VE MO starts anyway; searches and imports wait until it answers, so restart "
         "the search index (Qdrant) where it runs.";
}

}  // namespace vemo::launcher
