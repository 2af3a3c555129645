// The JSON form of store::Point as the store's REST API and the state files
// that keep points carry it: {"id", "vector", "payload"}. Include this only
// where points are written or read as JSON. A constant table, safe from any
// thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/store/point.h"

namespace vemo::core::json {

template <>
struct Record<store::Point> {
  static constexpr std::string_view Name = "Point";
  static auto Fields() {
    return std::tuple{Field("id", &store::Point::ID), Field("vector", &store::Point::Vector),
                      Field("payload", &store::Point::Payload)};
  }
};

}  // namespace vemo::core::json
