// The test flavour, linked only into the tests and vemo-installer-test: the
// compiled-in file set and settings, overridden by the settings file that
// VEMO_INSTALLER_TEST_SETTINGS names. The file is one strict JSON object:
//   {"manifest": "<manifest.json>", "tree": "<folder>",
//    "approved_qdrant_digests": {"linux/amd64": "<64 hex>"}}
// "manifest" is required and becomes the "embedded" manifest; "tree", when
// given, the embedded payload tree; "approved_qdrant_digests", when given,
// replaces the compiled approved digests. Relative paths are taken from the
// settings file's folder. The release flavour (release.cpp) has none of it.
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/installer/build_settings.h"
#include "internal/installer/payload_source.h"
#include "internal/installer/strict_json.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"

namespace vemo::installer {
namespace {

struct installerTestSettings {
  std::string Manifest;
  std::string Tree;
  std::optional<std::map<std::string, std::string>> ApprovedQdrantDigests;
};

}  // namespace
}  // namespace vemo::installer

template <>
struct vemo::core::json::Record<vemo::installer::installerTestSettings> {
  static constexpr std::string_view Name = "installerTestSettings";
  static auto Fields() {
    using vemo::installer::installerTestSettings;
    return std::tuple{
        Field("manifest", &installerTestSettings::Manifest),
        Field("tree", &installerTestSettings::Tree),
        Field("approved_qdrant_digests", &installerTestSettings::ApprovedQdrantDigests),
    };
  }
};

namespace vemo::installer {
namespace {

constexpr std::string_view settingsVariable = "VEMO_INSTALLER_TEST_SETTINGS";
// Settings and manifest files are small; a larger one is a mistake.
constexpr int64_t maxSettingsBytes = 65536;
constexpr int64_t maxManifestBytes = 1 << 20;

core::Result<std::string> readBounded(const std::string& path, int64_t limit) {
  auto f = platform::OpenRegularNoFollow(path);
  if (!f) return std::unexpected(f.error());
  return f->file.ReadAll(limit);
}

// The settings file, or nullopt when the variable is unset or empty.
core::Result<std::optional<installerTestSettings>> readSettings() {
  std::string path = platform::Getenv(settingsVariable);
  if (path.empty()) return std::nullopt;
  auto bytes = readBounded(path, maxSettingsBytes);
  if (!bytes) return std::unexpected(core::Errorf("read installer test settings {}: {}", path, bytes.error()));
  installerTestSettings s;
  if (auto err = decodeStrictSingle(*bytes, s, "installer test settings")) return std::unexpected(err);
  if (s.Manifest.empty()) return std::unexpected(core::Errorf("installer test settings {} name no manifest", path));
  std::string base = core::filepath::Dir(path);
  auto resolve = [&](std::string& p) {
    if (!p.empty() && !core::filepath::IsAbs(p)) p = core::filepath::Join({base, p});
  };
  resolve(s.Manifest);
  resolve(s.Tree);
  return s;
}

}  // namespace

payloadSource compiledPayloadSource() {
  auto settings = readSettings();
  if (settings && !*settings) return embeddedPayloadSource();
  payloadSource source;
  source.available = true;
  if (!settings) {
    source.manifestReadError = settings.error();
    return source;
  }
  auto bytes = readBounded((*settings)->Manifest, maxManifestBytes);
  if (bytes) {
    source.manifest = std::move(*bytes);
  } else if (!bytes.error().Is(core::ErrNotExist)) {
    source.manifestReadError = bytes.error();
  }
  source.treeFolder = (*settings)->Tree;
  return source;
}

BuildSettings CompiledBuildSettings() {
  BuildSettings s = buildSettingsFromCache();
  auto settings = readSettings();
  if (settings && *settings && (*settings)->ApprovedQdrantDigests) {
    s.ApprovedQdrantDigests.clear();
    for (const auto& [platformKey, digest] : *(*settings)->ApprovedQdrantDigests) {
      s.ApprovedQdrantDigests.push_back(platformKey + "=" + digest);
    }
  }
  return s;
}

}  // namespace vemo::installer
