// The loopback TCP listener and dialler: deadlines on accept, read and
// dial, a read woken by Shutdown from another thread, a refused dial, and
// dials whose deadline passed before they looked for the answer.
#include "internal/platform/tcp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "internal/platform/dial.h"
#include "tests/support/assertions.h"
#include "tests/support/listener.h"

namespace vemo::platform {
namespace {

using namespace std::chrono_literals;

TEST(TCP, WaitsEndAtTheirDeadlines) {
  auto l = TCPListener::Listen("127.0.0.1:0");
  ASSERT_OK(l);
  auto none = l->Accept(std::chrono::steady_clock::now() + 50ms);
  ASSERT_ERR(none);
  EXPECT_TRUE(none.error().Is(ErrIOTimeout));
  EXPECT_EQ(none.error().message(), "accept tcp " + l->Addr() + ": i/o timeout");

  auto c = DialTCP(l->Addr(), 2s);
  ASSERT_OK(c);
  auto s = l->Accept(std::chrono::steady_clock::now() + 2s);
  ASSERT_OK(s);
  EXPECT_EQ(s->RemoteAddr(), c->LocalAddr());
  ASSERT_OK(c->Write("hello"));
  char buf[16];
  auto n = s->Read(std::span<char>(buf, sizeof buf));
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "hello");

  s->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto idle = s->Read(std::span<char>(buf, sizeof buf));
  ASSERT_ERR(idle);
  EXPECT_TRUE(idle.error().Is(ErrIOTimeout));

  // A read blocked without a deadline ends when another thread shuts the
  // connection down: the end of the stream.
  s->SetReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    s->Shutdown();
  });
  auto ended = s->Read(std::span<char>(buf, sizeof buf));
  closer.join();
  ASSERT_OK(ended);
  EXPECT_EQ(*ended, 0u);
  EXPECT_OK(s->Close());
  EXPECT_OK(s->Close());

  // The peer's end.
  auto eof = c->Read(std::span<char>(buf, sizeof buf));
  ASSERT_OK(eof);
  EXPECT_EQ(*eof, 0u);
  const std::string addr = l->Addr();
  ASSERT_OK(l->Close());
  EXPECT_ERR(l->Close());
  auto refused = DialTCP(addr, 2s);
  ASSERT_ERR(refused);
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos) << refused.error().message();
}

// A loopback connect is answered by the kernel at once; a dialler whose
// deadline passed before it first looked (the thread did not run in
// between, as on a busy machine) must report that answer, not a time-out.
// A zero time-out is that case made certain.
TEST(TCP, ADialPastItsDeadlineReportsTheAnswerAlreadyThere) {
  testsupport::Listener open("127.0.0.1");
  ASSERT_GT(open.port, 0);
  const std::string listening = "127.0.0.1:" + std::to_string(open.port);
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  struct Case {
    const char* name;
    std::function<core::Error(const std::string&)> dial;
  } cases[] = {
      {"ProbeTCP", [](const std::string& a) { return ProbeTCP(a, 0ms); }},
      {"DialTCP",
       [](const std::string& a) {
         auto c = DialTCP(a, 0ms);
         return c ? core::Error() : c.error();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_OK(tc.dial(listening));
    core::Error refused = tc.dial(closed);
    ASSERT_ERR(refused);
    EXPECT_EQ(refused.message(), "dial tcp " + closed + ": connection refused");
  }
}

}  // namespace
}  // namespace vemo::platform
