// A scope guard: runs a function when the scope that holds the guard ends,
// on every way out (the end of the block, an early return, an exception
// unwinding past it), so that a lock taken, a folder made or a piece of
// tracked work begun is let go without a line before each return.
//
//   auto unlock = s.lockLibraryTransaction();
//   core::ScopeExit release(unlock);
//
// The function runs once, in the guard's destructor, which is noexcept: a
// function that throws ends the program. release() dismisses the guard (the
// work was handed over). Guards of one scope run in reverse order of
// declaration, as destructors do. Not copyable or movable: the guard is the
// scope's. For a context's cancel function, CancelScope (context.h) says
// the same in fewer words.
#pragma once

#include <type_traits>
#include <utility>

namespace vemo::core {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  [[nodiscard]] explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() noexcept {
    if (active_) f_();
  }

  // The function will not run.
  void release() noexcept { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace vemo::core
