// The loopback test-server harness that the service stand-ins build on.
#include "internal/demo/scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"
#include "tests/support/wait.h"

namespace vemo::demo {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The cast drops the fraction of a millisecond, so 70.9 ms reads as 70; a lower bound checked
// against the result can only become stricter.
Ms scriptedServerSince(core::Clock::time_point t) { return std::chrono::duration_cast<Ms>(core::Clock::now() - t); }

// Hands each test a server of its own, so routes, faults, call counts and the record start empty.
// The caller owns the pointer, and letting go of it closes the server.
std::unique_ptr<ScriptedServer> start() {
  auto ts = ScriptedServer::Start();
  EXPECT_OK(ts);
  return std::move(*ts);
}

TEST(ScriptedServer, ScriptedRoutesAndRecording) {
  auto ts = start();
  EXPECT_EQ(ts->URL(), "http://127.0.0.1:" + std::to_string(ts->Port()));
  ASSERT_OK(ts->Route("GET /api/tags", Reply::JSON(R"({"models":[]})")));
  // The handler form computes its reply from the recorded request. Call counts from 1 for this
  // route, so the first five-byte post gets echo 5 and call 1.
  ASSERT_OK(ts->Route("POST /collections/{name}/points", [](const RecordedRequest& r) {
    return Reply::JSON("{\"echo\":" + std::to_string(r.Body.size()) + ",\"call\":" + std::to_string(r.Call) + "}");
  }));
  // Queued replies are used up in order, one per call, and the last one is not repeated.
  ASSERT_OK(ts->RouteQueue("POST /api/chat", {Reply::Text("first"), Reply::Text("second", 201)}));
  EXPECT_ERR(ts->Route("GET /api/tags", Reply{})) << "a route is set once";

  auto tags = testsupport::RawRequest(ts->Port(), "GET", "/api/tags?x=1", "Authorization: Bearer k\r\n");
  ASSERT_OK(tags);
  EXPECT_EQ(tags->Status, 200);
  EXPECT_EQ(tags->Headers.Get("Content-Type"), "application/json");
  // The expected body is one byte longer than the scripted text: a JSON reply ends with a newline.
  EXPECT_EQ(tags->Body, "{\"models\":[]}\n");

  for (int i = 1; i <= 2; ++i) {
    auto up = testsupport::RawRequest(ts->Port(), "POST", "/collections/docs/points", "", "12345");
    ASSERT_OK(up);
    EXPECT_EQ(up->Body, "{\"echo\":5,\"call\":" + std::to_string(i) + "}\n");
  }
  std::vector<std::pair<int, std::string>> chat;
  for (int i = 0; i < 3; ++i) {
    auto r = testsupport::RawRequest(ts->Port(), "POST", "/api/chat", "", "q");
    ASSERT_OK(r);
    chat.emplace_back(r->Status, r->Body);
  }
  // Two replies were queued for three calls, so the third gets a 500 whose text names the route
  // that ran dry.
  EXPECT_EQ(chat,
            (std::vector<std::pair<int, std::string>>{
                {200, "first"}, {201, "second"}, {500, "testserver: no scripted reply left for POST /api/chat\n"}}));

  auto all = ts->Requests();
  // One tags call, two posts and three chat calls make six; they are recorded in the order they
  // were sent, since each waits for its reply.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].Route, "GET /api/tags");
  EXPECT_EQ(all[0].Path, "/api/tags");
  EXPECT_EQ(all[0].RawQuery, "x=1");
  // The lookup uses another case than the client sent, so it also shows that field names match
  // without regard to case.
  EXPECT_EQ(all[0].Headers.Get("authorization"), "Bearer k");
  EXPECT_EQ(all[0].Headers.Get("Host"), "127.0.0.1:" + std::to_string(ts->Port()));
  // The filter is the pattern as it was registered, not the concrete path
  // /collections/docs/points.
  auto points = ts->Requests("POST /collections/{name}/points");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].Call, 2);
  EXPECT_EQ(points[1].Body, "12345");
  // The call that found the queue empty still counts.
  EXPECT_EQ(ts->Calls("POST /api/chat"), 3);
  ts->ClearRecord();
  EXPECT_TRUE(ts->Requests().empty());
}

TEST(ScriptedServer, FaultsPerRouteAndPerCall) {
  auto ts = start();
  ASSERT_OK(ts->Route("POST /api/embed", Reply::JSON(R"({"embedding":[1,2,3]})")));
  // Call numbers are counted per route from 1, so call 1 gets the scripted reply and calls 2 to 4
  // each meet a different fault.
  ts->FailCall("POST /api/embed", 2, Fault{.Status = 503});
  ts->FailCall("POST /api/embed", 3, Fault{.Drop = true});
  ts->FailCall("POST /api/embed", 4, Fault{.TruncateAfter = 5});

  auto ok = testsupport::RawRequest(ts->Port(), "POST", "/api/embed", "", "{}");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Status, 200);

  auto unavailable = testsupport::RawRequest(ts->Port(), "POST", "/api/embed", "", "{}");
  ASSERT_OK(unavailable);
  EXPECT_EQ(unavailable->Status, 503);
  // A status fault replaces the scripted JSON with the status text and a newline.
  EXPECT_EQ(unavailable->Body, "Service Unavailable\n");

  auto dropped = testsupport::RawRequest(ts->Port(), "POST", "/api/embed", "", "{}");
  ASSERT_ERR(dropped) << "a dropped call gets no reply";

  // The head and the body are read separately here, because a reader of whole responses could not
  // show the five bytes that arrive before the cut.
  auto c = testsupport::RawConn::Dial(ts->Port());
  ASSERT_OK(c->Send("POST /api/embed HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  auto head = c->ReadHead();
  ASSERT_OK(head);
  // The head still declares the full reply: 21 bytes of JSON and the newline make 22, of which
  // only 5 are sent. The client can tell the cut from the missing 17.
  EXPECT_EQ(head->Headers.Get("Content-Length"), std::to_string(std::string(R"({"embedding":[1,2,3]})").size() + 1));
  auto part = c->ReadN(5);
  ASSERT_OK(part);
  EXPECT_EQ(*part, "{\"emb");
  EXPECT_TRUE(c->WaitClosed(10s));

  auto fifth = testsupport::RawRequest(ts->Port(), "POST", "/api/embed", "", "{}");
  ASSERT_OK(fifth);
  EXPECT_EQ(fifth->Status, 200) << "per-call faults hit only their call";

  // Unlike FailCall, this fault stays on the route for call after call until it is cleared.
  ts->SetFault("POST /api/embed", Fault{.Status = 429});
  for (int i = 0; i < 2; ++i) {
    auto r = testsupport::RawRequest(ts->Port(), "POST", "/api/embed", "", "{}");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 429);
  }
  ts->ClearFaults("POST /api/embed");
  auto back = testsupport::RawRequest(ts->Port(), "POST", "/api/embed", "", "{}");
  ASSERT_OK(back);
  EXPECT_EQ(back->Status, 200);
  // One good call, three faulted ones, the fifth, two with 429 and the last make 8; the dropped
  // and truncated calls count too.
  EXPECT_EQ(ts->Calls("POST /api/embed"), 8);
}

TEST(ScriptedServer, DelayAndSlowBody) {
  auto ts = start();
  Reply slow = Reply::Text("abcdef");
  // Six bytes in chunks of two give three pieces, which the client below reads one by one.
  slow.Injected = Fault{.SlowBodyInterval = 40ms, .SlowBodyChunk = 2};
  ASSERT_OK(ts->Route("GET /slow", slow));
  ASSERT_OK(ts->Route("GET /late", Reply::Text("late")));
  ts->SetFault("GET /late", Fault{.Delay = 80ms});

  auto t0 = core::Clock::now();
  auto late = testsupport::RawRequest(ts->Port(), "GET", "/late");
  ASSERT_OK(late);
  EXPECT_EQ(late->Body, "late");
  // The bound is 10 ms under the 80 ms delay to leave room for rounding.
  EXPECT_GE(scriptedServerSince(t0), 70ms);

  // The last of three pieces 40 ms apart cannot arrive sooner than 80 ms
  // after the request was sent; a client that reads late only adds to it.
  auto c = testsupport::RawConn::Dial(ts->Port());
  auto t1 = core::Clock::now();
  ASSERT_OK(c->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c->ReadHead();
  ASSERT_OK(head);
  EXPECT_EQ(head->Headers.Get("Content-Length"), "6");
  std::string body;
  for (int i = 0; i < 3; ++i) {
    auto piece = c->ReadN(2);
    ASSERT_OK(piece);
    body += *piece;
  }
  EXPECT_EQ(body, "abcdef");
  EXPECT_GE(scriptedServerSince(t1), 70ms) << "pieces arrive spread out";
}

TEST(ScriptedServer, StallEndsWhenTheClientLeavesOrTheServerCloses) {
  auto ts = start();
  ASSERT_OK(ts->Route("POST /api/generate", Reply::JSON("{}")));
  // With no reply and no end of its own, the stall can be ended in two ways, and the test tries
  // each with its own connection.
  ts->SetFault("POST /api/generate", Fault{.Stall = true});

  // The short read bound makes the read below give up after 150 ms instead of holding the test.
  auto c = testsupport::RawConn::Dial(ts->Port(), 150ms);
  ASSERT_OK(c->Send("POST /api/generate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_ERR(c->ReadResponse()) << "a stalled call does not answer";
  // The client's read bound can end before a busy server has even read the
  // request, so the handler's start is awaited, not assumed.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return ts->Active() == 1; }))
      << "the stalled call never reached its handler";
  c->Close();
  auto left = core::Clock::now();
  // A stall otherwise lasts until the server closes, so any end within the
  // (generous) wait is the client's leaving.
  while (ts->Active() > 0 && scriptedServerSince(left) < 15s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ts->Active(), 0) << "the stall ends when its client leaves";

  auto held = testsupport::RawConn::Dial(ts->Port(), 2s);
  ASSERT_OK(held->Send("POST /api/generate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  // The count runs over the whole test: the first stalled call was 1, so 2 means that this one has
  // arrived. Without the wait, the server could close before it had anything to end.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return ts->Calls("POST /api/generate") >= 2; }))
      << "the second stalled call never reached the server";
  auto t0 = core::Clock::now();
  // Destroys the server while a handler is still stalled; this returns only if the close wakes
  // that handler.
  ts.reset();
  EXPECT_LT(scriptedServerSince(t0), 15s) << "closing the server ends stalled handlers";
  EXPECT_TRUE(held->WaitClosed(15s));
}

TEST(ScriptedServer, RawHandlersStream) {
  auto ts = start();
  // The handler declares no length and flushes after each line, so the head leaves before the size
  // is known and the reply has to be chunked.
  ASSERT_OK(ts->Handle("POST /api/chat", [](httpserver::ResponseWriter& w, httpserver::Request&) {
    w.Headers().Set("Content-Type", "application/x-ndjson");
    for (int i = 0; i < 3; ++i) {
      (void)w.Write("{\"n\":" + std::to_string(i) + "}\n");
      (void)w.Flush();
    }
  }));
  auto r = testsupport::RawRequest(ts->Port(), "POST", "/api/chat", "", "{\"stream\":true}");
  ASSERT_OK(r);
  EXPECT_TRUE(r->Chunked);
  EXPECT_EQ(r->Body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
  auto rec = ts->Requests("POST /api/chat");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Body, "") << "raw handlers read the body themselves";
}

// A fault for one call wins over the route's fault, whichever was set first.
TEST(ScriptedServer, CallFaultWinsOverRouteFault) {
  // Call 1 has no fault of its own and gets 429, calls 2 and 3 get their own 503 and 502, and call
  // 4 falls back to 429. The route's fault is set between the two call faults, so both orders are
  // covered.
  auto ts = start();
  ASSERT_OK(ts->Route("GET /x", Reply::Text("ok")));
  ts->FailCall("GET /x", 2, Fault{.Status = 503});
  ts->SetFault("GET /x", Fault{.Status = 429});
  ts->FailCall("GET /x", 3, Fault{.Status = 502});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto r = testsupport::RawRequest(ts->Port(), "GET", "/x");
    ASSERT_OK(r);
    statuses.push_back(r->Status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{429, 503, 502, 429}));
}

}  // namespace
}  // namespace vemo::demo
