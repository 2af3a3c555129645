/*
 * Finds the model server's executable, works out which configured models are not installed, and
 * asks the running server for its model list. LocateOllama reads the environment, the PATH and the
 * file system only through the functions passed to it. ConfiguredModels and MissingModels both
 * compare names through NormalizeModelName, so the two agree on what counts as the same model.
 * ReadOllamaModelsWithTimeout builds its address with OllamaProbeURL and takes the same client
 * settings as NewLocalHTTPClient, then decodes the reply through the JSON records declared near
 * the top.
 */
#include "internal/setup/setup.h"

#include <chrono>
#include <set>
#include <tuple>
#include <utility>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/url.h"

namespace vemo::setup {

namespace {

struct ollamaModel {
  std::string Name;
};

struct ollamaTags {
  std::vector<ollamaModel> Models;
};

}  // namespace
}  // namespace vemo::setup

// The namespace is closed above because a specialisation must stand in a namespace that encloses
// its template, and vemo::setup does not enclose vemo::core::json. Both records must also come
// before the Decode call that uses them.
template <>
struct vemo::core::json::Record<vemo::setup::ollamaModel> {
  static constexpr std::string_view Name = "ollamaModel";
  static auto Fields() { return std::tuple{Field("name", &vemo::setup::ollamaModel::Name)}; }
};

template <>
struct vemo::core::json::Record<vemo::setup::ollamaTags> {
  static constexpr std::string_view Name = "ollamaTags";
  static auto Fields() { return std::tuple{Field("models", &vemo::setup::ollamaTags::Models)}; }
};

namespace vemo::setup {

namespace {

// Shared by the model-list request and NewLocalHTTPClient, so a change here alters both. A
// time-out of zero or less leaves Timeout at the default of Options.
httpclient::Options localClientOptions(core::Duration timeout) {
  httpclient::Options o;
  if (timeout > core::Duration(0)) {
    // Rounded up, so that a time-out below one millisecond still bounds the call.
    o.Timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout.Chrono());
  }
  o.Proxy = httpclient::ProxyMode::None;
  o.KeepAlive = false;
  return o;
}

// A stat that fails for whatever reason counts as no file, so LocateOllama moves on to its next
// candidate instead of reporting the error.
bool isFile(const StatFunc& stat, const std::string& path) {
  auto info = stat(path);
  return info && !info->IsDir;
}

}  // namespace

// Trimming comes first, because white space after the tag would hide the suffix: " m:latest "
// becomes "m". Other tags stay, so "m:7b" and "m" are different models.
std::string NormalizeModelName(std::string_view model) {
  return std::string(core::TrimSuffix(core::TrimSpace(model), ":latest"));
}

std::vector<std::string> ConfiguredModels(const config::Config& cfg) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string* name : {&cfg.EmbedModel, &cfg.GenModel, &cfg.PlumbingModel}) {
    std::string_view trimmed = core::TrimSpace(*name);
    if (trimmed.empty()) continue;
    // The set holds the normalised form while the result keeps the configured spelling: "m:latest"
    // followed by "m" gives just "m:latest".
    if (!seen.insert(NormalizeModelName(trimmed)).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

// With "a:latest" and "b" configured and "a" installed, the result is "b". Repeats in the
// configured list are not removed here; ConfiguredModels has already done that for its own output.
std::vector<std::string> MissingModels(const std::vector<std::string>& configured,
                                       const std::vector<std::string>& installed) {
  std::set<std::string, std::less<>> have;
  for (const std::string& name : installed) have.insert(NormalizeModelName(name));
  std::vector<std::string> out;
  for (const std::string& name : configured) {
    if (!have.contains(NormalizeModelName(name))) out.push_back(name);
  }
  return out;
}

core::Result<std::string> LocateOllama(std::string_view goos, const LookPathFunc& lookPath, const GetenvFunc& getenv,
                                       const StatFunc& stat) {
  std::string explicitPath(core::TrimSpace(getenv(EnvOllamaPath)));
  if (!explicitPath.empty()) {
    // A path that was set but is not a file ends the search with an error, so a mistyped setting
    // is not hidden by another copy found on the PATH.
    if (isFile(stat, explicitPath)) return explicitPath;
    return std::unexpected(core::ErrNotExist);
  }
  auto onPath = lookPath(goos == "windows" ? "ollama.exe" : "ollama");
  if (onPath) return *onPath;
  if (core::TrimSpace(getenv(EnvLauncherPathOnly)) == "1") return std::unexpected(core::ErrNotExist);

  std::vector<std::string> candidates;
  if (goos == "windows") {
    // The raw values are kept in named strings because the trimmed views below point into them.
    const std::string localRaw = getenv("LOCALAPPDATA");
    const std::string programFilesRaw = getenv("ProgramFiles");
    std::string_view local = core::TrimSpace(localRaw);
    std::string_view programFiles = core::TrimSpace(programFilesRaw);
    if (!local.empty()) candidates.push_back(core::filepath::WindowsJoin({local, "Programs", "Ollama", "ollama.exe"}));
    if (!programFiles.empty())
      candidates.push_back(core::filepath::WindowsJoin({programFiles, "Ollama", "ollama.exe"}));
  } else if (goos == "darwin") {
    candidates = {"/usr/local/bin/ollama", "/opt/homebrew/bin/ollama",
                  "/Applications/Ollama.app/Contents/Resources/ollama"};
  } else if (goos == "linux") {
    candidates = {"/usr/local/bin/ollama", "/usr/bin/ollama"};
  }
  // For a system not named above the list is empty, and the search ends in ErrNotExist.
  for (const std::string& c : candidates) {
    if (isFile(stat, c)) return c;
  }
  return std::unexpected(core::ErrNotExist);
}

// Only the slashes at the end of the base are removed, so probePath must bring its own: "host//"
// and "/api/tags" give "host/api/tags".
std::string OllamaProbeURL(std::string_view ollamaURL, std::string_view probePath) {
  std::string out(core::TrimRight(ollamaURL, "/"));
  out += probePath;
  return out;
}

std::unique_ptr<httpclient::Client> NewLocalHTTPClient(core::Duration timeout) {
  return std::make_unique<httpclient::Client>(localClientOptions(timeout));
}

core::Result<std::vector<std::string>> ReadOllamaModelsWithTimeout(const core::Context& ctx, std::string_view ollamaURL,
                                                                   core::Duration timeout) {
  httpclient::Options options = localClientOptions(timeout);
  // Read at most the limit; a reply cut there fails to decode below.
  options.MaxResponseBytes = ollamaModelsBodyLimit;
  options.ResponseLimit = httpclient::LimitMode::Truncate;
  httpclient::Client client(options);

  httpclient::Request req;
  req.URL = OllamaProbeURL(ollamaURL, "/api/tags");
  // An address that does not parse fails while the request is built, with
  // the parser's error alone.
  if (auto u = net::URL::Parse(req.URL); !u) return std::unexpected(u.error());
  auto resp = client.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return std::unexpected(core::NewError(fmt::format("Ollama returned HTTP {}", resp->StatusCode)));
  }
  // One value is read from the front of the body, as a stream decoder does;
  // whatever follows it is not looked at.
  ollamaTags tags;
  core::json::Decoder dec(resp->Body);
  if (core::Error err = dec.Decode(tags)) return std::unexpected(err);
  std::vector<std::string> names;
  names.reserve(tags.Models.size());
  // The names are moved out, which leaves the strings in tags unspecified; tags is not read again.
  for (ollamaModel& m : tags.Models) names.push_back(std::move(m.Name));
  return names;
}

}  // namespace vemo::setup
