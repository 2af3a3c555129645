// Records of the vector store: a search hit with its score and the point's
// payload, and a whole point (id, vector, payload) as written and read back.
// Plain data: copy freely, share read-only between threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/core/json_value.h"

namespace vemo::store {

using PayloadMap = std::map<std::string, core::json::Value>;

struct Hit {
  double Score = 0;
  PayloadMap Payload;
};

// One point. Points read back keep their id as text, their vector and their
// payload unchanged, so that a snapshot can be written back as it was read.
struct Point {
  std::string ID;             // JSON "id": UUID-shaped text
  std::vector<float> Vector;  // JSON "vector"
  PayloadMap Payload;         // JSON "payload"
};

}  // namespace vemo::store
