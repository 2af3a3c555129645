// Reading the process environment and building environments for children.
//
// The environment is only read here, never changed: setenv in a running
// multi-threaded program races with getenv, so a child's environment is built
// as an explicit list instead. All functions are safe from any thread as long
// as nothing in the process calls setenv/putenv.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::platform {

// The variable's value; "" when unset or empty (Go's os.Getenv).
std::string Getenv(std::string_view key);

// The variable's value, or nullopt when unset (Go's os.LookupEnv).
std::optional<std::string> LookupEnv(std::string_view key);

// The current environment as "KEY=value" entries, in process order.
std::vector<std::string> Environ();

// An environment built from base ("KEY=value" entries) with overrides
// applied, as Go's exec builds one from append(base, overrides...): a pair
// {key, value} sets the key, {key, nullopt} removes it. For every key the
// last mention wins and takes that mention's position, so duplicates in
// base collapse to their last entry and an overridden key moves to the end.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides);

// MergeEnv over the current environment.
std::vector<std::string> ChildEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides);

}  // namespace vemo::platform
