// GET /api/status/events: the page's word that the search index the launcher
// watches changed, sent at once rather than at the page's next status poll.
#include <gtest/gtest.h>

#include <string>

#include "internal/core/strings.h"
#include "internal/server/search_index.h"
#include "tests/server/harness.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

core::Result<testsupport::RawConn> openStatusEvents(const Harness& h) {
  auto conn = testsupport::RawConn::Dial(h.port, 30s);
  if (!conn) return conn;
  if (auto err = conn->Send("GET /api/status/events HTTP/1.1\r\nHost: " + h.host() + "\r\n\r\n"))
    return std::unexpected(err);
  return conn;
}

// Without a launcher there is nothing to tell: the status does not offer the
// stream, and the route answers 204 at once, which ends an event source.
TEST(StatusEvents, WithoutALauncherTheStreamIsNotOffered) {
  Harness h;
  auto status = h.get("/api/status");
  ASSERT_OK(status);
  EXPECT_FALSE(core::Contains(status->Body, "status_events")) << status->Body;
  auto r = h.get("/api/status/events");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 204);
  EXPECT_EQ(r->Body, "");
}

// Each word of the launcher on the search index is a frame as it is said; an
// open stream is no work a turn-off waits for, and the server's stop ends it
// rather than waiting for the page to go.
TEST(StatusEvents, EachChangeOfTheSearchIndexIsSentAtOnceAndTheStopEndsTheStream) {
  Harness h;
  h.srv->SearchIndex = std::make_shared<SearchIndexRestarts>();
  auto status = h.get("/api/status");
  ASSERT_OK(status);
  EXPECT_TRUE(core::Contains(status->Body, "\"status_events\":true")) << status->Body;

  auto conn = openStatusEvents(h);
  ASSERT_OK(conn);
  auto head = conn->ReadHead();
  ASSERT_OK(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Headers.Get("Content-Type"), "text/event-stream");
  auto frame = conn->ReadEvent();
  ASSERT_OK(frame);
  EXPECT_EQ(*frame, R"({"search_index":{"restarts":0,"state":""}})");

  struct Step {
    const char* name;
    std::function<void(SearchIndexRestarts&)> say;
    std::string want;
  };
  const Step steps[] = {
      {"ended", [](SearchIndexRestarts& s) { s.Restarting(1, 3, "stopped; starting it again"); },
       R"({"search_index":{"restarts":1,"state":"restarting"}})"},
      {"back", [](SearchIndexRestarts& s) { s.Restarted(1, 3, "answers again"); },
       R"({"search_index":{"restarts":1,"state":"restarted"}})"},
      {"ended again", [](SearchIndexRestarts& s) { s.Restarting(2, 3, "stopped; starting it again"); },
       R"({"search_index":{"restarts":2,"state":"restarting"}})"},
      {"spent", [](SearchIndexRestarts& s) { s.GaveUp(3, 3, "gave up"); },
       R"({"search_index":{"restarts":3,"state":"gave_up"}})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.say(*h.srv->SearchIndex);
    frame = conn->ReadEvent();
    ASSERT_OK(frame);
    EXPECT_EQ(*frame, s.want);
  }

  // Steps said back to back are each sent, in order.
  h.srv->SearchIndex->Restarting(1, 3, "stopped; starting it again");
  h.srv->SearchIndex->Restarted(1, 3, "answers again");
  for (const char* want : {R"({"search_index":{"restarts":1,"state":"restarting"}})",
                           R"({"search_index":{"restarts":1,"state":"restarted"}})"}) {
    frame = conn->ReadEvent();
    ASSERT_OK(frame);
    EXPECT_EQ(*frame, want);
  }

  // The page is still open: turning VE MO off does not wait for it (the
  // stream is no tracked work), and the server's stop ends it rather than
  // waiting for it until its bound.
  h.srv->RequestShutdown = [] {};
  h.srv->ShutdownQdrant = [](const core::Context&) { return std::pair<std::string, core::Error>{"stopped", {}}; };
  auto off = h.send("POST", "/api/shutdown", "{}");
  ASSERT_OK(off);
  EXPECT_EQ(off->Status, 200) << off->Body;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  core::CancelScope scope(cancel);
  EXPECT_OK(h.srv->Shutdown(ctx));
  EXPECT_FALSE(ctx.Done()) << "the shutdown waited for the open stream until its bound";
  EXPECT_ERR(conn->ReadEvent());
}

// A page that connects after a change learns the state as it stands.
TEST(StatusEvents, AStreamOpenedLaterStartsWithTheStateAsItStands) {
  Harness h;
  h.srv->SearchIndex = std::make_shared<SearchIndexRestarts>();
  h.srv->SearchIndex->Restarting(1, 3, "stopped; starting it again");
  auto conn = openStatusEvents(h);
  ASSERT_OK(conn);
  ASSERT_OK(conn->ReadHead());
  auto frame = conn->ReadEvent();
  ASSERT_OK(frame);
  EXPECT_EQ(*frame, R"({"search_index":{"restarts":1,"state":"restarting"}})");
}

}  // namespace
}  // namespace vemo::server
