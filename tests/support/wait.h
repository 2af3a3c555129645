// A bounded wait for tests: WaitUntil checks a condition every millisecond
// until it holds or the deadline passes, so that a condition that never
// comes fails the test with its own message instead of hanging it until
// CTest's time-out. Stateless; usable from any thread.
//
//   ASSERT_TRUE(vemo::testing::WaitUntil([&] { return calls() >= 2; }))
//       << "the second call never arrived";
#pragma once

#include <chrono>
#include <thread>

namespace vemo::testing {

// True as soon as pred() holds; false when it still does not after timeout.
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vemo::testing
