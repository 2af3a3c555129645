#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/httpclient/httpclient.h"

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/httpclient/proxy.h"
#include "internal/httpclient/resolve.h"
#include "internal/net/hostport.h"
#include "internal/net/netip.h"
#include "internal/net/status.h"
#include "internal/net/url.h"
#include "internal/platform/file.h"

namespace vemo::httpclient {

namespace {

using Clock = core::Clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's urlErrorOp: "GET" → "Get".
std::string errorOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

core::Error validateHeaders(const Header& h) {
  for (const auto& [name, value] : h.Fields()) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
      return core::NewError(fmt::format("net/http: invalid header field name {}", core::Quote(name)));
    }
    for (char c : value) {
      unsigned char b = static_cast<unsigned char>(c);
      if (b == '\r' || b == '\n' || b == 0 || (b < 0x20 && b != '\t') || b == 0x7f) {
        return core::NewError(fmt::format("net/http: invalid header field value for {}", core::Quote(name)));
      }
    }
  }
  return {};
}

// Go's isDomainOrSubdomain: sub equals parent or ends with "." + parent.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (core::EqualFoldASCII(sub, parent)) return true;
  if (sub.find(':') != std::string_view::npos || sub.find('%') != std::string_view::npos) return false;
  if (sub.size() <= parent.size() + 1) return false;
  return sub[sub.size() - parent.size() - 1] == '.' &&
         core::EqualFoldASCII(sub.substr(sub.size() - parent.size()), parent);
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The address handed to curl: what Go writes on the wire (escaped path and
// the query as given), with bytes curl refuses in a URL escaped in the query.
std::string wireURL(const net::URL& u) {
  std::string out = u.Scheme + "://";
  if (u.User) out += u.User->String() + "@";
  out += u.Host;
  for (char c : u.RequestURI()) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// Go's Referer for a redirect: the previous address without user
// information and fragment.
std::string refererFor(const net::URL& u) {
  net::URL r = u;
  r.User.reset();
  r.Fragment.clear();
  r.RawFragment.clear();
  return r.String();
}

// Go's strings for errno values, used in dial and read errors.
std::string dialError(const std::string& addr, int errnum) {
  return fmt::format("dial tcp {}: connect: {}", addr, core::ErrnoText(errnum));
}

// A file part of a multipart body (a platform::File) is read while sending.
size_t fileRead(char* buf, size_t size, size_t n, void* arg) {
  auto got = static_cast<platform::File*>(arg)->Read(std::span<char>(buf, size * n));
  return got ? *got : CURL_READFUNC_ABORT;
}

int fileSeek(void* arg, curl_off_t offset, int origin) {
  return static_cast<platform::File*>(arg)->Seek(offset, origin) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

enum class Disposition { Undecided, Final, Follow };

// The state of one request/response exchange (one hop).
struct Hop {
  // Inputs.
  const Options* opts = nullptr;
  const StreamHandler* handler = nullptr;      // null: buffer the body
  std::function<core::Error(Hop&)> onHeaders;  // decides Final or Follow
  // Request body source state.
  const BodySource* source = nullptr;
  uint64_t sent = 0;

  // Response.
  int status = 0;
  std::string reason;
  Header headers;
  bool headersDone = false;
  bool gzipAsked = false;
  Disposition disposition = Disposition::Undecided;
  std::string body;
  uint64_t bodyBytes = 0;
  uint64_t discarded = 0;
  bool truncated = false;
  bool stoppedOnPurpose = false;  // we ended the transfer and it is not a failure

  // Failures recorded by callbacks, reported in place of curl's code.
  core::Error abortErr;
  bool abortInBody = false;  // abortErr came from the caller's body handling
  core::Error dialErr;
  std::string lastAddr;
  std::vector<std::unique_ptr<platform::File>> files;

  // The final response's header is in and its body is being read.
  bool readingBody() const { return headersDone && disposition == Disposition::Final; }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response is replaced by the next.
    hop->headers = Header();
    hop->headersDone = false;
    hop->reason.clear();
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    int code = 0;
    size_t i = 0;
    while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
    hop->status = code;
    if (i < rest.size() && rest[i] == ' ') hop->reason = std::string(rest.substr(i + 1));
    return len;
  }
  if (hop->headersDone) return len;  // trailers
  if (line == "\r\n" || line == "\n") {
    if (hop->status >= 100 && hop->status < 200 && hop->status != 101) return len;
    hop->headersDone = true;
    if (hop->onHeaders) {
      if (core::Error err = hop->onHeaders(*hop)) {
        hop->abortErr = err;
        return 0;
      }
    }
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // Obsolete line folding: continues the previous value.
    if (!hop->headers.Fields().empty()) {
      auto fields = hop->headers.Fields();
      size_t s = line.find_first_not_of(" \t");
      fields.back().second += " " + std::string(line.substr(s == std::string_view::npos ? line.size() : s));
      Header rebuilt;
      for (auto& f : fields) rebuilt.Add(f.first, f.second);
      hop->headers = std::move(rebuilt);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  hop->headers.Add(std::string(name), std::string(value));
  return len;
}

// A redirect's body is read up to this many bytes, then the connection is
// dropped (Go's maxBodySlurpSize).
constexpr uint64_t kMaxRedirectSlurp = 2 << 10;

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  size_t len = size * n;
  if (hop->disposition == Disposition::Follow) {
    hop->discarded += len;
    if (hop->discarded > kMaxRedirectSlurp) {
      hop->stoppedOnPurpose = true;
      return 0;
    }
    return len;
  }
  std::string_view chunk(data, len);
  uint64_t max = hop->opts->MaxResponseBytes;
  bool stop = false;
  if (max > 0 && hop->bodyBytes + len > max) {
    if (hop->opts->ResponseLimit == LimitMode::Fail) {
      hop->abortErr = ErrResponseTooLarge;
      hop->abortInBody = true;
      return 0;
    }
    chunk = chunk.substr(0, static_cast<size_t>(max - hop->bodyBytes));
    hop->truncated = true;
    stop = true;
  }
  hop->bodyBytes += chunk.size();
  if (hop->handler != nullptr) {
    if (!chunk.empty() && hop->handler->OnChunk) {
      if (core::Error err = hop->handler->OnChunk(chunk)) {
        hop->abortErr = err;
        hop->abortInBody = true;
        return 0;
      }
    }
  } else {
    hop->body.append(chunk);
  }
  if (stop) {
    hop->stoppedOnPurpose = true;
    return 0;
  }
  return len;
}

size_t onUpload(char* buf, size_t size, size_t n, void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  auto got = hop->source->Read(std::span<char>(buf, size * n));
  if (!got) {
    hop->abortErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  hop->sent += *got;
  uint64_t max = hop->opts->MaxRequestBytes;
  if (max > 0 && hop->sent > max) {
    hop->abortErr = ErrRequestTooLarge;
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

curl_socket_t onOpenSocket(void* arg, curlsocktype, struct curl_sockaddr* sa) {
  auto* hop = static_cast<Hop*>(arg);
  DialAddress da;
  da.Family = sa->family;
  da.Addr = &sa->addr;
  da.AddrLen = sa->addrlen;
  std::string addr;
  if (auto ap = net::AddrPortFromSockaddr(&sa->addr, sa->addrlen)) {
    da.IP = ap->addr.String();
    da.Port = ap->port;
    addr = ap->String();
  }
  hop->lastAddr = addr;
  if (hop->opts->Dial) {
    if (core::Error err = hop->opts->Dial(da)) {
      if (!hop->dialErr) hop->dialErr = core::Errorf("dial tcp {}: {}", addr, err);
      return CURL_SOCKET_BAD;
    }
  }
  int fd = ::socket(sa->family, sa->socktype | SOCK_CLOEXEC, sa->protocol);
  if (fd < 0 && !hop->dialErr) {
    hop->dialErr = core::Errorf("dial tcp {}: {}", addr, core::NewSyscallError("socket", errno));
  }
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Cleans the first letter of curl's own message to read like Go's texts.
std::string curlText(CURLcode code, const char* errbuf) {
  std::string s = errbuf[0] != 0 ? errbuf : curl_easy_strerror(code);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

core::Error DefaultRedirectPolicy(const RedirectRequest&, std::span<const RedirectRequest> via) {
  if (via.size() >= 10) return core::NewError("stopped after 10 redirects");
  return {};
}

struct Client::Impl {
  Options opts;
  ProxyConfig proxy;
  std::mutex mu;
  std::vector<CURLM*> idle;  // multi handles keep the connection and DNS caches

  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }

  CURLM* takeMulti() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m != nullptr) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 100L);
    return m;
  }

  void giveMulti(CURLM* m) {
    if (!opts.KeepAlive) {
      curl_multi_cleanup(m);
      return;
    }
    std::lock_guard lock(mu);
    if (idle.size() < 16) {
      idle.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }

  // Decides the proxy of one hop: the environment's choice when the client
  // reads it, else none ("" keeps curl from reading the environment with its
  // own rules).
  std::string proxyFor(const net::URL& target) const {
    if (opts.Proxy != ProxyMode::FromEnvironment) return "";
    return proxy.ProxyFor(target.String()).value_or("");
  }

  core::Result<Response> run(const core::Context& ctx, const Request& req, const StreamHandler* handler);
};

namespace {

// What ended a transfer from outside curl.
enum class Interrupt { None, Context, ClientTimeout, HeaderTimeout };

struct Call {
  const core::Context* ctx;
  std::optional<Clock::time_point> clientDeadline;
  CURLM* multi;
  // The current hop's wait for its response header, when bounded.
  bool headerBounded = false;
  Clock::time_point headerDeadline{};
  const Hop* hop = nullptr;
};

// Runs one easy handle to completion on the call's multi handle, watching
// the context and the client's deadline.
CURLcode perform(Call& call, CURL* easy, Interrupt& interrupt) {
  std::atomic<bool> cancelled{false};
  CURLM* multi = call.multi;
  core::DoneRegistration reg = call.ctx->OnDone([&cancelled, multi] {
    cancelled.store(true);
    curl_multi_wakeup(multi);
  });
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (cancelled.load() || call.ctx->Err()) {
      interrupt = Interrupt::Context;
      break;
    }
    auto now = Clock::now();
    if (call.clientDeadline && now >= *call.clientDeadline) {
      interrupt = Interrupt::ClientTimeout;
      break;
    }
    const bool awaitingHeader = call.hop != nullptr && !call.hop->headersDone;
    if (call.headerBounded && awaitingHeader && now >= call.headerDeadline) {
      interrupt = Interrupt::HeaderTimeout;
      break;
    }
    long waitMs = 1000;
    auto bound = [&](Clock::time_point t) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      waitMs = std::min<long>(waitMs, std::max<long>(ms, 0));
    };
    if (call.clientDeadline) bound(*call.clientDeadline);
    if (call.headerBounded && awaitingHeader) bound(call.headerDeadline);
    if (auto d = call.ctx->Deadline()) bound(*d);
    long curlWait = -1;
    if (curl_multi_timeout(multi, &curlWait) == CURLM_OK && curlWait >= 0) waitMs = std::min(waitMs, curlWait);
    if (waitMs > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
  reg.Stop();
  curl_multi_remove_handle(multi, easy);
  return result;
}

// "<code> <reason>", with Go's status text where the server sent no reason.
std::string statusLine(int status, const std::string& reason) {
  return std::to_string(status) + " " + (reason.empty() ? std::string(net::StatusText(status)) : reason);
}

// Sets how curl reaches the server: the address, protocols, TLS floor,
// keep-alive probes, connect time-out, connection reuse, and the callbacks
// that fill hop.
void setTransfer(CURL* e, const std::string& wire, char* errbuf, const Options& opts, Hop& hop) {
  curl_easy_setopt(e, CURLOPT_URL, wire.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const long tlsFloor = opts.MinTLS == Options::TLS::V13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
  curl_easy_setopt(e, CURLOPT_SSLVERSION, tlsFloor);
  if (!opts.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.CAFile.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  long connectMs = opts.ConnectTimeout.count() > 0 ? static_cast<long>(opts.ConnectTimeout.count()) : 30000L;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  if (!opts.KeepAlive) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
}

// The request body as set on a handle; mime must outlive the transfer.
struct BodySetup {
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  bool curlFormType = false;  // curl would add a form Content-Type of its own
};

// Adds a multipart form: the fields, then each file part read from disk
// while sending. Fails when a file cannot be opened.
core::Result<std::unique_ptr<curl_mime, MimeDeleter>> buildMime(CURL* e, const Multipart& mp, Hop& hop) {
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(e));
  for (const FormField& f : mp.Fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, f.Name.c_str());
    curl_mime_data(part, f.Value.data(), f.Value.size());
  }
  for (const FormFile& f : mp.Files) {
    auto opened = platform::OpenFile(f.Path, O_RDONLY, 0);
    if (!opened) return std::unexpected(opened.error());
    auto info = platform::Fstat(*opened);
    if (!info) return std::unexpected(info.error());
    auto fp = std::make_unique<platform::File>(std::move(*opened));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, f.FieldName.c_str());
    curl_mime_filename(part, f.FileName.c_str());
    curl_mime_type(part, f.ContentType.empty() ? "application/octet-stream" : f.ContentType.c_str());
    curl_mime_data_cb(part, static_cast<curl_off_t>(info->Size), fileRead, fileSeek, nullptr, fp.get());
    hop.files.push_back(std::move(fp));
  }
  return mime;
}

// Decides how method and body go on the wire: no body for HEAD, fixed
// bytes, a multipart form, a streamed source, or Go's empty body
// ("Content-Length: 0") for POST, PUT and PATCH without one.
core::Result<BodySetup> setBody(CURL* e, const std::string& method, const RequestBody& body, Hop& hop) {
  BodySetup setup;
  bool hasBody = !std::holds_alternative<std::monostate>(body);
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (const auto* s = std::get_if<std::string>(&body)) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->data());
    setup.curlFormType = true;
  } else if (const auto* mp = std::get_if<Multipart>(&body)) {
    auto mime = buildMime(e, *mp, hop);
    if (!mime) return std::unexpected(mime.error());
    setup.mime = std::move(*mime);
    curl_easy_setopt(e, CURLOPT_MIMEPOST, setup.mime.get());
  } else if (const auto* src = std::get_if<BodySource>(&body)) {
    hop.source = src;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, &hop);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     src->Length ? static_cast<curl_off_t>(*src->Length) : curl_off_t{-1});
    setup.curlFormType = true;
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    setup.curlFormType = true;
    hasBody = true;
  }
  if (method != "HEAD" && (method != "GET" || hasBody) && !(method == "POST" && hasBody)) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return setup;
}

// Decides the header lines sent: the caller's exactly, curl's own extras
// removed, the client's User-Agent by default, and transparent gzip (curl
// asks for it and decodes it) unless the caller chose an encoding or a range.
std::unique_ptr<curl_slist, SlistDeleter> setHeaders(CURL* e, const Header& headers, const std::string& method,
                                                     bool curlFormType, const Options& opts, Hop& hop) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  for (const auto& [name, value] : headers.Fields()) append(value.empty() ? name + ";" : name + ": " + value);
  if (!headers.Has("Accept")) append("Accept:");
  if (!headers.Has("Expect")) append("Expect:");
  if (curlFormType && !headers.Has("Content-Type")) append("Content-Type:");
  if (!headers.Has("User-Agent") && !opts.UserAgent.empty()) append("User-Agent: " + opts.UserAgent);
  if (!headers.Has("Accept-Encoding") && method != "HEAD" && !headers.Has("Range")) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    hop.gzipAsked = true;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  return list;
}

// How a redirect status is followed (Go's redirectBehavior).
struct RedirectRule {
  bool follow = false;
  std::string method;
  bool withBody = false;  // the body goes along to the target
};

// What a hop's response header decided about a redirect.
struct Redirect {
  std::optional<RedirectRequest> next;  // set when the redirect is followed
  net::URL nextURL;
  bool nextIncludeBody = true;
  bool unparsable = false;  // the Location could not be parsed
  core::Error policyErr;    // the redirect was refused (or unparsable)
  std::string policyLoc;
};

// Translates curl's failure into the cause Go reports for it: a failed
// lookup, dial or handshake, a time-out, an early EOF, a TLS failure.
core::Error curlCause(CURLcode rc, CURL* e, const Hop& hop, const net::URL& url, const char* errbuf) {
  long osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return core::NewError(fmt::format("dial tcp: lookup {}: no such host", url.Hostname()));
    case CURLE_COULDNT_CONNECT:
      if (hop.dialErr) return hop.dialErr;
      if (osErrno != 0 && !hop.lastAddr.empty()) {
        return core::Wrap(dialError(hop.lastAddr, static_cast<int>(osErrno)),
                          {core::ErrnoError(static_cast<int>(osErrno))});
      }
      return core::NewError("dial tcp " + hop.lastAddr + ": " + curlText(rc, errbuf));
    case CURLE_OPERATION_TIMEDOUT: {
      // The connect time-out covers TCP and TLS: tell the two apart as Go does.
      curl_off_t connected = 0, handshaken = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      if (hop.headersDone) return core::NewError("i/o timeout");
      if (url.Scheme == "https" && handshaken == 0 &&
          (connected > 0 || std::string_view(errbuf).starts_with("SSL connection timeout"))) {
        // curl leaves the connect time unset when the handshake timed out; its message tells.
        return core::NewError("net/http: TLS handshake timeout");
      }
      return core::NewError(hop.lastAddr.empty() ? "dial tcp: i/o timeout"
                                                 : "dial tcp " + hop.lastAddr + ": i/o timeout");
    }
    case CURLE_GOT_NOTHING:
      return core::NewError("EOF");
    case CURLE_PARTIAL_FILE:
      return core::NewError("unexpected EOF");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno == 0) return core::NewError(curlText(rc, errbuf));
      return core::Wrap(fmt::format("{} tcp {}: {}", rc == CURLE_RECV_ERROR ? "read" : "write", hop.lastAddr,
                                    core::ErrnoText(static_cast<int>(osErrno))),
                        {core::ErrnoError(static_cast<int>(osErrno))});
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return core::NewError("tls: " + curlText(rc, errbuf));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return core::NewError(fmt::format("unsupported protocol scheme {}", core::Quote(url.Scheme)));
    default:
      return core::NewError(curlText(rc, errbuf));
  }
}

// The hops of one call: the request as it stands on the current hop and
// what the redirects so far changed about it.
struct Chain {
  const core::Context& ctx;
  const Options& opts;
  const StreamHandler* handler;  // null: the body is buffered
  const Request& original;
  std::string op;  // Go's url.Error Op: "Get", "Post", ...
  RedirectRequest current;
  net::URL url;
  bool includeBody = true;        // the original body goes with this hop
  bool sensitiveDropped = false;  // credentials and cookies were dropped for good
  std::vector<RedirectRequest> via;

  Chain(const core::Context& c, const Options& o, const StreamHandler* h, const Request& req)
      : ctx(c),
        opts(o),
        handler(h),
        original(req),
        op(errorOp(req.Method.empty() ? "GET" : req.Method)),
        current{req.Method.empty() ? "GET" : req.Method, req.URL, req.Headers, c} {}

  // Go's url.Error: `<Op> "<url>": <cause>`.
  core::Error urlErr(const std::string& shown, const core::Error& cause) const {
    return core::Errorf("{} {}: {}", op, core::Quote(shown), cause);
  }

  const RequestBody& body() const {
    static const RequestBody kNoBody;
    return includeBody ? original.Body : kNoBody;
  }

  // Decides whether this hop may be sent: the context is alive, the address
  // is http(s) with a host, the headers are valid, BeforeSend consents and a
  // fixed body is within the limit. Returns the cause that stops it.
  core::Error checkHop() const {
    if (core::Error err = ctx.Err()) return err;
    if (url.Scheme != "http" && url.Scheme != "https") {
      return core::NewError(fmt::format("unsupported protocol scheme {}", core::Quote(url.Scheme)));
    }
    if (url.Host.empty()) return core::NewError("http: no Host in request URL");
    if (core::Error err = validateHeaders(current.Headers)) return err;
    if (opts.BeforeSend) {
      if (core::Error err = opts.BeforeSend(ctx, current)) return err;
    }
    if (opts.MaxRequestBytes > 0) {
      if (const auto* s = std::get_if<std::string>(&body()); s && s->size() > opts.MaxRequestBytes) {
        return ErrRequestTooLarge;
      }
    }
    return {};
  }

  // Decides whether a status asks for a redirect, with which method, and
  // whether the body may go along (a body that cannot rewind stops a 307/308).
  RedirectRule redirectRule(int status) const {
    RedirectRule rule;
    switch (status) {
      case 301:
      case 302:
      case 303:
        rule.follow = true;
        rule.method = current.Method;
        if (rule.method != "GET" && rule.method != "HEAD") rule.method = "GET";
        break;
      case 307:
      case 308:
        rule.follow = true;
        rule.method = current.Method;
        rule.withBody = true;
        if (includeBody && std::holds_alternative<BodySource>(original.Body) &&
            !std::get<BodySource>(original.Body).Rewind) {
          rule.follow = false;
        }
        break;
      default:
        break;
    }
    return rule;
  }

  // Decides the headers a redirect carries: the original ones, without
  // credentials and cookies once a target leaves the current host's domain
  // (they stay dropped), plus a Referer unless the hop leaves https for http.
  RedirectRequest redirectRequest(std::string method, const net::URL& target) {
    RedirectRequest r{std::move(method), target.String(), original.Headers, ctx};
    if (sensitiveDropped || !isDomainOrSubdomain(lowerASCII(target.Hostname()), lowerASCII(url.Hostname()))) {
      for (const char* k : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) r.Headers.Del(k);
      sensitiveDropped = true;
    }
    if (!(url.Scheme == "https" && target.Scheme == "http") && !original.Headers.Has("Referer")) {
      r.Headers.Set("Referer", refererFor(url));
    }
    return r;
  }

  // Decides at the end of a response header whether the response is final
  // or a redirect to follow (recorded in redirect), asking the policy.
  core::Error onHeader(Hop& h, Redirect& redirect, const std::string& shownURL) {
    RedirectRule rule = redirectRule(h.status);
    std::string loc = h.headers.Get("Location");
    if (rule.follow && !loc.empty()) {
      auto ref = net::URL::Parse(loc);
      if (!ref) {
        redirect.unparsable = true;
        redirect.policyErr = core::NewError(
            fmt::format("failed to parse Location header {}: {}", core::Quote(loc), ref.error().message()));
        return redirect.policyErr;
      }
      redirect.nextURL = url.ResolveReference(*ref);
      RedirectRequest r = redirectRequest(rule.method, redirect.nextURL);
      std::vector<RedirectRequest> sent = via;
      sent.push_back(current);
      const RedirectPolicy& policy = opts.CheckRedirect ? opts.CheckRedirect : RedirectPolicy(DefaultRedirectPolicy);
      core::Error err = policy(r, sent);
      if (err == ErrUseLastResponse) {
        // Handed back as the final response.
      } else if (err) {
        redirect.policyErr = err;
        redirect.policyLoc = loc;
        return err;
      } else {
        h.disposition = Disposition::Follow;
        redirect.next = std::move(r);
        redirect.nextIncludeBody = rule.withBody && includeBody;
        return {};
      }
    }
    h.disposition = Disposition::Final;
    return deliverHead(h, shownURL);
  }

  // Readies the final response's header: drops the encoding headers of a
  // body curl decodes, and hands the head to a streaming caller, whose
  // refusal ends the call.
  core::Error deliverHead(Hop& h, const std::string& shownURL) const {
    if (h.gzipAsked && core::EqualFoldASCII(h.headers.Get("Content-Encoding"), "gzip")) {
      h.headers.Del("Content-Encoding");
      h.headers.Del("Content-Length");
    }
    if (handler == nullptr || !handler->OnResponse) return {};
    Response head;
    head.StatusCode = h.status;
    head.Status = statusLine(h.status, h.reason);
    head.Headers = h.headers;
    head.URL = shownURL;
    if (core::Error err = handler->OnResponse(head)) {
      h.abortInBody = true;
      return err;
    }
    return {};
  }

  // Decides which failure, if any, ended the hop before curl's own result
  // counts: a refused or unparsable redirect, a callback's abort, the
  // caller's context, or the client's time-out.
  core::Error stopError(const Hop& hop, const Redirect& redirect, const Call& call, Interrupt interrupt, CURLcode rc,
                        const std::string& shownURL) const {
    if (redirect.policyErr) {
      if (redirect.unparsable) return urlErr(shownURL, redirect.policyErr);
      // Go names the Location as given.
      std::string shown = redirect.policyLoc;
      if (auto ref = net::URL::Parse(redirect.policyLoc)) shown = ref->Redacted();
      return urlErr(shown, redirect.policyErr);
    }
    if (hop.abortErr) return hop.abortInBody ? hop.abortErr : urlErr(shownURL, hop.abortErr);
    bool clientTimedOut =
        interrupt == Interrupt::ClientTimeout || (call.clientDeadline && Clock::now() >= *call.clientDeadline &&
                                                  (rc == CURLE_OPERATION_TIMEDOUT || interrupt != Interrupt::None));
    if (interrupt == Interrupt::Context || (rc != CURLE_OK && ctx.Err() && !clientTimedOut)) {
      core::Error err = ctx.Err();
      if (!err) err = core::ErrCanceled;
      return hop.readingBody() ? err : urlErr(shownURL, err);
    }
    if (interrupt == Interrupt::HeaderTimeout) {
      return urlErr(shownURL, core::Wrap("net/http: timeout awaiting response headers",
                                         {ErrResponseHeaderTimeout, core::ErrDeadlineExceeded}));
    }
    if (!clientTimedOut) return {};
    if (hop.readingBody()) {
      return core::Wrap("context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                        {core::ErrDeadlineExceeded, ErrClientTimeout});
    }
    return urlErr(shownURL, core::Wrap("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                                       {core::ErrDeadlineExceeded, ErrClientTimeout}));
  }

  // The error of a transfer curl failed; a failed read of the final body
  // comes without the request prefix, as Go's body reader gives it.
  core::Error transferError(CURLcode rc, CURL* e, const Hop& hop, const char* errbuf,
                            const std::string& shownURL) const {
    // A refusal by the dial hook explains whatever curl made of it.
    if (hop.dialErr && !hop.headersDone && rc != CURLE_OPERATION_TIMEDOUT) rc = CURLE_COULDNT_CONNECT;
    core::Error cause = curlCause(rc, e, hop, url, errbuf);
    if (hop.readingBody() && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT)) {
      return cause;
    }
    return urlErr(shownURL, cause);
  }

  // Moves on to the redirect's target, rewinding the body when it goes along.
  core::Error follow(Redirect& redirect) {
    via.push_back(current);
    current = std::move(*redirect.next);
    url = redirect.nextURL;
    includeBody = redirect.nextIncludeBody;
    if (!includeBody) return {};
    if (const auto* src = std::get_if<BodySource>(&original.Body); src && src->Rewind) {
      if (core::Error err = src->Rewind()) return urlErr(url.Redacted(), err);
    }
    return {};
  }
};

Response finalResponse(Hop& hop, const std::string& shownURL) {
  Response resp;
  resp.StatusCode = hop.status;
  resp.Status = statusLine(hop.status, hop.reason);
  resp.Headers = std::move(hop.headers);
  resp.Body = std::move(hop.body);
  resp.URL = shownURL;
  resp.Truncated = hop.truncated;
  return resp;
}

}  // namespace

core::Result<Response> Client::Impl::run(const core::Context& ctx, const Request& original,
                                         const StreamHandler* handler) {
  Call call{&ctx, std::nullopt, nullptr, false, {}, nullptr};
  if (opts.Timeout.count() > 0) call.clientDeadline = Clock::now() + opts.Timeout;
  Chain chain(ctx, opts, handler, original);
  auto parsed = net::URL::Parse(original.URL);
  if (!parsed) return std::unexpected(chain.urlErr(original.URL, parsed.error()));
  chain.url = *parsed;

  CURLM* multi = takeMulti();
  if (multi == nullptr) {
    return std::unexpected(chain.urlErr(chain.url.Redacted(), core::NewError("curl_multi_init failed")));
  }
  call.multi = multi;
  struct Giver {
    Client::Impl* impl;
    CURLM* m;
    ~Giver() { impl->giveMulti(m); }
  } giver{this, multi};

  for (;;) {
    const std::string shownURL = chain.url.Redacted();
    if (core::Error err = chain.checkHop()) return std::unexpected(chain.urlErr(shownURL, err));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(chain.urlErr(shownURL, core::NewError("curl_easy_init failed")));
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop;
    hop.opts = &opts;
    hop.handler = handler;
    const std::string wire = wireURL(chain.url);
    setTransfer(e, wire, errbuf, opts, hop);
    std::unique_ptr<curl_slist, SlistDeleter> connectTo;
    for (const std::string& rule : opts.ConnectTo) connectTo.reset(curl_slist_append(connectTo.release(), rule.c_str()));
    if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
    call.hop = &hop;
    call.headerBounded = opts.ResponseHeaderTimeout.count() > 0;
    if (call.headerBounded) call.headerDeadline = Clock::now() + opts.ResponseHeaderTimeout;
    const std::string proxyURL = proxyFor(chain.url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxyURL.c_str());
    std::unique_ptr<curl_slist, SlistDeleter> pinned;
    if (opts.Resolve) {
      auto entries = pinnedResolveEntries(ctx, opts.Resolve, chain.url, proxyURL);
      if (!entries) return std::unexpected(chain.urlErr(shownURL, core::Errorf("dial tcp: {}", entries.error())));
      for (const std::string& entry : *entries) pinned.reset(curl_slist_append(pinned.release(), entry.c_str()));
      curl_easy_setopt(e, CURLOPT_RESOLVE, pinned.get());
    }
    auto body = setBody(e, chain.current.Method, chain.body(), hop);
    if (!body) return std::unexpected(chain.urlErr(shownURL, body.error()));
    auto headers = setHeaders(e, chain.current.Headers, chain.current.Method, body->curlFormType, opts, hop);
    Redirect redirect;
    hop.onHeaders = [&](Hop& h) { return chain.onHeader(h, redirect, shownURL); };

    // The client's deadline is watched by perform(), not by curl's own
    // timer, so that its expiry is always told apart from a connect timeout.
    Interrupt interrupt = Interrupt::None;
    CURLcode rc = perform(call, e, interrupt);
    if (core::Error err = chain.stopError(hop, redirect, call, interrupt, rc, shownURL)) return std::unexpected(err);
    if (hop.headersDone && hop.disposition == Disposition::Follow) {
      // A failure while discarding a redirect's body does not matter.
      if (core::Error err = chain.follow(redirect)) return std::unexpected(err);
      continue;
    }
    if (rc != CURLE_OK && !hop.stoppedOnPurpose)
      return std::unexpected(chain.transferError(rc, e, hop, errbuf, shownURL));
    return finalResponse(hop, shownURL);
  }
}

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->opts = std::move(options);
  if (impl_->opts.Proxy == ProxyMode::FromEnvironment) impl_->proxy = ProxyConfig::FromEnvironment();
}

Client::~Client() = default;

const Options& Client::options() const { return impl_->opts; }

core::Result<Response> Client::Do(const core::Context& ctx, const Request& req) const {
  return impl_->run(ctx, req, nullptr);
}

core::Result<Response> Client::Stream(const core::Context& ctx, const Request& req,
                                      const StreamHandler& handler) const {
  return impl_->run(ctx, req, &handler);
}

}  // namespace vemo::httpclient
