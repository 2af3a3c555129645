#include "internal/core/call_time.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vemo::core {
namespace {

using Stretch = std::pair<CallClock::time_point, CallClock::time_point>;

struct Recorder {
  std::vector<Stretch> stretches;
  CallTimeHook hook = [this](CallClock::time_point b, CallClock::time_point e) { stretches.emplace_back(b, e); };
};

// A client method built on another, as a client would write it.
void inner(const CallTimeHook& hook) { CallTimer t(hook); }
void outer(const CallTimeHook& hook) {
  CallTimer t(hook);
  inner(hook);
  inner(hook);
}

TEST(CallTimer, NestedCallsBelongToTheOuterOne) {
  Recorder r;
  const CallClock::time_point before = CallClock::now();
  outer(r.hook);
  const CallClock::time_point after = CallClock::now();
  ASSERT_EQ(r.stretches.size(), 1u);
  EXPECT_LE(before, r.stretches[0].first);
  EXPECT_LE(r.stretches[0].first, r.stretches[0].second);
  EXPECT_LE(r.stretches[0].second, after);
  // The count of open calls is back to zero: the next call is measured.
  inner(r.hook);
  EXPECT_EQ(r.stretches.size(), 2u);
}

TEST(CallTimer, CallbacksAreLeftOutAndTheirOwnCallsMeasured) {
  Recorder r;
  std::vector<CallClock::time_point> inCallback;
  {
    CallTimer t(r.hook);
    for (int piece = 0; piece < 3; ++piece) {
      t.Pause();
      t.Pause();  // a second pause changes nothing
      inCallback.push_back(CallClock::now());
      inner(r.hook);  // the caller calls the client again from its callback
      t.Resume();
      t.Resume();
    }
  }
  // Four stretches of the outer call and one of each inner call, in order.
  ASSERT_EQ(r.stretches.size(), 7u);
  for (size_t i = 1; i < r.stretches.size(); ++i) EXPECT_LE(r.stretches[i - 1].second, r.stretches[i].first) << i;
  for (const CallClock::time_point at : inCallback) {
    for (size_t i : {0u, 2u, 4u, 6u}) {
      EXPECT_FALSE(r.stretches[i].first < at && at < r.stretches[i].second) << "the callback counted in stretch " << i;
    }
  }
  inner(r.hook);
  EXPECT_EQ(r.stretches.size(), 8u);
}

TEST(CallTimer, WithoutAHookNothingIsCounted) {
  Recorder r;
  {
    CallTimer unset(CallTimeHook{});
    unset.Pause();
    unset.Resume();
    inner(r.hook);  // not nested in an unmeasured call
  }
  EXPECT_EQ(r.stretches.size(), 1u);
}

}  // namespace
}  // namespace vemo::core
