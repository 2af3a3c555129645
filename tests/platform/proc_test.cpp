#include "internal/platform/proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"
#include "tests/support/listener.h"

namespace vemo::platform {
namespace {

using listener = testsupport::Listener;

// The exiting flag is read from its own field: clear for a running process,
// set for one whose exit has begun (a zombie keeps it); the state and start
// time beside it stay as they were.
TEST(ReadProcessStat, ExitingIsReadFromTheFlags) {
  auto self = ReadProcessStat(::getpid());
  ASSERT_OK(self);
  EXPECT_FALSE(self->Exiting);
  EXPECT_NE(self->State, 'Z');
  EXPECT_GT(self->StartTicks, 0u);

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char b;
    (void)!::read(go[0], &b, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  auto running = ReadProcessStat(child);
  ASSERT_OK(running);
  EXPECT_FALSE(running->Exiting);
  ::close(go[1]);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie, not reaped
  auto ended = ReadProcessStat(child);
  ::waitpid(child, nullptr, 0);
  ASSERT_OK(ended);
  EXPECT_EQ(ended->State, 'Z');
  EXPECT_TRUE(ended->Exiting);
  EXPECT_EQ(ended->StartTicks, running->StartTicks);
}

// The socket diagnostics and the text table give the same answers.
TEST(ProcessOwnsLoopbackListener, DiagnosticsAndTextTableAgree) {
  listener v4("127.0.0.1"), any("0.0.0.0"), v6("::1");
  ASSERT_GT(v4.port, 0);
  ASSERT_GT(any.port, 0);
  struct Case {
    bool v6;
    uint16_t port;
    bool want;
  };
  std::vector<Case> cases = {{false, v4.port, true}, {true, v4.port, false}, {false, any.port, false}};
  if (v6.port != 0) {
    cases.push_back({true, v6.port, true});
    cases.push_back({false, v6.port, false});
  }
  for (const Case& c : cases) {
    auto diag = ProcessOwnsLoopbackListener(Getpid(), c.v6, c.port);
    auto table = ProcessOwnsLoopbackListenerByTable(Getpid(), c.v6, c.port);
    ASSERT_OK(diag);
    ASSERT_OK(table);
    EXPECT_EQ(*diag, c.want) << c.v6 << " " << c.port;
    EXPECT_EQ(*table, c.want) << c.v6 << " " << c.port;
  }
  EXPECT_ERR(ProcessOwnsLoopbackListenerByTable(999999999, false, v4.port));
}

}  // namespace
}  // namespace vemo::platform
