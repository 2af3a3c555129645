/*
 * Checks contexts that end through a cancel call, a deadline or their parent, and that keep one
 * final pair of error and cause from then on. The error says how a context ended, while the cause
 * carries the reason given by whoever ended it and falls back to the error when none was given.
 * Most tests derive a small tree, end one node and read the state of the nodes above and below it.
 * Others register OnDone callbacks and check how Stop, handle lifetime and the ending thread
 * decide whether they run. The ContextRace tests repeat these steps with threads competing, so
 * they assert what must hold whichever side wins.
 */
#include "internal/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

using namespace std::chrono_literals;

// Also used as a lookup key: WithValue and Value take a pointer, so the address of this constant
// serves wherever a test needs some key.
const Error errBudget = NewError("budget exhausted");
const Error errShutdown = NewError("server shutting down");

// Long enough that a test never sees it expire by accident.
constexpr auto kContextLong = 60s;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_OK(bg.Err());
  EXPECT_OK(bg.Cause());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_EQ(bg.Value(&errBudget), nullptr);

  bool ran = false;
  DoneRegistration reg = bg.OnDone([&] { ran = true; });
  // Stop returns true when it removed the callback before it could run.
  EXPECT_TRUE(reg.Stop());
  EXPECT_FALSE(ran);
  EXPECT_OK(Sleep(bg, 1ms));
}

TEST(Context, CancelAndCause) {
  struct Case {
    std::string name;
    Error firstCause;
    Error wantCause;
  };
  // An empty Error as cause counts as none given, so Cause falls back to ErrCanceled; errShutdown
  // comes back as it is.
  const std::vector<Case> cases = {
      {"no cause", Error(), ErrCanceled},
      {"with cause", errShutdown, errShutdown},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    EXPECT_OK(ctx.Err()) << c.name;
    EXPECT_OK(ctx.Cause()) << c.name;
    cancel(c.firstCause);
    EXPECT_EQ(ctx.Err(), ErrCanceled) << c.name;
    EXPECT_EQ(ctx.Err().message(), "context canceled") << c.name;
    EXPECT_EQ(ctx.Cause(), c.wantCause) << c.name;
    // The first cancellation wins; later calls change nothing.
    cancel(errBudget);
    cancel();
    EXPECT_EQ(ctx.Err(), ErrCanceled) << c.name;
    EXPECT_EQ(ctx.Cause(), c.wantCause) << c.name;
    EXPECT_EQ(ctx.Wait(), ErrCanceled) << c.name;
    // The result tells whether the context has ended, not whether time ran out, so a zero wait
    // gives true here.
    EXPECT_TRUE(ctx.WaitFor(0ms)) << c.name;
  }
}

TEST(Context, ParentEndsChildrenWithItsErrorAndCause) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // This value layer has no cancel of its own; it sits in the chain to show that the parent's end
  // passes through it to grandchild.
  Context valued = WithValue(child, &errBudget, 7);
  auto [grandchild, cancelGrandchild] = WithTimeout(valued, kContextLong);
  auto [sibling, cancelSibling] = WithCancel(parent);

  // Cancelling a child leaves the parent and its siblings running.
  cancelSibling();
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_OK(parent.Err());
  EXPECT_OK(child.Err());

  cancelParent(errShutdown);
  for (const Context* c : {&child, &valued, &grandchild}) {
    EXPECT_EQ(c->Err(), ErrCanceled);
    EXPECT_EQ(c->Cause(), errShutdown);
  }

  // A child made from an ended parent is ended at once.
  auto [late, cancelLate] = WithCancel(grandchild);
  EXPECT_EQ(late.Err(), ErrCanceled);
  EXPECT_EQ(late.Cause(), errShutdown);
  // Its own cause, errBudget, must not appear: the parent had ended before this deadline was set,
  // so the parent's error and cause win.
  auto [lateDeadline, cancelLateDeadline] = WithTimeoutCause(parent, kContextLong, errBudget);
  EXPECT_EQ(lateDeadline.Err(), ErrCanceled);
  EXPECT_EQ(lateDeadline.Cause(), errShutdown);
}

TEST(Context, DeadlineFiresWithCause) {
  struct Case {
    std::string name;
    Error cause;
    Error wantCause;
  };
  const std::vector<Case> cases = {
      {"plain", Error(), ErrDeadlineExceeded},
      {"budget", errBudget, errBudget},
  };
  for (const auto& c : cases) {
    // Taken before the context is made, so its deadline is at least start + 20ms. Read afterwards,
    // start could be later than the moment the timeout was counted from, and the checks below
    // could fail.
    auto start = Clock::now();
    auto [ctx, cancel] = WithTimeoutCause(Context::Background(), 20ms, c.cause);
    ASSERT_TRUE(ctx.Deadline().has_value()) << c.name;
    EXPECT_GE(*ctx.Deadline(), start + 20ms) << c.name;
    // Wait reports the error and not the cause, so both cases expect the same value here and
    // differ only in Cause.
    EXPECT_EQ(ctx.Wait(), ErrDeadlineExceeded) << c.name;
    EXPECT_GE(Clock::now(), start + 20ms) << c.name;
    EXPECT_EQ(ctx.Err().message(), "context deadline exceeded") << c.name;
    EXPECT_EQ(ctx.Cause(), c.wantCause) << c.name;
    // Cancelling after the deadline changes nothing.
    cancel(errShutdown);
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded) << c.name;
    EXPECT_EQ(ctx.Cause(), c.wantCause) << c.name;
  }
}

TEST(Context, DeadlineFiresWithoutAnyonePolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::promise<std::thread::id> ranOn;
  // A slow machine may pass the deadline before the callback is registered;
  // then it runs at once inside OnDone, and the timer has still done its job.
  const std::thread::id testThread = std::this_thread::get_id();
  // True only while OnDone is being called, so a callback run inside that call sees true and a
  // later one on this thread would see false.
  bool registering = true;  // only read by the callback on this thread
  bool ranWhileRegistering = false;
  DoneRegistration reg = ctx.OnDone([&] {
    if (std::this_thread::get_id() == testThread) ranWhileRegistering = registering;
    ranOn.set_value(std::this_thread::get_id());
  });
  registering = false;
  // The callback may have set the value already; the promise's shared state keeps it until it is
  // read.
  auto fut = ranOn.get_future();
  // Nothing here waits on ctx; the timer thread must end it by itself.
  ASSERT_EQ(fut.wait_for(kContextLong), std::future_status::ready);
  // Passes in two cases: another thread ran the callback, or this thread ran it inside OnDone. A
  // callback run later on this thread, for instance from wait_for, would fail both halves.
  EXPECT_TRUE(fut.get() != std::this_thread::get_id() || ranWhileRegistering);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, DeadlineExtremes) {
  // Far in the future: saturates instead of overflowing, and stays pending.
  auto [far, cancelFar] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_EQ(far.Deadline(), Clock::time_point::max());
  EXPECT_FALSE(far.WaitFor(2ms));
  EXPECT_OK(far.Err());

  // In the past: ended at once.
  auto [ctx, cancel] = WithDeadlineCause(Context::Background(), Clock::now() - 1s, errBudget);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), errBudget);
  // A zero timeout counts as already passed, so no wait is needed before reading the error. With
  // no cause given, the cause equals the error.
  auto [zero, cancelZero] = WithTimeout(Context::Background(), 0s);
  EXPECT_EQ(zero.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(zero.Cause(), ErrDeadlineExceeded);
}

TEST(Context, EffectiveDeadlineIsTheEarliest) {
  // One reading of the clock feeds each deadline compared below, so they can be checked for exact
  // equality.
  auto now = Clock::now();
  auto [parent, cancelParent] = WithDeadlineCause(Context::Background(), now + 20ms, errBudget);
  // A later deadline below an earlier one keeps the parent's deadline and cause.
  auto [later, cancelLater] = WithDeadlineCause(parent, now + kContextLong, errShutdown);
  // Has no deadline of its own and sits below a value layer, yet must report the parent's.
  auto [plain, cancelPlain] = WithCancel(WithValue(parent, &errBudget, 1));
  EXPECT_EQ(later.Deadline(), now + 20ms);
  EXPECT_EQ(plain.Deadline(), now + 20ms);
  EXPECT_EQ(later.Wait(), ErrDeadlineExceeded);
  EXPECT_EQ(later.Cause(), errBudget);
  EXPECT_EQ(plain.Cause(), errBudget);

  // An earlier deadline below a later one fires on its own, with its own
  // cause, and leaves the parent running.
  auto [longParent, cancelLongParent] = WithTimeoutCause(Context::Background(), kContextLong, errBudget);
  // Due after 10ms under a parent due after 60s. It was given no cause, so it must end with
  // ErrDeadlineExceeded and not borrow the parent's errBudget.
  auto [earlier, cancelEarlier] = WithDeadline(longParent, now + 10ms);
  EXPECT_EQ(earlier.Deadline(), now + 10ms);
  EXPECT_EQ(earlier.Wait(), ErrDeadlineExceeded);
  EXPECT_EQ(earlier.Cause(), ErrDeadlineExceeded);
  EXPECT_OK(longParent.Err());
}

TEST(Context, EndedContextNeverChanges) {
  auto [ctx, cancel] = WithTimeoutCause(Context::Background(), 15ms, errBudget);
  cancel();
  // Read once and kept, so the state after the sleep can be compared with what was seen first,
  // whichever way the context ended.
  Error err = ctx.Err(), cause = ctx.Cause();
  // Normally the cancel comes first; a very slow machine may reach the
  // deadline before it. Either way the pair is consistent and final.
  if (err == ErrCanceled) {
    EXPECT_EQ(cause, ErrCanceled);
  } else {
    EXPECT_EQ(err, ErrDeadlineExceeded);
    EXPECT_EQ(cause, errBudget);
  }
  // The deadline was 15ms after creation, so a timer that still acted on a cancelled context would
  // have done so by now.
  std::this_thread::sleep_for(30ms);  // past the deadline
  EXPECT_EQ(ctx.Err(), err);
  EXPECT_EQ(ctx.Cause(), cause);
}

TEST(Context, ValuesShadowAndSurviveWithoutCancel) {
  // Both keys hold 0 on purpose: a lookup goes by address, so equal contents must not make them
  // the same key.
  static const int keyUser = 0;
  static const int keyTrace = 0;
  Context base = WithValue(Context::Background(), &keyUser, std::string("ada"));
  base = WithValue(base, &keyTrace, 42);
  // A deadline layer between the two writes of keyUser shows that lookups pass through it, and
  // that the inner value hides the outer one only from shadow downwards.
  auto [ctx, cancel] = WithTimeout(base, kContextLong);
  Context shadow = WithValue(ctx, &keyUser, std::string("grace"));

  ASSERT_NE(shadow.ValueAs<std::string>(&keyUser), nullptr);
  EXPECT_EQ(*shadow.ValueAs<std::string>(&keyUser), "grace");
  EXPECT_EQ(*ctx.ValueAs<std::string>(&keyUser), "ada");
  EXPECT_EQ(*shadow.ValueAs<int>(&keyTrace), 42);
  EXPECT_EQ(shadow.ValueAs<int>(&keyUser), nullptr);  // wrong type
  EXPECT_EQ(shadow.Value(&errBudget), nullptr);       // absent key

  // Keeps the values but drops the deadline and the link to the cancel, so cancelling ctx below
  // ends shadow and leaves detached running.
  Context detached = WithoutCancel(shadow);
  EXPECT_EQ(*detached.ValueAs<std::string>(&keyUser), "grace");
  EXPECT_FALSE(detached.Deadline().has_value());
  cancel(errShutdown);
  EXPECT_EQ(shadow.Cause(), errShutdown);
  EXPECT_OK(detached.Err());
  EXPECT_OK(detached.Cause());
  // A detached context can be the parent of new ones, which start out running and still find the
  // old values.
  auto [below, cancelBelow] = WithCancel(detached);
  EXPECT_OK(below.Err());
  EXPECT_EQ(*below.ValueAs<int>(&keyTrace), 42);
}

TEST(Context, OnDoneRunsOnceOnTheCancellingThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  std::thread::id ranOn;
  DoneRegistration reg = ctx.OnDone([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
    EXPECT_EQ(ctx.Err(), ErrCanceled);  // the context has ended before f runs
  });
  // The join makes the callback's writes to runs and ranOn visible here, which is why plain
  // variables are enough.
  std::thread([&] { cancel(); }).join();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.Stop());  // already ran

  // On an ended context f runs at once, here.
  DoneRegistration late = ctx.OnDone([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(late.Stop());
}

TEST(Context, OnDoneStopAndRelease) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int stopped = 0, dropped = 0, kept = 0, moved = 0;
  DoneRegistration a = ctx.OnDone([&] { ++stopped; });
  // Its handle stays alive across the cancel, so this callback runs; it is the control for the
  // ones that must not.
  DoneRegistration c = ctx.OnDone([&] { ++kept; });
  {
    DoneRegistration b = ctx.OnDone([&] { ++dropped; });
  }  // destroyed: unregistered
  // Starts out empty and takes over a registration below. It outlives the inner block, so the
  // callback must still be registered when cancel is called.
  DoneRegistration m;
  {
    DoneRegistration tmp = ctx.OnDone([&] { ++moved; });
    m = std::move(tmp);  // the moved-from handle no longer owns it
  }
  EXPECT_TRUE(a.Stop());
  // The first Stop already removed the callback, so the second has nothing left to prevent and
  // returns false.
  EXPECT_FALSE(a.Stop());
  cancel();
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(moved, 1);
}

TEST(Context, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Holds the test back until the callback has started. Otherwise Stop might come first, remove it
  // and return true.
  std::latch entered(1);
  std::atomic<bool> release{false}, finished{false};
  DoneRegistration reg = ctx.OnDone([&] {
    entered.count_down();
    while (!release.load()) std::this_thread::yield();
    finished.store(true);
  });
  // Cancel runs the callback on its own thread, and this callback spins until released, so it
  // can't be called from the test thread.
  std::thread canceller([&] { cancel(); });
  entered.wait();
  // The release has to come from a third thread, because the test thread is blocked in Stop until
  // the callback ends. The 10ms delay gives Stop time to get there first.
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    release.store(true);
  });
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished.load());  // Stop returned only after f did
  canceller.join();
  releaser.join();
}

TEST(Context, StopFromInsideCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared before the callback is registered because the callback reaches its own handle through
  // this variable.
  DoneRegistration reg;
  int runs = 0;
  reg = ctx.OnDone([&] {
    ++runs;
    // Stop normally waits for a running callback, but from inside it that would mean waiting for
    // itself. It must return false at once instead.
    EXPECT_FALSE(reg.Stop());
    // Deriving from and cancelling the ending context from inside is fine too.
    auto [child, cancelChild] = WithCancel(ctx);
    EXPECT_EQ(child.Err(), ErrCanceled);
    // The context has already ended, so this nested call must neither run the callback again nor
    // block.
    cancel();
  });
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, ChildrenUnregisterFromLongLivedParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  // Compared with the count at the end, so timers left pending by something else don't disturb the
  // result.
  std::size_t timersBefore = detail::PendingTimerCount();
  for (int i = 0; i < 100; ++i) {
    auto [c, cancel] = WithTimeout(parent, kContextLong);
    auto [d, cancelD] = WithCancel(WithValue(c, &errBudget, i));
    // Only direct children count: d hangs below c through a value layer, so the parent sees 1 and
    // c sees 1.
    EXPECT_EQ(detail::ChildCount(parent), 1u);
    EXPECT_EQ(detail::ChildCount(c), 1u);
    if (i % 2 == 0) cancel();  // cancelled, then dropped
    // Odd rounds are dropped without a cancel: the destructor unregisters.
  }
  // Every round adds one child and one 60s timer, so a missed removal would leave entries behind
  // here and in the timer count.
  EXPECT_EQ(detail::ChildCount(parent), 0u);
  EXPECT_EQ(detail::PendingTimerCount(), timersBefore);

  {
    auto [c, cancel] = WithCancel(parent);
    CancelScope scope(cancel);
    EXPECT_EQ(detail::ChildCount(parent), 1u);
    auto [kept, cancelKept] = WithCancel(parent);
    cancelKept();  // still held, but cancelled: unregistered
    // Of the two children made in this block only c still counts; kept left the list when it was
    // cancelled, though its handle is alive.
    EXPECT_EQ(detail::ChildCount(parent), 1u);
  }
  EXPECT_EQ(detail::ChildCount(parent), 0u);
  // WithValue adds nothing to the parent's bookkeeping.
  Context v = WithValue(parent, &errBudget, 1);
  EXPECT_EQ(detail::ChildCount(parent), 0u);
}

TEST(Context, CancelScopeCancelsOnExit) {
  Context saved;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    CancelScope scope(cancel);
    // A copy shares its state with ctx, so it can show after the block that the scope's destructor
    // cancelled it.
    saved = ctx;
    EXPECT_OK(saved.Err());
  }
  EXPECT_EQ(saved.Err(), ErrCanceled);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  EXPECT_OK(Sleep(Context::Background(), 2ms));
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    // Sleep returns the context's error and not its cause, so the check below expects ErrCanceled
    // although errShutdown is passed here.
    cancel(errShutdown);
  });
  // The largest duration must neither overflow nor return at once.
  EXPECT_EQ(Sleep(ctx, Clock::duration::max()), ErrCanceled);
  t.join();
  auto [short_, cancelShort] = WithTimeout(Context::Background(), 5ms);
  EXPECT_EQ(Sleep(short_, kContextLong), ErrDeadlineExceeded);
}

TEST(Context, WaitUntilTimesOutWhileRunning) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  // A time already past makes WaitUntil return at once. The answer follows the context's state:
  // false while it runs, true after the cancel below.
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() - 1ms));
  cancel();
  EXPECT_TRUE(ctx.WaitUntil(Clock::now() - 1ms));
}

// ---- Races: run these under the thread and address sanitizers. ----

TEST(ContextRace, ManyCancellersAndWaitersAgree) {
  constexpr int kRounds = 20;
  constexpr int kWaiters = 4;
  constexpr int kCancellers = 4;
  // One distinct cause per canceller, indexed by its number, so this list needs at least
  // kCancellers entries.
  const std::vector<Error> causes = {NewError("c0"), NewError("c1"), NewError("c2"), NewError("c3")};
  for (int round = 0; round < kRounds; ++round) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [ctx, cancel] = WithCancelCause(parent);
    std::atomic<int> callbackRuns{0};
    DoneRegistration reg = ctx.OnDone([&] { callbackRuns.fetch_add(1); });
    // Counts 4 waiters, 4 cancellers and this thread, 9 in all. The number must match the
    // arrivals, or every thread would wait forever.
    std::latch start(kWaiters + kCancellers + 1);
    // Each waiter writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<Error> seenErr(kWaiters), seenCause(kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        seenErr[i] = ctx.Wait();
        seenCause[i] = ctx.Cause();
      });
    }
    for (int i = 0; i < kCancellers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        cancel(causes[i]);
      });
    }
    start.arrive_and_wait();
    // Even rounds add the parent as one more competitor, with errShutdown as its cause.
    if (round % 2 == 0) cancelParent(errShutdown);
    for (auto& t : threads) t.join();
    EXPECT_EQ(callbackRuns.load(), 1);
    Error cause = ctx.Cause();
    // Any competitor may win, so the test accepts each possible cause here, then demands below
    // that every waiter saw that same one.
    bool known = cause == errShutdown;
    for (const Error& c : causes) known = known || cause == c;
    EXPECT_TRUE(known) << cause.message();
    for (int i = 0; i < kWaiters; ++i) {
      EXPECT_EQ(seenErr[i], ErrCanceled);
      EXPECT_EQ(seenCause[i], cause);
    }
  }
}

TEST(ContextRace, ChildrenComeAndGoWhileParentEnds) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  for (int round = 0; round < 10; ++round) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          // Every third context gets a timeout of 50us times i % 7: none at i = 0, 150us at i = 3,
          // 300us at i = 6. Some are thus ended from the start and others expire during the round.
          auto [c, cancel] =
              (i % 3 == 0) ? WithTimeout(parent, std::chrono::microseconds(50 * (i % 7))) : WithCancel(parent);
          std::atomic<int> runs{0};
          DoneRegistration reg = c.OnDone([&] { runs.fetch_add(1); });
          if ((i + t) % 4 == 0) cancel();
          // This can't hang, because the main thread cancels the parent in every round. For t = 0
          // and i = 5 there is neither a timer nor a cancel, so only the parent ends the wait.
          if (i % 5 == 0) c.Wait();  // ends through cancel, deadline or the parent
          // Stop either prevents the callback or returns after it has run.
          bool prevented = reg.Stop();
          EXPECT_EQ(runs.load(), prevented ? 0 : 1);
        }
      });
    }
    start.arrive_and_wait();
    // Grows from 0 to 1800us over the rounds, so the parent ends at different points of the
    // threads' work.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    cancelParent();
    for (auto& t : threads) t.join();
    EXPECT_EQ(detail::ChildCount(parent), 0u);
  }
}

TEST(ContextRace, DeadlineAgainstCancel) {
  constexpr int kContexts = 300;
  std::vector<WithCancelResult> ctxs;
  std::vector<DoneRegistration> regs;
  // Sized once at the start, since atomics can't be moved and the callbacks refer to the elements.
  std::vector<std::atomic<int>> runs(kContexts);
  std::atomic<int> total{0};
  ctxs.reserve(kContexts);
  for (int i = 0; i < kContexts; ++i) {
    // Deadlines run from 100us for the first context to 3090us for the last.
    ctxs.push_back(WithTimeoutCause(Context::Background(), std::chrono::microseconds(100 + 10 * i), errBudget));
    regs.push_back(ctxs.back().ctx.OnDone([&, i] {
      runs[i].fetch_add(1);
      total.fetch_add(1);
    }));
  }
  std::thread canceller([&] {
    // Goes from the latest deadline down while the timers fire from the earliest up, so the two
    // should meet somewhere in the list and compete there.
    for (int i = kContexts - 1; i >= 0; --i) ctxs[i].cancel(errShutdown);
  });
  canceller.join();
  // Callbacks run after the context is marked ended, so wait for them.
  for (auto limit = Clock::now() + kContextLong; total.load() < kContexts && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < kContexts; ++i) {
    const Context& c = ctxs[i].ctx;
    EXPECT_EQ(runs[i].load(), 1) << i;
    // Either side may win, but error and cause must come from the same one: a deadline with
    // errShutdown would be a mixed pair.
    if (c.Err() == ErrDeadlineExceeded) {
      EXPECT_EQ(c.Cause(), errBudget) << i;
    } else {
      EXPECT_EQ(c.Err(), ErrCanceled) << i;
      EXPECT_EQ(c.Cause(), errShutdown) << i;
    }
  }
  regs.clear();
  ctxs.clear();
  // Expects zero outright, so a timer left pending by an earlier test in the same process would
  // also fail this check.
  EXPECT_EQ(detail::PendingTimerCount(), 0u);
}

}  // namespace
}  // namespace vemo::core
