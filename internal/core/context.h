// Cancellation, deadlines and request-scoped values, as Go's context package.
//
// A Context is a cheap shared handle to an immutable-once-ended state. Err()
// is empty until the context ends, then ErrCanceled or ErrDeadlineExceeded,
// and never changes afterwards; the first cancellation wins. A child ends
// when its parent ends, taking the parent's Err and Cause. All operations are
// safe from any thread; waits wake on cancellation. Deadlines are ended by
// one library-owned timer thread (started on first use, joined at exit), so
// they fire without anyone polling.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/core/error.h"

namespace vemo::core {

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

using Clock = std::chrono::steady_clock;

class Context;

// Unregisters an OnDone callback when destroyed or on Stop(); movable. Keep
// it as long as the callback should stay armed.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  // Removes the callback; true when it had not run (and now never will).
  // Waits for a callback that is running on another thread to return (not
  // when called from inside the callback itself). Later calls return false.
  bool Stop();

  struct Impl;

 private:
  friend class Context;
  explicit DoneRegistration(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  // A context that never ends (Go's context.Background()); also what a
  // default-constructed Context is.
  Context();
  static Context Background();

  // Empty until the context ends, then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The cause given to the cancellation (or the deadline's cause); Err() when
  // none was given; empty while the context runs.
  Error Cause() const;
  bool Done() const { return Err().operator bool(); }

  // Blocks until the context ends (forever for one that never ends).
  // Returns Err().
  Error Wait() const;
  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // The effective deadline: the earliest of its own and its ancestors'.
  std::optional<Clock::time_point> Deadline() const;

  // Looks a value up by key, walking up the parent chain (the nearest
  // binding wins); null when absent. Keys are addresses of the caller's own
  // objects, so distinct packages cannot collide.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs f once, on the thread that ends the context (or at once, on this
  // thread, when it has already ended) — Go's context.AfterFunc. Used to wake
  // blocking I/O. A deadline runs it on the timer thread, so f must not block
  // for long; it must not throw. On a context that never ends f never runs.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> f) const;

  struct State;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels its context. Copyable; calling it more than once is harmless.
// CancelScope (below) cancels automatically at the end of a scope.
class CancelFunc {
 public:
  CancelFunc() = default;
  // Cancels with ErrCanceled as the error and the given cause (Err() as cause
  // when empty).
  void operator()(Error cause = Error()) const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

// Cancels the held function when destroyed: every derived context is
// released on every way out of a scope.
class CancelScope {
 public:
  explicit CancelScope(CancelFunc f) : f_(std::move(f)) {}
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() { f_(); }

 private:
  CancelFunc f_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// A child with its own cancel function. Calling it (or the parent ending)
// ends the child and every context derived from it, and unregisters the
// child from its parent; a child that is dropped uncancelled unregisters too.
WithCancelResult WithCancel(const Context& parent);
// The same; the cancel function's argument is the cause (Go's WithCancelCause).
inline WithCancelResult WithCancelCause(const Context& parent) { return WithCancel(parent); }
// A child that ends with ErrDeadlineExceeded (Cause() = cause, or Err() when
// empty) at the deadline. When the parent's deadline is earlier this is
// WithCancel(parent): the parent's deadline and cause apply.
WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline, Error cause = Error());
WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout, Error cause = Error());
inline WithCancelResult WithDeadlineCause(const Context& parent, Clock::time_point d, Error cause) {
  return WithDeadline(parent, d, std::move(cause));
}
inline WithCancelResult WithTimeoutCause(const Context& parent, Clock::duration t, Error cause) {
  return WithTimeout(parent, t, std::move(cause));
}
// A child carrying value under key; it ends exactly when the parent ends.
Context WithValue(const Context& parent, const void* key, std::any value);
// A context that keeps the parent's values but never ends with it
// (Go's context.WithoutCancel).
Context WithoutCancel(const Context& parent);

// Sleeps for d or until ctx ends; returns ctx.Err() when it ended first.
Error Sleep(const Context& ctx, Clock::duration d);

namespace detail {
// Bookkeeping counts, for leak checks in tests: the live children registered
// with ctx's cancellation, and the deadlines waiting on the timer thread.
std::size_t ChildCount(const Context& ctx);
std::size_t PendingTimerCount();
}  // namespace detail

}  // namespace vemo::core
