// What the service stand-ins (Qdrant, Ollama, OpenAI) share: a ScriptedServer
// that records every request and takes the harness's faults per route and
// call, scripted failures in the service's own error format or scripted
// replies of any shape in place of a route's own, and a JSON reader that
// keeps integers exact (Qdrant ids and payload integers).
//
// StandIn's methods are safe from any thread, also while requests are served.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_value.h"
#include "internal/demo/scripted.h"
#include "internal/demo/scripted_server.h"

namespace vemo::demo {

// Parses one JSON document. Unlike Go's reading into interface{}, integer
// literals stay integers (int64, or uint64 above its range) and floats stay
// floats, as a Rust or Python service keeps them. Nesting deeper than 128
// levels is refused.
core::Result<core::json::Value> ParseJSONExact(std::string_view data);

// Go's compact encoding of v (map keys sorted, records in order); invalid
// values (NaN) give "null".
std::string EncodeJSON(const core::json::Value& v);

class StandIn {
 public:
  virtual ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:<port>", and the port.
  std::string URL() const { return server_->URL(); }
  uint16_t Port() const { return server_->Port(); }
  // The harness itself, for anything not wrapped here.
  ScriptedServer& Server() { return *server_; }

  // Recorded requests in arrival order: all of them, or those of one route
  // pattern ("POST /api/embed"); the patterns are listed in each stand-in's
  // header.
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  std::vector<RecordedRequest> Requests(std::string_view route) const { return server_->Requests(route); }
  int Calls(std::string_view route) const { return server_->Calls(route); }
  // The time spent answering requests of every route (ScriptedServer::HandlerTime).
  std::chrono::nanoseconds HandlerTime() const { return server_->HandlerTime(); }
  void ClearRecord() { server_->ClearRecord(); }

  // Transport faults of the harness (drop, delay, stall, bare status,
  // truncated or slow body): for every later call, or for call number n.
  void SetFault(std::string_view route, Fault fault) { server_->SetFault(route, fault); }
  void FailCall(std::string_view route, int call, Fault fault) { server_->FailCall(route, call, fault); }
  // Clears transport faults and scripted failures and answers of the route.
  void ClearFaults(std::string_view route);

  // Answers call number `call` of the route (0: every call) with the
  // service's own error reply for status and message, without doing the
  // work. The reply's shape is the stand-in's (see ErrorReply).
  void FailWith(std::string_view route, int call, int status, std::string message);
  // Answers call number `call` of the route (0: every call) with reply as
  // given (any status, headers and body), without doing the work: a service
  // that answers in a way its handler never would. Shares its slots with
  // FailWith; the later call for the same call number wins.
  void AnswerWith(std::string_view route, int call, Reply reply);

  // Called with each request of a registered route before anything answers
  // it (a scripted failure or answer included), on the request's own thread;
  // set it before the first request (a stand-in program sets it in its
  // Configure step).
  void BeforeEachRequest(std::function<void(const RecordedRequest&)> f) {
    std::lock_guard lock(mu_);
    before_ = std::move(f);
  }

  // Called with each request of a registered route after BeforeEachRequest
  // and before anything answers it, on the request's own thread: a request
  // it returns true for is neither worked nor answered; it waits until its
  // client hangs up (or the server closes), then its connection is closed.
  // A test holds its caller at exactly that request this way, and what the
  // request would have changed stays unchanged. Set it before the first
  // request.
  void HoldWhen(std::function<bool(const RecordedRequest&)> f) {
    std::lock_guard lock(mu_);
    hold_ = std::move(f);
  }

  // Stops serving; pending requests see their context end.
  core::Error Shutdown(std::chrono::milliseconds grace) { return server_->Shutdown(grace); }

 protected:
  StandIn() = default;
  core::Error start(ScriptedServer::Options options);
  // Closes the server and joins its handlers; derived destructors call it
  // first, so that no handler outlives the state it uses.
  void stop() { server_.reset(); }
  // The service's error reply for a scripted failure.
  virtual Reply ErrorReply(int status, const std::string& message) const = 0;
  // Registers a route whose handler runs unless a scripted failure or
  // answer takes the call. With streamBody the body is left for the handler to
  // read (uploads of any size) and is not recorded.
  core::Error handle(std::string_view route, RecordedHandler handler, bool streamBody = false);

 private:
  std::optional<Reply> scripted(const RecordedRequest& rec);

  std::unique_ptr<ScriptedServer> server_;
  mutable std::mutex mu_;
  // route -> the replies of scripted failures and answers
  std::map<std::string, Scripted<RecordedRequest, Reply>, std::less<>> answers_;
  std::function<void(const RecordedRequest&)> before_;
  std::function<bool(const RecordedRequest&)> hold_;
};

}  // namespace vemo::demo
