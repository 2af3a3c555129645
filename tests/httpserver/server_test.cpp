/*
 * Drives the HTTP server over real loopback sockets and checks what a client sees on the wire
 * against what the handler sees inside. Most tests start a server with short time limits, send
 * hand-written request bytes on a raw connection and read the reply piece by piece, so framing,
 * keep-alive and closing can be told apart. Handlers run on the server's threads, so what they
 * record comes back through a mutex, an atomic, a promise or a one-shot signal. Objects that a
 * handler captures are declared before the server, so that they outlive it.
 */
#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/httpserver/running.h"
#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"

namespace vemo::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Running;
using testsupport::RawConn;
using testsupport::RawRequest;
using Ms = std::chrono::milliseconds;

// Whole milliseconds, rounded down, so a wait can read up to 1 ms shorter than it was; lower
// bounds in the tests leave room for that.
Ms since(core::Clock::time_point t) { return std::chrono::duration_cast<Ms>(core::Clock::now() - t); }

// A one-shot signal between a handler and the test.
struct Signal {
  // Must stay declared before f, whose initializer takes its future from this promise.
  std::promise<void> p;
  // A shared future can be waited on again and again, also from a const method; a plain future's
  // get would use it up.
  std::shared_future<void> f = p.get_future().share();
  // A second set_value on the promise would throw, so call_once turns repeated calls into no-ops,
  // for instance when a handler runs for more than one request.
  void fire() {
    std::call_once(once, [&] { p.set_value(); });
  }
  // Returns false when the time runs out, so a signal that never comes fails a check instead of
  // hanging the test.
  bool wait(Ms d = 5s) const { return f.wait_for(d) == std::future_status::ready; }
  std::once_flag once;
};

// Base limits for the tests: short enough that a stuck connection ends soon, long enough not to
// disturb a normal exchange. Tests of one limit copy these and change just that field.
Options serverFast() {
  Options o;
  o.ReadHeaderTimeout = 2s;
  o.ReadTimeout = 30s;
  o.IdleTimeout = 5s;
  return o;
}

// Descriptors used up while the server is built (its wake descriptors cannot
// be made) and free again before it listens: Serve must still end when the
// server shuts down, and an idle server must still be destroyed.
TEST(Server, BuiltWhileDescriptorsRanOutStillShutsDown) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, which is what allows the
  // process to raise the soft one again below.
  rlimit low = saved;
  // A low limit lets the loop below reach it after a few hundred opens at most; min keeps a limit
  // that is already lower.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Opens descriptors until the system refuses one, so none is left for the servers built next.
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  auto idle = std::make_unique<Server>([](ResponseWriter&, Request&) {});
  auto srv = std::make_unique<Server>([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  // The descriptors must be free again before Listen, which needs one for its socket, and before
  // the client dials.
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  idle.reset();  // must not hang on a watcher that cannot be woken

  ASSERT_OK(srv->Listen("127.0.0.1:0"));
  std::promise<core::Error> served;
  // Declared after the server and the promise, so its destructor joins the thread before either of
  // them is destroyed.
  std::jthread loop([&] { served.set_value(srv->Serve()); });
  auto c = RawConn::Dial(srv->Port());
  // Asking for the close leaves no idle keep-alive connection behind, so the shutdown below has
  // only the Serve loop to end.
  ASSERT_OK(c->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "ok");

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  core::CancelScope scope(cancel);
  EXPECT_OK(srv->Shutdown(ctx));
  // The result may have been set already; the promise keeps it until the future is taken.
  auto fut = served.get_future();
  bool ended = fut.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Serve did not notice the shutdown";
  if (!ended) {
    // Knock on the port so that a Serve stuck in poll looks at the flag.
    (void)RawConn::Dial(srv->Port());
    fut.wait();
  }
  // A Serve that ends through a shutdown reports ErrServerClosed, not success.
  EXPECT_ERR_IS(fut.get(), ErrServerClosed);
}

TEST(Server, RequestFieldsAndJSONReply) {
  std::mutex mu;
  std::string seen;
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        std::lock_guard lock(mu);
        // Packs the fields into one string with bars between them, so that a single comparison
        // covers them all. Path is the decoded form and RawPath the one sent.
        seen = r.Method + "|" + r.Path + "|" + r.RawPath + "|" + r.RawQuery + "|" + r.Query().Get("b") + "|" + r.Host +
               "|" + (r.Headers.Has("Host") ? "host-in-headers" : "") + "|" + r.Headers.Get("x-custom") + "|" +
               std::to_string(r.ContentLength) + "|" +
               (r.RemoteAddr.starts_with("127.0.0.1:") ? "remote" : r.RemoteAddr);
        auto body = r.ReadAll();
        // Appends the body, or the read error's text, so a failed read shows up in the comparison
        // as well.
        seen += "|" + (body ? *body : body.error().message());
        (void)WriteJSON(w, R"({"ok":true})");
      },
      serverFast());
  auto r = RawRequest(srv.port(), "POST", "/a%20b/c?a=1&b=x%20y", "X-Custom: v\r\n", "hello");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Headers.Get("Content-Type"), "application/json");
  // The 11 bytes of JSON and the newline that follows them make 12.
  EXPECT_EQ(r->Headers.Get("Content-Length"), "12");
  EXPECT_FALSE(r->Headers.Get("Date").empty());
  EXPECT_EQ(r->Body, "{\"ok\":true}\n");
  std::lock_guard lock(mu);
  // The two bars in a row are the empty slot of the Host check: the field is offered as r.Host and
  // is not among r.Headers. The query value x%20y comes back decoded as "x y".
  EXPECT_EQ(seen,
            "POST|/a b/c|/a%20b/c|a=1&b=x%20y|x y|127.0.0.1:" + std::to_string(srv.port()) + "||v|5|remote|hello");
}

// The connection hook runs once per connection, sees both ends, and its
// value reaches every request on that connection.
TEST(Server, ConnectionHookValueReachesEveryRequestOfItsConnection) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> seen;
  Options o = serverFast();
  // Numbers the connections from 1 and adds both addresses, so each recorded line tells which
  // connection it came from.
  o.OnConnection = [&](std::string_view local, std::string_view remote) -> std::any {
    int n = ++calls;
    return std::to_string(n) + " " + std::string(local) + " " + std::string(remote);
  };
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        // The pointer form of any_cast gives null when the value is missing or of another type,
        // where the reference form would throw; the line then starts with "none".
        const auto* v = std::any_cast<std::string>(&r.ConnValue);
        std::lock_guard lock(mu);
        seen.push_back((v ? *v : "none") + " | " + r.LocalAddr + " " + r.RemoteAddr);
        (void)WriteJSON(w, "{}");
      },
      o);
  auto c = RawConn::Dial(srv.port());
  ASSERT_OK(c);
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_OK(c->ReadResponse());
  }
  // Opens a connection of its own, which makes two hook calls for three requests.
  ASSERT_OK(RawRequest(srv.port(), "GET", "/"));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(calls.load(), 2);
  for (const auto& line : seen) {
    // "n local remote | local remote": the hook saw the request's own ends.
    auto bar = line.find(" | ");
    ASSERT_NE(bar, std::string::npos) << line;
    // Compares the text between the first space and the bar, which is the hook's two addresses,
    // with the request's two addresses after the bar.
    EXPECT_EQ(line.substr(line.find(' ') + 1, bar - line.find(' ') - 1), line.substr(bar + 3)) << line;
    EXPECT_TRUE(line.substr(bar + 3).starts_with("127.0.0.1:" + std::to_string(srv.port()) + " 127.0.0.1:")) << line;
  }
  // Equal lines mean that the second request got the value made for the first, with the same
  // number, and came from the same client port.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(seen[2].starts_with("2 ")) << seen[2];
}

// Fixed fields go out on handler replies (unless the handler set the name),
// on the router's and the server's own refusals alike.
TEST(Server, FixedHeadersOnEveryReply) {
  Options o = serverFast();
  o.FixedHeaders.Set("X-Frame-Options", "DENY");
  o.FixedHeaders.Set("Referrer-Policy", "no-referrer");
  Running srv(
      [](ResponseWriter& w, Request& r) {
        // Sets the field to a value other than the fixed one, so the check can tell which of the
        // two was sent.
        if (r.Path == "/own") w.Headers().Set("Referrer-Policy", "same-origin");
        if (r.Path == "/fail") {
          Error(w, "nope", 418);
          return;
        }
        (void)WriteJSON(w, "{}");
      },
      o);
  struct Case {
    std::string request;
    int status;
    std::string referrer;
  };
  // The first three requests reach the handler; the last three are refused before it runs, for a
  // missing Host, an unknown expectation and a broken request line.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, "no-referrer"},
      {"GET /own HTTP/1.1\r\nHost: x\r\n\r\n", 200, "same-origin"},
      {"GET /fail HTTP/1.1\r\nHost: x\r\n\r\n", 418, "no-referrer"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "no-referrer"},  // missing Host
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: nope\r\n\r\n", 417, "no-referrer"},
      {"BAD\r\n\r\n", 400, "no-referrer"},
  };
  for (const Case& c : cases) {
    // A new connection for each case, because a refusal may close the one it came on.
    auto conn = RawConn::Dial(srv.port());
    ASSERT_OK(conn);
    ASSERT_OK(conn->Send(c.request));
    auto r = conn->ReadResponse();
    ASSERT_OK(r) << c.request;
    EXPECT_EQ(r->Status, c.status) << c.request;
    EXPECT_EQ(r->Headers.Get("X-Frame-Options"), "DENY") << c.request;
    // Compares the whole list of values, so a reply that carried both the fixed field and the
    // handler's would fail here.
    EXPECT_EQ(r->Headers.Values("Referrer-Policy"), std::vector<std::string>{c.referrer}) << c.request;
  }
}

TEST(Server, RefusesMalformedHeads) {
  // The handler would answer 200, so a malformed head that got through to it would show at once.
  Running srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, serverFast());
  struct HCase {
    const char* name;
    std::string wire;
    const char* statusLine;
  };
  // The status line is expected twice, as the reason phrase and as the body. For a missing Host it
  // also carries the explanation.
  const HCase cases[] = {
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"garbage", "BLAH\r\n\r\n", "400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Dial(srv.port());
    ASSERT_OK(conn);
    ASSERT_OK(conn->Send(c.wire));
    auto r = conn->ReadResponse();
    ASSERT_OK(r);
    EXPECT_EQ(std::to_string(r->Status) + " " + r->Reason, c.statusLine);
    // The body is the status line alone, without the newline that ends the replies written by
    // Error.
    EXPECT_EQ(r->Body, c.statusLine);
    EXPECT_EQ(r->Headers.Get("Connection"), "close");
  }
  // HTTP/1.0 needs no Host.
  auto conn = RawConn::Dial(srv.port());
  ASSERT_OK(conn->Send("GET / HTTP/1.0\r\n\r\n"));
  auto r = conn->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  // Without a request to keep it open, an HTTP/1.0 connection ends after its reply.
  EXPECT_TRUE(conn->WaitClosed(2s));
}

TEST(Server, KeepAliveReusesTheConnection) {
  std::mutex mu;
  // The remote address includes the client's port, so equal entries mean one and the same
  // connection.
  std::vector<std::string> remotes;
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          remotes.push_back(r.RemoteAddr);
        }
        auto body = r.ReadAll();
        (void)w.Write("got:" + (body ? *body : std::string("?")));
      },
      serverFast());
  auto c = RawConn::Dial(srv.port());
  ASSERT_OK(c);
  // Plain, chunked and pipelined requests on one connection.
  ASSERT_OK(c->Send("POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto r1 = c->ReadResponse();
  ASSERT_OK(r1);
  EXPECT_EQ(r1->Body, "got:abc");
  // Both requests leave in one write. The server has to stop reading the chunked body exactly at
  // its final empty chunk and keep the bytes after it as the start of the GET.
  ASSERT_OK(
      c->Send("POST /2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
              "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = c->ReadResponse();
  ASSERT_OK(r2);
  // The chunk of two bytes and the chunk of one are joined, with their sizes removed.
  EXPECT_EQ(r2->Body, "got:def");
  auto r3 = c->ReadResponse();
  ASSERT_OK(r3);
  EXPECT_EQ(r3->Body, "got:");
  // A wait that runs out means the connection is still open after three requests.
  EXPECT_FALSE(c->WaitClosed(50ms));
  std::lock_guard lock(mu);
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[0], remotes[1]);
  EXPECT_EQ(remotes[1], remotes[2]);
}

TEST(Server, UnreadBodyIsDrainedOrTheConnectionCloses) {
  // The handler never touches the body, which leaves its bytes on the connection for the server to
  // deal with.
  Running srv([](ResponseWriter& w, Request&) { (void)w.Write("ignored body"); }, serverFast());
  auto c = RawConn::Dial(srv.port());
  ASSERT_OK(c);
  std::string small(1000, 'x');
  ASSERT_OK(c->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + small));
  ASSERT_OK(c->ReadResponse());
  // If the 1000 bytes had been left unread, the server would take the x's for the start of this
  // request.
  ASSERT_OK(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_OK(r) << "a small unread body keeps the connection usable";
  EXPECT_EQ(r->Status, 200);

  // A body the handler never asked for with Expect: 100-continue is never
  // sent by the client, so the connection cannot be reused.
  auto e = RawConn::Dial(srv.port());
  // Only the head is sent. Waiting for the declared 5,000,000 bytes would get nowhere, as the
  // client has not been told to go on.
  ASSERT_OK(e->Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n"));
  auto er = e->ReadResponse();
  ASSERT_OK(er);
  EXPECT_EQ(er->Headers.Get("Connection"), "close");
  EXPECT_TRUE(e->WaitClosed(2s));
}

TEST(Server, ExpectContinueIsSentOnFirstRead) {
  Running srv(
      [](ResponseWriter& w, Request& r) {
        // This first read is what makes the server send the interim 100 reply; the client below
        // holds its four bytes back until it has seen it.
        auto body = r.ReadAll();
        (void)w.Write(body ? *body : body.error().message());
      },
      serverFast());
  auto c = RawConn::Dial(srv.port());
  ASSERT_OK(c->Send("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // Reads just a head, since the interim reply has no body and the real response comes after it on
  // the same connection.
  auto cont = c->ReadHead();
  ASSERT_OK(cont);
  EXPECT_EQ(cont->Status, 100);
  ASSERT_OK(c->Send("data"));
  auto r = c->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "data");

  auto bad = RawRequest(srv.port(), "PUT", "/", "Expect: something-else\r\n", "x");
  ASSERT_OK(bad);
  // An expectation other than 100-continue is refused and not ignored.
  EXPECT_EQ(bad->Status, 417);
}

// The limit decided after the head: 413 with Go's text, then the connection
// closes, for declared and for chunked bodies.
TEST(Server, BodyLimitAnswers413AndCloses) {
  Running srv(
      [](ResponseWriter& w, Request& r) {
        // Set before the first read, with the path already known: 10 bytes for /small and 1 MiB
        // for the rest.
        r.SetBodyLimit(r.Path == "/small" ? 10 : 1 << 20);
        auto body = r.ReadAll();
        if (!body) {
          // The error's kind separates a body over the limit, 413, from one that is malformed or
          // broken off, 400.
          Error(w, body.error().message(), body.error().Is(ErrBodyTooLarge) ? 413 : 400);
          return;
        }
        (void)w.Write("len=" + std::to_string(body->size()));
      },
      serverFast());
  struct LCase {
    const char* name;
    std::string wire;
    int status;
    bool closes;
  };
  std::string big(100, 'b');
  // The chunked case declares no total, so it can only be caught while reading: the first 8 bytes
  // fit in 10, the second 8 make 16. A body of exactly 10 bytes is still accepted.
  const LCase cases[] = {
      {"declared over", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + big, 413, true},
      {"chunked over",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n",
       413, true},
      {"exactly at limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 200, false},
      {"under a larger limit", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + big, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Dial(srv.port());
    ASSERT_OK(conn);
    ASSERT_OK(conn->Send(c.wire));
    auto r = conn->ReadResponse();
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(r->Body, "http: request body too large\n");
      EXPECT_EQ(r->Headers.Get("Connection"), "close");
    }
    // Waits up to 2 s where a close is expected but just 50 ms where it is not, because there the
    // whole wait is spent each time.
    EXPECT_EQ(conn->WaitClosed(c.closes ? 2000ms : 50ms), c.closes);
  }
}

TEST(Server, OversizedHeadGets431) {
  Options o = serverFast();
  o.MaxHeaderBytes = 1024;  // + 4096 slack
  Running srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  // The limit with the slack is 5120 bytes. A field of 3000 is over the bare 1024 and still
  // passes, while 8000 is over both.
  for (auto [size, status] : {std::pair{3000, 200}, std::pair{8000, 431}}) {
    SCOPED_TRACE(size);
    auto c = RawConn::Dial(srv.port());
    ASSERT_OK(c);
    ASSERT_OK(c->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, status);
    if (status == 431) {
      EXPECT_EQ(r->Body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(c->WaitClosed(2s));
    }
  }
}

TEST(Server, HeadAndIdleTimeoutsCloseSilently) {
  Options o = serverFast();
  o.ReadHeaderTimeout = 100ms;
  o.IdleTimeout = 150ms;
  Running srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);

  // Each clock starts before the server can start its own (at the
  // connection, after the response), so a test thread that runs late on a
  // busy machine only makes the wait longer; the bounds leave 10 ms for the
  // server's own rounding.
  auto t0 = core::Clock::now();
  auto slow = RawConn::Dial(srv.port());
  ASSERT_OK(slow->Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // head never completes
  EXPECT_TRUE(slow->WaitClosed(2s));
  // The head limit is 100 ms; with the 10 ms allowance that leaves 90.
  EXPECT_GE(since(t0), 90ms);

  auto idle = RawConn::Dial(srv.port());
  // Taken before the request is sent, hence before the idle time can begin, so the measured wait
  // cannot come out shorter than the real one.
  auto t1 = core::Clock::now();
  ASSERT_OK(idle->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_OK(idle->ReadResponse());
  EXPECT_TRUE(idle->WaitClosed(2s));
  EXPECT_GE(since(t1), 140ms);
}

// The whole-request limit counts from the request's first byte: a body
// still arriving fails to read, and a handler still running sees its context
// end.
TEST(Server, WholeRequestTimeLimit) {
  Options o = serverFast();
  o.ReadTimeout = 150ms;
  // One promise for each path, as each is requested once and a promise can be set only once.
  std::promise<std::string> seenBody, seenWait;
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        auto t0 = core::Clock::now();
        if (r.Path == "/body") {
          auto body = r.ReadAll();
          seenBody.set_value(body ? "read " + *body : body.error().message());
          return;
        }
        // WaitFor returns true when the context ended within the time. The 60 s are far above the
        // 150 ms limit, so false would mean that the limit did not work.
        bool ended = r.Context().WaitFor(60s);
        // The handler's clock starts later than the request's, so it may see less than the full
        // 150 ms; 100 ms still rules out a context that was over from the start.
        seenWait.set_value(ended ? r.Context().Cause().message() + (since(t0) >= 100ms ? " late" : " early")
                                 : "running");
        (void)w.Write("x");
      },
      o);
  auto c = RawConn::Dial(srv.port());
  // Sends 3 of the 10 declared bytes, so the read waits for 7 that never come until the time limit
  // ends it.
  ASSERT_OK(c->Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  auto f = seenBody.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_NE(f.get().find("i/o timeout"), std::string::npos);

  auto c2 = RawConn::Dial(srv.port());
  ASSERT_OK(c2->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto f2 = seenWait.get_future();
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f2.get(), "http: request time-out late");
}

// The handler blocks on its context; the client hangs up; the handler sees
// the cancellation promptly. Writing to the vanished client then fails with
// an error, not a signal.
TEST(Server, ClientDisconnectCancelsTheRequestContext) {
  Signal entered;
  std::promise<std::pair<core::Error, Ms>> result;
  // Written by the handler and read by the test without a lock. This is sound because the test
  // reads it only after the future is ready, and set_value comes after the last write.
  core::Error writeErr;
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        // The clock starts before the test hears of the handler, so that the
        // test's 30 ms with the client still there fall inside the wait.
        auto t0 = core::Clock::now();
        entered.fire();
        bool ended = r.Context().WaitFor(60s);
        auto waited = since(t0);
        std::string block(64 * 1024, 'x');
        // The first writes can succeed because the kernel takes the bytes before it learns that
        // the peer is gone. Up to 200 blocks of 64 KiB, 12.5 MiB, give the failure time to show.
        for (int i = 0; i < 200 && !writeErr; ++i) {
          writeErr = w.Write(block);
          if (!writeErr) writeErr = w.Flush();
        }
        // Sent last, when both the wait and the writes are over; a context that did not end is
        // reported as an error of another kind, which fails the check below.
        result.set_value({ended ? r.Context().Cause() : core::NewError("not cancelled"), waited});
      },
      serverFast());
  auto c = RawConn::Dial(srv.port());
  ASSERT_OK(c->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  std::this_thread::sleep_for(30ms);  // the handler stays blocked while the client is there
  auto t0 = core::Clock::now();
  c->Close();
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto [cause, waited] = fut.get();
  EXPECT_ERR_IS(cause, ErrClientGone);
  // The client stayed for 30 ms after the handler's clock had started, so a shorter wait would
  // mean a cancellation while it was still connected. The 5 ms are for rounding.
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(since(t0), 20s) << "the handler would wait 60 s without the cancellation";
  EXPECT_ERR(writeErr) << "writes to a closed connection must fail";
}

// Each frame is flushed on its own: the client reads all frames while the
// handler is still waiting for it.
TEST(Server, EventStreamFramesArriveInOrderBeforeTheHandlerEnds) {
  Signal clientReadAll;
  std::atomic<bool> handlerDone{false};
  Running srv(
      [&](ResponseWriter& w, Request&) {
        StartEventStream(w);
        for (int i = 0; i < 5; ++i) {
          // WriteEvent returns an error that tests true on failure, so a broken stream ends the
          // handler without the final frame.
          if (WriteEvent(w, "{\"i\":" + std::to_string(i) + "}", 1s)) return;
        }
        // Holds the handler until the client has read the five frames, or for 5 s at most.
        clientReadAll.wait();
        (void)WriteEvent(w, R"({"type":"final"})", 1s);
        handlerDone = true;
      },
      serverFast());
  auto c = RawConn::Dial(srv.port());
  ASSERT_OK(c->Send("POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  auto head = c->ReadHead();
  ASSERT_OK(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Headers.Get("Cache-Control"), "no-cache");
  EXPECT_TRUE(head->Chunked);
  for (int i = 0; i < 5; ++i) {
    auto chunk = c->ReadChunk();
    ASSERT_OK(chunk);
    // Each chunk equals exactly one frame, the data line and the blank line that ends the event,
    // so frames are neither joined nor split.
    EXPECT_EQ(*chunk, "data: {\"i\":" + std::to_string(i) + "}\n\n");
  }
  // The handler is still waiting for the signal fired on the next line, so the five frames cannot
  // have been sent by its ending.
  EXPECT_FALSE(handlerDone.load());
  clientReadAll.fire();
  auto last = c->ReadChunk();
  ASSERT_OK(last);
  EXPECT_EQ(*last, "data: {\"type\":\"final\"}\n\n");
  auto end = c->ReadChunk();
  ASSERT_OK(end);
  // The empty chunk ends the body, which tells a finished stream from a broken connection.
  EXPECT_EQ(*end, "");
}

// A client that stops reading cannot hold the handler: once the socket
// buffers fill, the frame's write deadline fails the write and cancels the
// request context.
TEST(Server, StalledEventReaderHitsTheFrameDeadline) {
  // Carries the handler's findings to the test in one piece, so they are all set before the test
  // reads any of them.
  struct Outcome {
    core::Error err;
    Ms failedFrameTook{0};
    bool ctxDone = false;
    core::Error cause;
    // Counts the frames that were written; the loop breaks before the increment when one fails.
    int frames = 0;
  };
  std::promise<Outcome> done;
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        StartEventStream(w);
        // A frame of a little over 64 KiB fills the socket buffers after a limited number of
        // writes. The loop's 2000 frames come to about 125 MiB, far more than they hold.
        std::string payload = "{\"t\":\"" + std::string(64 * 1024, 'x') + "\"}";
        Outcome out;
        for (; out.frames < 2000; ++out.frames) {
          // Restarted for each frame, so only the wait of the failing write is measured and not
          // the time spent filling the buffers.
          auto t0 = core::Clock::now();
          out.err = WriteEvent(w, payload, 150ms);
          if (out.err) {
            out.failedFrameTook = since(t0);
            break;
          }
        }
        out.ctxDone = r.Context().Done();
        out.cause = r.Context().Cause();
        // Later frames fail at once, without waiting out their deadline.
        auto t1 = core::Clock::now();
        // A deadline of 30 s against a bound of 10 s: a write that waited for its own deadline
        // could not pass the next check.
        EXPECT_ERR(WriteEvent(w, "{}", 30s));
        EXPECT_LT(since(t1), 10s);
        done.set_value(out);
      },
      serverFast());
  auto c = RawConn::Dial(srv.port());
  // A small receive buffer makes the client's side fill early. The client then sends its request
  // and reads nothing at all.
  int small = 4096;
  ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_OK(c->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  Outcome out = fut.get();
  ASSERT_ERR(out.err) << "wrote " << out.frames << " frames without failing";
  EXPECT_NE(out.err.message().find("i/o timeout"), std::string::npos) << out.err.message();
  // Shows that the write really waited for its 150 ms deadline and did not fail at once for
  // another reason.
  EXPECT_GE(out.failedFrameTook, 100ms);
  EXPECT_LT(out.failedFrameTook, 15s);
  EXPECT_TRUE(out.ctxDone);
  EXPECT_ERR_IS(out.cause, ErrWriteFailed);
}

// The status may be chosen after the work, as long as nothing was written.
TEST(Server, LateStatusDecision) {
  Running srv(
      [](ResponseWriter& w, Request& r) {
        // Set before the outcome is known; the test then finds it on the 409 reply, so Error keeps
        // fields that were set earlier.
        w.Headers().Set("X-Started", "yes");
        auto body = r.ReadAll();
        // Leaves time in which a server that sent its head early would already have committed to
        // 200.
        std::this_thread::sleep_for(20ms);
        if (body && *body == "taken") {
          Error(w, "name already taken", 409);
          return;
        }
        (void)w.Write("created");
        w.WriteHeader(500);  // too late: the first write fixed 200
      },
      serverFast());
  auto conflict = RawRequest(srv.port(), "POST", "/x", "", "taken");
  ASSERT_OK(conflict);
  EXPECT_EQ(conflict->Status, 409);
  EXPECT_EQ(conflict->Reason, "Conflict");
  EXPECT_EQ(conflict->Body, "name already taken\n");
  EXPECT_EQ(conflict->Headers.Get("X-Started"), "yes");
  auto ok = RawRequest(srv.port(), "POST", "/x", "", "free");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, "created");
}

TEST(Server, LargeAndStreamedBodiesAreFramedRight) {
  std::string big(100000, 'z');
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/big") {
          (void)w.Write(big);
        } else if (r.Path == "/declared") {
          // With the length declared, the flush between the two writes sends the head and "abc"
          // without turning to chunked framing; "abc" and "def" fill the 6 bytes exactly.
          w.Headers().Set("Content-Length", "6");
          (void)w.Write("abc");
          (void)w.Flush();
          (void)w.Write("def");
          EXPECT_ERR(w.Write("g"));  // past the declared length
        } else if (r.Path == "/nocontent") {
          w.WriteHeader(204);
          // A 204 reply has no body, so the write is refused with its own error and nothing
          // reaches the wire.
          EXPECT_ERR_IS(w.Write("x"), ErrBodyNotAllowed);
        }
      },
      serverFast());
  // All three requests share this connection, so a byte too many or too few in one reply would
  // spoil the reading of the next.
  auto c = RawConn::Dial(srv.port());
  ASSERT_OK(c->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_OK(r);
  // No length was declared and 100000 bytes were written, so the server sent chunks instead of
  // holding the whole body back to count it.
  EXPECT_TRUE(r->Chunked);
  EXPECT_EQ(r->Body, big);
  ASSERT_OK(c->Send("GET /declared HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto d = c->ReadResponse();
  ASSERT_OK(d);
  EXPECT_FALSE(d->Chunked);
  EXPECT_EQ(d->Body, "abcdef");
  ASSERT_OK(c->Send("GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto n = c->ReadResponse();
  ASSERT_OK(n);
  EXPECT_EQ(n->Status, 204);
  EXPECT_FALSE(n->Headers.Has("Content-Length"));
  EXPECT_FALSE(c->WaitClosed(50ms));
}

TEST(Server, ShutdownWaitsForRunningRequestsAndClosesIdleOnes) {
  // The running request answers only once the shutdown has begun (the idle
  // connection's close shows it has), so its reply must say the connection
  // closes after it, however late the shutdown call itself was scheduled.
  Signal entered;
  // Lets the test decide when the slow handler may answer, which must be after the shutdown has
  // begun.
  Signal release;
  std::atomic<bool> answered{false};
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/slow") {
          entered.fire();
          release.wait(60s);
        }
        (void)w.Write("done");
        // Set after the write and before the handler returns, so a shutdown that really waits for
        // the handler finds it true.
        if (r.Path == "/slow") answered = true;
      },
      serverFast());
  auto idle = RawConn::Dial(srv.port());
  ASSERT_OK(idle->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_OK(idle->ReadResponse());
  auto busy = RawConn::Dial(srv.port());
  ASSERT_OK(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The shutdown must not start until this request is in its handler; otherwise there would be no
  // running request to wait for.
  ASSERT_TRUE(entered.wait(60s));

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  core::CancelScope scope(cancel);
  // Shutdown blocks until the running request is done, and that request waits for this thread to
  // release it, so the call needs a thread of its own.
  auto shutdown = std::async(std::launch::async, [&] { return srv.server().Shutdown(ctx); });
  EXPECT_TRUE(idle->WaitClosed(30s)) << "the idle connection stays open during the shutdown";
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout)
      << "the shutdown ended before the running request";
  release.fire();
  ASSERT_EQ(shutdown.wait_for(60s), std::future_status::ready);
  EXPECT_OK(shutdown.get());
  EXPECT_TRUE(answered.load()) << "the shutdown ended before the running request";
  // The reply was written before the shutdown ended and waits in the client's socket, so it can
  // still be read here.
  auto r = busy->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "done");
  EXPECT_EQ(r->Headers.Get("Connection"), "close");
  EXPECT_ERR_IS(srv.join(), ErrServerClosed);
  EXPECT_EQ(ErrServerClosed.message(), "http: Server closed");
  EXPECT_ERR(RawConn::Dial(srv.port())) << "the listener is closed";
}

TEST(Server, ShutdownWithAStuckHandlerEndsAtTheDeadline) {
  Signal entered;
  std::promise<core::Error> handlerSaw;
  Running srv(
      [&](ResponseWriter&, Request& r) {
        entered.fire();
        // Waits without a time limit, so the handler can only end through its context.
        r.Context().Wait();
        handlerSaw.set_value(r.Context().Cause());
      },
      serverFast());
  auto c = RawConn::Dial(srv.port());
  ASSERT_OK(c->Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());

  auto t0 = core::Clock::now();  // before the deadline's own clock starts
  // The deadline belongs to the Shutdown call. When it passes, Shutdown stops waiting politely and
  // the requests still running have their contexts ended.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 100ms);
  core::CancelScope scope(cancel);
  auto err = srv.server().Shutdown(ctx);
  auto took = since(t0);
  EXPECT_ERR_IS(err, core::ErrDeadlineExceeded);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 15s) << "the handler never ends by itself";
  auto fut = handlerSaw.get_future();
  ASSERT_EQ(fut.wait_for(15s), std::future_status::ready);
  // The handler sees that the server closed, not the deadline, which is reported only to the
  // caller of Shutdown.
  EXPECT_ERR_IS(fut.get(), ErrServerClosed);
  EXPECT_ERR_IS(srv.join(), ErrServerClosed);
  EXPECT_TRUE(c->WaitClosed(10s));
}

TEST(Server, ListenErrorsAndConnectionCap) {
  Options o = serverFast();
  o.MaxConnections = 1;
  Running srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);

  Server other([](ResponseWriter&, Request&) {});
  // The port is held by the first server, so the bind fails; the message names the address and the
  // system's reason.
  auto err = other.Listen("127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:" + std::to_string(srv.port()) + ": bind: address already in use");
  EXPECT_TRUE(other.Listen("127.0.0.1").message().find("missing port") != std::string::npos);
  // The two failed attempts do not count as the server's one listener, so this one succeeds. Port
  // 0 lets the system choose a free port.
  EXPECT_OK(other.Listen("127.0.0.1:0"));
  EXPECT_NE(other.Port(), 0);
  EXPECT_EQ(other.Addr(), "127.0.0.1:" + std::to_string(other.Port()));
  EXPECT_ERR(other.Listen("127.0.0.1:0")) << "one listener per server";

  // With one connection busy (its head still coming), a second one waits in
  // the backlog and is served once the first ends.
  auto first = RawConn::Dial(srv.port());
  // The blank line that ends the head is left out, so this connection stays busy and cannot be
  // closed as idle to make room.
  ASSERT_OK(first->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // The system completes the connection from the backlog, so the dial and the send work although
  // the server has not accepted it yet.
  auto second = RawConn::Dial(srv.port(), 150ms);
  ASSERT_OK(second->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_ERR(second->ReadResponse()) << "served past the connection cap";
  first->Close();
  second->SetTimeout(5s);
  // Reads the answer to the request sent before the first connection closed; it is not sent again.
  auto r = second->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "ok");
}

TEST(Server, MiddlewareChainCanAnswerEarly) {
  std::vector<std::string> order;
  std::mutex mu;
  auto trace = [&](std::string name) -> Middleware {
    // The name is captured by value because the parameter is gone once trace returns, while order
    // and mu outlive the handlers and are taken by reference.
    return [&, name](Handler next) -> Handler {
      return [&, name, next](ResponseWriter& w, Request& r) {
        {
          // The inner block releases the lock before next runs. The following layer takes the same
          // mutex, so holding it across the call would deadlock.
          std::lock_guard lock(mu);
          order.push_back(name);
        }
        // Answers without calling next, so the handler is not reached.
        if (name == "guard" && r.Headers.Get("X-Deny") == "1") {
          Error(w, "requests must use a loopback Host", 403);
          return;
        }
        next(w, r);
      };
    };
  };
  // The first middleware in the list becomes the outermost and runs first.
  Handler h = Chain(
      [&](ResponseWriter& w, Request&) {
        std::lock_guard lock(mu);
        order.push_back("handler");
        (void)w.Write("through");
      },
      {trace("outer"), trace("guard")});
  Running srv(h, serverFast());
  auto denied = RawRequest(srv.port(), "GET", "/", "X-Deny: 1\r\n");
  ASSERT_OK(denied);
  EXPECT_EQ(denied->Status, 403);
  EXPECT_EQ(denied->Body, "requests must use a loopback Host\n");
  auto passed = RawRequest(srv.port(), "GET", "/");
  ASSERT_OK(passed);
  EXPECT_EQ(passed->Body, "through");
  std::lock_guard lock(mu);
  // The denied request leaves "outer" and "guard"; the one let through leaves both again and then
  // "handler".
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "guard", "outer", "guard", "handler"}));
}

TEST(Server, HandlerExceptionClosesTheConnectionOnly) {
  Running srv(
      [](ResponseWriter& w, Request& r) {
        // Thrown before anything was written, so no part of a reply exists yet.
        if (r.Path == "/throw") throw std::runtime_error("boom");
        (void)w.Write("fine");
      },
      serverFast());
  auto c = RawConn::Dial(srv.port());
  ASSERT_OK(c->Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client gets no response at all, not even a 500.
  EXPECT_ERR(c->ReadResponse());
  // A second connection is served as usual, so the exception ended neither the process nor the
  // server.
  auto r = RawRequest(srv.port(), "GET", "/ok");
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "fine");
}

}  // namespace
}  // namespace vemo::httpserver
