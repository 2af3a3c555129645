// The JSON form of SourceNotice, as import results carry it:
// {"code":…,"source":…,"message":…}, keys in that order. Include this only
// where notices are written or read as JSON (it pulls in core/json.h). The
// binding is a constant table, safe from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/sources/extract.h"

namespace vemo::core::json {

template <>
struct Record<sources::SourceNotice> {
  static constexpr std::string_view Name = "SourceNotice";
  static auto Fields() {
    return std::tuple{Field("code", &sources::SourceNotice::Code), Field("source", &sources::SourceNotice::Source),
                      Field("message", &sources::SourceNotice::Message)};
  }
};

}  // namespace vemo::core::json
