// What a failed search and the start's warning tell the person about a
// search index that does not answer: a restart is promised only where VE MO
// makes one, at the time it makes it, and each says what brings the index
// back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/launcher/index_words.h"
#include "internal/store/index_watch.h"

namespace vemo::launcher {
namespace {

using namespace std::chrono_literals;

// A request that ran out of time, as the store's client fails it.
core::Error heldPastItsBound() {
  return core::Wrap("qdrant upsert: context deadline exceeded (no answer within 10s)",
                    {core::ErrDeadlineExceeded, store::ErrNoAnswer, store::ErrHeld});
}

TEST(OwnSearchIndexAdvice, SaysWhatVEMODoesAboutTheIndexItStarted) {
  const core::Error refusedAtOnce = core::Wrap("qdrant search: the search index is not answering",
                                               {store::ErrNoAnswer, store::ErrHeld, store::ErrNotAnswering});
  const core::Error failedReply = core::NewError("qdrant search: status 500: internal error");
  const std::string hung =
      "The search index VE MO started on this computer is not answering. VE MO stops it and starts it again by "
      "itself once it has stayed silent for about 25 s; to do that now, use Settings → Restart VE MO. Ask again "
      "once it is back.";
  const std::string gaveUp =
      "The search index VE MO started on this computer kept stopping, so VE MO no longer starts it again by itself: "
      "use Settings → Restart VE MO, then ask again.";
  struct Case {
    const char* name;
    const char* state;
    core::Error err;
    std::string advice;
  };
  const Case cases[] = {
      {"held past the search's bound", "", heldPastItsBound(), hung},
      {"refused at once while the index does not answer", "", refusedAtOnce, hung},
      {"hung again after a restart answered", "restarted", heldPastItsBound(), hung},
      {"ended and being started again", "restarting", heldPastItsBound(),
       "The search index VE MO started on this computer stopped, and VE MO is starting it again now: ask again in a "
       "moment."},
      {"restarts spent, hung", "gave_up", heldPastItsBound(), gaveUp},
      {"restarts spent, failed reply", "gave_up", failedReply, gaveUp},
      {"answered with a failure: nothing restarts it", "", failedReply,
       "The search index VE MO started on this computer could not search just now. Ask again; if it keeps failing, "
       "use Settings → Restart VE MO."},
  };
  for (const Case& c : cases) {
    server::SearchIndexRestarts::Snapshot said;
    said.state = c.state;
    EXPECT_EQ(ownSearchIndexAdvice(said, c.err, 25 * core::Second), c.advice) << c.name;
  }
  // The silence is said as the watch counts it, in whole seconds.
  EXPECT_NE(ownSearchIndexAdvice({}, heldPastItsBound(), 1500 * core::Millisecond).find("for about 2 s;"),
            std::string::npos);
}

TEST(StartIndexWarning, AnIndexThatRunsAndHangsIsSaidWithWhatBringsItBack) {
  const core::Error refused =
      core::NewError("qdrant ensure collection: Put \"http://127.0.0.1:1/collections/vemo\": connection refused");
  struct Case {
    const char* name;
    core::Error err;
    bool own;
    std::string line;
  };
  const Case cases[] = {
      {"VE MO's own index holds the request", heldPastItsBound(), true,
       "warning: The search index VE MO started did not answer within 10 s: it runs but does not answer. VE MO starts "
       "anyway, and stops the index and starts it again by itself if it stays silent; Restart VE MO on the page does "
       "that now."},
      {"an index VE MO did not start holds the request", heldPastItsBound(), false,
       "warning: The search index did not answer within 10 s: it runs but does not answer. VE MO starts anyway; "
       "searches and imports wait until it answers, so restart the search index (Qdrant) where it runs."},
      // Nothing listens: the index is not running, which is not a hang.
      {"VE MO's own index refuses the connection", refused, true,
       "warning: " + refused.message() +
           " (VE MO starts anyway; if searches and imports keep failing, stop VE MO and start it again)"},
      {"another index refuses the connection", refused, false,
       "warning: " + refused.message() +
           " (VE MO starts anyway; if searches and imports keep failing, stop VE MO and start it again)"},
  };
  for (const Case& c : cases) EXPECT_EQ(startIndexWarning(c.err, 10s, c.own), c.line) << c.name;
}

}  // namespace
}  // namespace vemo::launcher
