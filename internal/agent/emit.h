// Emit, the event callback of an answer: (kind, text), called with the kinds
// "status", "heartbeat", "progress" and "token". An empty Emit stands for a
// callback that does nothing. Whoever supplies one decides its thread-safety;
// the answer engine calls it from one task at a time.
#pragma once

#include <functional>
#include <string_view>

namespace vemo::agent {

using Emit = std::function<void(std::string_view kind, std::string_view text)>;

}  // namespace vemo::agent
