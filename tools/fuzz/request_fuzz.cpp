// The HTTP server on arbitrary bytes from a client: one live server on
// 127.0.0.1 (short time limits, small header limit) gets each input on a
// new connection, the client half-closes and reads until the server closes.
// No crash or sanitizer report, and the server keeps answering: every input
// is followed by a well-formed request that must get its reply. Run with
// -detect_leaks=0: the server's threads hold buffers across inputs, which
// libFuzzer's per-input leak check takes for leaks.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/httpserver/multipart.h"
#include "internal/httpserver/server.h"

namespace {

using namespace std::chrono_literals;
namespace hs = vemo::httpserver;

void handle(hs::ResponseWriter& w, hs::Request& r) {
  r.SetBodyLimit(64 << 10);
  if (r.Path == "/upload") {
    auto mr = hs::MultipartReader::FromRequest(r);
    if (!mr) return hs::Error(w, mr.error().message(), 400);
    for (;;) {
      auto p = mr->NextPart();
      if (!p) return hs::Error(w, p.error().message(), 400);
      if (!*p) break;
      auto n = mr->CopyPart([](std::string_view) { return vemo::core::Error(); });
      if (!n) return hs::Error(w, n.error().message(), 400);
    }
    (void)hs::WriteJSON(w, "{}");
    return;
  }
  if (r.Path == "/events") {
    hs::StartEventStream(w);
    (void)hs::WriteEvent(w, "{\"a\":1}", 100ms);
    return;
  }
  auto body = r.ReadAll();
  if (!body) return hs::Error(w, body.error().message(), body.error().Is(hs::ErrBodyTooLarge) ? 413 : 400);
  (void)w.Write(r.Method + " " + r.Path + " " + std::to_string(body->size()));
}

struct Live {
  hs::Server server{handle, [] {
                      hs::Options o;
                      o.ReadHeaderTimeout = 300ms;
                      o.ReadTimeout = 1s;
                      o.IdleTimeout = 100ms;
                      o.WriteTimeout = 300ms;
                      o.MaxHeaderBytes = 4096;
                      o.MaxConnections = 16;
                      return o;
                    }()};
  std::thread loop;
  Live() {
    if (server.Listen("127.0.0.1:0")) __builtin_trap();
    loop = std::thread([this] { (void)server.Serve(); });
  }
  ~Live() {
    server.Close();
    loop.join();
  }
};

Live& live() {
  static auto* l = new Live();  // lives until the process ends
  return *l;
}

// Sends data, half-closes, and reads until the server closes or 3 s pass.
// Every call is retried on EINTR: libFuzzer's time-out runs on SIGALRM.
std::string exchange(uint16_t port, std::string_view data) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) __builtin_trap();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0) __builtin_trap();
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t port = live().server.Port();
  (void)exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
  std::string reply = exchange(port, "GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200 OK\r\n") || !reply.ends_with("GET /alive 0")) {
    std::fprintf(stderr, "the server stopped answering; its reply: \"%s\"\n", reply.c_str());
    __builtin_trap();
  }
  return 0;
}
