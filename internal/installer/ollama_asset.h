// The pinned Ollama runtime: one reviewed release archive per platform, fixed
// at build time by its address, name, exact size, archive digest and the
// digest of the runtime receipt its unpacking produces, and the download
// policy (schemes, hosts, port) that address must keep to. The rows' fixed
// columns are constants of the code; the release host and the two digests
// are build settings (BuildSettings), so a build without them has rows whose
// digests are empty and fail validation. Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/installer/build_settings.h"

namespace vemo::installer {

// The pinned version of every row.
inline constexpr std::string_view pinnedOllamaVersion = "0.32.0";

// The path of every release archive on the release host, the archive name
// appended.
inline constexpr std::string_view pinnedOllamaReleasePath = "/ollama/ollama/releases/download/v0.32.0/";

// "zip" or "tar.zst".
using ollamaArchiveKind = std::string;

// One row of the release table. Copied by value.
struct pinnedOllamaAsset {
  std::string GOOS;
  std::string GOARCH;
  std::string URL;          // https address of the archive; also the receipt's "source_url"
  std::string ArchiveName;
  int64_t ArchiveBytes = 0;
  std::string ArchiveSHA256;  // 64 lower-case hex digits
  std::string ReceiptSHA256;  // 64 lower-case hex digits
  ollamaArchiveKind Kind;
  std::string InstallDirectory;  // the published folder under runtime/
  std::string Executable;        // inside InstallDirectory, "/"-separated

  bool operator==(const pinnedOllamaAsset&) const = default;
};

// The row for goos/goarch with the given settings: the URL on the first of
// AllowedDownloadHosts ("https://<host>" + pinnedOllamaReleasePath +
// ArchiveName; no host gives an empty URL), the digests from
// PinnedArchiveDigests and PinnedReceiptDigests by "goos/goarch" (empty
// when missing). Another platform: "no pinned Ollama 0.32.0 asset for
// goos/goarch".
core::Result<pinnedOllamaAsset> pinnedOllamaAssetFor(const BuildSettings& settings, std::string_view goos,
                                                     std::string_view goarch);
// The same with CompiledBuildSettings().
core::Result<pinnedOllamaAsset> pinnedOllamaAssetFor(std::string_view goos, std::string_view goarch);

// The row must equal the table's row for its own GOOS/GOARCH under
// settings, its two digests must be 64 hex digits and its size positive;
// the first failure, with the texts of the release table's rules.
core::Error validatePinnedOllamaAsset(const BuildSettings& settings, const pinnedOllamaAsset& asset);
core::Error validatePinnedOllamaAsset(const pinnedOllamaAsset& asset);

// Where the archive may be fetched from.
struct ollamaDownloadPolicy {
  std::set<std::string> AllowedSchemes;  // lower case; only "https" in production
  std::set<std::string> AllowedHosts;    // lower case; the two hosts of the settings in production
  bool AllowPort = false;                // false: no URL may name a port, not even 443
};

// https only, the settings' hosts (lower-cased), no port.
ollamaDownloadPolicy productionOllamaDownloadPolicy(const BuildSettings& settings);
ollamaDownloadPolicy productionOllamaDownloadPolicy();

}  // namespace vemo::installer
