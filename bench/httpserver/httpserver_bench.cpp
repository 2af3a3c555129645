// Loopback throughput of the HTTP server: small JSON requests per second on
// kept-alive connections, and server-sent events per second on one stream.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"

namespace {

using namespace vemo;

// A minimal kept-alive client: writes a request, reads one reply.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    // Sends each small request at once; otherwise the kernel could hold it back while earlier data
    // is unacknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  // Loops because the kernel may accept only part of the data. MSG_NOSIGNAL turns a broken
  // connection into an error return, which aborts here, instead of SIGPIPE.
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until buf_ holds `marker`; returns the bytes up to and including it.
  std::string until(std::string_view marker) {
    for (;;) {
      // Searches from the start of buf_ after each read, since a marker can arrive split over two
      // reads. Bytes after the marker stay for the next call, such as the start of a body that
      // came with its head.
      size_t at = buf_.find(marker);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      fill();
    }
  }
  std::string take(size_t n) {
    while (buf_.size() < n) fill();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // One reply with a Content-Length body.
  size_t reply() {
    std::string head = until("\r\n\r\n");
    size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", so strtoul starts at the first digit and stops at
    // the line end. Without that header the body counts as empty.
    size_t len = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    return take(len).size();
  }

 private:
  void fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Zero means the server closed the connection while a caller still needs bytes, so it aborts
    // just as on an error.
    if (n <= 0) std::abort();
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_;
  std::string buf_;
};

// Members are destroyed in reverse order, so the router outlives the server that uses its handler.
struct Fixture {
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
  std::thread thread;

  Fixture() {
    (void)router.Handle("GET /api/status", [](httpserver::ResponseWriter& w, httpserver::Request&) {
      (void)httpserver::WriteJSON(w, R"({"ok":true,"version":"dev","documents":1234,"model":"small"})");
    });
    (void)router.Handle("POST /api/chat", [](httpserver::ResponseWriter& w, httpserver::Request& r) {
      // Text that is not a number gives 0, and the stream then ends without events.
      int events = std::atoi(r.Query().Get("n").c_str());
      httpserver::StartEventStream(w);
      std::string frame = R"({"text":"a token of text, about as long as a status line","type":"token"})";
      for (int i = 0; i < events; ++i) {
        if (httpserver::WriteEvent(w, frame, std::chrono::seconds(2))) return;
      }
    });
    server = std::make_unique<httpserver::Server>(router.AsHandler());
    // Port 0 lets the system pick a free port, which the clients read through Port().
    if (server->Listen("127.0.0.1:0")) std::abort();
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Fixture() {
    // Close comes before join, which waits for Serve to return.
    server->Close();
    thread.join();
  }
};

Fixture& fixture() {
  // Initialisation of a local static is thread-safe, so benchmark threads that arrive together
  // share one server.
  static Fixture f;
  return f;
}

void BM_SmallJSON(benchmark::State& state) {
  // Each benchmark thread has its own connection, opened before the timed loop.
  Client c(fixture().server->Port());
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    c.send(req);
    benchmark::DoNotOptimize(c.reply());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallJSON)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_SmallJSONNewConnection(benchmark::State& state) {
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    // Built inside the loop, so connecting and closing are part of the time.
    Client c(fixture().server->Port());
    c.send(req);
    benchmark::DoNotOptimize(c.reply());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallJSONNewConnection)->UseRealTime();

void BM_EventStream(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  Client c(fixture().server->Port());
  const std::string req =
      "POST /api/chat?n=" + std::to_string(events) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  for (auto _ : state) {
    c.send(req);
    c.until("\r\n\r\n");
    // A frame ends with a blank line and its chunk with CRLF, hence the marker.
    for (int i = 0; i < events; ++i) c.until("\n\n\r\n");  // one chunk per frame
    // The closing chunk must be consumed too, or it would sit in the buffer ahead of the next
    // reply.
    c.until("0\r\n\r\n");
  }
  // Counts events, not requests: 10 iterations of 1,000 events make 10,000 items.
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_EventStream)->Arg(1000)->UseRealTime();

}  // namespace
