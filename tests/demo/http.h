// Small HTTP helpers for the stand-in tests: one shared client without a
// proxy, JSON requests, and JSON parsing of replies that keeps integers.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/json_value.h"
#include "internal/httpclient/httpclient.h"
#include "tests/support/assertions.h"
#include "internal/demo/standin.h"

namespace vemo::demo {

inline const httpclient::Client& testClient() {
  static httpclient::Client* c = [] {
    httpclient::Options o;
    o.Proxy = httpclient::ProxyMode::None;
    // Only a guard against a hang: no test here times the stand-ins, and
    // moving an 80 MiB snapshot takes long on a slow or instrumented build.
    o.Timeout = std::chrono::minutes(2);
    return new httpclient::Client(o);
  }();
  return *c;
}

inline httpclient::Response call(std::string_view method, const std::string& url, std::string body = "",
                                 std::string_view auth = "") {
  httpclient::Request req;
  req.Method = std::string(method);
  req.URL = url;
  if (!body.empty()) {
    req.Headers.Set("Content-Type", "application/json");
    req.Body = std::move(body);
  }
  if (!auth.empty()) req.Headers.Set("Authorization", std::string(auth));
  auto res = testClient().Do(core::Context::Background(), req);
  EXPECT_OK(res) << method << " " << url;
  return res ? *res : httpclient::Response{};
}

inline core::json::Value parse(const std::string& body) {
  auto v = ParseJSONExact(body);
  EXPECT_OK(v) << "not JSON: " << body;
  return v ? *v : core::json::Value();
}

// Follows a path of object keys and array indexes ("result.points.0.id");
// null when absent.
inline core::json::Value at(const core::json::Value& v, std::string_view path) {
  const core::json::Value* cur = &v;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur->IsArray()) {
      size_t i = std::stoul(std::string(seg));
      if (i >= cur->Items().size()) return {};
      cur = &cur->Items()[i];
    } else {
      cur = cur->Find(seg);
      if (!cur) return {};
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *cur;
}

}  // namespace vemo::demo
