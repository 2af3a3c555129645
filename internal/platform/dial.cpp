#include "internal/platform/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace vemo::platform {

namespace {

// Connects fd to addr before deadline: 0, or the errno of the failure
// (ETIMEDOUT when the deadline passes). The socket is looked at once more
// at or after the deadline before it counts as passed: on a busy machine
// this thread may not run again until after it, and an answer that came
// meanwhile (a loopback refusal comes at once) is the answer.
int connectBefore(int fd, const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) return errno;
    return soErr;
  }
}

}  // namespace

core::Error ProbeTCP(std::string_view address, std::chrono::milliseconds timeout) {
  const std::string addr(address);
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size())
    return core::Errorf("dial tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return core::Errorf("dial tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    lastErr = connectBefore(fd, ai->ai_addr, ai->ai_addrlen, deadline);
    ::close(fd);
    if (lastErr == 0) break;
    if (lastErr == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  if (lastErr == 0) return {};
  if (lastErr == ETIMEDOUT) return core::Errorf("dial tcp {}: i/o timeout", addr);
  return core::Errorf("dial tcp {}: {}", addr, core::ErrnoError(lastErr));
}

}  // namespace vemo::platform
