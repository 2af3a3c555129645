// Turn, one earlier turn of the conversation that the page sends with a
// question. JSON: {"role", "text"}; the role "assistant" marks the system's
// own turns, any other value counts as the person.
//
// Plain data; safe to copy and read from any thread.
#pragma once

#include <string>

namespace vemo::agent {

struct Turn {
  std::string Role;
  std::string Text;
  friend bool operator==(const Turn&, const Turn&) = default;
};

}  // namespace vemo::agent
