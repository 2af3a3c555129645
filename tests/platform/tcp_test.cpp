// The loopback TCP listener and dialler: deadlines on accept, read and
// dial, a read woken by Shutdown from another thread, and a refused dial.
#include "internal/platform/tcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/assertions.h"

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

}  // namespace
}  // namespace vemo::platform
