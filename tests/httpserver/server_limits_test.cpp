// The server's bounds against hostile or stuck local clients: chunk
// extensions and trailers, unsupported transfer codings, clients that stop
// reading, and the connection cap.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/server.h"
#include "tests/httpserver/running.h"
#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"

namespace vemo::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Running;
using testsupport::RawConn;
using Ms = std::chrono::milliseconds;

Options fast() {
  Options o;
  o.ReadHeaderTimeout = 2s;
  o.ReadTimeout = 30s;
  o.IdleTimeout = 5s;
  return o;
}

const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// A client that keeps sending filler after head stops as soon as the
// server closes: the server reads little more than its limit, answers 431
// and closes, instead of buffering (or storing) what the client sends.
TEST(ServerLimits, ChunkExtensionsAndTrailersCountAgainstTheHeaderLimit) {
  Options o = fast();
  o.MaxHeaderBytes = 1024;  // 5120 with the slack
  Running srv(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadAll();
        if (!body) {
          Error(w, body.error().message(), body.error().Is(ErrChunkOverhead) ? 431 : 400);
          return;
        }
        (void)w.Write("body=" + *body);
      },
      o);
  struct Case {
    const char* name;
    std::string head;    // sent once
    std::string filler;  // then repeated
  };
  const Case cases[] = {
      {"endless extension", kChunkedHead + "1;", std::string(4096, 'e')},
      {"endless trailer field", kChunkedHead + "1\r\nz\r\n0\r\nX-Trailer: ", std::string(4096, 't')},
      {"many small trailer fields", kChunkedHead + "0\r\n", "X-T: v\r\n"},
      {"extensions over many chunks", kChunkedHead, "1;e=" + std::string(200, 'x') + "\r\nz\r\n"},
  };
  constexpr size_t kBudget = size_t{64} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Dial(srv.port());
    ASSERT_OK(conn);
    ASSERT_OK(conn->Send(c.head));
    std::atomic<size_t> sent{0};
    std::jthread sender([&] {
      std::string block;
      while (block.size() < 64 * 1024) block += c.filler;
      while (sent.load() < kBudget) {
        if (conn->Send(block)) return;  // the server closed
        sent += block.size();
      }
    });
    auto r = conn->ReadResponse();
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 431);
    EXPECT_EQ(r->Body, "http: chunk extensions or trailer too large\n");
    EXPECT_EQ(r->Headers.Get("Connection"), "close");
    sender.join();
    EXPECT_LT(sent.load(), kBudget / 2) << "the server went on reading";
  }

  // Extensions and trailers within the limit are read past as before.
  auto conn = RawConn::Dial(srv.port());
  ASSERT_OK(conn->Send(kChunkedHead + "5;name=value\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"));
  auto r = conn->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "body=hello");
  EXPECT_FALSE(conn->WaitClosed(50ms));
}

// A coding other than "chunked" alone is refused with the connection
// closed, so the body's bytes are never read as the next request.
TEST(ServerLimits, UnsupportedTransferEncodingIsRefused) {
  std::mutex mu;
  std::vector<std::string> served;
  Running srv(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          served.push_back(r.Path);
        }
        auto body = r.ReadAll();
        (void)w.Write(body ? "body=" + *body : body.error().message());
      },
      fast());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    const char* statusLine;
  };
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", "501 Not Implemented"},
      {"look-alike", "Transfer-Encoding: xchunked\r\n", "501 Not Implemented"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", "501 Not Implemented"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "501 Not Implemented"},
      {"identity", "Transfer-Encoding: identity\r\n", "501 Not Implemented"},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", "501 Not Implemented"},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Dial(srv.port());
    ASSERT_OK(conn);
    ASSERT_OK(conn->Send("POST /upload HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + smuggled));
    auto r = conn->ReadResponse();
    ASSERT_OK(r);
    EXPECT_EQ(std::to_string(r->Status) + " " + r->Reason, c.statusLine);
    EXPECT_EQ(r->Headers.Get("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(2s));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(served.empty()) << served.front();
  }
  // "chunked" in any case is read as before.
  auto conn = RawConn::Dial(srv.port());
  ASSERT_OK(conn->Send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
  auto r = conn->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "body=ok");
}

// A client that asks for a large reply and never reads it: the handler's
// blocked write ends (and its thread is freed) by each of the three ends.
TEST(ServerLimits, ClientThatNeverReadsFreesItsThread) {
  struct Case {
    const char* name;
    Options opt;
    bool shutdown;
    std::function<bool(const core::Error& write, const core::Error& cause)> check;
  };
  Options byWriteTimeout = fast();
  byWriteTimeout.WriteTimeout = 200ms;
  Options byContext = fast();
  byContext.WriteTimeout = std::chrono::hours(1);
  byContext.ReadTimeout = 300ms;  // the whole-request limit ends the context
  Options byShutdown = fast();
  byShutdown.WriteTimeout = std::chrono::hours(1);
  const Case cases[] = {
      {"default write deadline", byWriteTimeout, false,
       [](const core::Error& write, const core::Error& cause) {
         return write.message().ends_with("i/o timeout") && cause.Is(ErrWriteFailed);
       }},
      {"request context ends", byContext, false,
       [](const core::Error& write, const core::Error& cause) {
         return write.message().ends_with("context canceled") && cause.message() == "http: request time-out";
       }},
      {"shutdown", byShutdown, true,
       [](const core::Error& write, const core::Error& cause) {
         return static_cast<bool>(write) && cause.Is(ErrServerClosed);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> blocked;
    std::promise<std::pair<core::Error, core::Error>> ended;
    Running srv(
        [&](ResponseWriter& w, Request& r) {
          const std::string piece(64 * 1024, 'x');
          core::Error err;
          for (int i = 0; i < 64 * 1024 && !err; ++i) {
            if (i == 256) blocked.set_value();  // 16 MiB is past any socket buffer
            err = w.Write(piece);
          }
          if (!err) blocked.set_value();
          ended.set_value({err, r.Context().Cause()});
        },
        c.opt);
    auto conn = RawConn::Dial(srv.port());
    int small = 4096;
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_OK(conn->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto done = ended.get_future();
    if (c.shutdown) {
      ASSERT_EQ(done.wait_for(500ms), std::future_status::timeout) << "the write did not block";
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
      core::CancelScope scope(cancel);
      auto t0 = core::Clock::now();
      EXPECT_ERR_IS(srv.server().Shutdown(ctx), core::ErrDeadlineExceeded);
      EXPECT_LT(core::Clock::now() - t0, 10s);
    }
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the handler's write never ended";
    auto [write, cause] = done.get();
    EXPECT_TRUE(c.check(write, cause)) << "write: " << write.message() << "; cause: " << cause.message();
  }
}

// The default deadline bounds a stall, not the reply: a client that reads
// with short pauses gets a reply that takes many times the bound.
TEST(ServerLimits, WriteTimeoutNeverCutsAClientThatReads) {
  Options o = fast();
  // Each read frees room for the next write within a pause of 60 ms; the
  // bound is far above that, so only a client that stopped reading, not a
  // reader a loaded machine let wait a moment, could reach it.
  o.WriteTimeout = 1500ms;
  constexpr size_t kSize = 16 << 20;  // well past the socket buffers
  constexpr size_t kPiece = 256 << 10;
  Running srv([&](ResponseWriter& w, Request&) { (void)w.Write(std::string(kSize, 'y')); }, o);
  // A cut shows as the end of the stream, at once; the reads' own wait only
  // guards against a hang, so it is generous for a slow machine.
  auto conn = RawConn::Dial(srv.port(), 60s);
  ASSERT_OK(conn->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn->ReadHead();
  ASSERT_OK(head);
  auto t0 = core::Clock::now();
  size_t got = 0;
  while (got < kSize) {
    auto piece = conn->ReadN(std::min(kPiece, kSize - got));
    ASSERT_OK(piece) << "after " << got << " bytes";
    got += piece->size();
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_GT(core::Clock::now() - t0, 3s) << "the reply did not outlast the bound twice; the test shows nothing";
}

// At the cap a waiting client takes the place of the connection idle the
// longest; a connection in the middle of a request is never taken.
TEST(ServerLimits, AtTheCapTheLongestIdleKeepAliveMakesRoom) {
  Options o = fast();
  o.ReadHeaderTimeout = 60s;
  o.IdleTimeout = 60s;
  o.MaxConnections = 2;
  Running srv([](ResponseWriter& w, Request& r) { (void)w.Write("ok " + r.Path); }, o);
  auto request = [](RawConn& c, const std::string& path) -> std::string {
    if (auto err = c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return err.message();
    auto r = c.ReadResponse();
    return r ? r->Body : r.error().message();
  };
  auto older = RawConn::Dial(srv.port());
  auto newer = RawConn::Dial(srv.port());
  // A connection counts as idle from when its thread has finished the reply,
  // a moment after the client has read it; the pauses keep the two idle
  // times apart on a loaded machine.
  ASSERT_EQ(request(*older, "/a"), "ok /a");
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(request(*newer, "/b"), "ok /b");
  std::this_thread::sleep_for(200ms);

  auto third = RawConn::Dial(srv.port());
  EXPECT_EQ(request(*third, "/c"), "ok /c");
  EXPECT_TRUE(older->WaitClosed(30s));
  EXPECT_FALSE(newer->WaitClosed(100ms));
  EXPECT_EQ(request(*newer, "/b2"), "ok /b2");

  // Both places busy with heads still coming: a new client waits, and is
  // served once one of them has been answered and turned idle.
  newer->Close();
  third->Close();
  auto slowA = RawConn::Dial(srv.port());
  auto slowB = RawConn::Dial(srv.port());
  ASSERT_OK(slowA->Send("GET /slow-a HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_OK(slowB->Send("GET /slow-b HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(100ms);  // both closed connections have ended
  auto waiting = RawConn::Dial(srv.port(), 300ms);
  ASSERT_OK(waiting->Send("GET /w HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_ERR(waiting->ReadResponse()) << "a busy connection was closed for it";
  ASSERT_OK(slowA->Send("\r\n"));
  auto a = slowA->ReadResponse();
  ASSERT_OK(a);
  EXPECT_EQ(a->Body, "ok /slow-a");
  waiting->SetTimeout(5s);
  auto w = waiting->ReadResponse();
  ASSERT_OK(w);
  EXPECT_EQ(w->Body, "ok /w");
  EXPECT_TRUE(slowA->WaitClosed(2s));
  EXPECT_FALSE(slowB->WaitClosed(50ms));
}

}  // namespace
}  // namespace vemo::httpserver
