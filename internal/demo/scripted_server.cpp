/*
 * Runs a loopback HTTP server whose routes answer from scripted replies or handlers, keeps a
 * record of the requests, and injects transport faults such as drops, delays and cut bodies. Each
 * way of setting a route fills a RouteState and hands it to add, which applies faults set
 * beforehand and ties the state to the router. A request then passes through serve, which numbers
 * the call, picks its fault, reads and records the request, and answers through a handler or
 * writeReply. mu_ guards the routes, call counts, record, waiting faults and the opening gate, and
 * is released before any handler or responder runs.
 */
#include "internal/demo/scripted_server.h"

#include <fcntl.h>

#include <algorithm>
#include <span>
#include <vector>

#include "internal/core/context.h"
#include "internal/demo/scripted.h"
#include "internal/net/status.h"
#include "internal/platform/file.h"

namespace vemo::demo {

using httpserver::Request;
using httpserver::ResponseWriter;

Reply Reply::JSON(std::string json, int status) {
  Reply r;
  r.Status = status;
  r.Headers.Set("Content-Type", "application/json");
  r.Body = std::move(json) + "\n";
  return r;
}

Reply Reply::Text(std::string body, int status) {
  Reply r;
  r.Status = status;
  r.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.Body = std::move(body);
  return r;
}

httpserver::Options ScriptedServer::Options::fastOptions() {
  httpserver::Options o;
  o.ReadHeaderTimeout = std::chrono::seconds(2);
  // A stand-in may hold a reply open for as long as a test watches it (a
  // held model reply on a busy machine can outlast a minute); the bound
  // only guards against a client that never finishes its request.
  o.ReadTimeout = std::chrono::minutes(10);
  o.IdleTimeout = std::chrono::seconds(5);
  o.MaxConnections = 64;
  return o;
}

// A registration fills one of raw, recorded or replies; serve tests them in that order, and
// replies is what remains. The handlers and streamBody are set before the route reaches the router
// and stay unchanged, so serve reads them without a lock, while calls changes under mu_.
struct ScriptedServer::RouteState {
  std::string pattern;
  int calls = 0;
  Scripted<RecordedRequest, Reply> replies;  // fixed, responder or queue routes
  httpserver::Handler raw;
  RecordedHandler recorded;
  bool streamBody = false;  // recorded handler that reads the body itself
  Scripted<RecordedRequest, Fault> faults;
};

core::Result<std::unique_ptr<ScriptedServer>> ScriptedServer::Start(Options options) {
  std::unique_ptr<ScriptedServer> ts(new ScriptedServer());
  ts->options_ = options;
  httpserver::Handler handler = ts->router_.AsHandler();
  if (options.HoldUntilOpen) {
    ts->open_ = false;
    // The lambda keeps a bare pointer to the server object, which stays at its address when the
    // unique_ptr is moved to the caller.
    handler = [t = ts.get(), routed = std::move(handler)](httpserver::ResponseWriter& w, httpserver::Request& r) {
      {
        // The wait wakes every 20 ms because the end of a request's context does not signal
        // opened_. The lock's scope closes before routed runs, since serve takes mu_ itself.
        std::unique_lock lock(t->mu_);
        while (!t->open_ && !r.Context().Done()) t->opened_.wait_for(lock, std::chrono::milliseconds(20));
      }
      routed(w, r);
    };
  }
  auto server = LoopbackServer::Start(std::move(handler), options.Server, options.Addr);
  if (!server) return std::unexpected(server.error());
  ts->server_ = std::move(*server);
  return ts;
}

ScriptedServer::~ScriptedServer() {
  // Requests held at the gate must be let go before the server is taken down. The server goes
  // first among the members because its handlers use the router, the routes and the record.
  Open();
  server_.reset();
}

void ScriptedServer::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  opened_.notify_all();
}

uint16_t ScriptedServer::Port() const { return server_->Port(); }

std::string ScriptedServer::URL() const { return server_->URL(); }

// Refuses a pattern already in routes_, moves waiting faults into the new state, and only then
// registers the route, so its first request already meets them.
core::Error ScriptedServer::add(std::string_view pattern, std::shared_ptr<RouteState> state) {
  state->pattern = std::string(pattern);
  {
    std::lock_guard lock(mu_);
    if (routes_.count(pattern)) return core::Errorf("testserver: route {} already set", pattern);
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = pendingFaults_.find(pattern); it != pendingFaults_.end()) {
      for (auto& [call, fault] : it->second) {
        // Call 0 is SetFault's mark for every call. With SetFault(A) and FailCall(2, B) set before
        // the route, calls 1 and 3 get A and call 2 gets B.
        if (call == 0) {
          state->faults.SetAnswer(fault);
        } else {
          state->faults.SetCall(call, fault);
        }
      }
      pendingFaults_.erase(it);
    }
  }
  // The router's closure holds this bare pointer. Moving the shared_ptr into routes_ below leaves
  // the state where it is, and routes_ keeps it alive.
  RouteState* st = state.get();
  if (auto err = router_.Handle(pattern, [this, st](ResponseWriter& w, Request& r) { serve(*st, w, r); })) return err;
  std::lock_guard lock(mu_);
  routes_.emplace(std::string(pattern), std::move(state));
  return {};
}

core::Error ScriptedServer::Route(std::string_view pattern, Reply reply) {
  auto st = std::make_shared<RouteState>();
  st->replies.SetAnswer(std::move(reply));
  return add(pattern, std::move(st));
}

// The responder runs with no lock held and after its request is recorded, so it may call Requests
// and will find its own request there.
core::Error ScriptedServer::Route(std::string_view pattern, Responder responder) {
  auto st = std::make_shared<RouteState>();
  st->replies.SetScript(std::move(responder));
  return add(pattern, std::move(st));
}

// Each call takes one reply off the queue; once it is empty, serve answers 500.
core::Error ScriptedServer::RouteQueue(std::string_view pattern, std::vector<Reply> replies) {
  auto st = std::make_shared<RouteState>();
  st->replies.Queue(std::move(replies));
  return add(pattern, std::move(st));
}

// The handler reads the body itself, so the recorded request has an empty Body.
core::Error ScriptedServer::Handle(std::string_view pattern, httpserver::Handler handler) {
  auto st = std::make_shared<RouteState>();
  st->raw = std::move(handler);
  return add(pattern, std::move(st));
}

core::Error ScriptedServer::HandleRecorded(std::string_view pattern, RecordedHandler handler) {
  auto st = std::make_shared<RouteState>();
  st->recorded = std::move(handler);
  return add(pattern, std::move(st));
}

core::Error ScriptedServer::HandleRecordedStreaming(std::string_view pattern, RecordedHandler handler) {
  auto st = std::make_shared<RouteState>();
  st->recorded = std::move(handler);
  st->streamBody = true;
  return add(pattern, std::move(st));
}

void ScriptedServer::SetFault(std::string_view pattern, Fault fault) {
  std::lock_guard lock(mu_);
  if (auto it = routes_.find(pattern); it != routes_.end()) {
    it->second->faults.SetAnswer(fault);
  } else {
    pendingFaults_[std::string(pattern)].emplace_back(0, fault);
  }
}

// Calls are numbered per route from 1, counting those already made, so a fault set for a number
// that has passed does not fire.
void ScriptedServer::FailCall(std::string_view pattern, int call, Fault fault) {
  std::lock_guard lock(mu_);
  if (auto it = routes_.find(pattern); it != routes_.end()) {
    it->second->faults.SetCall(call, fault);
  } else {
    pendingFaults_[std::string(pattern)].emplace_back(call, fault);
  }
}

void ScriptedServer::ClearFaults(std::string_view pattern) {
  std::lock_guard lock(mu_);
  if (auto it = routes_.find(pattern); it != routes_.end()) it->second->faults.Reset();
  pendingFaults_.erase(std::string(pattern));
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mu_);
  return record_;
}

std::vector<RecordedRequest> ScriptedServer::Requests(std::string_view pattern) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : record_) {
    if (r.Route == pattern) out.push_back(r);
  }
  return out;
}

// Counts a call on arrival, before its body is read, so this can exceed the number of recorded
// requests. ClearRecord leaves the count as it is.
int ScriptedServer::Calls(std::string_view pattern) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(pattern);
  return it == routes_.end() ? 0 : it->second->calls;
}

void ScriptedServer::ClearRecord() {
  std::lock_guard lock(mu_);
  record_.clear();
}

// Does not open the gate: a request held there waits on until Open is called or its context ends.
core::Error ScriptedServer::Shutdown(std::chrono::milliseconds grace) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), grace);
  core::CancelScope scope(cancel);
  return server_->Server().Shutdown(ctx);
}

namespace {

// Applies the faults that come before the reply; false when the request
// must end without one.
bool beforeReply(const Fault& f, ResponseWriter& w, Request& r) {
  if (f.Drop) {
    w.Abort();
    return false;
  }
  // If the context ends during the delay, the request ends without a reply.
  if (f.Delay.count() > 0 && core::Sleep(r.Context(), f.Delay)) return false;
  if (f.Stall) {
    // Holds the request unanswered until its context ends.
    r.Context().Wait();
    w.Abort();
    return false;
  }
  return true;
}

// The reply's body, from Body or read piece by piece from BodyFile.
class bodyReader {
 public:
  // Keeps a reference, so the reply must outlive the reader. The file is opened here, before any
  // head is written, so that a failure can still be answered with a 500.
  explicit bodyReader(const Reply& reply) : reply_(reply) {
    if (reply.BodyFile.empty()) return;
    auto f = platform::OpenFile(reply.BodyFile, O_RDONLY, 0);
    if (!f) {
      err_ = f.error();
      return;
    }
    auto info = platform::Fstat(*f);
    if (!info) {
      err_ = info.error();
      return;
    }
    size_ = static_cast<uint64_t>(info->Size);
    file_ = std::move(*f);
  }
  const core::Error& Err() const { return err_; }
  uint64_t Size() const { return reply_.BodyFile.empty() ? reply_.Body.size() : size_; }
  // Up to max bytes of what follows; empty at the end or on a read failure.
  std::string_view Next(size_t max) {
    if (reply_.BodyFile.empty()) {
      std::string_view out = std::string_view(reply_.Body).substr(std::min<size_t>(off_, reply_.Body.size()), max);
      off_ += out.size();
      return out;
    }
    // File pieces are at most 256 KiB even when the caller asks for 1 MiB. The returned view
    // points into buf_ and holds only until the next call.
    buf_.resize(std::min<size_t>(max, 256 << 10));
    auto n = file_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return {};
    return std::string_view(buf_.data(), *n);
  }

 private:
  const Reply& reply_;
  platform::File file_;
  uint64_t size_ = 0;
  size_t off_ = 0;
  std::vector<char> buf_;
  core::Error err_;
};

void writeReply(const Reply& reply, const Fault& f, ResponseWriter& w, Request& r) {
  if (f.Status != 0) {
    httpserver::Error(w, net::StatusText(f.Status), f.Status);
    return;
  }
  bodyReader body(reply);
  if (body.Err()) {
    httpserver::Error(w, "testserver: " + body.Err().message(), 500);
    return;
  }
  for (const auto& [k, v] : reply.Headers.Fields()) w.Headers().Add(k, v);
  // The full size is announced even when the body will be cut: with 10 bytes and TruncateAfter 4,
  // the client is told 10 and gets 4, so it can tell that the body is incomplete.
  if (f.TruncateAfter >= 0 || f.SlowBodyInterval.count() > 0 || !reply.BodyFile.empty()) {
    w.Headers().Set("Content-Length", std::to_string(body.Size()));
  }
  w.WriteHeader(reply.Status);
  // A negative value means no cut, while 0 sends the head and no body. This case returns, so it
  // wins over a slow body.
  if (f.TruncateAfter >= 0) {
    auto left = static_cast<uint64_t>(f.TruncateAfter);
    for (std::string_view piece; left > 0 && !(piece = body.Next(std::min<uint64_t>(left, 1 << 20))).empty();) {
      if (w.Write(piece)) break;
      left -= piece.size();
    }
    (void)w.Flush();
    // Comes after the flush so the written bytes go out first, and also happens when the body was
    // shorter than the limit.
    w.Abort();
    return;
  }
  if (f.SlowBodyInterval.count() > 0) {
    // A step of 0 would make the first piece empty and end the loop with nothing sent.
    size_t step = std::max<size_t>(1, f.SlowBodyChunk);
    bool first = true;
    for (std::string_view piece; !(piece = body.Next(step)).empty(); first = false) {
      // Pauses only between pieces: 10 bytes in chunks of 4 go out as 4, 4 and 2 with two pauses.
      if (!first && core::Sleep(r.Context(), f.SlowBodyInterval)) return;
      if (w.Write(piece) || w.Flush()) return;
    }
    return;
  }
  for (std::string_view piece; !(piece = body.Next(1 << 20)).empty();) {
    if (w.Write(piece)) return;
  }
}

}  // namespace

void ScriptedServer::serve(RouteState& st, ResponseWriter& w, Request& r) {
  // The destructor settles both counters on every return path. The time includes reading the body,
  // delays and stalls, but not the wait at the gate, which comes before serve.
  struct Count {
    std::atomic<int>& n;
    std::atomic<int64_t>& nanos;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    Count(std::atomic<int>& c, std::atomic<int64_t>& t) : n(c), nanos(t) { ++n; }
    ~Count() {
      nanos += (std::chrono::steady_clock::now() - began).count();
      --n;
    }
  } count(active_, handlerNanos_);
  RecordedRequest rec;
  rec.Route = st.pattern;
  rec.Method = r.Method;
  rec.Path = r.Path;
  rec.RawQuery = r.RawQuery;
  rec.Headers = r.Headers;
  if (!r.Host.empty()) rec.Headers.Set("Host", r.Host);
  {
    std::lock_guard lock(mu_);
    // Concurrent requests get distinct numbers here, but they are recorded only after their bodies
    // are read, so the record's order can differ from the order of Call.
    rec.Call = ++st.calls;
  }
  Fault fault = st.faults.Next(rec, rec.Call).value_or(Fault{});
  if (!st.raw && !st.streamBody) {
    auto body = r.ReadAll(options_.MaxRecordedBody);
    if (!body) {
      // This request keeps its call number but is not recorded, and it takes no reply off the
      // queue.
      httpserver::Error(w, body.error().message(), body.error().Is(httpserver::ErrBodyTooLarge) ? 413 : 400);
      return;
    }
    rec.Body = std::move(*body);
  }
  {
    std::lock_guard lock(mu_);
    // Recording comes before the fault is applied, so dropped and stalled requests still show in
    // Requests.
    record_.push_back(rec);
  }
  if (st.raw) {
    // The handler writes its own reply, so only Drop, Delay, Stall and Status act on this kind of
    // route.
    if (!beforeReply(fault, w, r)) return;
    if (fault.Status != 0) {
      httpserver::Error(w, net::StatusText(fault.Status), fault.Status);
      return;
    }
    st.raw(w, r);
    return;
  }
  if (st.recorded) {
    if (!beforeReply(fault, w, r)) return;
    if (fault.Status != 0) {
      httpserver::Error(w, net::StatusText(fault.Status), fault.Status);
      return;
    }
    std::optional<Reply> out = st.recorded(rec, w, r);
    // An empty result means there is no reply left to write here. The route's fault replaces the
    // reply's Injected one whole; the two are not merged.
    if (out) writeReply(*out, fault.any() ? fault : out->Injected, w, r);
    return;
  }
  // The reply is taken before the fault acts, so a dropped call uses one up: with two queued and
  // call 1 dropped, call 2 gets the second.
  std::optional<Reply> reply = st.replies.Next(rec);
  if (!reply) {
    httpserver::Error(w, "testserver: no scripted reply left for " + st.pattern, 500);
    return;
  }
  // Must come before beforeReply, since the reply's own fault may ask for a drop, delay or stall.
  if (!fault.any()) fault = reply->Injected;
  if (!beforeReply(fault, w, r)) return;
  writeReply(*reply, fault, w, r);
}

}  // namespace vemo::demo
