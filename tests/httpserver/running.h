// A LoopbackServer for the length of one test; a start failure fails the
// test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/assertions.h"
#include "internal/demo/loopback.h"

namespace vemo::httpserver::testing {

class Running {
 public:
  explicit Running(Handler h, Options o = {}) {
    auto s = demo::LoopbackServer::Start(std::move(h), o);
    EXPECT_OK(s) << "start a loopback server";
    if (s) srv_ = std::move(*s);
  }
  Server& server() { return srv_->Server(); }
  uint16_t port() const { return srv_ ? srv_->Port() : 0; }
  core::Error join() { return srv_->Wait(); }

 private:
  std::unique_ptr<demo::LoopbackServer> srv_;
};

}  // namespace vemo::httpserver::testing
