#include "internal/platform/env.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

extern char** environ;

namespace vemo::platform {

std::string Getenv(std::string_view key) { return LookupEnv(key).value_or(""); }

std::optional<std::string> LookupEnv(std::string_view key) {
  // getenv needs a terminated key; a key holding '=' or NUL can never match.
  if (key.empty() || key.find('=') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  // Go's dedupEnv over base followed by the overrides: walking from the end,
  // the last mention of a key decides (a removal drops the key) and keeps
  // its position.
  struct Item {
    std::string key;
    std::optional<std::string> entry;
  };
  std::vector<Item> all;
  all.reserve(base.size() + overrides.size());
  for (const std::string& kv : base) {
    size_t eq = kv.find('=', kv.empty() ? 0 : 1);  // "=C:=..." style keys start with '='
    all.push_back({eq == std::string::npos ? kv : kv.substr(0, eq), kv});
  }
  for (const auto& [key, value] : overrides) {
    all.push_back({key, value ? std::optional<std::string>(key + "=" + *value) : std::nullopt});
  }
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!seen.insert(it->key).second) continue;
    if (it->entry) out.push_back(std::move(*it->entry));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> ChildEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  return MergeEnv(Environ(), overrides);
}

}  // namespace vemo::platform
