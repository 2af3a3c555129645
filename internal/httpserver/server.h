// The HTTP/1.1 server with Go's net/http server behaviours: one thread per
// connection, requests handed to a Handler with a ResponseWriter, time and
// body limits, graceful shutdown. Writes never raise SIGPIPE (MSG_NOSIGNAL).
//
// Server's methods are safe from any thread. A Request and its ResponseWriter
// belong to the handler's thread; only Request::Context() may be shared.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/net/header.h"
#include "internal/net/url.h"

namespace vemo::httpserver {

using Header = net::Header;

// Serve's result after Shutdown or Close: a clean end.
inline const core::Error ErrServerClosed = core::NewError("http: Server closed");
// Reading a request body past its limit (Go's MaxBytesReader).
inline const core::Error ErrBodyTooLarge = core::NewError("http: request body too large");
// Writing a body for a status or method that has none (1xx, 204, 304).
inline const core::Error ErrBodyNotAllowed =
    core::NewError("http: request method or response status code does not allow body");
// Writing after the connection failed or was aborted.
inline const core::Error ErrConnectionClosed = core::NewError("http: connection has been closed");
// Cause of a request context cancelled because the client went away.
inline const core::Error ErrClientGone = core::NewError("http: client disconnected");
// Cause of a request context cancelled because a reply could not be written.
inline const core::Error ErrWriteFailed = core::NewError("http: response write failed");
// Reading a chunked body whose chunk extensions or trailer outgrow the
// header limit (Options::MaxHeaderBytes); the connection is closed after the
// reply.
inline const core::Error ErrChunkOverhead = core::NewError("http: chunk extensions or trailer too large");

namespace detail {
class Exchange;
}

// One request as the handler sees it. Fields are filled before the handler
// runs; the body is read through Read / ReadAll on the handler's thread.
class Request {
 public:
  std::string Method;      // "GET", as sent
  std::string RequestURI;  // the request target, as sent
  std::string Path;        // the decoded path ("/a b" for "/a%20b")
  std::string RawPath;     // the path as sent, still escaped
  std::string RawQuery;    // after '?', without it
  std::string Host;        // the Host header (removed from Headers, as Go does)
  Header Headers;
  std::string RemoteAddr;  // "127.0.0.1:50312"
  std::string LocalAddr;   // the server's end of the connection, "127.0.0.1:8080"
  // What Options::OnConnection returned for this request's connection;
  // empty without a hook.
  std::any ConnValue;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  // The declared body length; -1 when unknown (chunked).
  int64_t ContentLength = 0;

  // The query parsed with Go's url.ParseQuery (malformed pairs skipped).
  const net::Values& Query() const;

  // A wildcard value set by the router; "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Ends when the client disconnects, when the handler returns, when the
  // whole-request time-out passes, or when the server stops.
  const core::Context& Context() const { return ctx_; }

  // Limits the body to n bytes (Go's MaxBytesReader): reading past it fails
  // with ErrBodyTooLarge and the connection is closed after the reply. May be
  // lowered at any time; the smallest limit set wins.
  void SetBodyLimit(int64_t n);
  int64_t BodyLimit() const { return bodyLimit_; }

  // Reads up to out.size() bytes of the body; 0 at its end. Errors:
  // ErrBodyTooLarge, a time-out, a vanished client ("unexpected EOF").
  core::Result<size_t> Read(std::span<char> out);
  // The whole body, failing with ErrBodyTooLarge past min(limit, BodyLimit()).
  core::Result<std::string> ReadAll(int64_t limit = std::numeric_limits<int64_t>::max());
  // Reads the rest of the body now, at most BodyLimit() bytes, and returns
  // how that read ended (empty at the body's end, else Read's error). Later
  // Reads hand out the same bytes and then the same end or error. For a
  // middleware that must know a body of unknown length is too large before
  // the handler runs.
  core::Error BufferBody();

 private:
  friend class detail::Exchange;
  detail::Exchange* ex_ = nullptr;
  core::Context ctx_;
  int64_t bodyLimit_ = std::numeric_limits<int64_t>::max();
  // Set by BufferBody: the bytes read, how far Read has handed them out,
  // and how the read ended.
  std::optional<std::string> buffered_;
  size_t bufferedPos_ = 0;
  core::Error bufferedEnd_;
  mutable std::optional<net::Values> query_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
};

// Builds the reply. The status is fixed by WriteHeader or the first Write;
// status and headers go out with the first Flush, when the buffered body
// outgrows a small buffer, or when the handler returns, so a handler may
// decide its status after doing its work. A body
// complete when the handler returns is sent with Content-Length; a flushed
// body of unknown length is sent chunked.
class ResponseWriter {
 public:
  // The reply's header fields; changes after the header was sent are ignored.
  Header& Headers() { return headers_; }

  // Sets the status; later calls are ignored, as are calls after the first
  // Write or Flush (which fix the status at 200 when none was set).
  void WriteHeader(int status);
  int Status() const { return status_ == 0 ? 200 : status_; }
  // True once the status and headers have been sent.
  bool HeaderSent() const;

  // Appends to the body. Fails with ErrBodyNotAllowed for 1xx/204/304, with
  // ErrConnectionClosed after a failed write, or with the socket's error.
  core::Error Write(std::string_view data);
  // Sends the header (if not yet sent) and everything buffered now.
  core::Error Flush();

  // Bounds every socket write until changed: a write not done by then fails
  // and cancels the request context. nullopt goes back to the server's
  // default bound (Options::WriteTimeout).
  void SetWriteDeadline(std::optional<core::Clock::time_point> deadline);

  // Ends the connection at once: what was flushed stays sent, the rest is
  // dropped and no valid reply follows (Go's panic(http.ErrAbortHandler)).
  void Abort();

 private:
  friend class detail::Exchange;
  explicit ResponseWriter(detail::Exchange* ex) : ex_(ex) {}
  detail::Exchange* ex_;
  Header headers_;
  int status_ = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Wraps a handler (Go's func(http.Handler) http.Handler). A middleware may
// answer early by not calling the handler it wraps.
using Middleware = std::function<Handler(Handler next)>;

// Wraps h in the middlewares, the first one outermost (it sees the request
// first).
Handler Chain(Handler h, std::vector<Middleware> outermostFirst);

// Go's http.Error: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", Content-Length removed, the status, and
// msg + "\n" as the body.
void Error(ResponseWriter& w, std::string_view msg, int code);
// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, Request& r);
// Go's http.Redirect for a local path: Location (cleaned, query kept) and,
// for GET and HEAD without a Content-Type, a small HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// A successful JSON reply: Content-Type "application/json", the status set
// before (200 when none), and json + "\n" as the body, as Go's json.Encoder.
// json must already be encoded.
core::Error WriteJSON(ResponseWriter& w, std::string_view json);

// Sets the server-sent-event headers (Content-Type "text/event-stream",
// Cache-Control "no-cache"); nothing is sent until the first frame.
void StartEventStream(ResponseWriter& w);
// Writes "data: <json>\n\n" and flushes it, bounding the socket writes of
// this frame by frameTimeout (afterwards the server's default bound applies
// again; the time between frames is never bounded). json
// must be compact (no raw line feed). Returns the write or flush error.
core::Error WriteEvent(ResponseWriter& w, std::string_view json, std::chrono::milliseconds frameTimeout);

struct Options {
  // Time to read a request's head, counted from its first byte.
  std::chrono::milliseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // Time for the whole request (head and body) from its first byte; when it
  // passes while the handler runs, the request context is cancelled.
  std::chrono::milliseconds ReadTimeout = std::chrono::seconds(900);
  // How long a kept-alive connection waits for its next request.
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(120);
  // How long a reply's socket write may wait for the client to take more
  // bytes, when the handler set no deadline of its own: the wait starts
  // afresh whenever bytes go out, so a reply of any length to a client that
  // reads is never cut, while a client that stops reading frees its thread
  // after this long. A write also ends when the request context ends.
  // Zero or less: no bound.
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(30);
  // Request line and header fields; 4096 bytes of slack are added, as Go
  // does. Larger heads get 431. The same bound applies to a chunked body's
  // extensions and trailer together (ErrChunkOverhead).
  size_t MaxHeaderBytes = 1 << 20;
  // Connections served at once. At the cap, a new connection first takes
  // the place of the kept-alive connection idle the longest, which is
  // closed; with none idle it waits in the listen backlog until one ends.
  // Each connection holds a thread, and the server serves one person on
  // loopback: the cap only keeps a misbehaving local client (or a page
  // opening sockets in a loop) from exhausting threads and descriptors.
  int MaxConnections = 256;
  // Called once per accepted connection, on that connection's thread before
  // its first request is read, with the server's and the client's address
  // ("127.0.0.1:8080", "127.0.0.1:50312"); what it returns is handed to
  // every request of the connection as Request::ConnValue. For facts about
  // the connection that are costly to learn per request (who owns the peer
  // socket). Must not throw; may be empty.
  std::function<std::any(std::string_view local, std::string_view remote)> OnConnection;
  // Header fields every response carries, also those the server writes
  // itself (a refused head, 417): each is added unless the handler set the
  // same name. For policies such as framing and referrer rules.
  Header FixedHeaders;
};

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  // Closes (as Close) and joins every thread; a handler that ignores its
  // cancelled context holds the destructor up.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" ("127.0.0.1:0" picks a free port).
  // Errors read like Go's ("listen tcp 127.0.0.1:80: bind: permission
  // denied"). Called once, before Serve.
  core::Error Listen(std::string_view addr);
  // The bound address, "127.0.0.1:41234"; "" before Listen succeeded.
  std::string Addr() const;
  uint16_t Port() const;

  // Accepts and serves until Shutdown or Close, then returns
  // ErrServerClosed; other errors are failures of the listener.
  core::Error Serve();
  // Listen then Serve.
  core::Error ListenAndServe(std::string_view addr);

  // Stops accepting, closes idle connections and waits for running requests
  // to finish. When ctx ends first, cancels the remaining requests' contexts,
  // closes their connections and returns ctx.Err() without waiting further.
  // Returns empty when everything finished in time.
  core::Error Shutdown(const core::Context& ctx);
  // Stops at once: cancels every request context and closes every
  // connection. Does not wait for handlers.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::httpserver
