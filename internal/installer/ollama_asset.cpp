/*
 * Builds the record of the release archive for a platform by joining a fixed table in the code
 * with the digests, size overrides and download host of the build settings. The lookup does not
 * judge what it fills in: missing digests stay empty. Validation repeats the lookup for the
 * record's own platform and compares the whole result, so a record changed in one field is
 * refused, and then checks digests and size. The download policy is made from the same settings,
 * so its host set contains the host the address is built on.
 */
#include "internal/installer/ollama_asset.h"

#include "internal/core/encoding.h"
#include "internal/core/strconv.h"
#include "internal/core/strings.h"

namespace vemo::installer {
namespace {

struct fixedRow {
  std::string_view goos;
  std::string_view goarch;
  std::string_view archiveName;
  int64_t archiveBytes;
  std::string_view kind;
  std::string_view installDirectory;
  std::string_view executable;
};

// The reviewed release, one row per platform; darwin's two processors share
// one universal archive but not its receipt digest (the receipt names goarch).
constexpr fixedRow kRows[] = {
    {"windows", "amd64", "ollama-windows-amd64.zip", 1503047573, "zip", "ollama-v0.32.0-windows-amd64", "ollama.exe"},
    {"linux", "amd64", "ollama-linux-amd64.tar.zst", 1436128693, "tar.zst", "ollama-v0.32.0-linux-amd64", "bin/ollama"},
    {"darwin", "arm64", "Ollama-darwin.zip", 179662580, "zip", "ollama-v0.32.0-darwin-universal",
     "Ollama.app/Contents/Resources/ollama"},
    {"darwin", "amd64", "Ollama-darwin.zip", 179662580, "zip", "ollama-v0.32.0-darwin-universal",
     "Ollama.app/Contents/Resources/ollama"},
};

// The value of the "goos/goarch=value" entry, or empty.
std::string digestFor(const std::vector<std::string>& entries, std::string_view goos, std::string_view goarch) {
  // The closing "=" is part of the key, so the match covers the whole platform name:
  // "linux/amd64=ab12" gives "ab12". The first matching entry wins, and an entry with nothing
  // after "=" looks the same as a missing one.
  const std::string key = std::string(goos) + "/" + std::string(goarch) + "=";
  for (const std::string& entry : entries) {
    if (entry.starts_with(key)) return entry.substr(key.size());
  }
  return {};
}

core::Error validateDigest(std::string_view digest, std::string_view what) {
  // 64 hex digits are the 32 bytes of a SHA-256. The decoding below then has to find characters
  // that are not hex digits; its bytes are not used.
  if (digest.size() != 64) return core::Errorf("pinned Ollama {}SHA-256 has the wrong length", what);
  auto decoded = core::HexDecode(digest);
  if (!decoded) return core::Errorf("decode pinned Ollama {}SHA-256: {}", what, decoded.error());
  return {};
}

}  // namespace

core::Result<pinnedOllamaAsset> pinnedOllamaAssetFor(const BuildSettings& settings, std::string_view goos,
                                                     std::string_view goarch) {
  for (const fixedRow& row : kRows) {
    if (row.goos != goos || row.goarch != goarch) continue;
    pinnedOllamaAsset a;
    a.GOOS = std::string(goos);
    a.GOARCH = std::string(goarch);
    if (!settings.AllowedDownloadHosts.empty()) {
      a.URL = "https://" + settings.AllowedDownloadHosts.front() + std::string(pinnedOllamaReleasePath) +
              std::string(row.archiveName);
    }
    a.ArchiveName = std::string(row.archiveName);
    a.ArchiveBytes = row.archiveBytes;
    if (std::string size = digestFor(settings.PinnedArchiveSizeOverrides, goos, goarch); !size.empty()) {
      auto n = core::ParseInt(size, 10, 64);
      // An override that is not a number becomes -1 instead of falling back to the table's size,
      // so validation refuses the row.
      a.ArchiveBytes = n ? *n : -1;
    }
    a.ArchiveSHA256 = digestFor(settings.PinnedArchiveDigests, goos, goarch);
    a.ReceiptSHA256 = digestFor(settings.PinnedReceiptDigests, goos, goarch);
    a.Kind = std::string(row.kind);
    a.InstallDirectory = std::string(row.installDirectory);
    a.Executable = std::string(row.executable);
    return a;
  }
  return std::unexpected(core::Errorf("no pinned Ollama {} asset for {}/{}", pinnedOllamaVersion, goos, goarch));
}

core::Result<pinnedOllamaAsset> pinnedOllamaAssetFor(std::string_view goos, std::string_view goarch) {
  return pinnedOllamaAssetFor(CompiledBuildSettings(), goos, goarch);
}

core::Error validatePinnedOllamaAsset(const BuildSettings& settings, const pinnedOllamaAsset& asset) {
  auto row = pinnedOllamaAssetFor(settings, asset.GOOS, asset.GOARCH);
  if (!row) return row.error();
  // A record fresh from the lookup passes this comparison even with empty digests or a size of -1,
  // so the checks below are still needed.
  if (!(*row == asset)) return core::NewError("pinned Ollama asset metadata does not match the reviewed release manifest");
  if (auto err = validateDigest(asset.ArchiveSHA256, "")) return err;
  if (auto err = validateDigest(asset.ReceiptSHA256, "receipt ")) return err;
  if (asset.ArchiveBytes <= 0) return core::NewError("pinned Ollama archive size must be positive");
  return {};
}

core::Error validatePinnedOllamaAsset(const pinnedOllamaAsset& asset) {
  return validatePinnedOllamaAsset(CompiledBuildSettings(), asset);
}

ollamaDownloadPolicy productionOllamaDownloadPolicy(const BuildSettings& settings) {
  ollamaDownloadPolicy p;
  p.AllowedSchemes = {"https"};
  // Lower-cased because the address check lower-cases a URL's host before it looks it up here.
  for (const std::string& host : settings.AllowedDownloadHosts) p.AllowedHosts.insert(core::ToLower(host));
  p.AllowPort = false;
  return p;
}

ollamaDownloadPolicy productionOllamaDownloadPolicy() { return productionOllamaDownloadPolicy(CompiledBuildSettings()); }

}  // namespace vemo::installer
