/*
 * Gives blocking-style IPv4 TCP with deadlines on top of non-blocking sockets. Read, Write and
 * Accept first wait in waitFor, which polls until the descriptor is ready or the deadline passes,
 * then make one system call and go back to waiting when it finds nothing to do. DialTCP starts its
 * connect first and waits for the outcome. Accept and DialTCP hand the socket to a TCPConn, which
 * owns it from then on; a descriptor of -1 marks a closed or moved-from object.
 */
#include "internal/platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/strconv.h"

namespace vemo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// An IPv4 "host:port" with a literal host.
bool parseIPv4(std::string_view address, sockaddr_in& out) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = core::ParseUint(address.substr(colon + 1), 10, 16);
  if (!port) return false;
  std::string host(address.substr(0, colon));
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(*port));
  // inet_pton takes dotted decimal only and looks up no names, so "localhost:80" and ":80" are
  // both refused.
  return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

// Waits for events on fd until deadline: 0 ready, ETIMEDOUT past it, or errno.
// With lookPastDeadline a deadline already passed still gets one look at fd
// (a connect's answer that came while this thread did not run counts);
// otherwise a passed deadline fails at once, as Go's reads and writes do.
int waitFor(int fd, short events, const Deadline& deadline, bool lookPastDeadline = false) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0 && !lookPastDeadline) return ETIMEDOUT;
      if (left <= 0) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, 0);
        if (rc > 0) return 0;
        if (rc == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
        continue;
      }
      // The cast to milliseconds cuts the fraction: 5.7 ms left gives 5, and polling for 6 avoids
      // waking just short of the deadline. The cap keeps the value within an int; a wait that
      // reaches it simply goes round again.
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout);
    // An error or hang-up on fd also counts as ready; the caller's next system call then reports
    // it.
    if (rc > 0) return 0;
    if (rc == 0) continue;  // the loop re-reads the clock
    if (errno != EINTR) return errno;
  }
}

core::Error opError(std::string_view op, const std::string& what, int errnum) {
  // An ETIMEDOUT from the kernel, such as a connect that got no answer, reads the same as a
  // deadline passed in waitFor.
  if (errnum == ETIMEDOUT) return core::Errorf("{} tcp {}: {}", op, what, ErrIOTimeout);
  return core::Errorf("{} tcp {}: {}", op, what, core::ErrnoError(errnum));
}

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
TCPConn::TCPConn(TCPConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), local_(std::move(o.local_)), remote_(std::move(o.remote_)),
      readDeadline_(o.readDeadline_), writeDeadline_(o.writeDeadline_) {}

TCPConn& TCPConn::operator=(TCPConn&& o) noexcept {
  // Without this check a self-move would close the connection it is meant to keep.
  if (this != &o) {
    (void)Close();
    fd_ = std::exchange(o.fd_, -1);
    local_ = std::move(o.local_);
    remote_ = std::move(o.remote_);
    readDeadline_ = o.readDeadline_;
    writeDeadline_ = o.writeDeadline_;
  }
  return *this;
}

TCPConn::~TCPConn() { (void)Close(); }

core::Result<size_t> TCPConn::Read(std::span<char> out) {
  const std::string what = local_ + "->" + remote_;
  if (fd_ < 0) return std::unexpected(opError("read", what, EBADF));
  for (;;) {
    if (int err = waitFor(fd_, POLLIN, readDeadline_)) return std::unexpected(opError("read", what, err));
    ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    // 0 means the peer has ended its side, or that out is empty.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EINTR) continue;
    return std::unexpected(opError("read", what, errno));
  }
}

core::Error TCPConn::Write(std::string_view data) {
  const std::string what = local_ + "->" + remote_;
  if (fd_ < 0) return opError("write", what, EBADF);
  while (!data.empty()) {
    if (int err = waitFor(fd_, POLLOUT, writeDeadline_)) return opError("write", what, err);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process. The deadline is a fixed point in time, so it bounds the whole of data, not
    // each piece, and an error may come after part was sent.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    return opError("write", what, errno);
  }
  return {};
}

void TCPConn::Shutdown() {
  // The descriptor stays open, so a thread waiting in Read or Write wakes up while the number
  // cannot yet be reused for another file.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

core::Error TCPConn::Close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before the result is known, so a failed close is not repeated on a number that
  // may by then belong to another file.
  if (::close(std::exchange(fd_, -1)) != 0) return opError("close", local_ + "->" + remote_, errno);
  return {};
}

core::Error TCPConn::Abort() {
  if (fd_ < 0) return {};
  // Linger switched on with zero seconds makes the close reset the connection and drop unsent
  // data, instead of the orderly end.
  const linger now{1, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now) != 0) {
    const int err = errno;
    (void)Close();
    return opError("setsockopt", local_ + "->" + remote_, err);
  }
  return Close();
}

core::Result<TCPListener> TCPListener::Listen(std::string_view address) {
  sockaddr_in a{};
  if (!parseIPv4(address, a)) {
    return std::unexpected(core::Errorf("listen tcp {}: {}", address, core::NewError("address is not an IPv4 host:port")));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(opError("listen", std::string(address), errno));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(opError("listen", std::string(address), e));
  }
  TCPListener l;
  l.fd_ = fd;
  l.addr_ = addrText(a);
  return l;
}

TCPListener::TCPListener(TCPListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), addr_(std::move(o.addr_)) {}

TCPListener& TCPListener::operator=(TCPListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    addr_ = std::move(o.addr_);
  }
  return *this;
}

TCPListener::~TCPListener() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<TCPConn> TCPListener::Accept(Deadline deadline) {
  if (fd_ < 0) return std::unexpected(opError("accept", addr_, EBADF));
  for (;;) {
    if (int err = waitFor(fd_, POLLIN, deadline)) return std::unexpected(opError("accept", addr_, err));
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      sockaddr_in local{};
      socklen_t llen = sizeof local;
      ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &llen);
      return TCPConn(c, addrText(local), addrText(peer));
    }
    // A client that gave up before being accepted is no failure of the listener; the wait resumes
    // under the same deadline.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(opError("accept", addr_, errno));
  }
}

core::Error TCPListener::Close() {
  // Unlike TCPConn::Close, a second close is an error here.
  if (fd_ < 0) return core::Errorf("close tcp {}: use of closed network connection", addr_);
  if (::close(std::exchange(fd_, -1)) != 0) return opError("close", addr_, errno);
  return {};
}

core::Result<TCPConn> DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  const std::string what(address);
  sockaddr_in a{};
  if (!parseIPv4(address, a)) {
    return std::unexpected(core::Errorf("dial tcp {}: {}", address, core::NewError("address is not an IPv4 host:port")));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(opError("dial", what, errno));
  const Deadline deadline = Clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return std::unexpected(opError("dial", what, e));
    }
    // Writable means only that the attempt has ended, well or badly; SO_ERROR below tells which,
    // for example ECONNREFUSED. The last argument gives even a zero timeout one look at the
    // socket.
    if (int err = waitFor(fd, POLLOUT, deadline, true)) {
      ::close(fd);
      return std::unexpected(opError("dial", what, err));
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      ::close(fd);
      return std::unexpected(opError("dial", what, soErr));
    }
  }
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  return TCPConn(fd, addrText(local), addrText(a));
}

}  // namespace vemo::platform
