/*
 * Exercises the locks and run-once helpers with real threads. The RWMutex tests cover who may
 * share the lock, that a waiting writer goes ahead of new readers, and that data under the lock
 * stays consistent. The Once and OnceValues tests check that a function runs a single time and
 * that its result reaches all callers. Latches and joins set the order where the outcome depends
 * on it, and results are read after the threads have been joined.
 */
#include "internal/core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

using namespace std::chrono_literals;

// Spins until a writer is queued in Lock: TryRLock starts failing then.
// False when TryRLock still succeeds long after the writer must be waiting.
bool waitForQueuedWriter(RWMutex& mu) {
  auto limit = std::chrono::steady_clock::now() + 2s;
  while (mu.TryRLock()) {
    // A successful probe is itself a read lock and must be given back, or the probing would keep
    // the writer out.
    mu.RUnlock();
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RWMutex, TryLocksReflectHolders) {
  RWMutex mu;
  ASSERT_TRUE(mu.TryRLock());
  EXPECT_TRUE(mu.TryRLock());  // readers share
  EXPECT_FALSE(mu.TryLock());  // a writer does not join readers
  // One of the two read locks remains after this, so the next TryLock still has to fail; the lock
  // becomes free with the second RUnlock.
  mu.RUnlock();
  EXPECT_FALSE(mu.TryLock());
  mu.RUnlock();

  ASSERT_TRUE(mu.TryLock());
  EXPECT_FALSE(mu.TryLock());
  EXPECT_FALSE(mu.TryRLock());
  mu.Unlock();
  // Succeeds only if the failed attempts above left no trace in the lock.
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(RWMutex, WaitingWriterBlocksNewReaders) {
  RWMutex mu;
  // The log has its own mutex, so that recording events does not depend on the lock being tested.
  std::mutex logMu;
  std::vector<std::string> log;
  auto note = [&](std::string s) {
    std::lock_guard lk(logMu);
    log.push_back(std::move(s));
  };

  mu.RLock();  // an existing reader
  std::thread writer([&] {
    mu.Lock();
    note("writer in");
    // Staying inside for a while gives the reader a chance to break in between the two entries if
    // exclusion does not hold.
    std::this_thread::sleep_for(5ms);
    note("writer out");
    mu.Unlock();
  });
  // Once the writer is queued, TryRLock fails although only readers hold the lock.
  EXPECT_TRUE(waitForQueuedWriter(mu)) << "TryRLock kept succeeding while a writer waited";
  EXPECT_FALSE(mu.TryLock());

  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    std::shared_lock lk(mu);
    readerIn.store(true);
    note("reader in");
  });
  // Gives a reader that wrongly gets in time to show itself. If it is slow to start, the check
  // below still passes, so the sleep cannot cause a false failure.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(readerIn.load()) << "a new reader overtook the waiting writer";
  // Releasing the first read lock lets the writer in; the reader queued behind it follows when the
  // writer unlocks.
  mu.RUnlock();
  writer.join();
  reader.join();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "writer in");
  EXPECT_EQ(log[1], "writer out");
  EXPECT_EQ(log[2], "reader in");
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(RWMutex, ReadersQueuedBehindWriterAllGetIn) {
  RWMutex mu;
  mu.Lock();
  constexpr int kReaders = 4;
  std::latch inside(kReaders);
  std::latch leave(1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::shared_lock lk(mu);
      inside.count_down();
      leave.wait();  // all readers must hold the lock at the same time
    });
  }
  // Gives the readers time to queue behind the writer. A late one still gets in, so the result
  // does not depend on the length of the sleep.
  std::this_thread::sleep_for(5ms);
  mu.Unlock();
  // Each reader holds the lock until leave opens, so this would hang if the lock let in one reader
  // at a time.
  inside.wait();
  EXPECT_FALSE(mu.TryLock());
  leave.count_down();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(RWMutex, StressKeepsInvariant) {
  RWMutex mu;
  long a = 0, b = 0;  // equal whenever no writer holds the lock
  std::atomic<bool> broken{false};
  constexpr int kIters = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIters; ++i) {
        std::unique_lock lk(mu);
        // Both counters are plain integers with nothing but the lock to protect them; two
        // overlapping writers could lose increments, which the final totals would reveal.
        ++a;
        ++b;
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        // Mixes the two ways of taking a read lock. A failed TryRLock is normal while a writer is
        // active or waiting, so that round is skipped.
        if ((i + t) % 3 == 0) {
          if (!mu.TryRLock()) continue;
          if (a != b) broken.store(true);
          mu.RUnlock();
        } else {
          std::shared_lock lk(mu);
          if (a != b) broken.store(true);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(a, 2 * kIters);
  EXPECT_EQ(b, 2 * kIters);
}

TEST(Once, RunsOnceAndCallersSeeItsEffects) {
  Once once;
  int runs = 0;
  std::string value;  // written by f, read by every caller without a lock
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds the threads until all eight are ready, so that their calls to Do collide.
      start.arrive_and_wait();
      once.Do([&] {
        std::this_thread::sleep_for(5ms);  // others arrive while it runs
        ++runs;
        value = "ready";
      });
      // Do must not return to a caller before the function has finished, even if another thread
      // runs it; otherwise this could read an empty or half-written string. Each thread writes its
      // own element, so seen needs no lock.
      seen[i] = value;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.Done());
  for (const auto& s : seen) EXPECT_EQ(s, "ready");
  // A different function passed later is not run either: the Once is used up, whatever it is
  // given.
  once.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(OnceValues, CachesValueOrError) {
  const Error errLoad = NewError("load failed");
  std::atomic<int> calls{0};
  OnceValues<int> good([&]() -> Result<int> {
    calls.fetch_add(1);
    return 42;
  });
  OnceValues<int> bad([&]() -> Result<int> {
    calls.fetch_add(1);
    return std::unexpected(errLoad);
  });
  OnceValues<int> copy = good;  // shares the cache
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(*good(), 42);
      EXPECT_EQ(*copy(), 42);
      ASSERT_ERR(bad());
      EXPECT_EQ(bad().error(), errLoad);
    });
  }
  for (auto& t : threads) t.join();
  // One call for good, whose cached value copy shares, and one for bad. The error is kept like a
  // value, so a failure is not retried.
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace vemo::core
