/*
 * Checks the launcher's configuration before anything is started from it. loadLauncherConfig reads
 * config.json over the defaults, insists on the required keys and passes the two folder-bound
 * paths to validateLauncherRelativePath, which judges a path first by its text and then by where
 * its links lead. The service address functions stand apart from that: normalizeLauncherServiceURL
 * and serviceHost both run validateLocalServiceURL first, so neither returns a result for an
 * address it refuses. Nothing here writes to the disk.
 */
#include "internal/launcher/config_checks.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/config/config_json.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/net/hostport.h"
#include "internal/net/url.h"
#include "internal/platform/file.h"
#include "internal/platform/filepath.h"

namespace vemo::launcher {

namespace {

// Whether rel, a result of Rel, climbs out of its base.
bool escapes(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

}  // namespace

core::Error validateLauncherRelativePath(const std::string& base, std::string_view configured) {
  const std::string_view trimmed = core::TrimSpace(configured);
  if (trimmed.empty() || core::filepath::IsAbs(trimmed) || !core::filepath::WindowsVolumeName(trimmed).empty()) {
    return core::NewError("path is not relative");
  }
  std::string slashed(trimmed);
  // Backslashes count as separators from here on, so "a\..\..\b" is caught by the depth count
  // below even where the system treats it as one file name.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.starts_with('/')) return core::NewError("path is absolute");
  if (slashed.size() >= 2 && ((slashed[0] >= 'a' && slashed[0] <= 'z') || (slashed[0] >= 'A' && slashed[0] <= 'Z')) &&
      slashed[1] == ':') {
    return core::NewError("path has a drive prefix");
  }
  // The depth is checked at each step, not just at the end: "a/../b" goes 1, 0, 1 and passes,
  // while "../a" would end at 0 but is refused at -1.
  int depth = 0;
  for (std::string_view part : core::Split(slashed, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return core::NewError("path escapes its folder");
      continue;
    }
    ++depth;
  }

  // The path the server will use, joined the way this system joins paths.
  const std::string target = core::filepath::Join(base, trimmed);
  auto rel = core::filepath::Rel(base, target);
  if (!rel || escapes(*rel)) return core::NewError("path escapes its folder");

  // The base is resolved as well, so that both sides are compared in the same form. If /opt/app
  // links to /srv/app, its data folder resolves to /srv/app/data, which would seem to lie outside
  // /opt/app.
  auto resolvedBase = platform::EvalSymlinks(base);
  if (!resolvedBase) return resolvedBase.error();

  // The deepest part of the target that exists (a link counts, even a
  // dangling one, so that its resolution decides), and the elements below
  // it that do not exist yet.
  std::string existing = target;
  std::vector<std::string> missing;
  // Climbs until something exists. With only /srv/app/data present, the target /srv/app/data/x/y
  // leaves missing as y, x. Errors other than "not exist" end the check, since what lies there is
  // then unknown.
  for (;;) {
    auto info = platform::Lstat(existing);
    if (info) break;
    if (!info.error().Is(core::ErrNotExist)) return info.error();
    const std::string parent = core::filepath::Dir(existing);
    if (parent == existing) return core::NewError("path has no existing parent");
    missing.push_back(core::filepath::Base(existing));
    existing = parent;
  }
  auto resolved = platform::EvalSymlinks(existing);
  if (!resolved) return resolved.error();
  std::string full = *resolved;
  // missing was filled from the deepest element up, so it is put back in reverse: x, then y.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) full = core::filepath::Join(full, *it);
  auto relResolved = core::filepath::Rel(*resolvedBase, full);
  if (!relResolved || escapes(*relResolved)) return core::NewError("path resolves outside its folder");
  return {};
}

core::Result<config::Config> loadLauncherConfig(const std::string& base) {
  auto data = platform::ReadFile(core::filepath::Join(base, "config.json"));
  if (!data) return std::unexpected(core::NewError("the file is missing or unreadable"));
  config::Config cfg = config::Default();
  if (core::json::Unmarshal(*data, cfg)) return std::unexpected(core::NewError("the file is not valid JSON"));
  // Decoded a second time because cfg already holds defaults, which would hide an absent key; raw
  // shows what the file itself contains.
  core::json::Value raw;
  if (core::json::Unmarshal(*data, raw) || !(raw.IsObject() || raw.IsNull())) {
    return std::unexpected(core::NewError("the file is not valid JSON"));
  }
  for (std::string_view key : launcherRequiredKeys) {
    const core::json::Value* v = raw.Find(key);
    if (v == nullptr) return std::unexpected(core::NewError(fmt::format("{} is missing", key)));
    // A JSON null decodes as an empty string.
    if (!(v->IsString() || v->IsNull()) || core::TrimSpace(v->String()).empty()) {
      return std::unexpected(core::NewError(fmt::format("{} must be a non-empty string", key)));
    }
  }
  const std::pair<std::string_view, const std::string*> relative[] = {{"data_dir", &cfg.DataDir},
                                                                       {"policy_path", &cfg.PolicyPath}};
  // The reason for a refusal is replaced by a message that names the key. The paths in the
  // returned cfg stay relative, so the caller has to join them to base.
  for (const auto& [key, value] : relative) {
    if (validateLauncherRelativePath(base, *value)) {
      return std::unexpected(core::NewError(fmt::format("{} must stay inside the VE MO folder", key)));
    }
  }
  return cfg;
}

// Only scheme, host and port may be present. Even one final slash is refused, because it parses as
// the path "/"; ForceQuery catches a bare "?" with nothing after it.
core::Error validateLocalServiceURL(std::string_view rawURL) {
  if (rawURL != core::TrimSpace(rawURL)) {
    return core::NewError("address must not contain leading or trailing whitespace");
  }
  auto u = net::URL::Parse(rawURL);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Hostname().empty()) {
    return core::NewError("use a complete http:// or https:// local address");
  }
  // Any '#' counts, even one with nothing after it: every request path
  // appended to the address would otherwise land in the fragment.
  if (u->User || !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() ||
      rawURL.find('#') != std::string_view::npos || !u->Path.empty() || !u->RawPath.empty() || !u->Opaque.empty()) {
    return core::NewError("use a plain local service origin without credentials, path, query, or fragment");
  }
  if (!config::isLoopbackHost(u->Hostname())) return core::NewError("host must be 127.0.0.1, ::1, or localhost");
  if (!config::validPort(u->Port())) return core::NewError("port must be a number from 1 to 65535");
  return {};
}

core::Result<std::string> normalizeLauncherServiceURL(std::string_view rawURL) {
  if (core::Error err = validateLocalServiceURL(rawURL)) return std::unexpected(err);
  auto u = net::URL::Parse(core::TrimSpace(rawURL));
  if (!u) return std::unexpected(u.error());
  // Validation admits only loopback hosts, so every accepted host becomes
  // 127.0.0.1.
  u->Host = net::JoinHostPort("127.0.0.1", u->Port());
  return u->String();
}

core::Result<std::string> serviceHost(std::string_view rawURL) {
  if (core::Error err = validateLocalServiceURL(rawURL)) return std::unexpected(err);
  auto u = net::URL::Parse(rawURL);
  if (!u || u->Hostname().empty()) return std::unexpected(core::NewError("invalid service URL"));
  std::string port = u->Port();
  if (port.empty()) port = "11434";
  return net::JoinHostPort(u->Hostname(), port);
}

}  // namespace vemo::launcher
