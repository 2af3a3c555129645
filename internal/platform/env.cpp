#include "internal/platform/env.h"

#include <cstdlib>
#include <unordered_map>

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
  // Entries keep the slot of the key's first appearance; the last value wins.
  std::vector<std::optional<std::string>> slots;
  std::unordered_map<std::string, size_t> index;
  auto put = [&](const std::string& key, std::optional<std::string> entry) {
    auto it = index.find(key);
    if (it != index.end()) {
      slots[it->second] = std::move(entry);
      return;
    }
    if (!entry) return;
    index.emplace(key, slots.size());
    slots.push_back(std::move(entry));
  };
  for (const std::string& kv : base) {
    size_t eq = kv.find('=', kv.empty() ? 0 : 1);  // "=C:=..." style keys start with '='
    std::string key = eq == std::string::npos ? kv : kv.substr(0, eq);
    put(key, kv);
  }
  for (const auto& [key, value] : overrides) {
    put(key, value ? std::optional<std::string>(key + "=" + *value) : std::nullopt);
  }
  std::vector<std::string> out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<std::string> ChildEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  return MergeEnv(Environ(), overrides);
}

}  // namespace vemo::platform
