// A Server listening on 127.0.0.1 with a free port, served on a thread of
// its own for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "internal/httpserver/server.h"

namespace vemo::httpserver::testing {

class Running {
 public:
  explicit Running(Handler h, Options o = {}) : srv_(std::make_unique<Server>(std::move(h), o)) {
    auto err = srv_->Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    thread_ = std::thread([this] { serveErr_ = srv_->Serve(); });
  }
  ~Running() {
    srv_->Close();
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return *srv_; }
  uint16_t port() const { return srv_->Port(); }
  // Waits for Serve to return and gives its result.
  core::Error join() {
    if (thread_.joinable()) thread_.join();
    return serveErr_;
  }

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  core::Error serveErr_;
};

}  // namespace vemo::httpserver::testing
