/*
 * Checks that a ScopeExit guard runs its callable once when its scope ends, whether by return,
 * fall-through or exception, unless released first. The callables write to variables declared
 * outside the guarded scope, so the effect can be read after the guard is gone.
 */
#include "internal/core/scope_exit.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vemo::core {
namespace {

// Leaves its scope early or at its end, the guard recording the way out.
void leaveScopeGuarded(bool early, std::string& trace) {
  ScopeExit guard([&trace] { trace += "exit;"; });
  trace += "body;";
  if (early) return;
  trace += "end;";
}

TEST(ScopeExit, RunsOnceOnEveryWayOutOfItsScope) {
  std::string early, whole, thrown;
  leaveScopeGuarded(true, early);
  leaveScopeGuarded(false, whole);
  EXPECT_EQ(early, "body;exit;");
  EXPECT_EQ(whole, "body;end;exit;");
  // The guard lives inside the tested statement, so unwinding destroys it before the macro catches
  // the exception.
  EXPECT_THROW(
      {
        ScopeExit guard([&thrown] { thrown += "exit;"; });
        throw std::runtime_error("unwinding");
      },
      std::runtime_error);
  EXPECT_EQ(thrown, "exit;");
}

TEST(ScopeExit, ReleasedGuardDoesNotRunAndGuardsRunInReverseOrder) {
  std::string trace;
  {
    ScopeExit first([&trace] { trace += "first;"; });
    ScopeExit dismissed([&trace] { trace += "dismissed;"; });
    ScopeExit last([&trace] { trace += "last;"; });
    // Disarms this guard only; the other two still run, the one declared last going first.
    dismissed.release();
    EXPECT_EQ(trace, "");  // nothing runs before the scope ends
  }
  EXPECT_EQ(trace, "last;first;");
}

TEST(ScopeExit, HoldsACopyOfAFunctionObjectAndSeesStateAtExit) {
  int calls = 0;
  int seen = -1;
  int value = 1;
  {
    std::function<void()> unlock = [&calls] { ++calls; };
    ScopeExit release(unlock);
    unlock = nullptr;  // the guard's copy still runs
    // Captures by reference, so it reads 7 at scope exit, not the 1 held when the guard was made.
    ScopeExit read([&] { seen = value; });
    value = 7;
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 7);
  // A second guard made by copy or move could run the same action twice. A destructor that threw
  // during unwinding would end the program.
  static_assert(!std::is_copy_constructible_v<ScopeExit<std::function<void()>>>);
  static_assert(!std::is_move_constructible_v<ScopeExit<std::function<void()>>>);
  static_assert(std::is_nothrow_destructible_v<ScopeExit<std::function<void()>>>);
}

}  // namespace
}  // namespace vemo::core
