// A scripted HTTP/1.1 server on 127.0.0.1 for the client's tests.
//
// Each request is answered by the handler's Reply, which can delay, stall,
// drop the connection, send the body slowly or in chunks, or gzip it. The
// server records every request and counts connections. One accept thread
// plus one thread per connection; all are stopped and joined by the
// destructor. Methods are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vemo::httpclient::testing {

struct RecordedRequest {
  std::string Method;
  std::string Target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int Connection = 0;  // which connection carried it (1-based)

  // First value of a header (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int Status = 200;
  std::string Reason = "OK";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The body in pieces with a pause before each; Body is ignored when set.
  std::vector<std::string> Pieces;
  std::chrono::milliseconds PieceDelay{0};
  bool Chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
  bool Gzip = false;     // gzip the body and say so
  std::chrono::milliseconds HeaderDelay{0};
  // After the headers and the first piece, hang until the client goes away.
  bool Stall = false;
  // Close the connection without any reply.
  bool Drop = false;
  // Promise more body than is sent, then close.
  bool DropMidBody = false;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path = "/") const;

  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  Handler handler_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd that wakes every wait at shutdown
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> connFds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// gzip-compresses s (for building expectations and replies).
std::string Gzip(const std::string& s);

// A port on 127.0.0.1 with nothing listening.
int ClosedPort();

}  // namespace vemo::httpclient::testing
