// The test flavour, linked only into the tests and vemo-installer-test: the
// compiled-in file set and settings, overridden by the settings file that
// VEMO_INSTALLER_TEST_SETTINGS names. The file is one strict JSON object:
//   {"manifest": "<manifest.json>", "tree": "<folder>",
//    "approved_qdrant_digests": {"linux/amd64": "<64 hex>"}}
// "manifest" is required and becomes the "embedded" manifest; "tree", when
// given, the embedded payload tree; "approved_qdrant_digests", when given,
// replaces the compiled approved digests; "ollama", when given, the pinned
// runtime's settings: {"allowed_download_hosts": [...], "archive_digests",
// "receipt_digests": {"linux/amd64": "<hex>"}, "archive_sizes":
// {"linux/amd64": N}, "ca_file": "<pem>", "connect_to": ["HOST:443:IP:PORT"]}. Relative paths are taken from the
// settings file's folder. The release flavour (release.cpp) has none of it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/installer/build_settings.h"
#include "internal/installer/payload_source.h"
#include "internal/installer/strict_json.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"

namespace vemo::installer {
namespace {

// The pinned Ollama runtime of a test install: its hosts, per-platform
// digests and archive sizes, and how the download reaches the stand-in.
struct installerTestOllama {
  std::vector<std::string> AllowedDownloadHosts;
  std::map<std::string, std::string> ArchiveDigests;
  std::map<std::string, std::string> ReceiptDigests;
  std::map<std::string, int64_t> ArchiveSizes;
  std::string CAFile;
  std::vector<std::string> ConnectTo;
};

struct installerTestSettings {
  std::string Manifest;
  std::string Tree;
  std::optional<std::map<std::string, std::string>> ApprovedQdrantDigests;
  std::optional<installerTestOllama> Ollama;
};

}  // namespace
}  // namespace vemo::installer

template <>
struct vemo::core::json::Record<vemo::installer::installerTestOllama> {
  static constexpr std::string_view Name = "installerTestOllama";
  static auto Fields() {
    using O = vemo::installer::installerTestOllama;
    return std::tuple{
        Field("allowed_download_hosts", &O::AllowedDownloadHosts),
        Field("archive_digests", &O::ArchiveDigests),
        Field("receipt_digests", &O::ReceiptDigests),
        Field("archive_sizes", &O::ArchiveSizes),
        Field("ca_file", &O::CAFile),
        Field("connect_to", &O::ConnectTo),
    };
  }
};

template <>
struct vemo::core::json::Record<vemo::installer::installerTestSettings> {
  static constexpr std::string_view Name = "installerTestSettings";
  static auto Fields() {
    using vemo::installer::installerTestSettings;
    return std::tuple{
        Field("manifest", &installerTestSettings::Manifest),
        Field("tree", &installerTestSettings::Tree),
        Field("approved_qdrant_digests", &installerTestSettings::ApprovedQdrantDigests),
        Field("ollama", &installerTestSettings::Ollama),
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
  if (settings && *settings && (*settings)->Ollama) {
    const installerTestOllama& o = *(*settings)->Ollama;
    s.AllowedDownloadHosts = o.AllowedDownloadHosts;
    s.PinnedArchiveDigests.clear();
    s.PinnedReceiptDigests.clear();
    s.PinnedArchiveSizeOverrides.clear();
    for (const auto& [key, digest] : o.ArchiveDigests) s.PinnedArchiveDigests.push_back(key + "=" + digest);
    for (const auto& [key, digest] : o.ReceiptDigests) s.PinnedReceiptDigests.push_back(key + "=" + digest);
    for (const auto& [key, size] : o.ArchiveSizes) s.PinnedArchiveSizeOverrides.push_back(key + "=" + std::to_string(size));
    s.OllamaDownloadCAFile = o.CAFile;
    s.OllamaDownloadConnectTo = o.ConnectTo;
  }
  return s;
}

}  // namespace vemo::installer
