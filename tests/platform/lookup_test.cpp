#include "internal/platform/lookup.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"
#include "tests/support/wait.h"

// Only numeric spellings are looked up here: getaddrinfo answers them itself,
// so no question leaves the machine.
namespace vemo::platform {
namespace {

TEST(LookupHost, NumericSpellings) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},  // Go refuses this as an IP, the system resolver does
                                    // not
      {"0x7f.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5"},
  };
  for (const Case& c : cases) {
    auto got = LookupHost(core::Context(), c.host);
    ASSERT_OK(got) << c.host;
    EXPECT_EQ(*got, std::vector<std::string>{c.want}) << c.host;
  }
}

TEST(LookupHost, EndedContextAnswersAtOnce) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_ERR_IS(LookupHost(ctx, "127.0.0.1"), core::ErrCanceled);
}

TEST(LookupHost, ManyConcurrentLookupsAllAnswer) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 8; ++j) {
        if (auto got = LookupHost(core::Context(), "10.0.0." + std::to_string(j + 1)); got && got->size() == 1) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16 * 8);
}

}  // namespace
}  // namespace vemo::platform

namespace vemo::platform {
namespace {

TEST(LookupHost, ReturnsWhenTheContextEndsDuringABlockedLookup) {
  // The stand-in for getaddrinfo blocks until the test lets it go, long
  // after the caller has stopped waiting (or, should the caller wait for
  // it, until a deadline that fails the test).
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto waitedOut = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  auto got = detail::LookupHostWith(ctx, "blocked.test", [release, waitedOut](const std::string&) {
    if (!vemo::testing::WaitUntil([&] { return release->load(); })) waitedOut->store(true);
    return core::Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1"});
  });
  canceller.join();
  EXPECT_FALSE(waitedOut->load()) << "the look-up did not return when its context ended";
  EXPECT_ERR_IS(got, core::ErrCanceled);
  release->store(true);  // the worker ends; the next look-up joins it
  auto after = LookupHost(core::Context(), "127.0.0.1");
  EXPECT_OK(after);
}

TEST(LookupHost, FailureReadsLikeGo) {
  auto got = detail::LookupHostWith(core::Context(), "gone.test", [](const std::string& host) {
    return core::Result<std::vector<std::string>>(std::unexpected(core::NewError("lookup " + host + ": no such host")));
  });
  ASSERT_ERR(got);
  EXPECT_EQ(got.error().message(), "lookup gone.test: no such host");
}

}  // namespace
}  // namespace vemo::platform
