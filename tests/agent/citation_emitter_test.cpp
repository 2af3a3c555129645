/*
 * Feeds pieces of a writer's output through the emitter and compares everything that reaches the
 * callback, in order. Token text is held back and turned into progress events that carry a running
 * word total, while events of other kinds pass through unchanged. The answer itself goes out
 * through sendFinal, as a token event. A recorder stands in for the callback, and the last test
 * does without one.
 */
#include "internal/agent/citation_emitter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vemo::agent {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// The callback keeps a pointer to the recorder, so the recorder must outlive the emitter built
// from it. Kind and text are copied into strings, since the views may end with the call.
struct citationEmitterRecorder {
  Events events;
  Emit emit() {
    return [this](std::string_view kind, std::string_view text) { events.emplace_back(kind, text); };
  }
};

std::pair<std::string, std::string> progress(int words) {
  return {"progress", "writing your answer \u2014 " + std::to_string(words) + " words so far"};
}

TEST(CitationSafeEmitter, CountsWordsAcrossPieces) {
  citationEmitterRecorder rec;
  auto e = citationSafeEmitter(rec.emit());
  e.filtered("token", "one two three ");
  e.filtered("token", "four five six seven ");
  e.filtered("token", "eight nine ");
  EXPECT_TRUE(rec.events.empty());
  e.filtered("token", "ten ");
  EXPECT_EQ(rec.events, (Events{progress(10)}));

  // A word split over two pieces counts once; Unicode white space separates.
  e.filtered("token", "elev");
  // "elev" and "en" make word 11, then come 12 and 13. The seven letters of the next piece reach
  // 20, the last one without a space behind it, so a word counts as soon as it begins.
  e.filtered("token", "en\u3000twelve\u00A0thirteen");
  EXPECT_EQ(rec.events.size(), 1u);
  e.filtered("token", " a b c d e f g");  // 20
  EXPECT_EQ(rec.events, (Events{progress(10), progress(20)}));
}

TEST(CitationSafeEmitter, OneEventPerStepAndOtherKindsPassThrough) {
  citationEmitterRecorder rec;
  auto e = citationSafeEmitter(rec.emit());
  std::string twentyFive;
  for (int i = 0; i < 25; ++i) twentyFive += "w ";
  e.filtered("token", twentyFive);
  e.filtered("status", "judging passages");
  // The next step is ten words after the last report, at 35, not at the next round number 30.
  e.filtered("token", "a b c d e f g h i");  // 34: below the step
  e.filtered("heartbeat", "");
  e.filtered("token", " j");  // 35
  EXPECT_EQ(rec.events, (Events{progress(25), {"status", "judging passages"}, {"heartbeat", ""}, progress(35)}));
}

TEST(CitationSafeEmitter, SecondAttemptKeepsCountingAndFinalIsSentOnce) {
  citationEmitterRecorder rec;
  auto e = citationSafeEmitter(rec.emit());
  auto writer = e.filtered;  // a copy shares the state, as the second attempt does
  e.filtered("token", "one two three four five six seven eight nine ten");
  writer("token", " eleven twelve");
  // The copy brings the shared total from 12 to 20. With a counter of its own it would have seen
  // ten words and reported 10 again.
  writer("token", " 13 14 15 16 17 18 19 20");
  // An empty final text sends nothing and does not use up the one send.
  e.sendFinal("");
  e.sendFinal("Settled answer [1].");
  EXPECT_EQ(rec.events, (Events{progress(10), progress(20), {"token", "Settled answer [1]."}}));
}

TEST(CitationSafeEmitter, WithoutCallbackNothingFails) {
  auto e = citationSafeEmitter(nullptr);
  // Eleven words pass the first step, so the progress path is reached without a callback too.
  e.filtered("token", "one two three four five six seven eight nine ten eleven");
  e.filtered("status", "x");
  e.sendFinal("text");
  SUCCEED();
}

}  // namespace
}  // namespace vemo::agent
