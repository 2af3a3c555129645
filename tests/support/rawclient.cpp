/*
 * Received bytes collect in one buffer: fill() makes a single bounded wait and a single read to
 * extend it, and readLine() and ReadN() cut lines and counted bytes off its front. The head,
 * chunk, event and whole-reply readers are built on those two, so bytes that arrive early stay for
 * the next call. Reads must therefore follow wire order: the head first, then its body. Once the
 * peer has closed or a read has failed, eof_ stays set and fill() fails without touching the
 * socket.
 */
#include "tests/support/rawclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vemo::testsupport {

RawConn::~RawConn() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
RawConn::RawConn(RawConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      timeout_(o.timeout_),
      buf_(std::move(o.buf_)),
      events_(std::move(o.events_)),
      eof_(o.eof_) {}

RawConn& RawConn::operator=(RawConn&& o) noexcept {
  if (this != &o) {
    // The old connection must be closed before its descriptor is overwritten, or it would leak;
    // the self-check keeps this from closing the one being moved.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    timeout_ = o.timeout_;
    buf_ = std::move(o.buf_);
    events_ = std::move(o.events_);
    eof_ = o.eof_;
  }
  return *this;
}

core::Result<RawConn> RawConn::Dial(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(core::NewSyscallError("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may change errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return std::unexpected(core::NewSyscallError("connect", e));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  RawConn c;
  c.fd_ = fd;
  c.timeout_ = timeout;
  return c;
}

core::Error RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process. The kernel may accept only part: if it takes 4 of 10 bytes, the
    // loop sends the other 6.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::NewSyscallError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Error RawConn::fill() {
  if (eof_) return core::NewError("unexpected EOF");
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (r == 0) return core::NewError("i/o timeout");
  if (r < 0) return core::NewSyscallError("poll", errno);
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n < 0) {
    // A reset counts as an end too, which is how WaitClosed() tells it from a timeout.
    eof_ = true;
    return core::NewSyscallError("read", errno);
  }
  if (n == 0) {
    eof_ = true;
    return core::NewError("unexpected EOF");
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return {};
}

core::Result<std::string> RawConn::readLine() {
  for (;;) {
    // The search covers the whole buffer, so a CR and LF that arrive in separate reads are still
    // found.
    size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return line;
    }
    if (auto err = fill()) return std::unexpected(err);
  }
}

core::Result<RawResponse> RawConn::ReadHead() {
  auto status = readLine();
  if (!status) return std::unexpected(status.error());
  RawResponse r;
  // "HTTP/1.1 200 OK"
  if (status->size() < 12 || !status->starts_with("HTTP/1.")) {
    return std::unexpected(core::Errorf("malformed status line \"{}\"", *status));
  }
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11 and the reason starts at 13; the length
  // check above keeps substr(9, 3) in range.
  r.Status = std::atoi(status->substr(9, 3).c_str());
  r.Reason = status->size() > 13 ? status->substr(13) : "";
  for (;;) {
    auto line = readLine();
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return std::unexpected(core::Errorf("malformed header line \"{}\"", *line));
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    r.Headers.Add(line->substr(0, colon), value);
  }
  r.Chunked = r.Headers.Get("Transfer-Encoding") == "chunked";
  return r;
}

core::Result<std::string> RawConn::ReadChunk() {
  auto sizeLine = readLine();
  if (!sizeLine) return std::unexpected(sizeLine.error());
  // The size is hexadecimal: "1a" means 26 bytes. For "0", ReadN(0) returns at once and the
  // readLine() below takes the closing blank line.
  size_t n = std::strtoul(sizeLine->c_str(), nullptr, 16);
  auto data = ReadN(n);
  if (!data) return data;
  auto crlf = readLine();
  if (!crlf) return std::unexpected(crlf.error());
  return data;
}

core::Result<std::string> RawConn::ReadEvent() {
  for (;;) {
    // Frames need not match chunks. After a chunk "data: a\n\ndata: b", this call returns "a" and
    // "data: b" waits in events_ for the chunk that completes it.
    if (size_t end = events_.find("\n\n"); end != std::string::npos) {
      std::string frame = events_.substr(0, end);
      events_.erase(0, end + 2);
      if (!frame.starts_with("data: ")) return std::unexpected(core::NewError("not a data frame: " + frame));
      return frame.substr(6);
    }
    auto chunk = ReadChunk();
    if (!chunk) return chunk;
    if (chunk->empty()) return std::unexpected(core::NewError("the event stream ended"));
    events_ += *chunk;
  }
}

core::Result<std::string> RawConn::ReadN(size_t n) {
  while (buf_.size() < n) {
    if (auto err = fill()) return std::unexpected(err);
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

core::Result<RawResponse> RawConn::ReadResponse(bool noBody) {
  auto r = ReadHead();
  if (!r) return r;
  // These replies carry no body. After a 1xx, the next call reads the reply that follows it.
  if (noBody || r->Status / 100 == 1 || r->Status == 204 || r->Status == 304) return r;
  if (r->Chunked) {
    for (;;) {
      auto chunk = ReadChunk();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) break;
      r->Body += *chunk;
    }
    return r;
  }
  if (r->Headers.Has("Content-Length")) {
    auto body = ReadN(std::strtoull(r->Headers.Get("Content-Length").c_str(), nullptr, 10));
    if (!body) return std::unexpected(body.error());
    r->Body = std::move(*body);
    return r;
  }
  while (!eof_) {
    if (fill()) break;
  }
  r->Body = std::move(buf_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  buf_.clear();
  return r;
}

bool RawConn::WaitClosed(std::chrono::milliseconds wait) {
  auto saved = timeout_;
  // fill() takes its limit from timeout_, so both exits must put the saved value back.
  timeout_ = wait;
  for (;;) {
    if (eof_) break;
    auto err = fill();
    if (err && !eof_) {  // timed out with the connection still open
      timeout_ = saved;
      return false;
    }
  }
  timeout_ = saved;
  return true;
}

void RawConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Result<RawResponse> RawRequest(uint16_t port, std::string_view method, std::string_view target,
                                     std::string_view extraHeaders, std::string_view body) {
  auto c = RawConn::Dial(port);
  if (!c) return std::unexpected(c.error());
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  // Each extra header must bring its own CRLF, as in "X-A: 1\r\n", because the blank line that
  // ends the head is added right after.
  req += extraHeaders;
  if (!body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  if (auto err = c->Send(req)) return std::unexpected(err);
  return c->ReadResponse(method == "HEAD");
}

}  // namespace vemo::testsupport
