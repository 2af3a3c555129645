// Builds long benchmark questions: a head, a unit repeated, and a tail, no
// longer than a given size.
#pragma once

#include <string>
#include <string_view>

namespace vemo::retrieval::bench {

inline std::string fillTo(std::string_view head, std::string_view unit, std::string_view tail, size_t bytes) {
  std::string out(head);
  while (out.size() + unit.size() + tail.size() <= bytes) out += unit;
  out += tail;
  return out;
}

}  // namespace vemo::retrieval::bench
