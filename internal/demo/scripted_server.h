// A scripted HTTP server on 127.0.0.1 with an ephemeral port, the base of
// the demo services and of the tests' own servers:
// routes answer with fixed replies, functions of the request or queues of
// replies; every request is recorded; faults (status, delay, stall, dropped
// connection, truncated or slow body) apply per route or per call number.
// Service stand-ins are built on it.
//
// All methods are safe from any thread, also while requests are served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/demo/loopback.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/net/header.h"

namespace vemo::demo {

// What goes wrong with one reply. Several may be set; they act in the order
// Drop, Delay, Stall, Status, then TruncateAfter or SlowBody on the body.
struct Fault {
  // Close the connection without any reply.
  bool Drop = false;
  // Wait before replying; cut short when the request context ends.
  std::chrono::milliseconds Delay{0};
  // Never reply: wait until the request context ends (client gone, server
  // closed), then close.
  bool Stall = false;
  // Answer this status with Go's http.Error text (StatusText) instead.
  int Status = 0;
  // Declare the full Content-Length, send only this many body bytes, close.
  int64_t TruncateAfter = -1;
  // Send the body in pieces of SlowBodyChunk bytes, each flushed, with this
  // pause between them.
  std::chrono::milliseconds SlowBodyInterval{0};
  size_t SlowBodyChunk = 1;

  bool any() const {
    return Drop || Delay.count() > 0 || Stall || Status != 0 || TruncateAfter >= 0 || SlowBodyInterval.count() > 0;
  }
};

struct Reply {
  int Status = 200;
  net::Header Headers;
  std::string Body;
  Fault Injected;
  // When set, the body is this file's content instead of Body, read while
  // it is sent (a large download never sits in memory); faults on the body
  // apply to it as to Body. A file that cannot be opened answers 500.
  std::string BodyFile;

  // Content-Type application/json, body json + "\n".
  static Reply JSON(std::string json, int status = 200);
  // Content-Type text/plain; charset=utf-8.
  static Reply Text(std::string body, int status = 200);
};

struct RecordedRequest {
  std::string Route;  // the pattern that took it
  int Call = 0;       // 1-based call number on that route
  std::string Method;
  std::string Path;
  std::string RawQuery;
  net::Header Headers;
  std::string Body;  // empty for raw handlers, which read the body themselves
};

using Responder = std::function<Reply(const RecordedRequest&)>;
// A handler that sees the recorded request (body included) and either
// returns a reply, which is written as a Responder's, or writes the reply
// itself (streams) and returns nullopt.
using RecordedHandler =
    std::function<std::optional<Reply>(const RecordedRequest&, httpserver::ResponseWriter&, httpserver::Request&)>;

class ScriptedServer {
 public:
  struct Options {
    httpserver::Options Server = fastOptions();
    int64_t MaxRecordedBody = 64 << 20;
    // Where to listen; a fixed loopback port serves stand-in programs.
    std::string Addr = "127.0.0.1:0";
    // Requests that come before Open() wait for it (or until their client
    // leaves): a stand-in program listens on its fixed port at once, and a
    // poll that came early must meet its routes and faults, never a 404
    // from a server that has no routes yet.
    bool HoldUntilOpen = false;
    static httpserver::Options fastOptions();
  };

  // Listens on 127.0.0.1 with a free port and serves on a thread of its own.
  static core::Result<std::unique_ptr<ScriptedServer>> Start(Options options);
  static core::Result<std::unique_ptr<ScriptedServer>> Start() { return Start(Options{}); }
  // Closes the server (stalled handlers see their context end) and joins.
  ~ScriptedServer();
  // Lets held requests through (HoldUntilOpen); later calls do nothing.
  void Open();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // Routes take router patterns ("POST /api/embed", "GET /collections/{name}").
  core::Error Route(std::string_view pattern, Reply reply);
  core::Error Route(std::string_view pattern, Responder responder);
  // Each call takes the next reply; when they run out the call is answered
  // 500 "testserver: no scripted reply left for <pattern>".
  core::Error RouteQueue(std::string_view pattern, std::vector<Reply> replies);
  // A handler of its own (streams, protocol stand-ins). The request is
  // recorded without its body; route faults apply before the handler runs.
  core::Error Handle(std::string_view pattern, httpserver::Handler handler);
  // A handler that gets the recorded request. Drop, Delay, Stall and Status
  // faults apply before it runs (as for Handle); a returned reply also gets
  // TruncateAfter and SlowBody.
  core::Error HandleRecorded(std::string_view pattern, RecordedHandler handler);
  // As HandleRecorded, but the body is left unread for the handler to stream
  // (uploads of any size); the recorded request has an empty Body.
  core::Error HandleRecordedStreaming(std::string_view pattern, RecordedHandler handler);

  // A fault for every later call of the route.
  void SetFault(std::string_view pattern, Fault fault);
  // A fault for one call (1-based) of the route; wins over SetFault.
  void FailCall(std::string_view pattern, int call, Fault fault);
  // Faults of a route not registered yet are kept and in place when it is,
  // so no request reaches the route without them.
  void ClearFaults(std::string_view pattern);

  // Recorded requests in arrival order: all, or those of one route.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view pattern) const;
  int Calls(std::string_view pattern) const;
  void ClearRecord();
  // Requests whose handler is still running (a stalled call counts until
  // its client leaves or the server closes).
  int Active() const { return active_.load(); }
  // The time handlers of every route have run so far, summed over requests
  // (faults' delays and stalls included; the transport before the handler
  // is not). Benchmarks subtract it from a caller's wall time.
  std::chrono::nanoseconds HandlerTime() const { return std::chrono::nanoseconds(handlerNanos_.load()); }

  // Graceful stop bounded by grace (the server's Shutdown result).
  core::Error Shutdown(std::chrono::milliseconds grace);

 private:
  struct RouteState;
  ScriptedServer() = default;
  core::Error add(std::string_view pattern, std::shared_ptr<RouteState> state);
  void serve(RouteState& st, httpserver::ResponseWriter& w, httpserver::Request& r);

  Options options_;
  httpserver::Router router_;
  std::unique_ptr<LoopbackServer> server_;
  mutable std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = true;
  std::map<std::string, std::shared_ptr<RouteState>, std::less<>> routes_;
  // Faults set before their route was registered: call number (0: every
  // call) and fault, in the order they were set.
  std::map<std::string, std::vector<std::pair<int, Fault>>, std::less<>> pendingFaults_;
  std::vector<RecordedRequest> record_;
  std::atomic<int> active_{0};
  std::atomic<int64_t> handlerNanos_{0};
};

}  // namespace vemo::demo
