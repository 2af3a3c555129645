// Locks and run-once helpers with Go's sync semantics.
//
// RWMutex is a writer-preferring read/write lock (glibc's std::shared_mutex
// prefers readers): a writer waiting in Lock holds back new readers. Once runs
// a function exactly once; OnceValues caches a Result computed once. All are
// safe to use from any number of threads; none is copyable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/core/error.h"

namespace vemo::core {

// Not reentrant: a holder of the read lock must not take it again (it would
// deadlock behind a waiting writer). Satisfies SharedMutex, so it works with
// std::unique_lock and std::shared_lock.
class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // Exclusive lock. Waits for readers and any writer to leave; while it
  // waits, new readers wait too.
  void lock();
  void unlock();
  // Fails while anyone holds the lock, shared or exclusive.
  bool try_lock();

  // Shared lock. Waits while a writer holds the lock or waits for it. Readers
  // that were waiting when a writer unlocks go ahead of the next writer.
  void lock_shared();
  void unlock_shared();
  // Fails while a writer holds the lock or waits for it.
  bool try_lock_shared();

  void Lock() { lock(); }
  void Unlock() { unlock(); }
  bool TryLock() { return try_lock(); }
  void RLock() { lock_shared(); }
  void RUnlock() { unlock_shared(); }
  bool TryRLock() { return try_lock_shared(); }

 private:
  std::mutex mu_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  int readers_ = 0;         // holding the shared lock
  bool writer_ = false;     // holding the exclusive lock
  int writersWaiting_ = 0;  // blocked in lock()
  int readersWaiting_ = 0;  // blocked in lock_shared()
  // Bumped by unlock(), which admits every reader waiting at that moment.
  std::uint64_t readerRelease_ = 0;
};

// Runs a function once (Go's sync.Once). Callers that arrive while it runs
// wait until it returns and then see its effects. The function must not
// throw: Do is noexcept, so an exception ends the process instead of
// leaving the Once to run again (std::call_once would retry).
class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <class F>
  void Do(F&& f) noexcept {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::invoke(std::forward<F>(f));
    done_.store(true, std::memory_order_release);
  }

  // True once the function has returned.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// A function computing a Result once, on first call, and returning the
// cached Result afterwards (Go's sync.OnceValues for a value and an error).
// Copies share the cache, like a Go func value. The function must not throw.
template <class T>
class OnceValues {
 public:
  explicit OnceValues(std::function<Result<T>()> f) : s_(std::make_shared<State>()) { s_->f = std::move(f); }

  // The Result of the single run; valid while any copy of this object lives.
  const Result<T>& operator()() const {
    State& s = *s_;
    s.once.Do([&s] {
      s.result.emplace(s.f());
      s.f = nullptr;
    });
    return *s.result;
  }

 private:
  struct State {
    Once once;
    std::function<Result<T>()> f;
    std::optional<Result<T>> result;
  };
  std::shared_ptr<State> s_;
};

}  // namespace vemo::core
