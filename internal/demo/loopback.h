// Serves any handler on 127.0.0.1 with a free port, on a thread of its own:
// the demo services' listener, and tests' of handlers, middleware and clients.
//
// Methods are safe from any thread; the destructor closes the server (every
// request context is cancelled) and joins its threads.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "internal/core/error.h"
#include "internal/httpserver/server.h"

namespace vemo::demo {

class LoopbackServer {
 public:
  // addr may name a fixed loopback port ("127.0.0.1:6333") for programs
  // that serve on known ports.
  static core::Result<std::unique_ptr<LoopbackServer>> Start(httpserver::Handler handler,
                                                             httpserver::Options options = {},
                                                             std::string addr = "127.0.0.1:0");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const { return server_->Port(); }
  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://" + server_->Addr(); }
  httpserver::Server& Server() { return *server_; }
  // Waits for Serve to return (after Shutdown or Close) and gives its result.
  core::Error Wait();

 private:
  LoopbackServer() = default;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  core::Error serveErr_;
};

}  // namespace vemo::demo
