// The JSON form of Benchmark as bench.json holds it: keys model, tok_s, at,
// in that order. Include this only where the record is written or read as
// JSON. A constant table, safe from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/indexer/summary.h"

namespace vemo::core::json {

template <>
struct Record<indexer::Benchmark> {
  static constexpr std::string_view Name = "Benchmark";
  static auto Fields() {
    return std::tuple{Field("model", &indexer::Benchmark::Model), Field("tok_s", &indexer::Benchmark::TokS),
                      Field("at", &indexer::Benchmark::At)};
  }
};

}  // namespace vemo::core::json
