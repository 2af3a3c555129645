// The launcher's strict reading of config.json and its address rules:
// every required key present as non-blank text, data_dir and policy_path
// inside the folder that holds the file (before and after links are
// resolved), and the two service addresses plain loopback origins, which
// are then rewritten into one canonical form (scheme://127.0.0.1:port).
// Nothing here prints or changes a file. Pure functions of their inputs
// and the file system; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/core/error.h"

namespace vemo::launcher {

// The keys loadLauncherConfig requires, in the order they are checked.
inline constexpr std::string_view launcherRequiredKeys[] = {"listen_addr", "ollama_url", "qdrant_url", "embed_model",
                                                            "gen_model",   "data_dir",   "policy_path"};

// Reads <base>/config.json over a fresh copy of config::Default() and
// applies the checks above. On failure the error's text is one of
//   "the file is missing or unreadable", "the file is not valid JSON",
//   "<key> is missing", "<key> must be a non-empty string",
//   "<key> must stay inside the VE MO folder".
// Values are returned as decoded (not trimmed); duplicate keys are allowed
// and the last one wins.
core::Result<config::Config> loadLauncherConfig(const std::string& base);

// No error when configured, trimmed, is a relative path that stays inside
// base, lexically and once links are resolved. Backslashes separate
// elements as slashes do, and a drive or share prefix is refused, so a
// file written for either kind of system is judged the same. Reasons:
// "path is not relative", "path is absolute", "path has a drive prefix",
// "path escapes its folder", "path resolves outside its folder",
// "path has no existing parent", or a file-system error passed through.
core::Error validateLauncherRelativePath(const std::string& base, std::string_view configured);

// No error for "http" or "https", host localhost (any case) or a loopback
// IP, an explicit decimal port 1-65535 and nothing else. Messages, in the
// order the rules are tried:
//   "address must not contain leading or trailing whitespace"
//   "use a complete http:// or https:// local address"
//   "use a plain local service origin without credentials, path, query, or fragment"
//   "host must be 127.0.0.1, ::1, or localhost"
//   "port must be a number from 1 to 65535"
core::Error validateLocalServiceURL(std::string_view rawURL);

// The canonical form of an accepted address: the same scheme and port with
// host 127.0.0.1 (http://[::1]:11434 → http://127.0.0.1:11434).
core::Result<std::string> normalizeLauncherServiceURL(std::string_view rawURL);

// host:port of an accepted address, the host bracketed when it holds a
// colon ("http://127.0.0.1:11500" → "127.0.0.1:11500"), for OLLAMA_HOST.
core::Result<std::string> serviceHost(std::string_view rawURL);

}  // namespace vemo::launcher
