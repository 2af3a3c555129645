// Install-verify mode's probe against a ScriptedServer playing VE MO: the status
// route up late or never, streamed and plain answers, blank answers, every
// shutdown state, oversize bodies and lines.
#include "internal/launcher/install_verify.h"

#include <gtest/gtest.h>

#include "tests/launcher/recording_writer.h"
#include "tests/support/assertions.h"
#include "internal/demo/scripted_server.h"

namespace vemo::launchertest {
namespace {

using testsupport::MessageOf;
using namespace std::chrono_literals;
using demo::Reply;
using demo::ScriptedServer;

// Bounds short enough to see a wait end: for the cases that show a bound.
launcher::installVerifyTiming shortTiming() {
  launcher::installVerifyTiming t;
  // The wanted messages in StatusUpLateOrNever contain "within 300ms", so this value and those
  // texts go together.
  t.ready = 300ms;
  t.statusPause = 20ms;
  // Shorter than the whole wait, so a stalled request runs into its own limit first: 200 ms of the
  // 300 ms.
  t.statusRequest = 200ms;
  t.chat = 5s;
  t.shutdown = 5s;
  return t;
}

// Bounds a stand-in that answers meets however busy the machine is (or
// under a sanitizer): for the cases that show what an answer is taken as.
launcher::installVerifyTiming answeredTiming() {
  launcher::installVerifyTiming t;
  t.ready = 60s;
  t.statusPause = 20ms;
  t.statusRequest = 10s;
  t.chat = 60s;
  t.shutdown = 60s;
  return t;
}

// gtest's fatal assertions work only in functions that return void. A failed start is therefore
// recorded with EXPECT_OK, and null is returned.
std::unique_ptr<ScriptedServer> startServer() {
  auto s = ScriptedServer::Start();
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

// Marks the body as an event stream and sends it as it stands. The caller writes the "data: "
// prefix and the blank line that ends each event, which lets a case send a broken or unfinished
// one.
Reply sse(std::string body) {
  Reply r;
  r.Headers.Set("Content-Type", "text/event-stream");
  r.Body = std::move(body);
  return r;
}

TEST(InstallVerify, StatusUpLateOrNever) {
  auto srv = startServer();
  const std::string up = R"({"qdrant":{"up":true,"points":0}})";
  const std::string down = R"({"qdrant":{"up":false}})";
  // Three different ways of not being ready come before the good answer: the index down, a 503
  // that is not JSON, and a 200 that is not JSON. None of them may end the wait.
  ASSERT_OK(srv->RouteQueue("GET /api/status", {Reply::JSON(down), Reply::Text("starting", 503),
                                                Reply::JSON("not json"), Reply::JSON(up)}));
  // Bounds that the four answers meet however busy the machine is: this
  // case shows the asking again, the cases below the wait's end.
  const launcher::installVerifyTiming patient = answeredTiming();
  EXPECT_OK(launcher::waitForInstallerAppStatus(core::Context::Background(), srv->URL() + "/api/status", patient));
  // Exactly four: each unready answer leads to another request, and the first ready one ends the
  // asking.
  EXPECT_EQ(srv->Calls("GET /api/status"), 4);

  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  };
  // The reason carries the last HTTP status, so an index that is down reads 200 and a failing app
  // reads 500. In the last row up is the text "yes", which does not count as true.
  const Case cases[] = {
      {"never up", Reply::JSON(down), "VE MO did not become ready within 300ms: status HTTP 200 or search index not ready"},
      {"failing", Reply::Text("no", 500), "VE MO did not become ready within 300ms: status HTTP 500 or search index not ready"},
      {"up as text", Reply::JSON(R"({"qdrant":{"up":"yes"}})"),
       "VE MO did not become ready within 300ms: status HTTP 200 or search index not ready"},
  };
  // A request may take longer than the whole wait on a busy machine: the
  // wait still ends with the last answer's reason.
  launcher::installVerifyTiming answered = shortTiming();
  answered.statusRequest = 10s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = startServer();
    ASSERT_OK(s->Route("GET /api/status", c.reply));
    EXPECT_EQ(MessageOf(launcher::waitForInstallerAppStatus(core::Context::Background(), s->URL() + "/api/status",
                                                            answered)),
              c.want);
    // How many requests fit into 300 ms depends on the machine, so only the first is certain.
    EXPECT_GE(s->Calls("GET /api/status"), 1);
  }

  // A status request that stalls is bounded by its own limit.
  auto stalled = startServer();
  ASSERT_OK(stalled->Route("GET /api/status", Reply::JSON(up)));
  // The route's reply would count as ready, so the failure below can only come from the stall.
  stalled->SetFault("GET /api/status", {.Stall = true});
  core::Error err = launcher::waitForInstallerAppStatus(core::Context::Background(),
                                                        stalled->URL() + "/api/status", shortTiming());
  ASSERT_ERR(err);
  // The rest of the message holds the server's address, which differs from run to run, so the
  // comparison stops at the quote that opens it.
  EXPECT_TRUE(err.message().starts_with("VE MO did not become ready within 300ms: Get \"")) << err.message();

  // The caller's context ends the wait with its error.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call, so no timing is involved. The wait is set to 60 s to keep its own
  // bound from ending it first.
  cancel();
  launcher::installVerifyTiming longWait = shortTiming();
  longWait.ready = 60s;
  EXPECT_ERR_IS(launcher::waitForInstallerAppStatus(ctx, srv->URL() + "/api/nothing", longWait), core::ErrCanceled);
}

TEST(InstallVerify, Answers) {
  const std::string finalOK = "data: {\"type\":\"final\",\"reply\":{\"answer\":\"OK\"}}\n\n";
  // The event's line is 1,048,608 bytes, 32 more than 1 MiB, because the JSON around the text adds
  // to it. A good final answer follows it in the case, so the line's length is the only thing
  // wrong.
  const std::string longLine = "data: {\"type\":\"token\",\"text\":\"" + std::string(1 << 20, 'a') + "\"}\n\n";
  std::string pastLimit;
  // Each event is 60,034 bytes, far below the limit for a line, so only the body's limit is in
  // play. At 4 MiB (4,194,304 bytes) the loop stops after 70 events, 4,202,380 bytes, and the cut
  // falls inside the 70th. The final answer added afterwards lies wholly beyond it.
  while (pastLimit.size() <= static_cast<size_t>(launcher::installVerifyBodyLimit)) {
    pastLimit += "data: {\"type\":\"token\",\"text\":\"" + std::string(60000, 'b') + "\"}\n\n";
  }
  pastLimit += finalOK;
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  };
  // An empty want means no error. The broken event fails the stream even though a good final
  // answer follows it, and an answer of white space alone counts as empty in both forms. The 403
  // text comes back without its surrounding spaces and line break.
  const Case cases[] = {
      {"stream with a final answer",
       sse("data: {\"type\":\"status\",\"text\":\"Searching\"}\n\ndata: {\"type\":\"token\",\"text\":\"O\"}\n\n" + finalOK),
       ""},
      {"stream with a blank final answer", sse("data: {\"type\":\"final\",\"reply\":{\"answer\":\" \\n \"}}\n\n"),
       "app final answer was empty"},
      {"stream without a final event", sse("data: {\"type\":\"token\",\"text\":\"OK\"}\n\n"),
       "app answer stream ended without a final reply"},
      {"stream with an event that is not JSON", sse("data: {\"type\":\n\n" + finalOK),
       "decode app answer event: unexpected end of JSON input"},
      {"stream with a line over 1 MiB", sse(longLine + finalOK), "read app answer stream: bufio.Scanner: token too long"},
      // The cut leaves a partial event as the stream's last line.
      {"final answer past 4 MiB", sse(pastLimit), "decode app answer event: unexpected end of JSON input"},
      {"plain JSON", Reply::JSON(R"({"answer":"OK","sources":[]})"), ""},
      {"plain JSON with a blank answer", Reply::JSON(R"({"answer":"  "})"), "app answer was empty"},
      {"plain text", Reply::Text("OK"), "decode app answer: invalid character 'O' looking for beginning of value"},
      {"refused", Reply::Text("  Cross-origin request refused.\n", 403),
       "app answer returned HTTP 403: Cross-origin request refused."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps its request list to this one call, which the size check
    // below depends on.
    auto srv = startServer();
    ASSERT_OK(srv->Route("POST /api/chat", c.reply));
    EXPECT_EQ(MessageOf(launcher::requestInstallerAppAnswer(core::Context::Background(), srv->URL() + "/api/chat",
                                                            answeredTiming())),
              c.want);
    auto reqs = srv->Requests("POST /api/chat");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Body, R"({"message":"Say OK","history":[]})");
    EXPECT_EQ(reqs[0].Headers.Get("Content-Type"), "application/json");
    // The origin is the server's address without the path, and Sec-Fetch-Site agrees with it.
    // Together they present the probe as the app's own page; the refused row shows the reply to a
    // request taken as cross-origin.
    EXPECT_EQ(reqs[0].Headers.Get("Origin"), srv->URL());
    EXPECT_EQ(reqs[0].Headers.Get("Sec-Fetch-Site"), "same-origin");
  }

  // An error reply is kept to 8,192 bytes in the message.
  auto big = startServer();
  ASSERT_OK(big->Route("POST /api/chat", Reply::Text(std::string(20000, 'x'), 500)));
  core::Error err =
      launcher::requestInstallerAppAnswer(core::Context::Background(), big->URL() + "/api/chat", answeredTiming());
  // Of the 20,000 bytes sent, the first 8,192 are kept and nothing is added to mark the cut.
  EXPECT_EQ(MessageOf(err), "app answer returned HTTP 500: " + std::string(8192, 'x'));

  // A stream that never ends is cut by the exchange's limit.
  auto slow = startServer();
  // One complete token event, then 1,000 line breaks that carry no event. At one byte each 50 ms
  // the 1,035 bytes need about 52 s, so data keeps arriving long past the 300 ms limit set below.
  // A limit on silence alone would not end this exchange.
  Reply stalled = sse("data: {\"type\":\"token\",\"text\":\"O\"}\n\n" + std::string(1000, '\n'));
  stalled.Injected.SlowBodyInterval = 50ms;
  stalled.Injected.SlowBodyChunk = 1;
  ASSERT_OK(slow->Route("POST /api/chat", stalled));
  launcher::installVerifyTiming t = shortTiming();
  t.chat = 300ms;
  err = launcher::requestInstallerAppAnswer(core::Context::Background(), slow->URL() + "/api/chat", t);
  ASSERT_ERR(err);
  // The prefix tells a read that was cut off from a stream that ended by itself, which would say
  // "ended without a final reply".
  EXPECT_TRUE(err.message().starts_with("read app answer stream: ")) << err.message();
}

TEST(InstallVerify, ShutdownStates) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  };
  // Success takes three things at once: HTTP 200, shutting_down true and qdrant "stopped". The
  // JSON rows that fail each break just one of them; the 409 row has both fields right and is
  // still refused. A body that is not JSON fails in decoding, so its 409 is not part of the
  // message.
  const Case cases[] = {
      {"stopped", Reply::JSON(R"({"shutting_down":true,"qdrant":"stopped"})"), ""},
      {"separate running", Reply::JSON(R"({"shutting_down":true,"qdrant":"separate_running"})"),
       "verified app shutdown returned HTTP 200 with shutting_down=true and qdrant=\"separate_running\""},
      {"not stopped", Reply::JSON(R"({"shutting_down":true,"qdrant":"not_stopped"})"),
       "verified app shutdown returned HTTP 200 with shutting_down=true and qdrant=\"not_stopped\""},
      {"not shutting down", Reply::JSON(R"({"shutting_down":false,"qdrant":"stopped"})"),
       "verified app shutdown returned HTTP 200 with shutting_down=false and qdrant=\"stopped\""},
      {"refused as JSON", Reply::JSON(R"({"shutting_down":true,"qdrant":"stopped"})", 409),
       "verified app shutdown returned HTTP 409 with shutting_down=true and qdrant=\"stopped\""},
      {"refused as text", Reply::Text("Wait for the current answer or import to finish, then turn VE MO off.", 409),
       "decode verified app shutdown: invalid character 'W' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = startServer();
    ASSERT_OK(srv->Route("POST /api/shutdown", c.reply));
    EXPECT_EQ(MessageOf(launcher::requestInstallerAppShutdown(core::Context::Background(),
                                                              srv->URL() + "/api/shutdown", answeredTiming())),
              c.want);
    auto reqs = srv->Requests("POST /api/shutdown");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Body, "{}");
    EXPECT_EQ(reqs[0].Headers.Get("Origin"), srv->URL());
  }
  // Port 1 on the loopback address is expected to have no listener, so the request fails before
  // any reply. The wanted prefix stops at the quote before the address.
  core::Error err = launcher::requestInstallerAppShutdown(core::Context::Background(),
                                                          "http://127.0.0.1:1/api/shutdown", answeredTiming());
  ASSERT_ERR(err);
  EXPECT_TRUE(err.message().starts_with("request verified app shutdown: Post \"")) << err.message();
}

TEST(InstallVerify, WholeProbe) {
  auto srv = startServer();
  ASSERT_OK(srv->Route("GET /api/status", Reply::JSON(R"({"qdrant":{"up":true}})")));
  ASSERT_OK(srv->Route("POST /api/chat", Reply::JSON(R"({"answer":"OK"})")));
  ASSERT_OK(srv->Route("POST /api/shutdown", Reply::JSON(R"({"shutting_down":true,"qdrant":"stopped"})")));
  RecordingWriter out;
  // The doubled slash must be dropped before the paths are added, or the requests would miss the
  // three routes set up above.
  EXPECT_OK(
      launcher::verifyRunningAppForInstaller(core::Context::Background(), srv->URL() + "//", out, answeredTiming()));
  EXPECT_EQ(out.text(), "  • VE MO started without opening a browser; testing one bounded answer …\n");
  EXPECT_EQ(srv->Calls("POST /api/shutdown"), 1);

  // A failed answer stops before the shutdown request.
  auto failing = startServer();
  ASSERT_OK(failing->Route("GET /api/status", Reply::JSON(R"({"qdrant":{"up":true}})")));
  ASSERT_OK(failing->Route("POST /api/chat", Reply::JSON(R"({"answer":""})")));
  // This reply would count as a good shutdown, so the error and the zero calls below show that the
  // probe stopped at the blank answer and left the app running.
  ASSERT_OK(failing->Route("POST /api/shutdown", Reply::JSON(R"({"shutting_down":true,"qdrant":"stopped"})")));
  RecordingWriter out2;
  EXPECT_EQ(MessageOf(launcher::verifyRunningAppForInstaller(core::Context::Background(), failing->URL(), out2,
                                                             answeredTiming())),
            "app answer was empty");
  EXPECT_EQ(failing->Calls("POST /api/shutdown"), 0);

  // An address of slashes alone is empty once they are trimmed. The refusal comes before the
  // progress line, so nothing is printed, and no server is needed.
  RecordingWriter none;
  EXPECT_EQ(MessageOf(launcher::verifyRunningAppForInstaller(core::Context::Background(), "///", none)),
            "app URL is empty");
  EXPECT_EQ(none.text(), "");
}

}  // namespace
}  // namespace vemo::launchertest
