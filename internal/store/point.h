// Records of the vector store: a search hit with its score and the point's
// payload. Plain data: copy freely, share read-only between threads.
#pragma once

#include <map>
#include <string>

#include "internal/core/json_value.h"

namespace vemo::store {

using PayloadMap = std::map<std::string, core::json::Value>;

struct Hit {
  double Score = 0;
  PayloadMap Payload;
};

}  // namespace vemo::store
