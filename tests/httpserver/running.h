// A LoopbackServer for the length of one test; a start failure fails the
// test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/loopback.h"

namespace vemo::httpserver::testing {

class Running {
 public:
  explicit Running(Handler h, Options o = {}) {
    auto s = testsupport::LoopbackServer::Start(std::move(h), o);
    if (!s)
      ADD_FAILURE() << s.error().message();
    else
      srv_ = std::move(*s);
  }
  Server& server() { return srv_->Server(); }
  uint16_t port() const { return srv_ ? srv_->Port() : 0; }
  core::Error join() { return srv_->Wait(); }

 private:
  std::unique_ptr<testsupport::LoopbackServer> srv_;
};

}  // namespace vemo::httpserver::testing
