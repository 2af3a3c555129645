/*
 * Runs an HTTP server on a thread of its own: Start listens before it creates the thread, so a
 * listen error goes straight to the caller, and destruction closes the server before joining.
 */
#include "internal/demo/loopback.h"

namespace vemo::demo {

core::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(httpserver::Handler handler,
                                                                    httpserver::Options options, std::string addr) {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  s->server_ = std::make_unique<httpserver::Server>(std::move(handler), options);
  if (auto err = s->server_->Listen(addr)) return std::unexpected(err);
  // The object stays at this address when the unique_ptr is handed to the caller.
  LoopbackServer* self = s.get();
  s->thread_ = std::thread([self] { self->serveErr_ = self->server_->Serve(); });
  return s;
}

LoopbackServer::~LoopbackServer() {
  server_->Close();
  // There is no thread to join when Listen failed or Wait has already joined.
  if (thread_.joinable()) thread_.join();
}

core::Error LoopbackServer::Wait() {
  // The join orders the thread's write of serveErr_ before the read below.
  if (thread_.joinable()) thread_.join();
  return serveErr_;
}

}  // namespace vemo::demo
