#include "internal/platform/proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/assertions.h"
#include "tests/support/listener.h"

namespace vemo::platform {
namespace {

using listener = testsupport::Listener;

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
