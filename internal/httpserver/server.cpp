// The connection machinery. Sockets are non-blocking and every wait is a
// poll() with the applicable deadline, so each time limit and every abort
// (shutdown(2) from another thread) ends a blocked read or write. Beast's
// parser does the HTTP/1.1 framing; the socket I/O is ours.
#include "internal/httpserver/server.h"

#include "internal/core/strings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/net/hostport.h"
#include "internal/net/status.h"

namespace vemo::httpserver {

namespace http = boost::beast::http;
using core::Clock;
using TimePoint = Clock::time_point;

namespace {

// Both the size of one recv() in readMore and the consumed prefix past which InBuf shifts its data
// down.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteBuffer = 4096;                  // body bytes held before the header must go out
constexpr int64_t kMaxPostHandlerDiscard = 256 << 10;  // unread body drained to keep a connection

// A zero or negative duration means no limit, so callers can pass an option straight in and get an
// empty deadline for a disabled one.
std::optional<TimePoint> after(TimePoint from, std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return from + d;
}

// Milliseconds until deadline for poll(): -1 without one, 0 when passed.
int pollTimeout(std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  // Rounded up because callers take 0 as "passed": with 0.4 ms left this gives 1, where rounding
  // down would report a time-out too early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The bound keeps the cast inside int for deadlines very far away.
  return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// An address family other than the two handled gives an empty host and port 0.
std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return net::JoinHostPort(host, std::to_string(port));
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// A Content-Length value; -1 when absent or malformed.
int64_t parseLength(const std::string& v) {
  // Eighteen digits is at most 999999999999999999, which fits int64_t, so the loop below needs no
  // overflow check. Signs and spaces are refused by the digit test, so "+5" gives -1.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// 1xx, 204 and 304 replies end at their header by the HTTP rules. Body bytes after one would be
// read by the client as the start of the next reply.
bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Received bytes not yet given to the parser.
struct InBuf {
  std::string data;
  size_t pos = 0;
  // The view points into data, so the next consume() or readMore() on this buffer can invalidate
  // it. Parse from it first, then consume.
  std::string_view unread() const { return std::string_view(data).substr(pos); }
  // A fully read buffer is just reset. Otherwise the consumed prefix stays until it exceeds
  // kReadChunk, so that many small requests arriving together do not shift the remaining bytes
  // each time. pos never passes data.size() as long as n is at most unread().size().
  void consume(size_t n) {
    pos += n;
    if (pos == data.size()) {
      data.clear();
      pos = 0;
    } else if (pos > kReadChunk) {
      data.erase(0, pos);
      pos = 0;
    }
  }
};

enum class ReadStatus { Ok, Eof, Timeout, Failed };

// Appends at most one chunk to in. It tries recv() before polling, so bytes that have already
// arrived are returned even when the deadline has passed. *err is written only for Failed.
ReadStatus readMore(int fd, InBuf& in, std::optional<TimePoint> deadline, int* err) {
  for (;;) {
    size_t old = in.data.size();
    in.data.resize(old + kReadChunk);
    ssize_t n = ::recv(fd, in.data.data() + old, kReadChunk, MSG_DONTWAIT);
    // Cut back to what really arrived. Shrinking does not allocate, so the errno of recv() is
    // still there for the tests below.
    in.data.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) return ReadStatus::Ok;
    if (n == 0) return ReadStatus::Eof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      return ReadStatus::Failed;
    }
    // Reached only when the socket has nothing to read. Once poll() reports anything, hang-ups and
    // errors included, the loop goes back to recv(), which tells data, end and failure apart.
    pollfd p{fd, POLLIN, 0};
    int timeout = pollTimeout(deadline);
    if (timeout == 0) return ReadStatus::Timeout;
    int r = ::poll(&p, 1, timeout);
    if (r == 0) return ReadStatus::Timeout;
    if (r < 0 && errno != EINTR) {
      *err = errno;
      return ReadStatus::Failed;
    }
  }
}

// Request head and body framing; body bytes land in *sink.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  // Must point to a live string before body bytes are parsed. serveConn sets a temporary one for
  // the head, and Exchange then redirects it to its own pending buffer.
  std::string* sink = nullptr;
  // Bytes of chunk extensions and trailer fields allowed in one body; past
  // it parsing fails with header_limit. Trailer fields are counted, never
  // kept: nothing reads them.
  size_t overheadLimit = std::numeric_limits<size_t>::max();

 private:
  // The total runs over the whole body, so many small extensions or trailer fields hit the limit
  // just as one large one does.
  void countOverhead(size_t n, boost::beast::error_code& ec) {
    overhead_ += n;
    if (overhead_ > overheadLimit) ec = http::error::header_limit;
  }

  void on_request_impl(http::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       boost::beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    if (is_header_done()) {
      // Fields arriving once the header is done are trailers. The 4 stands for the ": " and the
      // line end, so a trailer "A: b" counts as 6 bytes.
      countOverhead(name.size() + value.size() + 4, ec);
      return;
    }
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    sink->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view ext, boost::beast::error_code& ec) override {
    countOverhead(ext.size(), ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    sink->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t overhead_ = 0;
};

constexpr int kWatcherPollMs = 50;

// Cancels request contexts whose client hung up (POLLRDHUP) or whose
// whole-request time passed. One thread per server.
class Watcher {
 public:
  explicit Watcher(core::Error timeoutCause) : timeoutCause_(std::move(timeoutCause)) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Started in the constructor body, when all members run() uses are already initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // The order matters: the flag is set first so the woken thread sees it, and the descriptor is
    // closed only after the join because run() polls it until then.
    poke();
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  uint64_t Add(int fd, core::CancelFunc cancel, std::optional<TimePoint> deadline) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      // Ids begin at 1 and are not reused. run() can therefore look up an id after its poll and
      // never mistake a new request on a recycled descriptor for the old one.
      id = ++next_;
      entries_.emplace(id, Entry{fd, std::move(cancel), deadline});
    }
    // The thread may be asleep in poll() with a list built before this entry existed; the poke
    // makes it build a new one with this descriptor and deadline.
    poke();
    return id;
  }
  // After Remove returns the watcher picks the entry no more; a cancel it
  // picked just before may still be running (the request's own cancel
  // follows at once, so whichever comes first is harmless).
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    int fd;
    core::CancelFunc cancel;
    std::optional<TimePoint> deadline;
  };

  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Each round copies the descriptors under the lock, polls without it, then looks up each id
  // again, because entries may have been removed meanwhile. Add and Remove therefore never wait
  // for a poll to end.
  void run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      std::optional<TimePoint> nearest;
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      // Slot 0 belongs to the wake descriptor, so fds and ids share their indexes; the loop over
      // results starts at 1.
      ids.assign(1, 0);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (auto& [id, e] : entries_) {
          fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
          ids.push_back(id);
          if (e.deadline && (!nearest || *e.deadline < *nearest)) nearest = e.deadline;
        }
      }
      int timeout = pollTimeout(nearest);
      // Without a wake descriptor (eventfd failed) new entries and the stop
      // request are only seen by looking again now and then.
      if (wake_ < 0 && (timeout < 0 || timeout > kWatcherPollMs)) timeout = kWatcherPollMs;
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        // Reading resets the eventfd counter. Left unread, the descriptor would stay readable and
        // each later poll would return at once.
        [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
      }
      // Cancels are gathered here and called after the lock is released, since a cancel runs
      // callbacks registered on the context and would hold up Add and Remove.
      std::vector<std::pair<core::CancelFunc, core::Error>> fire;
      {
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        for (size_t i = 1; i < fds.size(); ++i) {
          auto it = entries_.find(ids[i]);
          if (it == entries_.end()) continue;
          if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
            fire.emplace_back(it->second.cancel, ErrClientGone);
            // Erased when picked, so a cancel fires once at most. It also takes the descriptor out
            // of the next poll, where a lasting hang-up would be reported again and again.
            entries_.erase(it);
          }
        }
        // Deadlines are checked in a second pass over what is left, so a request whose client hung
        // up and whose time ran out in the same round gets ErrClientGone alone.
        for (auto it = entries_.begin(); it != entries_.end();) {
          if (it->second.deadline && *it->second.deadline <= now) {
            fire.emplace_back(it->second.cancel, timeoutCause_);
            it = entries_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& [cancel, cause] : fire) cancel(cause);
    }
  }

  core::Error timeoutCause_;
  int wake_ = -1;
  std::mutex mu_;
  bool stop_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> entries_;
  std::thread thread_;
};

}  // namespace

// State of one accepted socket, shared by its own thread, the registry in Server::Impl and the
// threads that stop the server. The flags are atomic because the connection's thread changes them
// without holding the server's lock.
struct Conn {
  uint64_t id = 0;
  int fd = -1;
  std::string local;
  std::string remote;
  std::any value;  // Options::OnConnection's result
  // True from the start, so Shutdown also closes a connection that has not sent its first request.
  // keptAlive is narrower: it becomes true only after a served request, which spares new
  // connections from eviction.
  std::atomic<bool> idle{true};
  std::atomic<bool> aborted{false};
  // Idle between requests after serving one, and since when (steady clock
  // ticks): the connections a new one may take the place of at the cap.
  std::atomic<bool> keptAlive{false};
  std::atomic<Clock::rep> idleSince{0};
  // Signalled when the running request's context ends, to wake a write that
  // waits for the client; -1 when it could not be made (writes then look at
  // the context now and then).
  int wakeFd = -1;
  // endConn moves this into Impl::finished, because a thread cannot join itself.
  std::thread thread;

  // Wakes every poll on the socket and ends the connection. Called with the
  // server's lock held while the connection is registered (the descriptor
  // is closed only after it leaves the registry).
  void abort() {
    // The exchange makes the shutdown happen once. Only shutdown() is used here; closing stays
    // with endConn, so the descriptor number cannot be reused while the connection's thread still
    // works with it.
    if (!aborted.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }
};

// Shared state of the accept loop, the connection threads and the callers of Shutdown and Close.
// mu guards the registry and the finished threads. cv signals several things at once (a place
// free, a connection idle, Serve returned, shutting down), so each waiter tests its own condition
// again.
struct Server::Impl {
  Handler handler;
  Options opt;
  int listenFd = -1;
  int wakeFd = -1;
  std::string addr;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  // Set once and never cleared. It is atomic because connection threads read it without mu.
  std::atomic<bool> closing{false};
  // Serve waits for a free place at the cap; a connection turning idle
  // then wakes it.
  std::atomic<bool> acceptWaiting{false};
  bool serving = false;
  uint64_t nextConn = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  // Threads of ended connections waiting to be joined, by the accept loop at its next round or at
  // shutdown.
  std::vector<std::thread> finished;

  core::Context baseCtx;
  core::CancelFunc baseCancel;
  Watcher watcher{core::NewError("http: request time-out")};

  Impl(Handler h, Options o) : handler(std::move(h)), opt(o) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    baseCtx = ctx;
    baseCancel = cancel;
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }

  // Creates the accept loop's wake descriptor when the constructor could
  // not (descriptors exhausted then). Called with mu held.
  core::Error ensureWakeFdLocked() {
    if (wakeFd >= 0) return {};
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) return core::NewSyscallError("eventfd", errno);
    return {};
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // Joining with mu held does not deadlock: a thread gets into finished inside endConn while that
  // holds mu, so once the caller owns mu the thread has no further need of it and is about to
  // return.
  void reapLocked() {
    for (auto& t : finished) {
      if (t.joinable()) t.join();
    }
    finished.clear();
  }

  // At the cap, closes the kept-alive connection idle the longest, unless
  // enough closings are already under way. Called with mu held.
  void evictIdleLocked() {
    int live = 0;
    Conn* oldest = nullptr;
    for (auto& [id, c] : conns) {
      // Aborted connections stay registered until their thread ends but no longer count as live.
      // With a cap of 2 and one of two connections already aborted, live is 1 and nothing more is
      // closed; the place being freed is enough.
      if (c->aborted.load()) continue;
      ++live;
      if (c->keptAlive.load() && (!oldest || c->idleSince.load() < oldest->idleSince.load())) oldest = c.get();
    }
    // A cap of zero or less is treated as 1, the same as in Serve's wait.
    if (live >= std::max(1, opt.MaxConnections) && oldest) oldest->abort();
  }

  void serveConn(std::shared_ptr<Conn> c);
  // The last step of a connection's thread. Closing the socket and leaving the registry happen
  // under one hold of mu, so whoever finds the connection in conns under mu can still use its
  // descriptor. The notification wakes Serve at the cap, Shutdown and the destructor.
  void endConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    ::shutdown(c->fd, SHUT_RDWR);
    ::close(c->fd);
    if (c->wakeFd >= 0) ::close(c->wakeFd);
    finished.push_back(std::move(c->thread));
    conns.erase(c->id);
    cv.notify_all();
  }
};

namespace detail {

// One request and its reply on a connection.
class Exchange {
 public:
  Exchange(Server::Impl& srv, Conn& conn, InBuf& in, RequestParser& parser, TimePoint start)
      : srv_(srv), conn_(conn), in_(in), parser_(parser), w_(this) {
    // Counted from the first bytes of the request, so the time spent on the head is part of the
    // limit.
    reqDeadline_ = after(start, srv.opt.ReadTimeout);
    parser_.sink = &pending_;
  }

  Request& request() { return req_; }
  ResponseWriter& writer() { return w_; }
  // Three reasons to stop are kept apart: the client's wish from version and Connection field,
  // this side's decision, and a connection that has broken.
  bool keepAlive() const { return keepAlive_ && !closeAfter_ && !failed_; }

  // Fills the request from the parsed head. Returns a status line text
  // ("400 Bad Request: …") when the head is refused.
  std::optional<std::string> prepare(core::Context ctx) {
    req_.ex_ = this;
    req_.Method = parser_.method;
    req_.RequestURI = parser_.target;
    req_.ProtoMajor = parser_.version / 10;
    req_.ProtoMinor = parser_.version % 10;
    req_.RemoteAddr = conn_.remote;
    req_.LocalAddr = conn_.local;
    req_.ConnValue = conn_.value;
    keepAlive_ = parser_.keep_alive();
    isHead_ = req_.Method == "HEAD";
    int hosts = 0;
    // Host goes to its own field and is not left among Headers. The other values are moved out, so
    // parser_.fields is used up after this loop.
    for (auto& [k, v] : parser_.fields) {
      if (core::EqualFoldASCII(k, "Host")) {
        ++hosts;
        req_.Host = v;
        continue;
      }
      req_.Headers.Add(k, std::move(v));
    }
    // Two Host fields leave it unclear which host is meant, so the head is refused rather than one
    // being picked.
    if (hosts > 1) return std::string("400 Bad Request");
    if (hosts == 0 && parser_.version >= 11 && req_.Method != "CONNECT") {
      return std::string("400 Bad Request: missing required Host header");
    }
    // Only "chunked" alone is a framing this server reads; any other coding
    // would leave the body's bytes to be taken for the next request.
    if (auto te = req_.Headers.Values("Transfer-Encoding"); !te.empty()) {
      if (te.size() > 1) return std::string("400 Bad Request");
      if (!core::EqualFoldASCII(core::TrimSpace(te[0]), "chunked")) return std::string("501 Not Implemented");
    }
    if (auto len = parser_.content_length()) {
      req_.ContentLength = static_cast<int64_t>(*len);
    } else {
      // -1 marks a body of unknown length, which only chunked framing has here; a request with
      // neither framing has no body.
      req_.ContentLength = parser_.chunked() ? -1 : 0;
    }
    std::string_view target = req_.RequestURI;
    if (target == "*") {
      req_.RawPath = "*";
      req_.Path = "*";
    } else {
      if (target.size() > 7 && (core::EqualFoldASCII(target.substr(0, 7), "http://") ||
                                (target.size() > 8 && core::EqualFoldASCII(target.substr(0, 8), "https://")))) {
        size_t s = target.find("://") + 3;
        size_t slash = target.find_first_of("/?", s);
        if (slash == std::string_view::npos) slash = target.size();
        req_.Host = std::string(target.substr(s, slash - s));
        target = target.substr(slash);
      } else if (target.empty() || target[0] != '/') {
        return std::string("400 Bad Request");
      }
      size_t q = target.find('?');
      // Only the first "?" splits: "/a?b?c" gives the path "/a" and the query "b?c". Without one,
      // q is npos and substr takes the whole target.
      std::string_view raw = target.substr(0, q);
      if (q != std::string_view::npos) req_.RawQuery = std::string(target.substr(q + 1));
      req_.RawPath = std::string(raw.empty() ? "/" : raw);
      // Path is the decoded form and RawPath keeps the escapes, so a handler can still tell "%2F"
      // from a real slash. A broken escape refuses the request.
      auto decoded = net::PathUnescape(req_.RawPath);
      if (!decoded) return std::string("400 Bad Request");
      req_.Path = std::move(*decoded);
    }
    std::string expect = req_.Headers.Get("Expect");
    if (!expect.empty()) {
      if (!core::EqualFoldASCII(expect, "100-continue"))
        expectFailed_ = true;
      else if (req_.ContentLength != 0)
        expectContinue_ = true;
    }
    // Made last, so a refused head returns without a context. cancel_ is empty until then, which
    // is why run() may follow only a successful prepare().
    auto [rctx, cancel] = core::WithCancel(ctx);
    req_.ctx_ = rctx;
    cancel_ = cancel;
    return std::nullopt;
  }

  // Runs the handler under the watcher, completes the reply, then clears the rest of the body. The
  // reply goes out before the body is drained, so the client does not wait for its answer until
  // its whole body has been read.
  void run() {
    if (expectFailed_) {
      // The body is left unread, so the connection cannot carry another request.
      w_.Headers().Set("Connection", "close");
      w_.WriteHeader(417);
      finish();
      return;
    }
    watchId_ = srv_.watcher.Add(conn_.fd, cancel_, reqDeadline_);
    // A write waiting for the client ends when the request context does.
    drainWake();
    // The descriptor serves all requests of the connection, so a signal left by an earlier one is
    // drained first. The callback takes the number by value and is stopped below, before endConn
    // can close the descriptor.
    core::DoneRegistration wake = req_.ctx_.OnDone([fd = conn_.wakeFd] {
      if (fd < 0) return;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    // "OPTIONS *" asks about the server as a whole, not a resource, so it is answered here without
    // calling the handler.
    if (req_.Method == "OPTIONS" && req_.RequestURI == "*") {
      w_.Headers().Set("Content-Length", "0");
    } else {
      // An exception ends the connection instead of giving an error reply, since part of the reply
      // may already be on the wire.
      try {
        srv_.handler(w_, req_);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: panic serving %s: %s\n", conn_.remote.c_str(), e.what());
        abort();
      } catch (...) {
        std::fprintf(stderr, "http: panic serving %s\n", conn_.remote.c_str());
        abort();
      }
    }
    // From here a hang-up or the request time-out no longer cancels the context; the final write
    // in finish() is bounded by the write deadline alone.
    srv_.watcher.Remove(watchId_);
    if (!failed_) finish();
    // Stopped before the ordinary cancel below, so that a normal end does not signal wakeFd.
    // Draining the body after the cancel works because readBody does not look at the context.
    wake.Stop();
    cancel_();
    if (!failed_ && !closeAfter_) discardBody();
  }

  // --- body ---

  core::Result<size_t> readBody(std::span<char> out) {
    // A body error is sticky: once the framing is lost or a limit is passed, each further read
    // returns the same error. A result of 0 for a non-empty out means the end of the body.
    if (bodyErr_) return std::unexpected(bodyErr_);
    if (out.empty()) return 0;
    // Sent on the first read only, so a handler that refuses the request early never invites the
    // body. Once the final header is out, an interim reply would land inside it and is left out.
    if (expectContinue_ && !continueSent_ && !headerSent_) {
      continueSent_ = true;
      if (auto err = sendAll("HTTP/1.1 100 Continue\r\n\r\n")) return std::unexpected(err);
    }
    // Each pass tries the nearest source first: decoded bytes in pending_, then raw bytes in in_
    // through the parser, then the socket. Whatever makes progress goes back to the top.
    for (;;) {
      if (pendingPos_ < pending_.size()) {
        // Tested only when another byte is at hand, so a body of exactly the limit succeeds. With
        // a limit of 10, the tenth byte is delivered and the next call returns 0; an eleventh byte
        // gives ErrBodyTooLarge.
        if (bodyRead_ >= req_.BodyLimit()) {
          closeAfter_ = true;
          bodyErr_ = ErrBodyTooLarge;
          return std::unexpected(bodyErr_);
        }
        size_t k = std::min(out.size(), pending_.size() - pendingPos_);
        k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(k), req_.BodyLimit() - bodyRead_));
        std::memcpy(out.data(), pending_.data() + pendingPos_, k);
        pendingPos_ += k;
        bodyRead_ += static_cast<int64_t>(k);
        if (pendingPos_ == pending_.size()) {
          pending_.clear();
          pendingPos_ = 0;
        }
        return k;
      }
      if (parser_.is_done()) return 0;
      if (!in_.unread().empty()) {
        boost::beast::error_code ec;
        auto buf = in_.unread();
        size_t used = parser_.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
        in_.consume(used);
        // The parser holds back only a chunk line or the trailer until it
        // is whole; one that outgrows the limit is not waited for.
        if (ec == http::error::header_limit ||
            (ec == http::error::need_more && in_.unread().size() > parser_.overheadLimit)) {
          closeAfter_ = true;
          bodyErr_ = ErrChunkOverhead;
          return std::unexpected(bodyErr_);
        }
        if (ec == http::error::need_more) {
          // Progress was made, so check for decoded bytes before reading again. With nothing used,
          // the parser has an incomplete line and needs the socket.
          if (used > 0) continue;
        } else if (ec) {
          closeAfter_ = true;
          bodyErr_ = core::Errorf("http: malformed request body: {}", ec.message());
          return std::unexpected(bodyErr_);
        } else {
          continue;
        }
      }
      int err = 0;
      switch (readMore(conn_.fd, in_, reqDeadline_, &err)) {
        case ReadStatus::Ok:
          continue;
        case ReadStatus::Eof:
          // The parser was not done, so the client closed in the middle of the body.
          bodyErr_ = core::NewError("unexpected EOF");
          break;
        case ReadStatus::Timeout:
          bodyErr_ = core::Errorf("read tcp {}->{}: i/o timeout", conn_.local, conn_.remote);
          break;
        case ReadStatus::Failed:
          bodyErr_ = core::Errorf("read tcp {}->{}: {}", conn_.local, conn_.remote, core::NewSyscallError("read", err));
          break;
      }
      // After any of these failures the position of the next request is unknown or the socket is
      // dead.
      closeAfter_ = true;
      return std::unexpected(bodyErr_);
    }
  }

  // --- reply ---

  core::Error write(std::string_view data) {
    if (failed_) return ErrConnectionClosed;
    if (!bodyAllowedForStatus(w_.Status())) return ErrBodyNotAllowed;
    if (data.empty()) return {};
    // A HEAD reply sends no body, but its size is counted so that headerBlock can give the length
    // the same GET would have had.
    if (isHead_) {
      headBytes_ += static_cast<int64_t>(data.size());
      return {};
    }
    // Until the header is sent the handler may still change the field, so it is read afresh;
    // afterwards the value that went out is binding.
    int64_t declared = headerSent_ ? declaredLength_ : parseLength(w_.Headers().Get("Content-Length"));
    // Data that would exceed the length is refused whole. With 10 declared and 6 bytes buffered, a
    // write of 5 makes 11 and fails, leaving the 6 as they were. Extra bytes would be taken for
    // the next reply.
    if (declared >= 0 && bodySent_ + static_cast<int64_t>(out_.size() + data.size()) > declared) {
      return core::NewError("http: wrote more than the declared Content-Length");
    }
    out_.append(data);
    // Holding back small bodies lets finish() send header and body together with an exact
    // Content-Length instead of chunks.
    if (out_.size() < kWriteBuffer) return {};
    return flush();
  }

  core::Error flush() {
    if (failed_) return ErrConnectionClosed;
    std::string wire;
    // Not final: more body may follow, so without a declared length this settles on chunked
    // framing, or on closing for HTTP/1.0.
    if (!headerSent_) wire = headerBlock(false);
    appendBody(wire);
    if (wire.empty()) return {};
    return sendAll(wire);
  }

  void setWriteDeadline(std::optional<TimePoint> d) { writeDeadline_ = d; }

  // The caller must not hold the server's mu, which is taken here because Conn::abort needs it
  // while the connection is registered. The cancel comes after its release, as it runs callbacks.
  void abort() {
    failed_ = true;
    closeAfter_ = true;
    {
      std::lock_guard lock(srv_.mu);
      conn_.abort();
    }
    cancel_(ErrConnectionClosed);
  }

  bool headerSent() const { return headerSent_; }

 private:
  // Moves buffered body bytes into wire, chunk-framed when chunked.
  void appendBody(std::string& wire) {
    // Must not fall through when chunked: a chunk of size zero would end the body early.
    if (out_.empty()) return;
    if (chunked_) {
      char size[24];
      // Chunk sizes are hexadecimal: 4096 buffered bytes give the line "1000".
      int n = std::snprintf(size, sizeof size, "%zx\r\n", out_.size());
      wire.append(size, static_cast<size_t>(n));
      wire += out_;
      wire += "\r\n";
    } else {
      wire += out_;
    }
    // Counts body bytes without the chunk framing, so it can be compared with the declared length.
    bodySent_ += static_cast<int64_t>(out_.size());
    out_.clear();
  }

  // The status line and header fields; decides the body framing.
  std::string headerBlock(bool final) {
    headerSent_ = true;
    int status = w_.Status();
    // A copy, so the fields added here do not show up in the handler's own set.
    Header h = w_.Headers();
    if (core::EqualFoldASCII(h.Get("Connection"), "close")) closeAfter_ = true;
    if (!h.Has("Date")) h.Set("Date", httpDate());
    // Fixed fields only fill gaps; a field the handler set wins.
    for (const auto& [k, v] : srv_.opt.FixedHeaders.Fields()) {
      if (!h.Has(k)) h.Add(k, v);
    }
    bool bodyOK = bodyAllowedForStatus(status);
    declaredLength_ = parseLength(h.Get("Content-Length"));
    if (declaredLength_ < 0) h.Del("Content-Length");
    if (isHead_) {
      // Added only when the handler wrote something. With no bytes counted the length is left out
      // rather than claimed to be 0.
      if (final && declaredLength_ < 0 && headBytes_ > 0 && bodyOK) {
        h.Set("Content-Length", std::to_string(headBytes_));
      }
    } else if (bodyOK && declaredLength_ < 0) {
      // A handler that writes 12 bytes and returns gets "Content-Length: 12". declaredLength_
      // stays -1, so the check in finish() applies only to lengths the handler declared itself.
      if (final) {
        h.Set("Content-Length", std::to_string(out_.size()));
      } else if (req_.ProtoMinor >= 1) {
        h.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else {
        // HTTP/1.0 has no chunks, so the end of the connection marks the end of the body.
        closeAfter_ = true;
      }
    }
    // An unsent 100 Continue means the client still holds the body.
    if (expectContinue_ && !continueSent_ && !parser_.is_done()) closeAfter_ = true;
    if (srv_.closing.load()) closeAfter_ = true;
    // The field is rebuilt from the flags, so all reasons to close must be settled above this
    // line. HTTP/1.0 closes by default and has to be told when the connection stays open.
    h.Del("Connection");
    if (!keepAlive_ || closeAfter_) {
      h.Set("Connection", "close");
    } else if (req_.ProtoMinor == 0) {
      h.Set("Connection", "keep-alive");
    }
    std::string text(net::StatusText(status));
    if (text.empty()) text = "status code " + std::to_string(status);
    std::string wire = fmt::format("HTTP/1.1 {:03d} {}\r\n", status, text);
    auto fields = h.Fields();
    // Sorted by name for a fixed order on the wire. The sort is stable, so repeated fields such as
    // Set-Cookie keep the order in which they were added.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Header::Field& a, const Header::Field& b) { return a.first < b.first; });
    for (auto& [k, v] : fields) {
      // A name with a space, colon or line break would break the header syntax, so the field is
      // left out. Line breaks in a value become spaces, since they would otherwise begin a new
      // field or end the header.
      if (k.empty() || k.find_first_of(" \t\r\n:") != std::string::npos) continue;
      wire += k;
      wire += ": ";
      for (char ch : v) wire += (ch == '\r' || ch == '\n') ? ' ' : ch;
      wire += "\r\n";
    }
    wire += "\r\n";
    return wire;
  }

  // Completes the reply after the handler: sends the header if still held, the remaining body and
  // the closing chunk, in one buffer where possible.
  void finish() {
    std::string wire;
    if (!headerSent_) wire = headerBlock(true);
    if (isHead_ || !bodyAllowedForStatus(w_.Status())) {
      out_.clear();
    }
    appendBody(wire);
    if (chunked_) wire += "0\r\n\r\n";
    // Too few bytes were written: with 10 declared and 7 sent the client still waits for 3, and
    // would take them from the next reply. Closing shows it that the reply is cut short.
    if (declaredLength_ >= 0 && !isHead_ && bodyAllowedForStatus(w_.Status()) && bodySent_ != declaredLength_) {
      closeAfter_ = true;
    }
    if (!wire.empty()) sendAll(wire);
  }

  // Drains what the handler left of the body so the connection can serve
  // the next request; a large or failing rest closes the connection.
  void discardBody() {
    if (parser_.is_done() && pendingPos_ >= pending_.size()) return;
    // The client was never told to send its body, and whether it will do so anyway is unknown, so
    // the next bytes cannot be taken for a new request.
    if (expectContinue_ && !continueSent_) {
      closeAfter_ = true;
      return;
    }
    int64_t dropped = 0;
    char buf[16 * 1024];
    // The handler's limit is lifted by writing the field directly, because SetBodyLimit can only
    // lower it. The discard bound below governs the draining instead.
    req_.bodyLimit_ = std::numeric_limits<int64_t>::max();
    for (;;) {
      auto n = readBody(buf);
      if (!n) {
        closeAfter_ = true;
        return;
      }
      if (*n == 0) return;
      dropped += static_cast<int64_t>(*n);
      if (dropped > kMaxPostHandlerDiscard) {
        closeAfter_ = true;
        return;
      }
    }
  }

  void drainWake() {
    if (conn_.wakeFd < 0) return;
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(conn_.wakeFd, &v, sizeof v);
  }

  // Sends everything or breaks the exchange. A failure sets failed_, so later writes return
  // ErrConnectionClosed, and cancels the request context so that a handler busy elsewhere learns
  // of it.
  core::Error sendAll(std::string_view data) {
    if (failed_) return ErrConnectionClosed;
    auto progress = Clock::now();
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE could end
      // the process.
      ssize_t n = ::send(conn_.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        // The default write bound restarts whenever bytes are taken, so a slow but steady client
        // may take longer in total than WriteTimeout.
        progress = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      core::Error err;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        err = waitWritable(progress);
        if (!err) continue;
      } else {
        err = core::Errorf("write tcp {}->{}: {}", conn_.local, conn_.remote,
                           core::NewSyscallError("write", n < 0 ? errno : EPIPE));
      }
      failed_ = true;
      closeAfter_ = true;
      cancel_(ErrWriteFailed);
      return err;
    }
    return {};
  }

  // Waits until the socket takes more bytes; fails when the handler's write
  // deadline or the default bound (counted from the last progress) passes,
  // or when the request context ends.
  core::Error waitWritable(TimePoint progress) {
    // A deadline set by the handler is a fixed moment and replaces the default bound, even when it
    // is the later of the two.
    const auto deadline = writeDeadline_ ? writeDeadline_ : after(progress, srv_.opt.WriteTimeout);
    for (;;) {
      // Checked before each poll. If the context ends just after this check, the signal stays in
      // the eventfd and the poll returns at once, so no wake is lost.
      if (core::Error ended = req_.ctx_.Err()) {
        return core::Errorf("write tcp {}->{}: {}", conn_.local, conn_.remote, ended.message());
      }
      int timeout = pollTimeout(deadline);
      if (timeout == 0) return core::Errorf("write tcp {}->{}: i/o timeout", conn_.local, conn_.remote);
      pollfd p[2] = {{conn_.fd, POLLOUT, 0}, {conn_.wakeFd, POLLIN, 0}};
      nfds_t count = conn_.wakeFd >= 0 ? 2 : 1;
      // Without a wake descriptor the context is looked at now and then.
      if (count == 1 && (timeout < 0 || timeout > kWatcherPollMs)) timeout = kWatcherPollMs;
      int r = ::poll(p, count, timeout);
      if (r < 0 && errno != EINTR) {
        return core::Errorf("write tcp {}->{}: {}", conn_.local, conn_.remote, core::NewSyscallError("poll", errno));
      }
      // Errors and hang-ups count as ready too; the following send() then reports the actual
      // cause.
      if (r > 0 && p[0].revents != 0) return {};
      if (r > 0 && p[1].revents != 0) drainWake();
    }
  }

  Server::Impl& srv_;
  Conn& conn_;
  InBuf& in_;
  RequestParser& parser_;
  Request req_;
  ResponseWriter w_;
  core::CancelFunc cancel_;
  uint64_t watchId_ = 0;
  std::optional<TimePoint> reqDeadline_;
  std::optional<TimePoint> writeDeadline_;

  // keepAlive_ is what the client allows; closeAfter_ and failed_ are only ever switched on, so a
  // decision to close is not taken back.
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  bool failed_ = false;
  bool isHead_ = false;
  bool expectContinue_ = false;
  bool expectFailed_ = false;
  bool continueSent_ = false;

  std::string pending_;  // decoded body bytes not yet handed out
  size_t pendingPos_ = 0;
  int64_t bodyRead_ = 0;
  core::Error bodyErr_;

  bool headerSent_ = false;
  bool chunked_ = false;
  // -1 means the handler declared no usable length.
  int64_t declaredLength_ = -1;
  int64_t bodySent_ = 0;
  int64_t headBytes_ = 0;
  std::string out_;  // body bytes not yet sent
};

}  // namespace detail

// --- Request and ResponseWriter ---

const net::Values& Request::Query() const {
  // Parsed on first use and kept, so a later change of RawQuery is not seen. The reference lives
  // as long as the request.
  if (!query_) query_ = net::ParseQuery(RawQuery).values;
  return *query_;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  // An unknown name and an empty value look the same to the caller.
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

// Can only lower the limit: after 100, a call with 500 leaves 100. Negative values count as 0.
void Request::SetBodyLimit(int64_t n) { bodyLimit_ = std::min(bodyLimit_, std::max<int64_t>(n, 0)); }

core::Result<size_t> Request::Read(std::span<char> out) {
  // After BufferBody, reads are served from memory, and the error that ended the original body is
  // given again after its last byte. A request without an exchange reads as empty.
  if (buffered_) {
    if (bufferedPos_ < buffered_->size()) {
      size_t k = std::min(out.size(), buffered_->size() - bufferedPos_);
      std::memcpy(out.data(), buffered_->data() + bufferedPos_, k);
      bufferedPos_ += k;
      return k;
    }
    if (bufferedEnd_) return std::unexpected(bufferedEnd_);
    return 0;
  }
  if (!ex_) return 0;
  return ex_->readBody(out);
}

core::Error Request::BufferBody() {
  // A second call returns the first result and does not rewind the reading position.
  if (buffered_) return bufferedEnd_;
  std::string body;
  core::Error end;
  char buf[16 * 1024];
  for (;;) {
    // buffered_ is still unset during this loop, so Read goes to the connection. Setting it
    // earlier would make Read serve from the empty copy.
    auto n = Read(buf);
    if (!n) {
      end = n.error();
      break;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  buffered_ = std::move(body);
  bufferedPos_ = 0;
  bufferedEnd_ = end;
  return end;
}

core::Result<std::string> Request::ReadAll(int64_t limit) {
  // The lower limit stays in force for later reads of this request. A body above it gives an
  // error, and the part already read is dropped.
  SetBodyLimit(limit);
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

void ResponseWriter::WriteHeader(int status) {
  // The first valid status wins. A call with a code outside 100 to 999 is ignored and leaves the
  // status open for a later one.
  if (status_ != 0 || HeaderSent()) return;
  if (status < 100 || status > 999) return;
  status_ = status;
}

bool ResponseWriter::HeaderSent() const { return ex_ && ex_->headerSent(); }

core::Error ResponseWriter::Write(std::string_view data) {
  if (!ex_) return ErrConnectionClosed;
  if (status_ == 0) status_ = 200;  // the first write fixes the status, as in Go
  return ex_->write(data);
}

core::Error ResponseWriter::Flush() {
  if (!ex_) return ErrConnectionClosed;
  // A flush sends the header, so the status has to be settled here as well.
  if (status_ == 0) status_ = 200;
  return ex_->flush();
}

void ResponseWriter::SetWriteDeadline(std::optional<core::Clock::time_point> deadline) {
  if (ex_) ex_->setWriteDeadline(deadline);
}

void ResponseWriter::Abort() {
  if (ex_) ex_->abort();
}

// --- connections ---

namespace {

// Best effort for replies sent outside an exchange: it gives up silently on an error or when the
// client takes nothing for a second.
void sendRaw(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
    }
    return;
  }
}

// Go's reply to a head it refuses: status line, two fixed fields, the
// status text as the body, and the connection closed.
void refuseHead(int fd, std::string_view statusText, const Header& fixed) {
  std::string wire = "HTTP/1.1 ";
  wire += statusText;
  wire += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  for (const auto& [k, v] : fixed.Fields()) {
    if (k.empty() || k.find_first_of(" \t\r\n:") != std::string::npos) continue;
    wire += k;
    wire += ": ";
    for (char ch : v) wire += (ch == '\r' || ch == '\n') ? ' ' : ch;
    wire += "\r\n";
  }
  wire += "\r\n";
  // No Content-Length is sent; the closing of the connection ends this body.
  wire += statusText;
  sendRaw(fd, wire);
}

// Half-closes and reads what the client still sends for a moment, so that
// the reply is not lost to a reset caused by unread input.
void closeWriteAndDrain(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  // Emptied after each read, so what is thrown away does not pile up in memory.
  InBuf sink;
  int err = 0;
  while (readMore(fd, sink, deadline, &err) == ReadStatus::Ok) sink.data.clear();
}

}  // namespace

// Serves requests one after another on the connection's own thread: wait for bytes, parse the
// head, hand it to an Exchange, repeat while the connection may be kept. Returning is how it ends;
// the thread then calls endConn.
void Server::Impl::serveConn(std::shared_ptr<Conn> c) {
  // Outlives the single request, because bytes read past its end are the start of the next one.
  InBuf in;
  bool first = true;
  c->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (opt.OnConnection) c->value = opt.OnConnection(c->local, c->remote);
  // Applied to the head, and separately to chunk extensions and trailers. MaxHeaderBytes of
  // 1048576 gives 1052672; the upper bound keeps the cast for Beast's 32-bit limit lossless.
  const size_t headLimit = std::min<size_t>(opt.MaxHeaderBytes + 4096, UINT32_MAX);
  for (;;) {
    if (!first) {
      // Stored before keptAlive, so an eviction that sees the flag also sees this time and not the
      // one of an earlier pause.
      c->idleSince.store(Clock::now().time_since_epoch().count());
      c->keptAlive.store(true);
      if (acceptWaiting.load()) {
        // The lock is needed for the wake to arrive: without it the notification could fall
        // between Serve's test of its condition and its going to sleep.
        std::lock_guard lock(mu);
        cv.notify_all();
      }
    }
    // Set before closing is read, while Shutdown sets closing before it reads idle. Whatever the
    // timing, one side sees the other, and the connection does not sit idle through a shutdown.
    c->idle.store(true);
    if (closing.load()) break;
    // With bytes of a further request already read, waiting on the socket could block although
    // there is work to do.
    if (in.unread().empty()) {
      int err = 0;
      auto wait = after(Clock::now(), first ? opt.ReadHeaderTimeout
                                            : (opt.IdleTimeout.count() > 0 ? opt.IdleTimeout : opt.ReadTimeout));
      if (readMore(c->fd, in, wait, &err) != ReadStatus::Ok) break;
    }
    c->keptAlive.store(false);
    c->idle.store(false);
    // Shutdown found the connection idle just as a request arrived. The socket is shut down
    // already, so no reply could be sent. If it is closing but not aborted, the request is still
    // served.
    if (closing.load() && c->aborted.load()) break;
    first = false;
    auto start = Clock::now();
    auto headDeadline = after(start, opt.ReadHeaderTimeout);
    RequestParser parser;
    // The limits must be set before the first put(), which starts the parsing.
    parser.header_limit(static_cast<std::uint32_t>(headLimit));
    parser.overheadLimit = headLimit;
    // Our own limits apply (Request::SetBodyLimit); Beast 1.74 compares
    // against boost::none wrongly, so "no limit" is the largest value.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::string headSink;
    parser.sink = &headSink;
    bool headOK = false;
    std::optional<std::string> refusal;
    for (;;) {
      auto buf = in.unread();
      if (!buf.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
        in.consume(used);
        // Without the eager setting the parser stops at the end of the head, so body bytes remain
        // in the buffer for readBody.
        if (!ec && parser.is_header_done()) {
          headOK = true;
          break;
        }
        if (ec == http::error::header_limit) {
          refusal = "431 Request Header Fields Too Large";
          break;
        }
        // need_more is no failure; the loop reads on. The parser keeps its state, and unused bytes
        // stay in the buffer for the next try.
        if (ec && ec != http::error::need_more) {
          refusal = "400 Bad Request";
          break;
        }
      }
      int err = 0;
      // A client that goes away or runs out of time in the middle of its head gets no reply, since
      // refusal stays empty.
      if (readMore(c->fd, in, headDeadline, &err) != ReadStatus::Ok) break;
    }
    if (!headOK) {
      if (refusal) {
        refuseHead(c->fd, *refusal, opt.FixedHeaders);
        closeWriteAndDrain(c->fd);
      }
      break;
    }
    // From here one put() may go through as many body parts as the buffer holds.
    parser.eager(true);
    detail::Exchange ex(*this, *c, in, parser, start);
    // The exchange refers to parser, in and the connection, so it must not outlive this round.
    if (auto bad = ex.prepare(baseCtx)) {
      refuseHead(c->fd, *bad, opt.FixedHeaders);
      closeWriteAndDrain(c->fd);
      break;
    }
    ex.run();
    if (!ex.keepAlive()) break;
  }
}

// --- Server ---

Server::Server(Handler handler, Options options) : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  // Connection threads and Serve use impl_, so it may go only when both are finished. A handler
  // that ignores its cancelled context keeps the destructor waiting here.
  impl_->cv.wait(lock, [&] { return impl_->conns.empty() && !impl_->serving; });
  impl_->reapLocked();
  lock.unlock();
  // Serve closes the listening socket itself; one is left here only when Listen was not followed
  // by a Serve that started.
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

core::Error Server::Listen(std::string_view addr) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->listenFd >= 0 || impl_->serving) return core::NewError("http: Server is already listening");
    // Without it Shutdown could not wake Serve's poll, and Serve would never return.
    if (core::Error err = impl_->ensureWakeFdLocked()) return core::Errorf("listen tcp {}: {}", addr, err);
  }
  auto hp = net::SplitHostPort(addr);
  if (!hp) return core::Errorf("listen tcp {}: {}", addr, hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With the null node passed below for an empty host, AI_PASSIVE gives the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host = hp->host;
  // Port 0 lets the system choose one; getsockname() below finds out which, and Port() reports it.
  std::string port = hp->port.empty() ? "0" : hp->port;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return core::Errorf("listen tcp {}: lookup {}: {}", addr, host, ::gai_strerror(gai));
  int fd = -1;
  core::Error err;
  // The first address that can be bound and listened on wins. err keeps the latest failure and is
  // returned only when none works.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = core::Errorf("listen tcp {}: {}", addr, core::NewSyscallError("socket", errno));
      continue;
    }
    // Allows binding again after a restart while old connections are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = core::Errorf("listen tcp {}: {}", addr, core::NewSyscallError("bind", errno));
    } else if (::listen(fd, SOMAXCONN) != 0) {
      err = core::Errorf("listen tcp {}: {}", addr, core::NewSyscallError("listen", errno));
    } else {
      err = {};
      break;
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return err ? err : core::Errorf("listen tcp {}: no address", addr);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::lock_guard lock(impl_->mu);
  impl_->listenFd = fd;
  impl_->addr = sockaddrText(ss);
  impl_->port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

core::Error Server::ListenAndServe(std::string_view addr) {
  if (auto err = Listen(addr)) return err;
  return Serve();
}

// Accepts until closing is set or the listening socket fails. Each round joins ended threads,
// waits for a client, waits for a free place and starts a thread. An ordinary stop returns
// ErrServerClosed.
core::Error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.listenFd < 0) return core::NewError("http: Serve called before Listen");
    if (s.serving) return core::NewError("http: Serve called twice");
    if (s.closing) return ErrServerClosed;
    s.serving = true;
  }
  core::Error result = ErrServerClosed;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      s.reapLocked();
      if (s.closing) break;
    }
    // The wake descriptor is never read here. Only a stop signals it, and a stop is final, so it
    // may stay readable.
    pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) {
      result = core::Errorf("accept: {}", core::NewSyscallError("poll", errno));
      break;
    }
    if (s.closing) break;
    if (!(fds[0].revents & POLLIN)) continue;
    {
      // A client is waiting: at the cap it takes the place of an idle
      // kept-alive connection, or waits until some connection ends.
      std::unique_lock lock(s.mu);
      // Set before the condition is tested, while a connection sets keptAlive before it reads this
      // flag. So either the test sees the idle connection or the connection sends the wake.
      s.acceptWaiting.store(true);
      s.cv.wait(lock, [&] {
        if (s.closing || static_cast<int>(s.conns.size()) < std::max(1, s.opt.MaxConnections)) return true;
        // The condition has a side effect: each failed test may close one idle connection, whose
        // endConn then wakes this wait to test again.
        s.evictIdleLocked();
        return false;
      });
      s.acceptWaiting.store(false);
      if (s.closing) break;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // These concern one client or a passing state, such as one that left between poll and
      // accept, and do not mean the listener is broken.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory the client stays queued and poll() would return at once, so
        // the pause avoids a busy loop. It doubles from 5 ms to 10, 20 and so on up to 1000, and a
        // successful accept resets it.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = core::Errorf("accept tcp {}: {}", s.addr, core::NewSyscallError("accept", e));
      break;
    }
    backoff = std::chrono::milliseconds(5);
    // Small pieces such as a flushed chunk go out at once instead of waiting for earlier data to
    // be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->remote = sockaddrText(ss);
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    c->local = sockaddrText(local);
    // Held until the thread is started and stored. endConn needs the same lock, so even a
    // connection that ends at once cannot move c->thread away before it is assigned.
    std::lock_guard lock(s.mu);
    c->id = ++s.nextConn;
    s.conns.emplace(c->id, c);
    try {
      c->thread = std::thread([&s, c] {
        try {
          s.serveConn(c);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: connection %s: %s\n", c->remote.c_str(), e.what());
        } catch (...) {
          std::fprintf(stderr, "http: connection %s: unknown failure\n", c->remote.c_str());
        }
        // Outside the try block, so the socket is closed and the place freed after an exception
        // too.
        s.endConn(c);
      });
    } catch (const std::system_error&) {
      // No thread to serve it: refuse the connection and keep accepting.
      s.conns.erase(c->id);
      ::close(fd);
    }
  }
  // Clearing serving under the lock and notifying lets a waiting destructor go on.
  std::lock_guard lock(s.mu);
  ::close(s.listenFd);
  s.listenFd = -1;
  s.serving = false;
  s.cv.notify_all();
  return result;
}

// Stops gracefully: idle connections are closed, busy ones finish their request and then close.
// When ctx ends first, the rest are cancelled and aborted and the context's error is returned
// without waiting for their threads.
core::Error Server::Shutdown(const core::Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    s.wake();
    for (auto& [id, c] : s.conns) {
      if (c->idle.load()) c->abort();
    }
    s.cv.notify_all();
  }
  {
    auto reg = ctx.OnDone([&s] {
      // Taking the lock keeps the notification from falling between the test of the condition
      // below and the sleep.
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] {
      // Connections that turned idle since are closed too.
      for (auto& [id, c] : s.conns) {
        if (c->idle.load()) c->abort();
      }
      return s.conns.empty() || ctx.Done();
    });
    bool done = s.conns.empty();
    // Released before Stop because the callback takes mu and may be running.
    lock.unlock();
    reg.Stop();
    if (done) {
      std::lock_guard relock(s.mu);
      s.reapLocked();
      return {};
    }
  }
  // Contexts are cancelled before the sockets are shut, so handlers see ErrServerClosed as the
  // cause. mu is not held, as the cancel runs callbacks.
  s.baseCancel(ErrServerClosed);
  std::lock_guard lock(s.mu);
  for (auto& [id, c] : s.conns) c->abort();
  return ctx.Err();
}

// Stops at once and does not wait for handlers or Serve; the destructor does that. Calling it
// again has no further effect on connections already aborted.
void Server::Close() {
  Impl& s = *impl_;
  s.closing = true;
  s.baseCancel(ErrServerClosed);
  std::lock_guard lock(s.mu);
  s.wake();
  for (auto& [id, c] : s.conns) c->abort();
  s.cv.notify_all();
}

}  // namespace vemo::httpserver
