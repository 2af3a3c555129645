#include "internal/core/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 60s;

// Polls cond for up to kLong; for waiting until another thread has parked.
template <class F>
bool eventually(F cond) {
  for (auto limit = Clock::now() + kLong; Clock::now() < limit;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<std::unique_ptr<int>> ch;  // move-only values work
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(1)));  // nobody receiving
  EXPECT_EQ(ch.TryRecv().error(), ErrChanEmpty);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_OK(ch.Send(std::make_unique<int>(7)));
    sent.store(true);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load()) << "send completed without a receiver";
  auto v = ch.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, TrySendHandsToParkedReceiver) {
  Chan<int> ch;
  std::promise<Result<int>> got;
  std::thread receiver([&] { got.set_value(ch.Recv(Context::Background())); });
  // TrySend succeeds once the receiver is parked, and only then.
  EXPECT_TRUE(eventually([&] { return ch.TrySend(5); }));
  receiver.join();
  auto r = got.get_future().get();
  ASSERT_OK(r);
  EXPECT_EQ(*r, 5);
}

TEST(Chan, CancelledSendDropsValue) {
  struct Case {
    std::string name;
    std::size_t capacity;
  };
  for (const Case& c : {Case{"unbuffered", 0}, Case{"full slot", 1}}) {
    Chan<int> ch(c.capacity);
    if (c.capacity == 1) {
      ASSERT_TRUE(ch.TrySend(1)) << c.name;
    }
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(10ms);
      cancel(NewError("client gone"));
    });
    EXPECT_EQ(ch.Send(ctx, 2), ErrCanceled) << c.name;
    canceller.join();
    if (c.capacity == 1) {
      EXPECT_EQ(*ch.TryRecv(), 1) << c.name;
    }
    EXPECT_EQ(ch.TryRecv().error(), ErrChanEmpty) << c.name << ": dropped value was delivered";

    auto [timed, cancelTimed] = WithTimeout(Context::Background(), 10ms);
    if (c.capacity == 1) {
      ASSERT_TRUE(ch.TrySend(1)) << c.name;
    }
    EXPECT_EQ(ch.Send(timed, 3), ErrDeadlineExceeded) << c.name;
  }

  // An ended context fails the send even when a slot is free.
  Chan<int> free(1);
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(free.Send(ended, 1), ErrCanceled);
  EXPECT_EQ(free.Len(), 0u);
}

TEST(Chan, OneSlotHandOff) {
  Chan<int> ch(1);
  EXPECT_OK(ch.Send(1));  // free slot: no receiver needed
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.Len(), 1u);

  // A sender blocked on the full slot moves into it when it frees up.
  std::thread sender([&] { EXPECT_OK(ch.Send(3)); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(*ch.Recv(), 1);
  sender.join();
  EXPECT_EQ(*ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv().error(), ErrChanEmpty);
}

TEST(Chan, CloseWakesEveryoneAndDrains) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::promise<Error> blockedSend;
  std::thread sender([&] { blockedSend.set_value(ch.Send(2)); });
  std::this_thread::sleep_for(5ms);
  ch.Close();
  ch.Close();  // harmless
  sender.join();
  EXPECT_EQ(blockedSend.get_future().get(), ErrChanClosed);
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(ch.Send(3), ErrChanClosed);
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.Recv(), 1);  // buffered values survive the close
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_EQ(ch.Recv(Context::Background()).error(), ErrChanClosed);
  EXPECT_EQ(ch.TryRecv().error(), ErrChanClosed);
  EXPECT_EQ(ch.RecvFor(1ms).error(), ErrChanClosed);

  Chan<int> unbuffered;
  std::promise<std::optional<int>> blockedRecv;
  std::thread receiver([&] { blockedRecv.set_value(unbuffered.Recv()); });
  std::this_thread::sleep_for(5ms);
  unbuffered.Close();
  receiver.join();
  EXPECT_FALSE(blockedRecv.get_future().get().has_value());
}

TEST(Chan, ReceiveWithTimeoutOrContext) {
  Chan<std::string> ch;
  auto start = Clock::now();
  EXPECT_EQ(ch.RecvFor(10ms).error(), ErrChanEmpty);
  EXPECT_GE(Clock::now() - start, 10ms);

  std::thread sender([&] { EXPECT_OK(ch.Send("late")); });
  auto r = ch.RecvFor(kLong);
  sender.join();
  ASSERT_OK(r);
  EXPECT_EQ(*r, "late");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(ch.Recv(ctx).error(), ErrDeadlineExceeded);
  // The receiver left: a send now finds nobody.
  EXPECT_FALSE(ch.TrySend("x"));
}

TEST(Select, PicksReadyClosedOrContext) {
  Chan<int> a(1);
  Chan<std::string> b;
  std::optional<int> av;
  std::optional<std::string> bv;

  EXPECT_EQ(TrySelect({SelectRecv(a, av), SelectRecv(b, bv)}), kSelectNone);
  ASSERT_TRUE(a.TrySend(4));
  EXPECT_EQ(Select(Context::Background(), {SelectRecv(a, av), SelectRecv(b, bv)}), 0);
  EXPECT_EQ(av, 4);

  // Blocks until a sender on an unbuffered channel meets it.
  std::thread sender([&] { EXPECT_OK(b.Send("hello")); });
  EXPECT_EQ(Select(Context::Background(), {SelectRecv(a, av), SelectRecv(b, bv)}), 1);
  EXPECT_EQ(bv, "hello");
  EXPECT_FALSE(av.has_value());
  sender.join();

  // A closed channel is ready; its out stays empty.
  b.Close();
  EXPECT_EQ(Select(Context::Background(), {SelectRecv(a, av), SelectRecv(b, bv)}), 1);
  EXPECT_FALSE(bv.has_value());

  Chan<int> idle;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(Select(ctx, {SelectRecv(a, av), SelectRecv(idle, av)}), kSelectNone);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  // It left no receiver behind on either channel.
  EXPECT_FALSE(idle.TrySend(1));
  ASSERT_TRUE(a.TrySend(1));
  EXPECT_EQ(a.Len(), 1u);
}

TEST(Select, DoesNotStarveAReadyCase) {
  Chan<int> a(1), b(1);
  std::optional<int> av, bv;
  int hits[2] = {0, 0};
  for (int i = 0; i < 400; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    int k = Select(Context::Background(), {SelectRecv(a, av), SelectRecv(b, bv)});
    ASSERT_TRUE(k == 0 || k == 1);
    ++hits[k];
  }
  EXPECT_GT(hits[0], 50);
  EXPECT_GT(hits[1], 50);
}

// Producers send numbered values on unbuffered channels, some under contexts
// that are cancelled midway; consumers select over all channels. Every value
// whose send succeeded arrives exactly once; no dropped value arrives.
TEST(ChanRace, EveryValueOnceAndDroppedOnesNever) {
  constexpr int kChans = 3;
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 300;
  std::vector<Chan<int>> chans(kChans);
  auto [consumerCtx, stopConsumers] = WithCancel(Context::Background());

  std::mutex mu;
  std::multiset<int> received, delivered;
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      std::optional<int> v0, v1, v2;
      for (;;) {
        int k = Select(consumerCtx, {SelectRecv(chans[0], v0), SelectRecv(chans[1], v1), SelectRecv(chans[2], v2)});
        if (k == kSelectNone) return;
        const std::optional<int>& v = k == 0 ? v0 : k == 1 ? v1 : v2;
        ASSERT_TRUE(v.has_value());
        std::lock_guard lk(mu);
        received.insert(*v);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      auto [ctx, cancel] = WithCancel(Context::Background());
      for (int i = 0; i < kPerProducer; ++i) {
        if (p % 2 == 1 && i == kPerProducer / 2) cancel();
        int value = p * kPerProducer + i;
        Context sendCtx = ctx;
        Error err;
        if (i % 7 == 3) {
          // A very short deadline races the rendezvous.
          auto [t, c] = WithTimeout(ctx, std::chrono::microseconds(20));
          err = chans[i % kChans].Send(t, value);
        } else {
          err = chans[i % kChans].Send(sendCtx, value);
        }
        if (err.ok()) {
          std::lock_guard lk(mu);
          delivered.insert(value);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Every successful send has been taken by now, so stopping loses nothing.
  stopConsumers();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(received, delivered);
  EXPECT_GE(delivered.size(), static_cast<std::size_t>(kProducers * kPerProducer / 2));
  for (auto& ch : chans) EXPECT_EQ(ch.TryRecv().error(), ErrChanEmpty);
}

TEST(ChanRace, CloseRacesSendersAndReceivers) {
  for (int round = 0; round < 20; ++round) {
    Chan<int> ch(round % 2);
    std::atomic<int> sent{0}, got{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          if (ch.Send(i).ok()) sent.fetch_add(1);
        }
      });
      threads.emplace_back([&] {
        while (ch.Recv()) got.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
    ch.Close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent.load(), got.load()) << "round " << round;
  }
}

TEST(Ticker, SlowReceiverLosesTicks) {
  Ticker ticker(2ms);
  std::this_thread::sleep_for(200ms);  // ~100 periods without receiving
  auto beforeDrain = Clock::now();
  auto stale = ticker.C().RecvFor(kLong);
  ASSERT_OK(stale);
  auto next = ticker.C().RecvFor(kLong);
  ASSERT_OK(next);
  // The next tick is fresh, not one saved up while nobody listened (those
  // would date from the first few milliseconds). A tick stamped just before
  // the drain may be sent just after it, so the bound leaves room for a
  // ticker thread that a loaded machine held back.
  EXPECT_GE(*next, beforeDrain - 150ms);
}

TEST(Ticker, StopEndsTicksAndResetRestarts) {
  Ticker ticker(2ms);
  Chan<Clock::time_point> c = ticker.C();
  ASSERT_OK(c.RecvFor(kLong));
  ASSERT_OK(c.RecvFor(kLong));
  std::this_thread::sleep_for(5ms);  // let the slot fill: Stop must not hang on it
  ticker.Stop();
  ticker.Stop();
  (void)c.TryRecv();  // a tick may have been pending
  EXPECT_EQ(c.RecvFor(20ms).error(), ErrChanEmpty);

  ticker.Reset(3ms);
  auto before = Clock::now();
  auto tick = c.RecvFor(kLong);
  ASSERT_OK(tick);
  EXPECT_GE(*tick, before);
}

TEST(Ticker, TickersShareOneClockWithoutHoldingEachOtherBack) {
  // A ticker due in an hour is the clock's earliest entry; one made after
  // it with a short period must still tick on time, and stopping either
  // leaves the other's schedule alone.
  Ticker slow(1h);
  Ticker fast(2ms);
  ASSERT_OK(fast.C().RecvFor(kLong));
  ASSERT_OK(fast.C().RecvFor(kLong));
  fast.Stop();
  // Let the clock pass the stopped ticker's next time and sleep towards the
  // hour, so that the new ticker must wake it.
  std::this_thread::sleep_for(20ms);
  Ticker other(3ms);
  ASSERT_OK(other.C().RecvFor(kLong));
  slow.Stop();
  ASSERT_OK(other.C().RecvFor(kLong));
  EXPECT_EQ(slow.C().TryRecv().error(), ErrChanEmpty);
  fast.Reset(2ms);
  ASSERT_OK(fast.C().RecvFor(kLong));
}

}  // namespace
}  // namespace vemo::core
