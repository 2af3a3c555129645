// Only this computer's own user is served: a loopback connection whose peer
// socket belongs to another account, or whose owner cannot be read, is
// refused by the outermost layer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>

#include "internal/platform/socket_owner.h"
#include "tests/server/harness.h"
#include "internal/demo/scripted_server.h"

namespace vemo::server {
namespace {

using testing::Harness;
using testing::HarnessOptions;

void expectRefused(const Harness& h, std::string_view what) {
  auto page = h.get("/");
  ASSERT_OK(page) << what;
  EXPECT_EQ(page->Status, 403) << what;
  EXPECT_EQ(page->Body, "requests must use a loopback Host\n") << what;
  EXPECT_EQ(page->Headers.Get("X-Frame-Options"), "DENY") << what;
  auto status = h.get("/api/status");
  ASSERT_OK(status) << what;
  EXPECT_EQ(status->Status, 403) << what;
  auto sd = h.send("POST", "/api/shutdown");
  ASSERT_OK(sd) << what;
  EXPECT_EQ(sd->Status, 403) << what;
  EXPECT_EQ(sd->Body, "requests must use a loopback Host\n") << what;
}

TEST(PeerOwner, ForeignOrUnreadableOwnersAreRefused) {
  struct Case {
    std::string name;
    std::function<core::Result<uint32_t>(std::string_view, std::string_view)> lookup;
    bool served;
  };
  const uint32_t own = platform::Getuid();
  const Case cases[] = {
      {"own user", [own](std::string_view, std::string_view) -> core::Result<uint32_t> { return own; }, true},
      {"another user", [own](std::string_view, std::string_view) -> core::Result<uint32_t> { return own + 1; }, false},
      {"owner unreadable",
       [](std::string_view, std::string_view) -> core::Result<uint32_t> {
         return std::unexpected(core::NewError("no such socket"));
       },
       false},
      {"no look-up at all", nullptr, false},
  };
  for (const Case& c : cases) {
    Harness h({.standins = false, .serve = false});
    h.srv->peerOwner = c.lookup;
    std::atomic<int> hookCalls{0};
    if (c.lookup) {
      h.srv->peerOwner = [&, lookup = c.lookup](std::string_view l, std::string_view r) {
        ++hookCalls;
        return lookup(l, r);
      };
    }
    h.Serve();
    if (c.served) {
      auto page = h.get("/");
      ASSERT_OK(page);
      EXPECT_EQ(page->Status, 200) << c.name;
      // One look-up per connection, however many requests it carries.
      auto conn = testsupport::RawConn::Dial(h.port);
      ASSERT_OK(conn);
      // The count is read once the connection's first answer is in (its
      // look-up has run by then); other connections of the test's HTTP
      // client may still come and go, so only later requests on this one
      // are counted against it.
      int afterFirst = 0;
      for (int i = 0; i < 3; ++i) {
        ASSERT_OK(conn->Send("GET /api/settings HTTP/1.1\r\nHost: " + h.host() + "\r\n\r\n"));
        auto r = conn->ReadResponse();
        ASSERT_OK(r);
        EXPECT_EQ(r->Status, 200);
        if (i == 0) afterFirst = hookCalls.load();
      }
      EXPECT_GE(afterFirst, 2) << c.name << ": the page's connection and this one were each looked up";
      EXPECT_EQ(hookCalls.load(), afterFirst) << c.name << ": later requests on one connection look nothing up";
    } else {
      expectRefused(h, c.name);
    }
  }
}

// isLoopbackRequest and requireLoopback on requests a route rewrites: the
// remote address must be loopback and the peer this user.
TEST(PeerOwner, RequireLoopbackNeedsALoopbackAddressAndOurUser) {
  auto ts = demo::ScriptedServer::Start();
  ASSERT_OK(ts);
  struct Case {
    std::string remote;
    bool sameUser;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, true},       {"127.9.9.9:5000", true, true}, {"[::1]:5000", true, true},
      {"[::ffff:127.0.0.1]:1", true, true}, {"10.0.0.2:5000", true, false}, {"[::2]:5000", true, false},
      {"127.0.0.1:5000", false, false},     {"garbage", true, false},       {"", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = "/c" + std::to_string(++n);
    ASSERT_OK((*ts)->Handle("GET " + path, [c](httpserver::ResponseWriter& w, httpserver::Request& r) {
      r.RemoteAddr = c.remote;
      r.ConnValue = PeerOwner{c.sameUser};
      if (!requireLoopback(w, r)) return;
      writeJSON(w, core::json::Value::NewMap({{"ok", isLoopbackRequest(r)}}));
    }));
    auto r = testsupport::RawRequest((*ts)->Port(), "GET", path);
    ASSERT_OK(r);
    if (c.ok) {
      EXPECT_EQ(r->Status, 200) << c.remote << " " << c.sameUser;
      EXPECT_EQ(r->Body, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(r->Status, 403) << c.remote << " " << c.sameUser;
      EXPECT_EQ(r->Body,
                "Connected AI is available only from this computer's local VE MO session. Keep the API key private.\n");
    }
  }
}

// The real look-up: a child switched to uid 65534 (nobody) is refused on the
// page, the status and the shutdown route, while our own requests pass.
TEST(PeerOwner, AnotherAccountOnThisComputerIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  Harness h;
  auto own = h.get("/api/status");
  ASSERT_OK(own);
  EXPECT_EQ(own->Status, 200);

  const std::string host = h.host();
  const std::array<std::string, 3> requests = {
      "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
      "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
      "POST /api/shutdown HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
          "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
  };
  h.srv->RequestShutdown = [] {};
  h.srv->ShutdownQdrant = [](const core::Context&) { return std::pair{std::string("stopped"), core::Error()}; };
  const uint16_t port = h.port;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child uses system calls only: other threads of the parent may
    // have held allocator locks at the fork.
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    for (const std::string& req : requests) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
      if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) ::_exit(4);
      char head[12];
      size_t got = 0;
      while (got < sizeof head) {
        ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n <= 0) ::_exit(5);
        got += static_cast<size_t>(n);
      }
      // "HTTP/1.1 403": the three status digits.
      if (::write(out[1], head + 9, 3) != 3) ::_exit(6);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string statuses;
  char buf[16];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) statuses.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(statuses, "403403403");
  // Nothing was shut down, and our own user is still served.
  auto after = h.get("/api/status");
  ASSERT_OK(after);
  EXPECT_EQ(after->Status, 200);
}

}  // namespace
}  // namespace vemo::server
