/*
 * Runs a small HTTP/1.1 server on loopback that parses requests by hand and answers them with the
 * Reply its handler returns. The accept thread gives each accepted socket a thread of its own,
 * which loops over reading, recording, handling and replying until the connection ends. Polls
 * watch the stop eventfd beside the socket; nothing reads that eventfd, so one write by the
 * destructor stays visible to every thread. The request log is shared between connection threads
 * and the test, so it is touched under mu_.
 */
#include "tests/httpclient/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/listener.h"

namespace vemo::httpclient::testing {

namespace {

// The casts matter: tolower is undefined for negative values, which a plain char above 127 can be.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// send may accept just part of the data, so the loop drops what went out and goes on. MSG_NOSIGNAL
// turns a closed peer into an error return; otherwise SIGPIPE could kill the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits for d, or less when the server stops. False when it stopped.
bool pause(int stopFd, std::chrono::milliseconds d) {
  // Zero means no wait, and a negative timeout would make poll wait forever.
  if (d.count() <= 0) return true;
  pollfd p{stopFd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Header returns "" for a missing header and for an empty one; this tells them apart, and serve
// asks it before parsing Content-Length.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

std::string Gzip(const std::string& s) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The output has room for the worst case plus a little for the gzip wrapper, so a single deflate
  // call with Z_FINISH completes the stream.
  std::string out(compressBound(static_cast<uLong>(s.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Nothing listens there: a port reserved among the test processes and below
// the ephemeral range, so no other test's listener takes it.
int ClosedPort() { return testsupport::FreeLoopbackPort(); }

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("test server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Must exist before the accept thread starts, because that thread polls it.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Joining the accept thread first means no more connections are added; shutdown
// then frees threads blocked in send; descriptors are closed only after the joins, so no thread
// can use a reused number. A handler that blocks holds up the join.
TestServer::~TestServer() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, since a connection thread may still need it to record a request.
  for (std::thread& t : threads_) t.join();
  for (int fd : connFds_) ::close(fd);
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string TestServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int connection = ++connections_;
    std::lock_guard lock(mu_);
    connFds_.push_back(fd);
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

// Bytes left in buf after one request begin the next. Returning leaves fd open until the
// destructor, so replies that must cut the client off call shutdown first.
void TestServer::serve(int fd, int connection) {
  std::string buf;
  auto fill = [&]() {
    char tmp[16384];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return false;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    RecordedRequest req;
    req.Connection = connection;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // The target lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6,
    // giving two characters from 4.
    size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    req.Method = requestLine.substr(0, sp1);
    req.Target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      pos = e == std::string::npos ? head.size() : e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.Headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    if (equalFold(req.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t le;
        while ((le = buf.find("\r\n")) == std::string::npos) {
          if (!fill()) return;
        }
        // For "5\r\nhello\r\n", le is 1 and size 5, so 10 bytes are needed: size line, data and
        // the closing CRLF.
        size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
        while (buf.size() < le + 2 + size + 2) {
          if (!fill()) return;
        }
        req.Body += buf.substr(le + 2, size);
        buf.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (req.HasHeader("Content-Length")) {
      size_t length = std::stoul(req.Header("Content-Length"));
      while (buf.size() < length) {
        if (!fill()) return;
      }
      req.Body = buf.substr(0, length);
      buf.erase(0, length);
    }
    {
      // Recorded before the handler runs, so a client holding the reply finds its request in the
      // log. The lock ends here, which lets a handler call requests().
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }

    Reply r = handler_(req);
    if (!pause(stopFd_, r.HeaderDelay)) return;
    if (r.Drop) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    std::vector<std::string> pieces = r.Pieces;
    // There is now at least one piece, even an empty one, so the loop below runs and Stall works
    // without a body.
    if (pieces.empty()) pieces.push_back(r.Body);
    if (r.Gzip) {
      std::string all;
      for (const std::string& p : pieces) all += p;
      pieces = {Gzip(all)};
      r.Headers.emplace_back("Content-Encoding", "gzip");
    }
    size_t total = 0;
    for (const std::string& p : pieces) total += p.size();
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.Status, r.Reason);
    for (const auto& [k, v] : r.Headers) out += k + ": " + v + "\r\n";
    if (r.Chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      // Announcing 1000 bytes too many keeps the client waiting for data when the shutdown comes.
      out += fmt::format("Content-Length: {}\r\n", r.DropMidBody ? total + 1000 : total);
    }
    out += "\r\n";
    if (!sendAll(fd, out)) return;
    bool headOnly = req.Method == "HEAD" || r.Status == 204 || r.Status == 304;
    for (size_t i = 0; i < pieces.size() && !headOnly; ++i) {
      if (i > 0 && !pause(stopFd_, r.PieceDelay)) return;
      const std::string& p = pieces[i];
      if (r.Chunked) {
        // An empty piece is skipped because a chunk of size 0 would end the body early. Sizes are
        // in hex, so 26 bytes are announced as "1a".
        if (!p.empty() && !sendAll(fd, fmt::format("{:x}\r\n{}\r\n", p.size(), p))) return;
      } else if (!sendAll(fd, p)) {
        return;
      }
      if (r.Stall) {
        // Hang until the client goes away or the server stops.
        pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stopFd_, POLLIN, 0}};
        ::poll(fds, 2, -1);
        return;
      }
    }
    if (r.Chunked && !headOnly && !sendAll(fd, "0\r\n\r\n")) return;
    if (r.DropMidBody) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace vemo::httpclient::testing
