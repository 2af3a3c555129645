// The one outbound HTTP client, with the behaviour of Go's net/http client.
//
// A Client holds its options and a connection cache; one Client may run any
// number of requests at once from any threads. A non-2xx status is not an
// error; errors are transport failures and read like Go's
// (`Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused`).
// Every call watches its core::Context: when it ends the transfer stops
// promptly and the error's chain holds the context's error.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/net/header.h"
#include "internal/net/netip.h"

namespace vemo::httpclient {

// Header fields in arrival order. Names compare case-insensitively (ASCII);
// a name may carry several values.
using Header = net::Header;

// A multipart/form-data body. File parts are read from disk while sending,
// never held in memory whole.
struct FormField {
  std::string Name;
  std::string Value;
};
struct FormFile {
  std::string FieldName;
  std::string FileName;     // the name sent in Content-Disposition
  std::string Path;         // read while sending
  std::string ContentType;  // empty: application/octet-stream
};
struct Multipart {
  std::vector<FormField> Fields;  // sent first, in order
  std::vector<FormFile> Files;
};

// A body produced while sending. Read fills the buffer and returns the bytes
// written, 0 at the end, or an error that aborts the request.
struct BodySource {
  std::function<core::Result<size_t>(std::span<char>)> Read;
  // Known length (sent as Content-Length), or nullopt for chunked encoding.
  std::optional<uint64_t> Length;
  // Starts the body again for a 307/308 redirect. Without it such a redirect
  // response is returned to the caller (as Go does without GetBody).
  std::function<core::Error()> Rewind;
};

using RequestBody = std::variant<std::monostate, std::string, Multipart, BodySource>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Header Headers;
  RequestBody Body;
};

struct Response {
  int StatusCode = 0;
  // "<code> <reason>": the server's own reason phrase over HTTP/1.x, Go's
  // status text when the server sent none (HTTP/2).
  std::string Status;
  Header Headers;
  std::string Body;
  // The address of the request that produced this response, after redirects
  // (password redacted).
  std::string URL;
  // True when the body was cut at Options::MaxResponseBytes in Truncate mode.
  bool Truncated = false;
};

// One request as seen by a redirect policy.
struct RedirectRequest {
  std::string Method;
  std::string URL;
  Header Headers;
  core::Context Ctx;
};

// Decides about a redirect before it is requested. `next` is the request
// about to be sent; `via` holds the requests already sent, oldest first (the
// original request included). Return empty to follow, ErrUseLastResponse to
// stop and hand back the redirect response, or any other error to fail the
// call with it (wrapped as `Get "<Location>": <err>`).
using RedirectPolicy = std::function<core::Error(const RedirectRequest& next, std::span<const RedirectRequest> via)>;

inline const core::Error ErrUseLastResponse = core::NewError("net/http: use last response");

// Go's default policy: the 10th redirect fails with `stopped after 10 redirects`.
core::Error DefaultRedirectPolicy(const RedirectRequest& next, std::span<const RedirectRequest> via);

// An address the client is about to connect to, after name resolution.
struct DialAddress {
  int Family = 0;  // AF_INET or AF_INET6
  std::string IP;  // textual address ("127.0.0.1", "::1")
  uint16_t Port = 0;
  const sockaddr* Addr = nullptr;  // valid only during the hook call
  socklen_t AddrLen = 0;
};
// Sees every resolved address (proxy addresses included) before connecting;
// an error refuses that address and becomes the call's cause:
// `Get "<url>": dial tcp <ip:port>: <err>`. Runs on the calling thread.
using DialHook = std::function<core::Error(const DialAddress&)>;

// Called before each request is sent, redirects included; an error aborts
// the call with that cause. Useful for pacing and request budgets.
using SendHook = std::function<core::Error(const core::Context&, const RedirectRequest&)>;

// Looks a host name up for the client (see Options::Resolve).
using Resolver = std::function<core::Result<std::vector<net::Addr>>(const core::Context&, const std::string& host)>;

enum class ProxyMode {
  FromEnvironment,  // HTTP(S)_PROXY / NO_PROXY read as Go reads them
  None,             // always connect directly
};

enum class LimitMode {
  Fail,      // a longer body fails the call with ErrResponseTooLarge
  Truncate,  // the body is cut at the limit and Response::Truncated is set
};

struct Options {
  // Bounds the whole call: connecting, TLS, every redirect and the body.
  // Zero: no limit of the client's own (the context still bounds the call).
  std::chrono::milliseconds Timeout{0};
  // Bounds TCP connect plus TLS handshake of each connection; zero: 30 s.
  std::chrono::milliseconds ConnectTimeout{0};
  ProxyMode Proxy = ProxyMode::FromEnvironment;
  // Null: DefaultRedirectPolicy.
  RedirectPolicy CheckRedirect;
  DialHook Dial;
  // When set, every host name of a request (and of a proxy) is looked up
  // here, under the call's context, and the client connects only to the
  // addresses returned; it never looks a name up itself. IP-literal hosts
  // are used as written. The dial hook still sees each address. A failed or
  // empty look-up fails the call: `Get "<url>": dial tcp: <err>`.
  Resolver Resolve;
  SendHook BeforeSend;
  // Bytes of (decompressed) response body accepted; 0 = no limit.
  uint64_t MaxResponseBytes = 0;
  LimitMode ResponseLimit = LimitMode::Fail;
  // Bytes of request body accepted from a string or BodySource body (file
  // parts of a Multipart body are not counted); 0 = no limit.
  uint64_t MaxRequestBytes = 0;
  // Sent when the request has no User-Agent of its own; empty: none.
  std::string UserAgent;
  // False: every request opens a new connection and closes it afterwards.
  bool KeepAlive = true;
  // Certificate authorities trusted for https, as a PEM file; empty: the
  // system's.
  std::string CAFile;
  // The lowest TLS version accepted (1.2 or 1.3).
  enum class TLS { V12, V13 };
  TLS MinTLS = TLS::V12;
  // Bounds the wait for each response's header once the request is sent
  // (connection set-up included); zero: no bound of its own. Its expiry
  // fails the call with `Get "<url>": net/http: timeout awaiting response
  // headers` (Is(ErrResponseHeaderTimeout)).
  std::chrono::milliseconds ResponseHeaderTimeout{0};
  // curl's connect-to rules, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT":
  // a request for HOST:PORT connects to the other address instead while
  // its URL, Host header and TLS name stay as written (tests serve a name
  // from a loopback port).
  std::vector<std::string> ConnectTo;
};

inline const core::Error ErrResponseHeaderTimeout = core::NewError("net/http: timeout awaiting response headers");
inline const core::Error ErrResponseTooLarge = core::NewError("http: response body too large");
inline const core::Error ErrRequestTooLarge = core::NewError("http: request body too large");
// Cause of a failure because Options::Timeout passed; the error text is Go's
// ("context deadline exceeded (Client.Timeout exceeded while awaiting headers)")
// and the chain also holds core::ErrDeadlineExceeded.
inline const core::Error ErrClientTimeout = core::NewError("Client.Timeout exceeded");

// Receives a streamed response: OnResponse once with status and headers (no
// body) before any chunk, then OnChunk for each piece of body. An error from
// either stops the transfer and is returned as the call's error (wrapped).
struct StreamHandler {
  std::function<core::Error(const Response&)> OnResponse;
  std::function<core::Error(std::string_view)> OnChunk;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req (following redirects under the policy) and reads the whole
  // body. Failures before the final response's header read like Go's
  // url.Error (`Get "<url>": <cause>`); failures while reading its body come
  // back as Go's body reader gives them, without that prefix: "context
  // canceled", "unexpected EOF", ErrResponseTooLarge, or the error returned
  // by a StreamHandler callback, unchanged.
  core::Result<Response> Do(const core::Context& ctx, const Request& req) const;

  // As Do, but the body of the final response goes to handler.OnChunk as it
  // arrives; the returned Response has an empty Body.
  core::Result<Response> Stream(const core::Context& ctx, const Request& req, const StreamHandler& handler) const;

  const Options& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::httpclient
